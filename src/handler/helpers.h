// The shared helpers every route handler answers through: the error record
// and its JSON shape, the localised error answers, and the method, project,
// session-id and path guards. A guard that fails has already written its
// answer; the handler simply returns.
#pragma once

#include <exception>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "db/database.h"
#include "handler/json.h"
#include "http/types.h"
#include "i18n/i18n.h"

namespace fl::handler {

// The database of the server that serves the request (RegisterRoutes
// attaches it to every request). A request without one gets a database that
// was never opened, so every store call fails.
db::Database& DatabaseOf(const http::Request& r);
void AttachDatabase(http::Request& r, db::Database& database);

// An error that carries an HTTP status. Message is a catalogue key for the
// localised answers, the text itself for the untranslated one. It can be
// thrown, and wrapped with std::throw_with_nested; the helpers find it
// anywhere in a nested chain.
class AppError : public std::exception {
 public:
  AppError(int code, std::string message, std::string cause = {})
      : Code(code), Message(std::move(message)), Err(std::move(cause)), text_(Err.empty() ? Message : Message + ": " + Err) {}
  const char* what() const noexcept override { return text_.c_str(); }
  std::string Error() const { return text_; }

  int Code;
  std::string Message;
  std::string Err;  // the wrapped cause, "" for none

 private:
  std::string text_;
};

AppError NewAppError(int code, std::string message, std::string cause = {});
AppError Unauthorized(std::string cause = {});
AppError Forbidden(std::string key, std::string cause = {});
AppError NotFound(std::string key, std::string cause = {});
AppError Internal(std::string cause = {});

// The first AppError in e or in the exceptions nested inside it.
const AppError* FindAppError(const std::exception& e);

// ---- Error answers ------------------------------------------------------
// Untranslated: {"error": Message, "code": Code} for an AppError, else
// 500 {"error":"internal server error","code":500}. A status of 500 or more
// is logged with its cause and the request's id.
void WriteError(http::ResponseWriter& w, const std::exception& err);
void writeErrorf(http::ResponseWriter& w, int status, const std::string& message);

// The key's text in the request's language, filled with data.
std::string T(const http::Request& r, const std::string& key, const i18n::Data* data = nullptr);
std::string T(const http::Request& r, const std::string& key, const i18n::Data& data);

// {"error": T(key, data), "code": status, "msgKey": key, "detail": data}.
void writeLocalizedErrorf(http::ResponseWriter& w, const http::Request& r, int status, const std::string& key,
                          const i18n::Data* data = nullptr);
void writeLocalizedErrorf(http::ResponseWriter& w, const http::Request& r, int status, const std::string& key,
                          const i18n::Data& data);
// An AppError (found in the chain) answers its Code with its Message as key;
// anything else (err == nullptr included) answers 500 "InternalError".
void writeLocalizedError(http::ResponseWriter& w, const http::Request& r, const std::exception* err);
inline void writeLocalizedError(http::ResponseWriter& w, const http::Request& r, const std::exception& err) {
  writeLocalizedError(w, r, &err);
}

// ---- Guards -------------------------------------------------------------
// Exact, case-sensitive method match; else 405 "MethodNotAllowed".
bool requireMethod(http::ResponseWriter& w, const http::Request& r, std::initializer_list<std::string_view> methods);

// The current project from the port-scoped "fernlathe_project" cookie,
// query-unescaped (the raw value when unescaping fails); "" when absent.
std::string GetProjectFromCookie(const http::Request& r);
std::optional<std::string> requireProject(http::ResponseWriter& w, const http::Request& r);

// The "session_id" query parameter, else the port-scoped "chat_session_id"
// cookie.
std::string getSessionID(const http::Request& r);
std::optional<std::string> requireSessionID(http::ResponseWriter& w, const http::Request& r);

// ---- Paths --------------------------------------------------------------
// Longest file name and path the file system takes, in bytes.
constexpr size_t kMaxNameBytes = 255;
constexpr size_t kMaxPathBytes = 4095;
// A client path the file system cannot take as sent: a NUL byte (which would
// cut the path short) answers 400 "InvalidPath"; a component over
// kMaxNameBytes or a whole path over kMaxPathBytes answers 400
// "NameTooLong" with the limit. False when answered.
bool requirePathText(http::ResponseWriter& w, const http::Request& r, const std::string& path);
// A name for a new or renamed entry is one path component: no "/", no NUL,
// not "." or ".." (400 "InvalidName"), at most kMaxNameBytes (400
// "NameTooLong"). False when answered.
bool requireEntryName(http::ResponseWriter& w, const http::Request& r, const std::string& name);

// The resolved path of a client path inside root; 403 "AccessDenied" when it
// leaves root.
std::optional<std::string> validateAndResolvePath(http::ResponseWriter& w, const http::Request& r,
                                                  const std::string& root, const std::string& path);
// An absolute client path must lie under one of the allowed roots; a
// relative one is resolved inside the current project.
std::optional<std::string> resolveAbsPath(http::ResponseWriter& w, const http::Request& r, const std::string& path);
bool isPathUnderAnyRoot(const http::Request& r, const std::string& path);

// ---- Agents -------------------------------------------------------------
struct ResolvedAgent {
  std::string backend;
  std::string modelID;
  std::string systemPrompt;
  std::string command;
};
// The agent of id (an empty id: the default agent defaultID when it exists,
// else the first agent); the model is the preferred one, else the first
// default model, else the first model. nullopt when no agent is found.
std::optional<ResolvedAgent> resolveAgentConfig(const std::string& agentID, const std::string& defaultID);

// ---- Constant tables ----------------------------------------------------
// Values the settings patch accepts.
const std::set<std::string>& ValidTTSEngines();          // tts.engine
const std::set<std::string>& ValidAudioFormats();        // tts.format
const std::set<std::string>& ValidAPIFormats();          // summarize.api.format
const std::set<std::string>& ValidLocalEngineBackends();  // tts.moss_nano.backend

// The characters RFC 5987 allows unescaped in an extended header parameter.
bool IsAttrChar(unsigned char c);

}  // namespace fl::handler
