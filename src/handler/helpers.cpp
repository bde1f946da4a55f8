/*
 * Turns request state and failures into values and JSON answers for the route handlers. A guard
 * returns a value or true on success; on failure it writes the error answer itself, so the caller
 * must return without writing again. Guards build on each other: resolveAbsPath goes through
 * requireProject and validateAndResolvePath for relative paths, and through the text and root
 * checks for absolute ones. Localised errors take their text from the request's localizer through
 * T, while WriteError sends untranslated text and logs statuses of 500 and above. The database
 * pointer must be attached to a request before a handler asks for it.
 */
#include "handler/helpers.h"

#include <algorithm>
#include <filesystem>
#include <shared_mutex>

#include "log/log.h"
#include "middleware/middleware.h"
#include "model/agent.h"
#include "model/settings.h"
#include "model/files.h"
#include "platform/platform.h"

namespace fl::handler {

namespace {
const char* const kDatabaseKey = "fl.database";
}  // namespace

// Only the address is stored, so the database must outlive the request. The stored type has to
// stay db::Database*, the type DatabaseOf asks for.
void AttachDatabase(http::Request& r, db::Database& database) { r.values[kDatabaseKey] = &database; }

db::Database& DatabaseOf(const http::Request& r) {
  if (auto p = r.Value<db::Database*>(kDatabaseKey); p && *p) return **p;
  // Static, so the returned reference stays valid after the call; all requests without a database
  // share this one object.
  static db::Database never;
  return never;
}

AppError NewAppError(int code, std::string message, std::string cause) {
  return AppError(code, std::move(message), std::move(cause));
}
AppError Unauthorized(std::string cause) { return AppError(401, "unauthorized", std::move(cause)); }
AppError Forbidden(std::string key, std::string cause) { return AppError(403, std::move(key), std::move(cause)); }
AppError NotFound(std::string key, std::string cause) { return AppError(404, std::move(key), std::move(cause)); }
AppError Internal(std::string cause) { return AppError(500, "internal server error", std::move(cause)); }

const AppError* FindAppError(const std::exception& e) {
  // Testing e itself before its nested exceptions makes the outermost AppError win when several
  // are chained.
  if (auto* a = dynamic_cast<const AppError*>(&e)) return a;
  // Walk the chain made by std::throw_with_nested.
  if (auto* n = dynamic_cast<const std::nested_exception*>(&e); n && n->nested_ptr()) {
    // Rethrowing is how a nested exception gets a type again: exception_ptr offers no direct
    // access to its object. An inner exception not derived from std::exception ends the search
    // with nullptr.
    try {
      std::rethrow_exception(n->nested_ptr());
    } catch (const std::exception& inner) {
      // inner lives in the exception object kept alive by nested_ptr.
      return FindAppError(inner);
    } catch (...) {
    }
  }
  return nullptr;
}

void writeErrorf(http::ResponseWriter& w, int status, const std::string& message) {
  Json body;
  body["error"] = message;
  // Status 0 means no code is known, and the field is then left out of the body.
  if (status != 0) body["code"] = status;
  writeJSON(w, status, body);
}

void WriteError(http::ResponseWriter& w, const std::exception& err) {
  const AppError* a = FindAppError(err);
  int status = a ? a->Code : 500;
  // The answer never carries the cause of a server fault: the log does,
  // under the request's id.
  if (status >= 500)
    log::Error("request failed", {{"request_id", middleware::CurrentRequestID()},
                                  {"status", status},
                                  {"err", a ? a->Error() : std::string(err.what())}});
  // For an AppError the client sees Message but not Err; for any other exception it sees a fixed
  // text, since what() may hold internal details.
  writeErrorf(w, status, a ? a->Message : middleware::kInternalErrorText);
}

std::string T(const http::Request& r, const std::string& key, const i18n::Data* data) {
  return middleware::GetLocalizer(r)->T(key, data);
}

std::string T(const http::Request& r, const std::string& key, const i18n::Data& data) { return T(r, key, &data); }

void writeLocalizedErrorf(http::ResponseWriter& w, const http::Request& r, int status, const std::string& key,
                          const i18n::Data* data) {
  Json body;
  body["error"] = T(r, key, data);
  if (status != 0) body["code"] = status;
  if (!key.empty()) body["msgKey"] = key;
  // The detail field appears only when it has content: a null pointer, a JSON null and an empty
  // object all leave it out.
  if (data && !data->is_null() && !(data->is_object() && data->empty())) body["detail"] = *data;
  writeJSON(w, status, body);
}

void writeLocalizedErrorf(http::ResponseWriter& w, const http::Request& r, int status, const std::string& key,
                          const i18n::Data& data) {
  writeLocalizedErrorf(w, r, status, key, &data);
}

void writeLocalizedError(http::ResponseWriter& w, const http::Request& r, const std::exception* err) {
  const AppError* a = err ? FindAppError(*err) : nullptr;
  if (!a) {
    writeLocalizedErrorf(w, r, 500, "InternalError");
    return;
  }
  Json body;
  body["error"] = T(r, a->Message);
  if (a->Code != 0) body["code"] = a->Code;
  if (!a->Message.empty()) body["msgKey"] = a->Message;
  writeJSON(w, a->Code, body);
}

bool requireMethod(http::ResponseWriter& w, const http::Request& r, std::initializer_list<std::string_view> methods) {
  for (auto m : methods)
    if (r.method == m) return true;
  writeLocalizedErrorf(w, r, 405, "MethodNotAllowed");
  return false;
}

std::string GetProjectFromCookie(const http::Request& r) {
  auto v = r.CookieValue(model::SettingsOf(r).ScopedCookieName("fernlathe_project"));
  if (!v || v->empty()) return "";
  auto decoded = http::PercentDecode(*v, true);
  return decoded ? *decoded : *v;
}

std::optional<std::string> requireProject(http::ResponseWriter& w, const http::Request& r) {
  std::string p = GetProjectFromCookie(r);
  if (p.empty()) {
    writeLocalizedError(w, r, Forbidden("NoProjectSelected", "no project selected"));
    return std::nullopt;
  }
  // The cookie comes from the client: a project outside the allowed roots
  // (or a relative one, which would depend on the working folder) must not
  // become the base that client paths are resolved against.
  if (p[0] != '/' || !isPathUnderAnyRoot(r, p)) {
    writeLocalizedError(w, r, Forbidden("AccessDenied", "project outside the allowed roots"));
    return std::nullopt;
  }
  return p;
}

std::string getSessionID(const http::Request& r) {
  std::string id = r.Query("session_id");
  if (!id.empty()) return id;
  if (auto c = r.CookieValue(model::SettingsOf(r).ScopedCookieName("chat_session_id"))) return *c;
  return "";
}

std::optional<std::string> requireSessionID(http::ResponseWriter& w, const http::Request& r) {
  std::string id = getSessionID(r);
  if (id.empty()) {
    writeLocalizedErrorf(w, r, 400, "SessionIdRequired");
    return std::nullopt;
  }
  return id;
}

bool requirePathText(http::ResponseWriter& w, const http::Request& r, const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    writeLocalizedErrorf(w, r, 400, "InvalidPath");
    return false;
  }
  size_t longest = 0;
  // The bound is inclusive so that the scan also ends cleanly on an empty path or a trailing
  // slash. For "a/bcd", i=0 finds j=1 (length 1), i=2 finds no slash and takes j=5 (length 3),
  // then i=6 stops the loop with longest at 3.
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    longest = std::max(longest, j - i);
    i = j + 1;
  }
  // Checked ahead of the total length, so a path breaking both limits reports the limit for a
  // single name.
  if (longest > kMaxNameBytes) {
    writeLocalizedErrorf(w, r, 400, "NameTooLong", i18n::Data{{"Max", kMaxNameBytes}});
    return false;
  }
  if (path.size() > kMaxPathBytes) {
    writeLocalizedErrorf(w, r, 400, "NameTooLong", i18n::Data{{"Max", kMaxPathBytes}});
    return false;
  }
  return true;
}

