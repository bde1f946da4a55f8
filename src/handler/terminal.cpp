/*
 * Turns terminal requests into calls on the published manager or on the request's database. A
 * handler that needs the manager fetches it from the slot once and holds the shared_ptr until it
 * returns, so one request works with one manager throughout. Quick commands and key layouts never
 * ask for the manager, so they answer with terminals off too. Where a checking helper fails, it
 * has already written the answer, and the caller only returns.
 */
#include "handler/terminal.h"

#include <charconv>

#include "core/strings.h"
#include "handler/helpers.h"
#include "handler/json.h"
#include "log/log.h"
#include "model/files.h"
#include "db/database.h"
#include "db/quick_commands.h"

namespace fl::handler {

namespace {

using terminal::Manager;

// Both limits compare std::string::size(), so they count bytes, not characters: 33 three-byte
// UTF-8 characters make a label of 99 bytes and fit, 34 make 102 and do not.
constexpr size_t kMaxLabelBytes = 100;
constexpr size_t kMaxCommandBytes = 4096;

// The published manager when terminals are on, else answers 503.
std::shared_ptr<Manager> enabledManager(const TerminalDeps& d, http::ResponseWriter& w, const http::Request& r) {
  // No slot, an empty slot and a manager that is switched off all end in the same 503, so callers
  // need only test for null.
  auto m = d.terminals ? d.terminals->Get() : nullptr;
  if (!m || !m->IsEnabled()) {
    writeLocalizedErrorf(w, r, 503, "TerminalDisabled");
    return nullptr;
  }
  return m;
}

// Checks run in order: terminals on, project known, directory valid. The shell's directory is the
// project root unless the cwd parameter names another one; then the manager gets the path
// ValidatePath resolved, not the client's text.
void serveWebSocket(const TerminalDeps& d, http::ResponseWriter& w, http::Request& r) {
  auto m = enabledManager(d, w, r);
  if (!m) return;
  auto project = requireProject(w, r);
  if (!project) return;
  std::string cwd = *project;
  if (std::string rel = r.Query("cwd"); !rel.empty()) {
    auto v = model::ValidatePath(*project, rel);
    if (!v.ok) {
      writeLocalizedErrorf(w, r, 403, "TerminalCwdInvalid");
      return;
    }
    cwd = v.abs;
  }
  if (auto served = m->HandleWebSocket(w, r, *project, cwd, r.Query("session")); !served) {
    log::Error("terminal: websocket handler error", {{"error", served.error()}});
    // The WebSocket layer may have answered already (refused origin, failed
    // handshake); then that answer stands.
    if (!w.HeaderWritten()) writeLocalizedErrorf(w, r, 500, "TerminalError");
  }
}

// Reads the slot directly instead of calling enabledManager, because a status request must get a
// 200 with enabled false, not a 503, while terminals are off.
void serveStatus(const TerminalDeps& d, http::ResponseWriter& w, http::Request& r) {
  auto m = d.terminals ? d.terminals->Get() : nullptr;
  if (!m) {
    writeJSON(w, 200, Json{{"enabled", false}});
    return;
  }
  // With an id the answer covers that session alone. An unknown id is still a 200; the client
  // learns of it from hasSession.
  if (std::string id = r.Query("session"); !id.empty()) {
    auto st = m->SessionStatus(id);
    writeJSON(w, 200,
              Json{{"enabled", m->IsEnabled()},
                   {"hasSession", st.Found},
                   {"sessionId", id},
                   {"cwd", st.Cwd},
                   {"running", st.Running}});
    return;
  }
  // The array is made only when the first session turns up, so without sessions the field is sent
  // as null, not as []. Clients have to accept both.
  Json sessions = nullptr;
  for (const auto& s : m->AllSessionStatus()) {
    if (sessions.is_null()) sessions = Json::array();
    sessions.push_back(Json{{"id", s.ID}, {"cwd", s.Cwd}, {"running", s.Running}});
  }
  writeJSON(w, 200, Json{{"enabled", m->IsEnabled()}, {"sessions", sessions}, {"session_count", m->SessionCount()}});
}

void serveClose(const TerminalDeps& d, http::ResponseWriter& w, http::Request& r) {
  // It ends shells: a GET (a link, an image of any page) must not.
  if (!requireMethod(w, r, {"POST"})) return;
  auto m = enabledManager(d, w, r);
  if (!m) return;
  // A missing or empty session parameter means every session, so a caller that wants just one
  // closed must send its id.
  if (std::string id = r.Query("session"); !id.empty()) m->CloseSessionByID(id);
  else m->CloseAllSessions();
  writeJSON(w, 200, Json{{"success", true}});
}

// Having no manager counts as disabled rather than as an error, so this route answers 200 in both
// cases.
void serveConfig(const TerminalDeps& d, http::ResponseWriter& w, http::Request& r) {
  auto m = d.terminals ? d.terminals->Get() : nullptr;
  writeJSON(w, 200, Json{{"enabled", m ? m->Config().Enabled : false}});
}

// The store's error text goes to the log alone; the client gets the general localized message.
// Returning void lets handlers end with "return storeFailed(...)".
void storeFailed(http::ResponseWriter& w, const http::Request& r, const char* what, const std::string& error) {
  log::Error(what, {{"error", error}});
  writeLocalizedErrorf(w, r, 500, "InternalError");
}

void successJSON(http::ResponseWriter& w) { writeJSON(w, 200, Json{{"success", true}}); }

// Reads a quick command body; answers 400 itself when it does not hold.
std::optional<QuickCommandInput> readQuickCommand(http::ResponseWriter& w, http::Request& r) {
  Json body;
  // On false, decodeJSON has answered already; writing here too would answer twice. Only the field
  // check below needs its own 400.
  if (!decodeJSON(w, r, body)) return std::nullopt;
  auto in = ParseQuickCommandBody(body);
  if (!in) writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
  return in;
}

// Here rest is what follows the collection's path: empty or "reorder". Only PUT looks at it, so a
// PUT on the collection itself falls through to the 405.
void serveQuickCommands(http::ResponseWriter& w, http::Request& r, std::string_view rest) {
  if (r.method == "GET") {
    auto list = db::GetQuickCommands(DatabaseOf(r));
    if (!list) return storeFailed(w, r, "failed to get quick commands", list.error());
    // Created as an array so that an empty list is sent as [] and not as null.
    Json out = Json::array();
    for (const auto& q : *list) out.push_back(q);
    writeJSON(w, 200, out);
    return;
  }
  if (r.method == "POST") {
    auto in = readQuickCommand(w, r);
    if (!in) return;
    auto id = db::AddQuickCommand(DatabaseOf(r), in->label, in->command, in->hidden, in->autoExecute);
    if (!id) return storeFailed(w, r, "failed to add quick command", id.error());
    // Echoes the parsed input, so the client sees the label and command as trimmed, together with
    // the new id.
    writeJSON(w, 201,
              Json{{"id", *id},
                   {"label", in->label},
                   {"command", in->command},
                   {"hidden", in->hidden},
                   {"auto_execute", in->autoExecute}});
    return;
  }
  if (r.method == "PUT" && rest == "reorder") {
    Json body;
    if (!decodeJSON(w, r, body)) return;
    std::vector<int64_t> ids;
    // The list is checked in full before the database is touched: [3, 1, "2"] gets a 400 and
    // reorders nothing. A missing, null or empty list is a success that makes no store call.
    const Json* list = FieldFold(body, "ids");
    if (list && !list->is_null()) {
      if (!list->is_array()) {
        writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
        return;
      }
      for (const auto& v : *list) {
        if (!v.is_number_integer()) {
          writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
          return;
        }
        ids.push_back(v.get<int64_t>());
      }
    }
    if (ids.empty()) return successJSON(w);
    if (auto st = db::ReorderQuickCommands(DatabaseOf(r), ids); !st)
      return storeFailed(w, r, "failed to reorder quick commands", st.error());
    return successJSON(w);
  }
  writeLocalizedErrorf(w, r, 405, "MethodNotAllowed");
}

void serveQuickCommandByID(http::ResponseWriter& w, http::Request& r) {
  std::string_view rest = r.path;
  constexpr std::string_view prefix = "/api/terminal/quick-commands/";
  // remove_prefix beyond the end is undefined, so the count is capped at the path's own length.
  rest.remove_prefix(std::min(rest.size(), prefix.size()));
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  // The bare trailing slash and "reorder" are not ids, so they go to the collection handler before
  // the number is parsed.
  if (rest.empty() || rest == "reorder") return serveQuickCommands(w, r, rest);
  int64_t id = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), id);
  // The whole segment must be a number: "12/" has lost its slash above and gives 12, while "12abc"
  // stops at the "a" and is refused. A value too large for int64_t sets ec and is refused too.
  if (ec != std::errc() || end != rest.data() + rest.size()) {
    writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
    return;
  }
  if (r.method == "PUT") {
    auto in = readQuickCommand(w, r);
    if (!in) return;
    // Updating a command that is gone (false) is not an error for the client.
    if (auto changed = db::UpdateQuickCommand(DatabaseOf(r), id, in->label, in->command, in->hidden, in->autoExecute); !changed)
      return storeFailed(w, r, "failed to update quick command", changed.error());
    return successJSON(w);
  }
  if (r.method == "DELETE") {
    if (auto st = db::DeleteQuickCommand(DatabaseOf(r), id); !st)
      return storeFailed(w, r, "failed to delete quick command", st.error());
    return successJSON(w);
  }
  writeLocalizedErrorf(w, r, 405, "MethodNotAllowed");
}

