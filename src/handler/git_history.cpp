// History, diff and status routes.
#include <charconv>

#include "core/strings.h"
#include "git/history.h"
#include "git/parse.h"
#include "handler/git.h"
#include "handler/helpers.h"

namespace fl::handler::gitapi {

namespace {

// A decimal integer with an optional sign; 0 when absent or unreadable.
int parseSkip(const std::string& s) {
  std::string_view v = s;
  // from_chars accepts a minus sign but not a plus, so the plus is removed first.
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The end test rejects trailing text and ec rejects overflow, so "+20" gives 20 and "-5" gives
  // -5, while "20x" and a number too large for int give 0.
  if (ec != std::errc() || end != v.data() + v.size() || v.empty()) return 0;
  return n;
}

void writeDiffResponse(http::ResponseWriter& w, const git::DiffText& d) {
  Json body;
  // A failed diff that still produced text is shown like a good one; only a failure without any
  // text takes the other branch. The answer is 200 either way, so the client is not told of the
  // failure.
  if (!d.failed || !d.text.empty()) {
    body["diff"] = d.text;
    // Text made only of white space counts as empty but is still sent: "\n" gives that diff with
    // empty set to true.
    body["empty"] = TrimSpaceView(d.text).empty();
  } else {
    body["diff"] = "";
    body["empty"] = true;
  }
  writeJSON(w, 200, body);
}

void notGitRepo(http::ResponseWriter& w, const http::Request& r) { writeLocalizedErrorf(w, r, 400, "NotAGitRepoShort"); }

}  // namespace

void ServeGitProjectHistory(const Env& env, http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"GET"})) return;
  auto repo = OpenRepo(w, r, env);
  if (!repo) return;
  if (!git::isGitRepo(*repo)) {
    writeJSON(w, 200, Json{{"isGit", false}, {"commits", Json::array()}, {"hasMore", false}});
    return;
  }
  // An unreadable skip becomes 0 and so gives the first page instead of an error. A negative value
  // is passed on unchanged.
  auto page = git::ProjectHistory(*repo, parseSkip(r.Query("skip")));
  writeJSON(w, 200, Json{{"isGit", true}, {"commits", git::JsonList(page.commits)}, {"hasMore", page.hasMore}});
}

void ServeGitHistory(const Env& env, http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"GET"})) return;
  auto repo = OpenRepo(w, r, env);
  if (!repo) return;
  if (!git::isGitRepo(*repo)) {
    // Comes before the path is looked at, so a folder without a repository gets this answer even
    // when "path" is missing.
    writeJSON(w, 200, Json{{"isGit", false}, {"commits", Json::array()}, {"untracked", false}});
    return;
  }
  std::string path = r.Query("path");
  if (path.empty()) return writeLocalizedErrorf(w, r, 400, "MissingPath");
  // Git is given the cleaned path relative to the project, not the client's text. GitPathArg has
  // already written its answer when it returns nothing.
  auto arg = GitPathArg(w, r, repo->Dir(), path);
  if (!arg) return;
  auto h = git::FileHistory(*repo, *arg);
  writeJSON(w, 200, Json{{"isGit", true}, {"commits", git::JsonList(h.commits)}, {"untracked", h.untracked}});
}

// Input of the wrong shape gives an empty result with 200, as does a folder without a repository.
// The exception is a list of strings holding a malformed id, which gives 400.
void ServeGitVerifyCommits(const Env& env, http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"POST"})) return;
  auto repo = OpenRepo(w, r, env);
  if (!repo) return;
  const Json noResults = Json{{"results", Json::object()}};
  if (!git::isGitRepo(*repo)) return writeJSON(w, 200, noResults);
  Json body;
  if (!ReadJSONBody(r, body) || !body.is_object()) return writeJSON(w, 200, noResults);
  const Json* shas = FieldFold(body, "shas");
  if (!shas || shas->is_null() || (shas->is_array() && shas->empty())) return writeJSON(w, 200, noResults);
  if (!shas->is_array()) return writeJSON(w, 200, noResults);
  std::vector<std::string> ids;
  // The loop runs past the limit on purpose: ids beyond kMaxVerifyCommits are dropped silently,
  // but a non-string among them still empties the whole answer.
  for (const auto& v : *shas) {
    if (!v.is_string()) return writeJSON(w, 200, noResults);  // does not decode as a list of strings
    if (ids.size() < git::kMaxVerifyCommits) ids.push_back(v.get<std::string>());
  }
  // Covers only the ids that were kept, so a malformed one beyond the limit does not cause an
  // error.
  for (const auto& id : ids)
    if (!git::isValidGitSHA(id)) return writeLocalizedErrorf(w, r, 400, "InvalidSHA");
  Json results = Json::object();
  // An id without a record is sent as null, not left out, so the client can tell "not found" from
  // "not checked".
  for (auto& [id, rec] : git::VerifyCommits(*repo, ids)) results[id] = rec ? git::ToJSON(*rec) : Json(nullptr);
  writeJSON(w, 200, Json{{"results", results}});
}

