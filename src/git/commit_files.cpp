/*
 * Lists what a commit changed by asking git for its parents first and branching on their number.
 * With two or more, each parent is compared with the merge base and then the merge itself, and one
 * set of seen paths runs through all the groups. When no base is found, a single group stands in
 * for them. ToJSON turns either shape into the answer.
 */
#include "git/commit_files.h"

#include <set>

#include "core/strings.h"
#include "git/parse.h"

namespace fl::git {

Json ToJSON(const CommitFiles& c) {
  if (!c.merge) return JsonList(c.files, true);
  Json j;
  j["merge"] = true;
  j["groups"] = JsonList(c.groups, true);
  return j;
}

// A failed read and a commit without parents both come back empty, so ListCommitFiles takes the
// flat-list path for either.
std::vector<std::string> getCommitParents(const Repo& repo, const std::string& sha) {
  auto r = repo.Read({"cat-file", "-p", sha}, Read::Stdout);
  if (!r.ok) return {};
  return parseCommitParents(r.out);
}

std::vector<std::string> extractMergeLabels(const Repo& repo, const std::string& sha,
                                            const std::vector<std::string>& parents) {
  std::vector<std::string> labels(parents.size());
  auto subject = repo.Read({"log", "--format=%s", "-1", sha, "--"}, Read::Stdout);
  if (!subject.ok) return labels;
  // The subject's names go in first; the loop then fills the gaps with short ids. A label stays ""
  // if that fails too.
  labels = mergeLabelsFromSubject(TrimSpace(subject.out), parents.size());
  for (size_t i = 0; i < parents.size(); i++) {
    if (!labels[i].empty()) continue;
    auto r = repo.Read({"rev-parse", "--short", parents[i]}, Read::Stdout);
    if (r.ok) labels[i] = TrimSpace(r.out);
  }
  return labels;
}

CommitFiles fallbackMergeFiles(const Repo& repo, const std::string& sha) {
  CommitFiles c;
  c.merge = true;
  mergeFileGroup all;
  all.Label = "all changes";
  all.EmptyAsList = true;
  auto r = repo.Read({"diff-tree", "-m", "--no-commit-id", "--name-status", "-r", sha}, Read::Combined);
  if (r.ok) {
    // With -m git prints a merge's diff once per parent, so a path can come twice; the set keeps
    // the first.
    std::set<std::string> seen;
    all.Files = parseNameStatus(r.out, &seen);
  }
  c.groups.push_back(std::move(all));
  return c;
}

CommitFiles buildMergeFileGroups(const Repo& repo, const std::string& sha, const std::vector<std::string>& parents) {
  // Needs at least two parents. The base comes from the first two, even when there are more.
  auto mb = repo.Read({"merge-base", parents[0], parents[1]}, Read::Stdout);
  if (!mb.ok) return fallbackMergeFiles(repo, sha);
  std::string base = TrimSpace(mb.out);
  auto labels = extractMergeLabels(repo, sha, parents);

  CommitFiles c;
  c.merge = true;
  std::set<std::string> seen;
  for (size_t i = 0; i < parents.size(); i++) {
    auto side = repo.Read({"diff", "--name-status", base, parents[i], "--"}, Read::Stdout);
    if (!side.ok) continue;
    mergeFileGroup g;
    g.Label = labels[i].empty() ? "Parent " + std::to_string(i + 1) : labels[i];
    g.Files = parseNameStatus(side.out, &seen);
    c.groups.push_back(std::move(g));
  }
  // This diff also repeats what both sides changed; the shared set drops those paths, and an empty
  // rest adds no group.
  auto own = repo.Read({"diff", "--name-status", base, sha, "--"}, Read::Stdout);
  if (own.ok) {
    mergeFileGroup g;
    g.Label = "conflict resolution";
    g.Files = parseNameStatus(own.out, &seen);
    if (!g.Files.empty()) c.groups.push_back(std::move(g));
  }
  return c;
}

CommitFiles ListCommitFiles(const Repo& repo, const std::string& sha) {
  auto parents = getCommitParents(repo, sha);
  if (parents.size() > 1) return buildMergeFileGroups(repo, sha, parents);
  CommitFiles c;
  auto r = repo.Read({"diff-tree", "-m", "--no-commit-id", "--name-status", "-r", sha}, Read::Combined);
  if (r.ok) c.files = parseNameStatus(r.out);
  return c;
}

}  // namespace fl::git
