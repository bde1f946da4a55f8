// The git worktrees of the project's repository: the list with each
// worktree's state, the check of folders a client remembers, and removal.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "git/branches.h"
#include "git/records.h"
#include "git/runner.h"

namespace fl::git {

inline constexpr size_t kMaxVerifyWorktrees = 100;
// A worktree whose status takes longer is listed as clean.
inline constexpr std::chrono::milliseconds kWorktreeStatusLimit{5000};

// Every worktree in git's order, with "missing", "dirty" and the counts; the
// status steps run side by side, one per worktree.
std::vector<worktreeInfo> ListWorktrees(const Repo& repo);

// The state of one worktree from its "status --porcelain" output.
struct DirtyCounts {
  bool dirty = false;
  int changeCount = 0;
  int untrackedCount = 0;
};
DirtyCounts CountWorktreeChanges(std::string_view porcelain);

// For each path (at most the first 100; relative ones joined to the project
// folder, which is also their key) the worktree record it names, or nullopt.
std::map<std::string, std::optional<worktreeInfo>> VerifyWorktrees(const Repo& repo,
                                                                   const std::vector<std::string>& paths);

// Removes the worktree at path; "force" only allows a second, forced attempt
// after git refused because of changes.
ChangeAnswer RemoveWorktree(const Repo& repo, const std::string& path, bool force);

}  // namespace fl::git