// Needs both sha and path and then calls the same gitDiff as ServeGitDiff, where the commit may be
// left out.
void ServeGitFileDiff(const Env& env, http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"GET"})) return;
  auto repo = OpenRepo(w, r, env);
  if (!repo) return;
  if (!git::isGitRepo(*repo)) return notGitRepo(w, r);
  std::string sha = r.Query("sha"), path = r.Query("path");
  if (sha.empty() || path.empty()) return writeLocalizedErrorf(w, r, 400, "MissingShaOrPath");
  if (!git::isValidGitSHA(sha)) return writeLocalizedErrorf(w, r, 400, "InvalidSHA");
  auto arg = GitPathArg(w, r, repo->Dir(), path);
  if (!arg) return;
  writeDiffResponse(w, git::gitDiff(*repo, *arg, sha));
}

void ServeGitDiff(const Env& env, http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"GET"})) return;
  auto repo = OpenRepo(w, r, env);
  if (!repo) return;
  if (!git::isGitRepo(*repo)) return notGitRepo(w, r);
  std::string path = r.Query("path"), commit = r.Query("commit");
  if (path.empty()) return writeLocalizedErrorf(w, r, 400, "MissingPath");
  auto arg = GitPathArg(w, r, repo->Dir(), path);
  if (!arg) return;
  // An empty commit is allowed and passed to gitDiff as it is. Since the path is checked first, a
  // request with both values bad gets the path error.
  if (!commit.empty() && !git::isValidGitSHA(commit)) return writeLocalizedErrorf(w, r, 400, "InvalidSHA");
  writeDiffResponse(w, git::gitDiff(*repo, *arg, commit));
}

void ServeGitStatus(const Env& env, http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"GET"})) return;
  auto repo = OpenRepo(w, r, env);
  if (!repo) return;
  if (!git::isGitRepo(*repo)) {
    writeJSON(w, 200, Json{{"isGit", false}, {"hasUncommitted", false}});
    return;
  }
  std::string path = r.Query("path");
  if (path.empty()) return writeLocalizedErrorf(w, r, 400, "MissingPath");
  auto arg = GitPathArg(w, r, repo->Dir(), path);
  if (!arg) return;
  // Unlike the working tree route, this one requires a path, so the flag always concerns that path
  // and not the repository as a whole.
  writeJSON(w, 200, Json{{"isGit", true}, {"hasUncommitted", git::PathHasUncommitted(*repo, *arg)}});
}

// Without a path this lists the changed files of the repository; with one it answers only whether
// that path has uncommitted changes.
void ServeGitWorkingTreeFiles(const Env& env, http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"GET"})) return;
  auto repo = OpenRepo(w, r, env);
  if (!repo) return;
  if (!git::isGitRepo(*repo)) {
    writeJSON(w, 200, Json{{"isGit", false}, {"hasUncommitted", false}, {"files", Json::array()}});
    return;
  }
  std::string path = r.Query("path");
  if (path.empty()) {
    auto files = git::WorkingTreeFiles(*repo);
    // The flag is derived from the list just read, so the two cannot disagree.
    writeJSON(w, 200, Json{{"isGit", true}, {"hasUncommitted", !files.empty()}, {"files", git::JsonList(files)}});
    return;
  }
  auto arg = GitPathArg(w, r, repo->Dir(), path);
  if (!arg) return;
  // files is always empty in this form, even when hasUncommitted is true, so clients must rely on
  // the flag.
  writeJSON(w, 200,
            Json{{"isGit", true},
                 {"hasUncommitted", git::WorkingTreePathUncommitted(*repo, *arg)},
                 {"files", Json::array()}});
}

}  // namespace fl::handler::gitapi
