// The /api/git/* routes: history, diffs and status, branches, the branch
// switch and tags, commit file lists, worktrees. The handlers only adapt
// HTTP; the work is in src/git.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "git/branches.h"
#include "git/runner.h"
#include "handler/route.h"
#include "http/types.h"

namespace fl::handler {

struct GitDeps {
  std::string Program = "git";  // looked up on PATH
};

// Every /api/git/* row of the route table. The rows share one checkout gate,
// so only one branch switch runs at a time.
Routes GitRoutes(GitDeps deps);

namespace gitapi {

// What every git handler shares: the runner and the one checkout gate.
struct Env {
  git::Runner runner;
  std::shared_ptr<git::CheckoutGate> checkout;
};

// The project's repository for this request; writes 403 and returns nullopt
// without a project.
std::optional<git::Repo> OpenRepo(http::ResponseWriter& w, const http::Request& r, const Env& env);
// A client path checked by the project rule, in the form git is given: the
// cleaned path relative to the project folder ("." for the folder itself).
// Writes 403 "AccessDenied" and returns nullopt when it leaves the project.
std::optional<std::string> GitPathArg(http::ResponseWriter& w, const http::Request& r, const std::string& project,
                                      const std::string& path);
// Reads the whole body as JSON; false when it does not decode.
bool ReadJSONBody(http::Request& r, Json& out);
void WriteAnswer(http::ResponseWriter& w, const git::ChangeAnswer& a);

void ServeGitProjectHistory(const Env& env, http::ResponseWriter& w, http::Request& r);
void ServeGitHistory(const Env& env, http::ResponseWriter& w, http::Request& r);
void ServeGitVerifyCommits(const Env& env, http::ResponseWriter& w, http::Request& r);
void ServeGitFileDiff(const Env& env, http::ResponseWriter& w, http::Request& r);
void ServeGitDiff(const Env& env, http::ResponseWriter& w, http::Request& r);
void ServeGitStatus(const Env& env, http::ResponseWriter& w, http::Request& r);
void ServeGitWorkingTreeFiles(const Env& env, http::ResponseWriter& w, http::Request& r);

void ServeGitBranch(const Env& env, http::ResponseWriter& w, http::Request& r);
void ServeGitBranches(const Env& env, http::ResponseWriter& w, http::Request& r);
void ServeGitCheckout(const Env& env, http::ResponseWriter& w, http::Request& r);
void ServeGitTags(const Env& env, http::ResponseWriter& w, http::Request& r);

void ServeGitCommitFiles(const Env& env, http::ResponseWriter& w, http::Request& r);

void ServeGitWorktrees(const Env& env, http::ResponseWriter& w, http::Request& r);
void ServeGitVerifyWorktrees(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace gitapi

}  // namespace fl::handler
