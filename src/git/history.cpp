#include "git/history.h"

#include <set>
#include <unordered_map>

#include "core/strings.h"
#include "git/parse.h"

namespace fl::git {

namespace {

constexpr const char* kLiteral = "--literal-pathspecs";

bool printedSomething(const Output& r) { return r.ok && !TrimSpaceView(r.out).empty(); }

}  // namespace

HistoryPage ProjectHistory(const Repo& repo, int skip) {
  std::vector<std::string> args = {"log",
                                   kLogFormatNul,
                                   "--shortstat",
                                   "--date=iso-strict",
                                   "--topo-order",
                                   "--decorate-refs-exclude=refs/remotes",
                                   "-" + std::to_string(kHistoryPageSize)};
  if (skip > 0) {
    args.push_back("--skip");
    args.push_back(std::to_string(skip));
  }
  auto r = repo.Read(args, Read::Combined);
  HistoryPage page;
  page.commits = parseGitLogWithStats(r.out);
  page.hasMore = static_cast<int>(page.commits.size()) == kHistoryPageSize;
  return page;
}

PathHistory FileHistory(const Repo& repo, const std::string& path) {
  PathHistory h;
  auto tracked = repo.Read({kLiteral, "ls-files", "--error-unmatch", "--", path}, Read::Combined);
  h.untracked = !printedSomething(tracked);
  auto r = repo.Read({kLiteral, "log", kLogFormat, "--date=iso-strict", "--topo-order",
                      "--decorate-refs-exclude=refs/remotes", "--", path},
                     Read::Combined);
  h.commits = parseGitLog(r.out);
  return h;
}

std::map<std::string, std::optional<commitInfo>> MatchCommits(const std::vector<std::string>& ids,
                                                              std::vector<commitInfo> records) {
  std::unordered_map<std::string, std::string> prefixes;  // id cut to 40 -> id as requested
  for (const auto& id : ids) prefixes.emplace(id.substr(0, 40), id);

  std::map<std::string, std::optional<commitInfo>> results;
  std::unordered_map<std::string, std::string> linked;  // requested id -> full id
  for (auto& rec : records) {
    for (size_t n = 6; n <= rec.SHA.size(); n++) {
      auto it = prefixes.find(rec.SHA.substr(0, n));
      if (it == prefixes.end()) continue;
      linked.emplace(it->second, rec.SHA);
      break;
    }
    std::string full = rec.SHA;
    results[full] = std::move(rec);
  }
  std::set<std::string> done;
  for (const auto& id : ids) {
    if (!done.insert(id).second) continue;
    auto l = linked.find(id);
    if (l == linked.end()) {
      results[id] = std::nullopt;
      continue;
    }
    if (l->second == id) continue;
    auto rec = results.find(l->second);
    std::optional<commitInfo> moved = rec != results.end() ? std::move(rec->second) : std::nullopt;
    if (rec != results.end()) results.erase(rec);
    results[id] = std::move(moved);
  }
  return results;
}

std::map<std::string, std::optional<commitInfo>> VerifyCommits(const Repo& repo, const std::vector<std::string>& ids) {
  // The ids passed isValidGitSHA (hex digits or "HEAD"): none can read as
  // an option, and one process answers them all.
  std::vector<std::string> args = {"log", "--no-walk=sorted", "--ignore-missing", kLogFormat, "--date=iso-strict"};
  args.insert(args.end(), ids.begin(), ids.end());
  auto r = repo.Read(args, Read::Stdout);
  return MatchCommits(ids, parseGitLog(r.out));
}

DiffText gitDiff(const Repo& repo, const std::string& path, const std::string& commit) {
  DiffText d;
  if (commit.empty() || commit == "HEAD") {
    auto staged = repo.Read({kLiteral, "diff", "--cached", "--", path}, Read::Combined);
    // A diff against the working tree ignores GIT_OPTIONAL_LOCKS: it
    // rewrites the index under index.lock when a file's stat data went
    // stale, and a user's own git meeting that lock fails (as does the next
    // one, when the read is killed because its client went away). Without
    // the refresh the patch is the same, since git still compares contents.
    auto unstaged = repo.Read({"-c", "diff.autoRefreshIndex=false", kLiteral, "diff", "--", path}, Read::Combined);
    if (staged.ok && !staged.out.empty()) d.text = staged.out;
    if (unstaged.ok && !unstaged.out.empty()) {
      if (!d.text.empty()) d.text += "\n";
      d.text += unstaged.out;
    }
    d.failed = !staged.ok && !unstaged.ok;
    return d;
  }
  auto r = repo.Read({kLiteral, "show", commit, "--", path}, Read::Combined);
  d.text = std::move(r.out);
  d.failed = !r.ok;
  return d;
}

bool PathHasUncommitted(const Repo& repo, const std::string& path) {
  return printedSomething(repo.Read({kLiteral, "diff", "--stat", "HEAD", "--", path}, Read::Combined));
}

std::vector<wtFileInfo> WorkingTreeFiles(const Repo& repo) {
  return parseGitStatusPorcelain(repo.Read({"status", "--porcelain"}, Read::Combined).out);
}

bool WorkingTreePathUncommitted(const Repo& repo, const std::string& path) {
  if (printedSomething(repo.Read({kLiteral, "diff", "--name-status", "HEAD", "--", path}, Read::Combined))) return true;
  return !repo.Read({kLiteral, "ls-files", "--error-unmatch", "--", path}, Read::Combined).ok;
}

}  // namespace fl::git
