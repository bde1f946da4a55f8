// Branch state, branch and tag lists, the branch switch and the branch and
// tag deletes. The switch and the deletes answer {"success": ...} with an
// untranslated "error" code and git's output in "errorDetail"; callers have
// checked the project, the repository and the names before calling.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "git/records.h"
#include "git/runner.h"

namespace fl::git {

struct BranchState {
  std::string branch;  // "HEAD" when detached
  std::string head;    // full id of HEAD, "" without commits
  bool dirty = false;
  int changeCount = 0;
};
BranchState ReadBranchState(const Repo& repo);

struct BranchList {
  std::vector<branchInfo> branches;
  std::string defaultBranch;
  std::string currentBranch;  // "" when detached
  int stashCount = 0;
};
BranchList ListBranches(const Repo& repo);

std::vector<tagInfo> ListTags(const Repo& repo);

// An answer of the switch or a delete: status and body.
struct ChangeAnswer {
  int status = 200;
  Json body;
};
ChangeAnswer Succeeded();
ChangeAnswer Failed(int status, const std::string& code);
ChangeAnswer FailedWithDetail(const std::string& code, const std::string& detail);

// One branch switch at a time in the whole server. A second switch is
// refused at once (never queued): it would otherwise run against a work
// tree the first one is still rewriting.
class CheckoutGate {
 public:
  // An owning lock when the gate was free, else an empty one.
  std::unique_lock<std::mutex> TryEnter() { return std::unique_lock<std::mutex>(mu_, std::try_to_lock); }

 private:
  std::mutex mu_;
};

struct SwitchRequest {
  std::string branch;  // checked by isValidGitRefName
  bool stash = false;
  bool force = false;
};
// Runs the switch; the caller holds the CheckoutGate.
ChangeAnswer SwitchBranch(const Repo& repo, const SwitchRequest& req);

// The error code of a failed switch from git's output.
std::string ClassifySwitchFailure(const std::string& detail);

ChangeAnswer DeleteBranch(const Repo& repo, const std::string& name);
ChangeAnswer DeleteTag(const Repo& repo, const std::string& name);

// Non-empty lines of "stash list".
int StashCount(const Repo& repo);

}  // namespace fl::git
