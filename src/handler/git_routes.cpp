#include "handler/git.h"

#include "handler/helpers.h"
#include "platform/platform.h"

namespace fl::handler {

namespace gitapi {

std::optional<git::Repo> OpenRepo(http::ResponseWriter& w, const http::Request& r, const Env& env) {
  auto project = requireProject(w, r);
  if (!project) return std::nullopt;
  return git::Repo(env.runner, *project, r.ctx);
}

std::optional<std::string> GitPathArg(http::ResponseWriter& w, const http::Request& r, const std::string& project,
                                      const std::string& path) {
  if (!validateAndResolvePath(w, r, project, path)) return std::nullopt;
  // The rule judged the path joined below the project folder (an absolute
  // one included); git gets that same path, relative to the folder it runs
  // in, so it cannot name a file of the repository outside the project.
  std::string rel = platform::CleanPath("/" + path);
  rel = rel == "/" ? "." : rel.substr(1);
  return rel;
}

bool ReadJSONBody(http::Request& r, Json& out) {
  std::string body;
  // Generous for the largest body (500 commit ids), small enough to refuse
  // a flood.
  return r.ReadAll(body, 1 << 20) && ParseFirstJSON(body, out);
}

void WriteAnswer(http::ResponseWriter& w, const git::ChangeAnswer& a) { writeJSON(w, a.status, a.body); }

}  // namespace gitapi

Routes GitRoutes(GitDeps deps) {
  auto env = std::make_shared<gitapi::Env>(gitapi::Env{git::Runner(deps.Program), std::make_shared<git::CheckoutGate>()});
  using Fn = void (*)(const gitapi::Env&, http::ResponseWriter&, http::Request&);
  auto bind = [env](Fn fn) -> http::Handler {
    return [env, fn](http::ResponseWriter& w, http::Request& r) { fn(*env, w, r); };
  };
  return {
      {"/api/git/branch", RouteKind::Gated, bind(gitapi::ServeGitBranch)},
      {"/api/git/branches", RouteKind::Gated, bind(gitapi::ServeGitBranches)},
      {"/api/git/project-history", RouteKind::Gated, bind(gitapi::ServeGitProjectHistory)},
      {"/api/git/file-diff", RouteKind::Gated, bind(gitapi::ServeGitFileDiff)},
      {"/api/git/commit-files", RouteKind::Gated, bind(gitapi::ServeGitCommitFiles)},
      {"/api/git/history", RouteKind::Gated, bind(gitapi::ServeGitHistory)},
      {"/api/git/diff", RouteKind::Gated, bind(gitapi::ServeGitDiff)},
      {"/api/git/status", RouteKind::Gated, bind(gitapi::ServeGitStatus)},
      {"/api/git/working-tree", RouteKind::Gated, bind(gitapi::ServeGitWorkingTreeFiles)},
      {"/api/git/verify-commits", RouteKind::Gated, bind(gitapi::ServeGitVerifyCommits)},
      {"/api/git/verify-worktrees", RouteKind::Gated, bind(gitapi::ServeGitVerifyWorktrees)},
      {"/api/git/worktrees", RouteKind::Gated, bind(gitapi::ServeGitWorktrees)},
      {"/api/git/checkout", RouteKind::Gated, bind(gitapi::ServeGitCheckout)},
      {"/api/git/tags", RouteKind::Gated, bind(gitapi::ServeGitTags)},
  };
}

}  // namespace fl::handler
