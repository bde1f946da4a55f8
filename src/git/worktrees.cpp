/*
 * Lists, checks and removes a repository's worktrees, starting each time from a fresh git listing
 * parsed into records. Listing adds the result of one parallel status step per worktree; checking
 * and removal look up the paths a client names in that listing. Those paths have their symbolic
 * links resolved first, because the listed ones are resolved where possible and the match is by
 * exact text. No state is kept between calls.
 */
#include "git/worktrees.h"

#include <limits.h>
#include <stdlib.h>

#include <filesystem>

#include "core/strings.h"
#include "core/workers.h"
#include "git/parse.h"
#include "platform/platform.h"

namespace fl::git {

namespace {

// A failed listing is not reported as such: git's error text parses to no records, so callers see
// an empty list.
std::vector<worktreeInfo> listed(const Repo& repo) {
  return parseWorktreePorcelain(repo.Read({"worktree", "list", "--porcelain"}, Read::Combined).out, repo.Dir());
}

// A path that cannot be resolved, such as a folder already deleted, comes back unchanged and can
// still match a record spelled the same way.
std::string resolveSymlinkPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf)) return buf;
  return p;
}

bool isDirtyWorktreeError(const std::string& text) {
  return text.find("modified") != std::string::npos || text.find("untracked") != std::string::npos ||
         text.find("uncommitted") != std::string::npos;
}

// git's messages in English, whatever the server's locale, so that the
// refusal because of changes can be recognised.
const std::vector<std::string> kEnglish = {"LC_ALL=C"};

}  // namespace

DirtyCounts CountWorktreeChanges(std::string_view porcelain) {
  DirtyCounts d;
  size_t start = 0;
  while (start <= porcelain.size()) {
    size_t nl = porcelain.find('\n', start);
    std::string_view line = porcelain.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (line.size() > 1) {
      d.changeCount++;
      if (line.substr(0, 2) == "??") d.untrackedCount++;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  d.dirty = d.changeCount > 0;
  return d;
}

std::vector<worktreeInfo> ListWorktrees(const Repo& repo) {
  auto trees = listed(repo);
  std::vector<DirtyCounts> counts(trees.size());
  {
    // One worker per worktree, joined before the list is answered; each
    // writes only its own slot.
    WorkerGroup workers;
    for (size_t i = 0; i < trees.size(); i++) {
      std::error_code ec;
      trees[i].Missing = !std::filesystem::exists(trees[i].Path, ec);
      // The path is copied into the task, while repo and counts are borrowed; JoinAll must
      // therefore run before either goes away.
      workers.Spawn("git worktree status", [&repo, &counts, i, path = trees[i].Path] {
        StepOptions o;  // no working folder of its own: the worktree is named with -C
        o.limit = kWorktreeStatusLimit;
        o.ctx = repo.Ctx();
        o.readOnly = true;
        auto r = repo.Git().Run({"-C", path, "status", "--porcelain"}, Read::Combined, o);
        // A failed step, as for a folder that is gone, leaves the slot at zero.
        if (r.ok) counts[i] = CountWorktreeChanges(r.out);
      });
    }
    workers.JoinAll();
  }
  for (size_t i = 0; i < trees.size(); i++) {
    trees[i].Dirty = counts[i].dirty;
    trees[i].ChangeCount = counts[i].changeCount;
    trees[i].UntrackedCnt = counts[i].untrackedCount;
  }
  return trees;
}

std::map<std::string, std::optional<worktreeInfo>> VerifyWorktrees(const Repo& repo,
                                                                   const std::vector<std::string>& paths) {
  std::map<std::string, worktreeInfo> byPath;
  for (auto& w : listed(repo)) byPath.emplace(w.Path, std::move(w));
  std::map<std::string, std::optional<worktreeInfo>> results;
  size_t n = std::min(paths.size(), kMaxVerifyWorktrees);
  for (size_t i = 0; i < n; i++) {
    std::string key = paths[i];
    if (key.empty() || key[0] != '/') key = platform::CleanPath(repo.Dir() + "/" + key);
    // The lookup uses the resolved path but the answer keeps the unresolved key, so a client finds
    // its entry under the name it knows.
    auto it = byPath.find(resolveSymlinkPath(key));
    results[key] = it == byPath.end() ? std::nullopt : std::optional<worktreeInfo>(it->second);
  }
  return results;
}

ChangeAnswer RemoveWorktree(const Repo& repo, const std::string& path, bool force) {
  std::string resolved = resolveSymlinkPath(path);
  const worktreeInfo* match = nullptr;
  auto trees = listed(repo);
  for (const auto& w : trees) {
    if (w.Path == resolved) {
      match = &w;
      break;
    }
  }
  // An unlisted path ends here, before any changing step has run.
  if (!match) return Failed(403, "path_not_allowed");
  if (match->IsCurrent) return Failed(200, "cannot_delete_current");

  // The path handed to git is the listed worktree it was matched with.
  auto r = repo.Change({"worktree", "remove", "--", resolved}, Read::Combined, kEnglish);
  if (r.ok) return Succeeded();
  std::string detail = TrimSpace(r.out);
  // Only a refusal over changes may lead to the forced attempt; other failures are answered with
  // git's text even when force is set.
  if (!isDirtyWorktreeError(detail)) return FailedWithDetail("delete_failed", detail);
  if (!force) return Failed(200, "dirty_worktree");
  r = repo.Change({"worktree", "remove", "--force", "--", resolved}, Read::Combined, kEnglish);
  if (r.ok) return Succeeded();
  return FailedWithDetail("delete_failed", TrimSpace(r.out));
}

}  // namespace fl::git
