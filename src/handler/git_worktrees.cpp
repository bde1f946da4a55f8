// Worktree routes.
#include "core/strings.h"
#include "git/parse.h"
#include "git/worktrees.h"
#include "handler/git.h"
#include "handler/helpers.h"

namespace fl::handler::gitapi {

namespace {

// The repository is settled before the body is read, so a project without one answers
// "not_git_repo" even when the body is malformed too.
void serveGitDeleteWorktree(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto repo = OpenRepo(w, r, env);
  if (!repo) return;
  if (!git::isGitRepo(*repo)) return WriteAnswer(w, git::Failed(400, "not_git_repo"));
  Json body;
  bool decoded = ReadJSONBody(r, body) && body.is_object();
  const Json* path = decoded ? FieldFold(body, "path") : nullptr;
  const Json* force = decoded ? FieldFold(body, "force") : nullptr;
  // An explicit null counts as absent for both fields, while any other wrong type refuses the
  // request, so "force": "true" is an error and not a silent false.
  if (path && !path->is_string() && !path->is_null()) decoded = false;
  if (force && !force->is_boolean() && !force->is_null()) decoded = false;
  std::string p = path && path->is_string() ? path->get<std::string>() : "";
  // Trimming only decides whether the path is blank; RemoveWorktree receives p exactly as the
  // client sent it.
  if (!decoded || TrimSpace(p).empty()) return WriteAnswer(w, git::Failed(400, "invalid_request"));
  WriteAnswer(w, git::RemoveWorktree(*repo, p, force && force->is_boolean() && force->get<bool>()));
}

}  // namespace

void ServeGitWorktrees(const Env& env, http::ResponseWriter& w, http::Request& r) {
  // DELETE has to branch off first, because the guard below admits GET alone and answers 405 to
  // the rest.
  if (r.method == "DELETE") return serveGitDeleteWorktree(env, w, r);
  if (!requireMethod(w, r, {"GET"})) return;
  auto repo = OpenRepo(w, r, env);
  if (!repo) return;
  if (!git::isGitRepo(*repo)) {
    writeJSON(w, 200, Json{{"isGit", false}, {"worktrees", Json::array()}});
    return;
  }
  writeJSON(w, 200, Json{{"isGit", true}, {"worktrees", git::JsonList(git::ListWorktrees(*repo), true)}});
}

void ServeGitVerifyWorktrees(const Env& env, http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"POST"})) return;
  auto repo = OpenRepo(w, r, env);
  if (!repo) return;
  const Json noResults = Json{{"results", Json::object()}};
  if (!git::isGitRepo(*repo)) return writeJSON(w, 200, noResults);
  Json body;
  if (!ReadJSONBody(r, body) || !body.is_object()) return writeJSON(w, 200, noResults);
  const Json* list = FieldFold(body, "paths");
  if (!list || !list->is_array() || list->empty()) return writeJSON(w, 200, noResults);
  std::vector<std::string> paths;
  for (const auto& v : *list) {
    // One item that is not a string discards the whole list, so VerifyWorktrees never sees a
    // partial one.
    if (!v.is_string()) return writeJSON(w, 200, noResults);
    paths.push_back(v.get<std::string>());
  }
  Json results = Json::object();
  // A path without a record keeps its key with a null value, which lets the client tell it from a
  // path it never asked about.
  for (auto& [key, rec] : git::VerifyWorktrees(*repo, paths)) results[key] = rec ? git::ToJSON(*rec) : Json(nullptr);
  writeJSON(w, 200, Json{{"results", results}});
}

}  // namespace fl::handler::gitapi
