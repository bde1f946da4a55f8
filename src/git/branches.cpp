/*
 * Runs git commands for branches, tags and stashes and shapes the results for the client. Queries
 * go through Repo's Read and modifying commands through its Change. A refused or failed change is
 * returned as a ChangeAnswer with status 200, success false and an error code; where git itself
 * failed, its trimmed output goes along as errorDetail, and some codes are chosen by words found
 * in it.
 */
#include "git/branches.h"

#include "core/strings.h"
#include "git/parse.h"

namespace fl::git {

namespace {

bool contains(const std::string& s, std::string_view what) { return s.find(what) != std::string::npos; }

int nonEmptyLines(std::string_view text) {
  int n = 0;
  for (auto l : SplitLines(text))
    if (!l.empty()) n++;
  return n;
}

// Gives "" on a detached HEAD, where symbolic-ref fails, but still names the branch of a
// repository without commits.
std::string currentBranchName(const Repo& repo) {
  auto r = repo.Read({"symbolic-ref", "--short", "HEAD"}, Read::Stdout);
  return r.ok ? TrimSpace(r.out) : "";
}

}  // namespace

ChangeAnswer Succeeded() {
  ChangeAnswer a;
  a.body["success"] = true;
  return a;
}

ChangeAnswer Failed(int status, const std::string& code) {
  ChangeAnswer a;
  a.status = status;
  a.body["success"] = false;
  a.body["error"] = code;
  return a;
}

ChangeAnswer FailedWithDetail(const std::string& code, const std::string& detail) {
  ChangeAnswer a = Failed(200, code);
  a.body["errorDetail"] = detail;
  return a;
}

BranchState ReadBranchState(const Repo& repo) {
  BranchState s;
  // On a detached HEAD git prints the word "HEAD" here, so branch is then "HEAD" rather than
  // empty.
  if (auto r = repo.Read({"rev-parse", "--abbrev-ref", "HEAD"}, Read::Stdout); r.ok) s.branch = TrimSpace(r.out);
  if (s.branch.empty()) s.branch = currentBranchName(repo);  // a repository without commits
  if (auto r = repo.Read({"rev-parse", "HEAD"}, Read::Stdout); r.ok) s.head = TrimSpace(r.out);
  std::string changes = TrimSpace(repo.Read({"status", "--porcelain"}, Read::Combined).out);
  s.dirty = !changes.empty();
  if (s.dirty) {
    s.changeCount = 1;
    for (char c : changes)
      if (c == '\n') s.changeCount++;
  }
  return s;
}

int StashCount(const Repo& repo) {
  auto r = repo.Read({"stash", "list"}, Read::Stdout);
  return r.ok ? nonEmptyLines(r.out) : 0;
}

BranchList ListBranches(const Repo& repo) {
  BranchList l;
  l.branches = parseBranchForEachRef(
      repo.Read({"for-each-ref", "--format=%(refname:short)|%(upstream:short)|%(upstream:track)", "refs/heads/"},
                Read::Combined)
          .out);
  l.currentBranch = currentBranchName(repo);
  l.defaultBranch = detectDefaultBranch(repo);
  // On a detached HEAD currentBranch is empty and no entry is marked current.
  for (auto& b : l.branches) {
    b.IsCurrent = b.Name == l.currentBranch;
    b.IsDefault = b.Name == l.defaultBranch;
  }
  l.stashCount = StashCount(repo);
  return l;
}

// Runs one more git command per tag to get its message, so the time grows with the number of tags.
// A failed lookup leaves Msg as parsed.
std::vector<tagInfo> ListTags(const Repo& repo) {
  auto tags = parseTagForEachRef(
      repo.Read({"for-each-ref", "--format=%(refname:short)|%(objectname)|%(creatordate:iso)|%(creator)", "refs/tags/"},
                Read::Combined)
          .out);
  for (auto& t : tags) {
    // A name listed by git, yet behind "--" all the same: a ref created by
    // hand may begin with "-".
    auto r = repo.Read({"tag", "-n1", "--", t.Name}, Read::Stdout);
    if (r.ok) t.Msg = parseTagMessage(r.out);
  }
  return tags;
}

// The tests are case-sensitive and the first hit wins, so their order decides when a text contains
// several of these words. "fatal: invalid reference: foo" gives branch_not_found.
std::string ClassifySwitchFailure(const std::string& detail) {
  if (contains(detail, "conflict")) return "checkout_conflict";
  if (contains(detail, "hook")) return "hook_rejected";
  // "git switch" says "invalid reference" for a branch that does not exist.
  if (contains(detail, "did not match") || contains(detail, "not found") || contains(detail, "invalid reference"))
    return "branch_not_found";
  return "checkout_failed";
}

ChangeAnswer SwitchBranch(const Repo& repo, const SwitchRequest& req) {
  std::string status = TrimSpace(repo.Read({"status", "--porcelain"}, Read::Combined).out);
  int changes = 0;
  for (auto l : SplitLines(status))
    if (l.size() > 1) changes++;

  // Stops before anything is changed, so the client can ask again with stash or force.
  // untrackedCount holds all listed changes, modified files included.
  if (changes > 0 && !req.stash && !req.force) {
    ChangeAnswer a = Failed(200, "dirty_worktree");
    a.body["untrackedCount"] = changes;
    return a;
  }
  bool stashed = false;
  // Stashing comes before the switch: with both flags set, "-f" would otherwise discard the
  // tracked changes first.
  if (req.stash && changes > 0) {
    auto st = repo.Change({"stash"}, Read::Combined);
    if (!st.ok) return FailedWithDetail("stash_failed", TrimSpace(st.out));
    stashed = true;
  }
  std::vector<std::string> args = {"switch"};
  if (req.force) args.push_back("-f");
  // After "--" a branch name beginning with "-" cannot be taken for an option.
  args.push_back("--");
  args.push_back(req.branch);
  auto sw = repo.Change(args, Read::Combined);
  if (!sw.ok) {
    std::string detail = TrimSpace(sw.out);
    return FailedWithDetail(ClassifySwitchFailure(detail), detail);
  }
  ChangeAnswer a = Succeeded();
  a.body["branch"] = req.branch;
  a.body["stashed"] = stashed;
  a.body["stashCount"] = StashCount(repo);
  return a;
}

// Refuses the current and the default branch before running any change. Otherwise the branch is
// deleted even when its commits are not merged.
ChangeAnswer DeleteBranch(const Repo& repo, const std::string& name) {
  if (currentBranchName(repo) == name) return Failed(200, "cannot_delete_current");
  if (detectDefaultBranch(repo) == name) return Failed(200, "cannot_delete_default");
  auto r = repo.Change({"branch", "-d", "--", name}, Read::Combined);
  if (r.ok) return Succeeded();
  std::string detail = TrimSpace(r.out);
  // "-d" refuses an unmerged branch; "-D" then forces it. If that fails too, detail is replaced,
  // so the code below reflects the last attempt.
  if (contains(detail, "not fully merged") || contains(detail, "not merged")) {
    r = repo.Change({"branch", "-D", "--", name}, Read::Combined);
    if (r.ok) return Succeeded();
    detail = TrimSpace(r.out);
  }
  bool missing = contains(detail, "not found") || contains(detail, "did not match");
  return FailedWithDetail(missing ? "branch_not_found" : "delete_failed", detail);
}

// Failures are not told apart by code: a missing tag also gives delete_failed, with git's text as
// the detail.
ChangeAnswer DeleteTag(const Repo& repo, const std::string& name) {
  auto r = repo.Change({"tag", "-d", "--", name}, Read::Combined);
  if (r.ok) return Succeeded();
  return FailedWithDetail("delete_failed", TrimSpace(r.out));
}

}  // namespace fl::git
