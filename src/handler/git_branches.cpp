// Branch, switch, tag and commit-file routes.
#include "core/strings.h"
#include "git/branches.h"
#include "git/commit_files.h"
#include "git/parse.h"
#include "handler/git.h"
#include "handler/helpers.h"

namespace fl::handler::gitapi {

namespace {

// The {"name": ...} body of the branch and tag deletes; nullopt (with the
// 400 answer written) when it does not decode or the name is blank.
std::optional<std::string> readDeleteName(http::ResponseWriter& w, http::Request& r) {
  Json body;
  const Json* name = nullptr;
  // The pointer refers into body, which therefore has to stay alive and unchanged until the text
  // is copied out.
  if (ReadJSONBody(r, body) && body.is_object()) name = FieldFold(body, "name");
  // A missing or null name passes this test but leaves the text empty, so the blank test catches
  // it; a number or a list fails here. The client sees the same "invalid_request" for each.
  bool decoded = body.is_object() && (!name || name->is_string() || name->is_null());
  std::string text = name && name->is_string() ? name->get<std::string>() : "";
  if (!decoded || TrimSpace(text).empty()) {
    WriteAnswer(w, git::Failed(400, "invalid_request"));
    return std::nullopt;
  }
  // Trimming serves only the blank test: " main " is returned with its spaces and goes to the ref
  // name check as it is.
  return text;
}

// Errors go out through WriteAnswer as git::Failed codes, not as the localized messages the
// checkout route uses for bad input. The name check comes before DeleteBranch, so a name it
// rejects never reaches that call.
void serveGitDeleteBranch(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto repo = OpenRepo(w, r, env);
  if (!repo) return;
  if (!git::isGitRepo(*repo)) return WriteAnswer(w, git::Failed(400, "not_git_repo"));
  auto name = readDeleteName(w, r);
  if (!name) return;
  if (!git::isValidGitRefName(*name)) return WriteAnswer(w, git::Failed(400, "invalid_branch_name"));
  WriteAnswer(w, git::DeleteBranch(*repo, *name));
}

// Follows the same steps as the branch delete, sharing readDeleteName and the ref name check; only
// the error code and the final git call differ.
void serveGitDeleteTag(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto repo = OpenRepo(w, r, env);
  if (!repo) return;
  if (!git::isGitRepo(*repo)) return WriteAnswer(w, git::Failed(400, "not_git_repo"));
  auto name = readDeleteName(w, r);
  if (!name) return;
  if (!git::isValidGitRefName(*name)) return WriteAnswer(w, git::Failed(400, "invalid_tag_name"));
  WriteAnswer(w, git::DeleteTag(*repo, *name));
}

}  // namespace

void ServeGitBranch(const Env& env, http::ResponseWriter& w, http::Request& r) {
  // DELETE has to be sent off before requireMethod, which lets only GET through to the code below.
  if (r.method == "DELETE") return serveGitDeleteBranch(env, w, r);
  if (!requireMethod(w, r, {"GET"})) return;
  auto repo = OpenRepo(w, r, env);
  if (!repo) return;
  if (!git::isGitRepo(*repo)) {
    // A folder without a repository is a normal 200 answer, so clients must look at isGit first.
    // changeCount is left out of this form.
    writeJSON(w, 200, Json{{"isGit", false}, {"branch", ""}, {"head", ""}, {"dirty", false}});
    return;
  }
  auto s = git::ReadBranchState(*repo);
  writeJSON(w, 200,
            Json{{"isGit", true}, {"branch", s.branch}, {"head", s.head}, {"dirty", s.dirty}, {"changeCount", s.changeCount}});
}

void ServeGitBranches(const Env& env, http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"GET"})) return;
  auto repo = OpenRepo(w, r, env);
  if (!repo) return;
  if (!git::isGitRepo(*repo)) {
    // The same keys as the full answer except stashCount, which appears only for a repository.
    writeJSON(w, 200,
              Json{{"isGit", false}, {"branches", Json::array()}, {"defaultBranch", ""}, {"currentBranch", ""}});
    return;
  }
  auto l = git::ListBranches(*repo);
  writeJSON(w, 200,
            Json{{"isGit", true},
                 {"branches", git::JsonList(l.branches, true)},
                 {"defaultBranch", l.defaultBranch},
                 {"currentBranch", l.currentBranch},
                 {"stashCount", l.stashCount}});
}