bool requireEntryName(http::ResponseWriter& w, const http::Request& r, const std::string& name) {
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name == "." || name == "..") {
    writeLocalizedErrorf(w, r, 400, "InvalidName");
    return false;
  }
  if (name.size() > kMaxNameBytes) {
    writeLocalizedErrorf(w, r, 400, "NameTooLong", i18n::Data{{"Max", kMaxNameBytes}});
    return false;
  }
  return true;
}

std::optional<std::string> validateAndResolvePath(http::ResponseWriter& w, const http::Request& r,
                                                  const std::string& root, const std::string& path) {
  if (!requirePathText(w, r, path)) return std::nullopt;
  auto v = model::ValidatePath(root, path);
  if (!v.ok) {
    writeLocalizedError(w, r, Forbidden("AccessDenied"));
    return std::nullopt;
  }
  // Callers that open the file should use this resolved path, because it is the one the rule
  // judged.
  return v.abs;
}

bool isPathUnderAnyRoot(const http::Request& r, const std::string& path) {
  return platform::IsPathUnderAnyRoot(path, model::SettingsOf(r).AllowedRoots());
}

static std::string absClean(const std::string& p, bool* ok) {
  *ok = true;
  // An absolute path never consults the working folder, so this branch cannot fail and ok stays
  // true.
  if (!p.empty() && p[0] == '/') return platform::CleanPath(p);
  std::error_code ec;
  // The error_code overload reports an unreadable working folder through ec, where the plain one
  // would throw.
  auto cwd = std::filesystem::current_path(ec);
  if (ec) {
    *ok = false;
    return "";
  }
  return platform::CleanPath((cwd / p).string());
}

