// The current project, the roots and the recent projects.
#include <algorithm>

#include "handler/files.h"
#include "handler/helpers.h"
#include "log/log.h"
#include "model/settings.h"
#include "platform/platform.h"
#include "db/projects.h"
#include "workspace/roots.h"

namespace fl::handler {

namespace {

// ServeRoots answers with this object alone; a successful POST in ServeProjectSet adds its own
// keys to it, so a client that switches projects gets the limits in the same answer.
Json clientLimits(const http::Request& r) {
  auto up = model::SettingsOf(r).UploadSettings();
  auto chat = model::SettingsOf(r).ChatSettings();
  Json j;
  j["roots"] = workspace::RootPaths(model::SettingsOf(r).AllowedRoots());
  j["uploadMaxSizeMB"] = up.MaxSizeMB;
  j["uploadMaxFiles"] = up.MaxFiles;
  j["chatInitialMessages"] = chat.InitialMessages;
  j["chatPageSize"] = chat.PageSize;
  j["chatSessionPageSize"] = chat.SessionPageSize;
  j["sessionMaxCount"] = model::SettingsOf(r).SessionSettings().MaxCount;
  j["recentProjectsMaxCount"] = model::SettingsOf(r).RecentProjectsSettings().MaxCount;
  return j;
}

void setCookie(http::ResponseWriter& w, const http::Request& r, const std::string& base, const std::string& value,
               int maxAge) {
  http::SetCookie c;
  c.name = model::SettingsOf(r).ScopedCookieName(base);
  c.value = value;
  c.path = "/";
  c.maxAge = maxAge;
  c.httpOnly = true;
  c.sameSite = "Lax";
  c.secure = r.tls;
  // Add, not Set: the POST in ServeProjectSet writes two cookies in one answer, and Set would
  // leave only the last.
  w.Header().Add("Set-Cookie", c.String());
}

constexpr int kProjectCookieAge = 604800;  // 7 days

}  // namespace

void ServeRoots(http::ResponseWriter& w, http::Request& r) { writeJSON(w, 200, clientLimits(r)); }

// GET reports the current project and POST changes it. GET takes the first non-empty of the
// cookie, the stored default, the home folder and the first allowed root; a database error counts
// as no default. With no cookie, a failed read and a home of /home/u, it answers /home/u.
void ServeProjectSet(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    std::string chosen = GetProjectFromCookie(r);
    if (chosen.empty()) {
      chosen = db::GetDefaultProject(DatabaseOf(r), model::SettingsOf(r).RecentProjectsSettings().MaxCount, model::SettingsOf(r).AllowedRoots())
                   .value_or("");
    }
    if (chosen.empty()) chosen = platform::UserHomeDir();
    if (chosen.empty()) {
      auto roots = model::SettingsOf(r).AllowedRoots();
      if (!roots.empty()) chosen = roots.front();
    }
    // Also written when the cookie was already there, so its seven days start again with each GET.
    // The path is escaped because it may hold characters a cookie value cannot, such as ";".
    setCookie(w, r, "fernlathe_project", http::QueryEscape(chosen), kProjectCookieAge);
    writeJSON(w, 200, Json{{"path", chosen}, {"homeDir", platform::UserHomeDir()}});
    return;
  }
  if (r.method != "POST") {
    writeLocalizedErrorf(w, r, 405, "MethodNotAllowed");
    return;
  }
  Json body;
  if (!decodeJSONLimited(w, r, body, kJSONBodyLimit)) return;
  // Both refusals below return before the database or a cookie is touched, so a bad path leaves
  // the current project as it was.
  auto target = workspace::ResolveProjectTarget(StringField(body, "path"), model::SettingsOf(r).AllowedRoots());
  if (target.check == workspace::TargetCheck::AccessDenied) {
    writeLocalizedError(w, r, Forbidden("AccessDenied"));
    return;
  }
  if (target.check == workspace::TargetCheck::NotADirectory) {
    writeLocalizedErrorf(w, r, 400, "NotADirectory");
    return;
  }
  // A failed save is only logged: the cookie below still switches this client, and just the stored
  // default stays behind.
  if (auto st = db::SetDefaultProject(DatabaseOf(r), target.path, model::SettingsOf(r).RecentProjectsSettings().MaxCount); !st)
    log::Warn("failed to set default project", {{"path", target.path}, {"err", st.error()}});
  // An empty value with a negative age drops the session cookie, so the new project does not start
  // with a session chosen in the old one.
  setCookie(w, r, "chat_session_id", "", -1);
  setCookie(w, r, "fernlathe_project", http::QueryEscape(target.path), kProjectCookieAge);
  Json j = clientLimits(r);
  j["ok"] = "true";
  j["path"] = target.path;
  j["homeDir"] = platform::UserHomeDir();
  writeJSON(w, 200, j);
}

void ServeRecentProjects(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    auto list = db::GetRecentProjects(DatabaseOf(r), model::SettingsOf(r).RecentProjectsSettings().MaxCount);
    if (!list) return WriteError(w, Internal("failed to load recent projects: " + list.error()));
    // A successful read can still hold no list, which is answered as null, not as [].
    writeJSON(w, 200, *list ? Json(**list) : Json(nullptr));
    return;
  }
  if (r.method != "POST" && r.method != "DELETE") {
    writeLocalizedErrorf(w, r, 405, "MethodNotAllowed");
    return;
  }
  // POST and DELETE take the same body, so one decode serves both; only the database call and the
  // error text differ.
  Json body;
  if (!decodeJSONLimited(w, r, body, kJSONBodyLimit)) return;
  std::string path = StringField(body, "path");
  bool adding = r.method == "POST";
  auto st = adding ? db::AddRecentProject(DatabaseOf(r), path, model::SettingsOf(r).RecentProjectsSettings().MaxCount) : db::RemoveRecentProject(DatabaseOf(r), path);
  if (!st)
    return WriteError(
        w, Internal((adding ? "failed to save recent project: " : "failed to remove recent project: ") + st.error()));
  writeJSON(w, 200, Json{{"ok", true}});
}

}  // namespace fl::handler
