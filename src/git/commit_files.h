// The files a commit changed. An ordinary commit gives a flat list; a merge
// commit gives one group per parent (what that side changed since the merge
// base, labelled with the branch names of the merge's subject) and a last
// "conflict resolution" group with what the merge itself changed beyond both
// sides. Every path is listed once per answer, in the first group that has it.
#pragma once

#include <string>
#include <vector>

#include "git/records.h"
#include "git/runner.h"

namespace fl::git {

struct CommitFiles {
  bool merge = false;
  std::vector<fileInfo> files;           // the flat list (merge == false)
  std::vector<mergeFileGroup> groups;    // the groups (merge == true)
};
// The bare list ([] when empty) or {"merge": true, "groups": [...]}.
Json ToJSON(const CommitFiles& c);

// sha is checked by isValidGitSHA.
CommitFiles ListCommitFiles(const Repo& repo, const std::string& sha);

std::vector<std::string> getCommitParents(const Repo& repo, const std::string& sha);
CommitFiles buildMergeFileGroups(const Repo& repo, const std::string& sha, const std::vector<std::string>& parents);
std::vector<std::string> extractMergeLabels(const Repo& repo, const std::string& sha,
                                            const std::vector<std::string>& parents);
CommitFiles fallbackMergeFiles(const Repo& repo, const std::string& sha);

}  // namespace fl::git