std::optional<std::string> resolveAbsPath(http::ResponseWriter& w, const http::Request& r, const std::string& path) {
  if (!requirePathText(w, r, path)) return std::nullopt;
  if (!path.empty() && path[0] == '/') {
    bool ok;
    std::string abs = absClean(path, &ok);
    // The roots are tested against the cleaned path, the same string that is returned, so what was
    // judged is what gets used.
    if (!ok || !isPathUnderAnyRoot(r, abs)) {
      writeLocalizedError(w, r, Forbidden("AccessDenied"));
      return std::nullopt;
    }
    return abs;
  }
  auto project = requireProject(w, r);
  // requireProject has already answered with the reason, so nothing more is written here.
  if (!project) return std::nullopt;
  bool ok;
  std::string absProject = absClean(*project, &ok);
  if (!ok) {
    WriteError(w, Internal("failed to resolve project path: cannot read the working folder"));
    return std::nullopt;
  }
  return validateAndResolvePath(w, r, absProject, path);
}

std::optional<ResolvedAgent> resolveAgentConfig(const std::string& agentID, const std::string& def) {
  // Held until return, because byID, list and a all refer into the shared configuration. The
  // result holds its own strings and can be used once the lock is gone.
  std::shared_lock lk(model::ConfigMu());
  auto& byID = model::AgentByID();
  auto& list = model::AgentList();
  std::string id = agentID;
  if (id.empty()) {
    // Only an empty id falls back to the default or first agent. A non-empty id that is unknown
    // ends in nullopt below and is not replaced by another agent.
    if (!def.empty() && byID.count(def)) id = def;
    else if (!list.empty() && list.front()) id = list.front()->ID;
  }
  if (id.empty()) return std::nullopt;
  auto it = byID.find(id);
  if (it == byID.end() || !it->second) return std::nullopt;
  const model::Agent& a = *it->second;
  // From here on this local string hides the model namespace. The preferred model is taken as it
  // is, without checking that it appears in Models.
  std::string model = a.PreferredModel;
  // With no preferred model and Models of x and y, where only y is marked Default, the result is
  // y; with neither marked, the line after the loop picks x. An agent without models yields an
  // empty model id.
  if (model.empty()) {
    for (const auto& m : a.Models)
      if (m.Default) {
        model = m.ID;
        break;
      }
  }
  if (model.empty() && !a.Models.empty()) model = a.Models.front().ID;
  return ResolvedAgent{a.Backend, model, a.SystemPrompt, a.Command};
}

const std::set<std::string>& ValidTTSEngines() {
  // Built once on the first call, which C++ makes thread-safe for local statics; callers share the
  // set by const reference. The three functions below work the same way.
  static const std::set<std::string> s = {"edge", "piper", "kokoro", "moss-nano"};
  return s;
}
const std::set<std::string>& ValidAudioFormats() {
  static const std::set<std::string> s = {"mp3", "wav", "pcm"};
  return s;
}
const std::set<std::string>& ValidAPIFormats() {
  static const std::set<std::string> s = {"openai", "anthropic"};
  return s;
}
const std::set<std::string>& ValidLocalEngineBackends() {
  static const std::set<std::string> s = {"onnx", "pytorch"};
  return s;
}

bool IsAttrChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // "*", "'" and "%" are absent because the extended parameter syntax gives them a meaning of its
  // own. Bytes above 127 match nothing and must be escaped.
  return std::string_view("!#$&+-.^_|~`").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace fl::handler