// All input is checked before the gate is tried, so a malformed request neither takes the gate nor
// gets a 409 in place of its real error.
void ServeGitCheckout(const Env& env, http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"POST"})) return;
  auto repo = OpenRepo(w, r, env);
  if (!repo) return;
  if (!git::isGitRepo(*repo)) return writeLocalizedErrorf(w, r, 400, "NotAGitRepoShort");
  Json body;
  if (!decodeJSON(w, r, body)) return;
  git::SwitchRequest req;
  const Json* branch = FieldFold(body, "branch");
  const Json* stash = FieldFold(body, "stash");
  const Json* force = FieldFold(body, "force");
  // Absent, null and false all end up as false; a value such as "yes" or 1 is refused, not
  // converted.
  auto boolOrNull = [](const Json* v) { return !v || v->is_null() || v->is_boolean(); };
  if (!body.is_object() || (branch && !branch->is_string() && !branch->is_null()) || !boolOrNull(stash) ||
      !boolOrNull(force))
    return writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
  // A null or absent branch is not refused for its type; it is left unset for the blank test
  // below.
  if (branch && branch->is_string()) req.branch = branch->get<std::string>();
  req.stash = stash && stash->is_boolean() && stash->get<bool>();
  req.force = force && force->is_boolean() && force->get<bool>();
  // Only the test trims; the branch name goes on to the ref check and to git as the client wrote
  // it.
  if (TrimSpace(req.branch).empty()) return writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
  if (!git::isValidGitRefName(req.branch)) return writeLocalizedErrorf(w, r, 400, "InvalidBranchName");

  // Held until the answer is written, whatever it is.
  auto gate = env.checkout->TryEnter();
  // A second switch is not queued: without the lock it is answered with 409 at once. gate must
  // stay a named local, because a temporary would release the lock before SwitchBranch runs.
  if (!gate.owns_lock()) return WriteAnswer(w, git::Failed(409, "checkout_in_progress"));
  WriteAnswer(w, git::SwitchBranch(*repo, req));
}

void ServeGitTags(const Env& env, http::ResponseWriter& w, http::Request& r) {
  // As in ServeGitBranch, DELETE leaves before the GET-only check.
  if (r.method == "DELETE") return serveGitDeleteTag(env, w, r);
  if (!requireMethod(w, r, {"GET"})) return;
  auto repo = OpenRepo(w, r, env);
  if (!repo) return;
  if (!git::isGitRepo(*repo)) {
    writeJSON(w, 200, Json{{"isGit", false}, {"tags", Json::array()}});
    return;
  }
  writeJSON(w, 200, Json{{"isGit", true}, {"tags", git::JsonList(git::ListTags(*repo), true)}});
}

// Unlike the branch and tag lists, this answers 400 outside a repository, since a commit's files
// have no meaningful empty form there. The sha must be present and well formed before
// ListCommitFiles sees it.
void ServeGitCommitFiles(const Env& env, http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"GET"})) return;
  auto repo = OpenRepo(w, r, env);
  if (!repo) return;
  if (!git::isGitRepo(*repo)) return writeLocalizedErrorf(w, r, 400, "NotAGitRepoShort");
  std::string sha = r.Query("sha");
  if (sha.empty()) return writeLocalizedErrorf(w, r, 400, "MissingSha");
  if (!git::isValidGitSHA(sha)) return writeLocalizedErrorf(w, r, 400, "InvalidSHA");
  writeJSON(w, 200, git::ToJSON(git::ListCommitFiles(*repo, sha)));
}

}  // namespace fl::handler::gitapi
