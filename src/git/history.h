// History, diff and status of the current project: plain functions over a
// Repo, each running one or a few git steps. A failing git step yields no
// records or a false flag; only the diff reports git's message.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "git/records.h"
#include "git/runner.h"

namespace fl::git {

inline constexpr int kHistoryPageSize = 30;
inline constexpr size_t kMaxVerifyCommits = 500;

struct HistoryPage {
  std::vector<commitInfo> commits;
  bool hasMore = false;  // the page is full (it may still be the last one)
};
// One page of the project's history; skip <= 0 is the first page.
HistoryPage ProjectHistory(const Repo& repo, int skip);

struct PathHistory {
  std::vector<commitInfo> commits;
  bool untracked = false;
};
// Every commit that touched path (relative to the project folder, checked
// by the caller).
PathHistory FileHistory(const Repo& repo, const std::string& path);

// Maps each requested id (all checked by isValidGitSHA) to the commit whose
// full id begins with it, or nullopt. Commits git printed that no requested
// id claims (the head commit for "HEAD") stay under their full id.
std::map<std::string, std::optional<commitInfo>> VerifyCommits(const Repo& repo, const std::vector<std::string>& ids);
// The matching of VerifyCommits, on git's already parsed records.
std::map<std::string, std::optional<commitInfo>> MatchCommits(const std::vector<std::string>& ids,
                                                              std::vector<commitInfo> records);

struct DiffText {
  std::string text;
  bool failed = false;
};
// The diff of path in commit; commit "" or "HEAD" is the uncommitted change:
// the staged diff, then a line feed and the unstaged diff.
DiffText gitDiff(const Repo& repo, const std::string& path, const std::string& commit);

// "diff --stat HEAD -- path" printed something: the path differs from the
// last commit (an untracked file does not).
bool PathHasUncommitted(const Repo& repo, const std::string& path);

// The working tree's changed files ("status --porcelain").
std::vector<wtFileInfo> WorkingTreeFiles(const Repo& repo);
// Whether one path differs from HEAD, counting an untracked or unknown path
// as uncommitted.
bool WorkingTreePathUncommitted(const Repo& repo, const std::string& path);

}  // namespace fl::git