// Reading and replacing both check this first, so no other type reaches the key config store.
bool validLayout(const std::string& t) { return t == "key" || t == "symbol"; }

void serveKeyConfig(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    std::string type = r.Query("type");
    if (!validLayout(type)) {
      writeLocalizedErrorf(w, r, 400, "InvalidType");
      return;
    }
    auto keys = db::GetKeyConfig(DatabaseOf(r), type);
    if (!keys) return storeFailed(w, r, "failed to get key config", keys.error());
    Json out = Json::array();
    for (const auto& k : *keys) out.push_back(k);
    writeJSON(w, 200, out);
    return;
  }
  if (r.method == "PUT") {
    Json body;
    if (!decodeJSON(w, r, body)) return;
    std::string type;
    std::vector<std::string> items;
    const Json* t = FieldFold(body, "type");
    const Json* list = FieldFold(body, "items");
    // Missing and null fields pass this shape check and keep their defaults. An absent type then
    // stays empty and fails validLayout below, while absent items become an empty list that is
    // handed to the store.
    bool shapeOK = (!t || t->is_null() || t->is_string()) && (!list || list->is_null() || list->is_array());
    if (shapeOK && t && t->is_string()) type = t->get<std::string>();
    if (shapeOK && list && list->is_array()) {
      for (const auto& v : *list) {
        // One element that is not a string refuses the whole list, so a layout is never replaced
        // by part of what was sent.
        if (!v.is_string()) {
          shapeOK = false;
          break;
        }
        items.push_back(v.get<std::string>());
      }
    }
    if (!shapeOK) {
      writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
      return;
    }
    if (!validLayout(type)) {
      writeLocalizedErrorf(w, r, 400, "InvalidType");
      return;
    }
    if (auto st = db::ReplaceKeyConfig(DatabaseOf(r), type, items); !st)
      return storeFailed(w, r, "failed to replace key config", st.error());
    return successJSON(w);
  }
  writeLocalizedErrorf(w, r, 405, "MethodNotAllowed");
}

}  // namespace

std::optional<QuickCommandInput> ParseQuickCommandBody(const Json& body) {
  if (!body.is_object()) return std::nullopt;
  QuickCommandInput in;
  // Missing, null and blank text all end up empty and are refused. The length is measured after
  // trimming, so spaces around a command of exactly 4096 bytes do no harm.
  auto text = [&](const char* key, std::string& out, size_t max) {
    const Json* v = FieldFold(body, key);
    if (v && !v->is_null() && !v->is_string()) return false;
    out = v && v->is_string() ? TrimSpace(v->get<std::string>()) : "";
    return !out.empty() && out.size() <= max;
  };
  // Only a JSON boolean counts; 1 or "true" refuses the body. An absent or null flag keeps the
  // struct's false, and since updates pass both flags on, a PUT that omits one hands false to the
  // store.
  auto flag = [&](const char* key, bool& out) {
    const Json* v = FieldFold(body, key);
    if (!v || v->is_null()) return true;
    if (!v->is_boolean()) return false;
    out = v->get<bool>();
    return true;
  };
  if (!text("label", in.label, kMaxLabelBytes) || !text("command", in.command, kMaxCommandBytes) ||
      !flag("hidden", in.hidden) || !flag("auto_execute", in.autoExecute))
    return std::nullopt;
  return in;
}

// The manager routes share one copy of the deps, kept alive by the shared_ptr each lambda
// captures. Of the two quick command paths, the one without the final slash serves the collection;
// the other parses what follows the slash.
handler::Routes TerminalRoutes(TerminalDeps deps) {
  auto d = std::make_shared<TerminalDeps>(std::move(deps));
  return {
      {"/api/terminal/ws", RouteKind::Gated, [d](http::ResponseWriter& w, http::Request& r) { serveWebSocket(*d, w, r); }},
      {"/api/terminal/status", RouteKind::Gated, [d](http::ResponseWriter& w, http::Request& r) { serveStatus(*d, w, r); }},
      {"/api/terminal/close", RouteKind::Gated, [d](http::ResponseWriter& w, http::Request& r) { serveClose(*d, w, r); }},
      {"/api/terminal/config", RouteKind::Gated, [d](http::ResponseWriter& w, http::Request& r) { serveConfig(*d, w, r); }},
      {"/api/terminal/quick-commands", RouteKind::Gated,
       [](http::ResponseWriter& w, http::Request& r) { serveQuickCommands(w, r, ""); }},
      {"/api/terminal/quick-commands/", RouteKind::Gated, serveQuickCommandByID},
      {"/api/terminal/key-config", RouteKind::Gated, serveKeyConfig},
  };
}

}  // namespace fl::handler
