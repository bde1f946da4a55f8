// The git logic on repositories built in a temporary folder, without HTTP:
// the runner's read modes and time limit, the commit check's matching, the
// diff texts, merge groups and worktree state.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "git/branches.h"
#include "git/commit_files.h"
#include "git/history.h"
#include "git/parse.h"
#include "git/worktrees.h"
#include "support/git_repo.h"

namespace fl::git {
namespace {

using test::GitRepo;

// The server's git inherits this process's environment: keep the host's
// git configuration out of it.
class IsolatedGitEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    for (const auto& kv : test::GitTestEnv(home_.str())) {
      auto eq = kv.find('=');
      ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
  }

 private:
  test::TempDir home_;
};
[[maybe_unused]] auto* const kEnv = ::testing::AddGlobalTestEnvironment(new IsolatedGitEnv);

Repo repoOf(const GitRepo& g) { return Repo(Runner(), g.Dir(), Context::Background()); }

std::string json(const commitInfo& c) { return model::EncodeJSON(ToJSON(c)); }

TEST(GitRunner, ReadModesAndMissingGit) {
  GitRepo g;
  g.Write("a.txt", "a\n");
  g.Commit("first");
  Repo repo = repoOf(g);
  EXPECT_TRUE(isGitRepo(repo));

  auto out = repo.Read({"rev-parse", "--verify", "nope"}, Read::Combined);
  EXPECT_FALSE(out.ok);
  EXPECT_NE(out.out.find("fatal"), std::string::npos) << "errors are read together with the output";
  auto only = repo.Read({"rev-parse", "--verify", "nope"}, Read::Stdout);
  EXPECT_EQ(only.out, "");
  auto status = repo.Read({"rev-parse", "--verify", "main"}, Read::Status);
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.out, "");

  test::TempDir plain;
  EXPECT_FALSE(isGitRepo(Repo(Runner(), plain.str())));
  EXPECT_FALSE(isGitRepo(Repo(Runner("/nonexistent/git"), g.Dir()))) << "a host without git has no repositories";
}

TEST(GitRunner, LimitAndContextKillTheStep) {
  // The runner's program is replaceable; a shell that sleeps stands in for
  // a git step that hangs.
  Runner slow("/bin/sh");
  StepOptions o;
  o.limit = std::chrono::milliseconds(200);
  auto start = std::chrono::steady_clock::now();
  auto r = slow.Run({"-c", "sleep 30"}, Read::Combined, o);
  EXPECT_FALSE(r.ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));

  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx->Cancel();
  });
  StepOptions c;
  c.ctx = ctx;
  start = std::chrono::steady_clock::now();
  r = slow.Run({"-c", "sleep 30"}, Read::Stdout, c);
  canceller.join();
  EXPECT_FALSE(r.ok);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// The server reads while the user's own git may run: a read that held
// ".git/index.lock" would make that git fail ("index.lock: File exists"),
// and one killed because its client left would leave the lock behind. Git
// writes an index only through that lock and a rename, so an index file
// that is still the same file shows the lock was never taken.
TEST(GitRunner, ReadsNeverTakeTheIndexLock) {
  GitRepo g;
  g.Write("a.txt", "a\n");
  g.Write("b.txt", "b\n");
  g.Commit("first");
  std::string other = g.Scratch().string() + "/other";
  g.Git({"worktree", "add", "-q", other, "-b", "other"});
  struct Tree {
    std::string dir, index;
  } trees[] = {{g.Dir(), g.Dir() + "/.git/index"}, {other, g.Dir() + "/.git/worktrees/other/index"}};
  // Files whose stat data no longer match the index, as after an editor
  // saved them unchanged: a status that may lock refreshes the index.
  auto staleStat = [&] {
    for (const auto& t : trees)
      for (const char* f : {"/a.txt", "/b.txt"})
        std::filesystem::last_write_time(t.dir + f, std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
  };
  auto identity = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return std::pair(st.st_ino, st.st_mtim.tv_nsec + st.st_mtim.tv_sec * 1000000000LL);
  };
  staleStat();
  auto before0 = identity(trees[0].index), before1 = identity(trees[1].index);

  Repo repo = repoOf(g);
  EXPECT_EQ(ReadBranchState(repo).branch, "main");
  EXPECT_TRUE(WorkingTreeFiles(repo).empty());
  auto list = ListWorktrees(repo);
  ASSERT_EQ(list.size(), 2u);
  for (const auto& w : list) EXPECT_FALSE(w.Dirty) << w.Path;
  // A file's diff against the working tree: the same file, no patch.
  auto diff = gitDiff(repo, "a.txt", "");
  EXPECT_FALSE(diff.failed);
  EXPECT_EQ(diff.text, "");
  EXPECT_EQ(identity(trees[0].index), before0) << "a read of the project rewrote its index";
  EXPECT_EQ(identity(trees[1].index), before1) << "the worktree list rewrote a worktree's index";

  // The fixture does make git want the lock: a plain status rewrites both.
  g.Git({"status", "--porcelain"});
  g.Git({"status", "--porcelain"}, other);
  EXPECT_NE(identity(trees[0].index), before0);
  EXPECT_NE(identity(trees[1].index), before1);
}

TEST(GitRunner, DefaultBranch) {
  GitRepo g;
  g.Write("a", "1");
  g.Commit("c");
  EXPECT_EQ(detectDefaultBranch(repoOf(g)), "main");
  g.Git({"branch", "-m", "main", "master"});
  EXPECT_EQ(detectDefaultBranch(repoOf(g)), "master");
  g.Git({"branch", "-m", "master", "trunk"});
  EXPECT_EQ(detectDefaultBranch(repoOf(g)), "") << "neither origin/HEAD, main nor master";
  g.AddBareOrigin();
  g.Git({"push", "-q", "origin", "trunk"});
  g.Git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/trunk"});
  EXPECT_EQ(detectDefaultBranch(repoOf(g)), "trunk");
}

TEST(GitHistory, CommitMatching) {
  commitInfo a{"abcdef0123456789abcdef0123456789abcdef01", {}, "a", "", "", {}, 0};
  commitInfo h{"1111110123456789abcdef0123456789abcdef01", {}, "head", "", "", {}, 0};
  struct Row {
    std::string name;
    std::vector<std::string> ids;
    std::vector<commitInfo> printed;
    std::map<std::string, std::string> want;  // key -> subject, "" for null
  } rows[] = {
      {"a short prefix gets the record under its own key", {"abcdef0"}, {a}, {{"abcdef0", "a"}}},
      {"the full id stays in place", {a.SHA}, {a}, {{a.SHA, "a"}}},
      {"unknown id is null", {"ffffff"}, {}, {{"ffffff", ""}}},
      {"an id sent twice is answered once", {"abcdef0", "abcdef0"}, {a}, {{"abcdef0", "a"}}},
      {"two prefixes of one commit: the shorter wins", {"abcdef01", "abcdef"}, {a}, {{"abcdef", "a"}, {"abcdef01", ""}}},
      {"HEAD is null and the head commit stays under its full id", {"HEAD"}, {h}, {{"HEAD", ""}, {h.SHA, "head"}}},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = MatchCommits(r.ids, r.printed);
    std::map<std::string, std::string> flat;
    for (auto& [k, v] : got) flat[k] = v ? v->Msg : "";
    EXPECT_EQ(flat, r.want);
  }
}

TEST(GitHistory, DiffOfStagedAndUnstagedChanges) {
  GitRepo g;
  g.Write("f.txt", "one\ntwo\n");
  g.Commit("c1");
  g.Write("f.txt", "one\ntwo\nstaged\n");
  g.Git({"add", "f.txt"});
  g.Write("f.txt", "one\ntwo\nstaged\nunstaged\n");
  Repo repo = repoOf(g);
  auto staged = g.Git({"diff", "--cached", "--", "f.txt"});
  auto unstaged = g.Git({"diff", "--", "f.txt"});
  auto d = gitDiff(repo, "f.txt", "");
  EXPECT_FALSE(d.failed);
  EXPECT_EQ(d.text, staged + "\n" + unstaged);
  EXPECT_EQ(gitDiff(repo, "f.txt", "HEAD").text, d.text);
  // A path git cannot find in an old commit answers git's message.
  auto old = gitDiff(repo, "missing.txt", "0000000");
  EXPECT_TRUE(old.failed);
  EXPECT_NE(old.text.find("fatal"), std::string::npos);
}

TEST(GitHistory, PathspecMagicIsTakenLiterally) {
  GitRepo g;
  g.Write("sub/in.txt", "1\n");
  g.Write("top.txt", "1\n");
  g.Commit("c1");
  g.Write("top.txt", "2\n");
  Repo sub(Runner(), g.Dir() + "/sub");
  // ":(top)top.txt" would name a file outside the "sub" project.
  EXPECT_FALSE(PathHasUncommitted(sub, ":(top)top.txt"));
  EXPECT_EQ(gitDiff(sub, ":(top)top.txt", "").text, "");
  EXPECT_TRUE(PathHasUncommitted(repoOf(g), "top.txt"));
}

TEST(GitCommitFiles, MergeGroupsLabelsAndConflictResolution) {
  GitRepo g;
  g.Write("base.txt", "base\n");
  g.Write("both.txt", "start\n");
  g.Commit("base");
  g.Git({"switch", "-q", "-c", "topic"});
  g.Write("topic.txt", "t\n");
  g.Write("both.txt", "topic side\n");
  g.Commit("topic work");
  g.Git({"switch", "-q", "main"});
  g.Write("main.txt", "m\n");
  g.Write("both.txt", "main side\n");
  g.Commit("main work");
  std::string err;
  EXPECT_FALSE(g.TryGit({"merge", "-q", "topic", "-m", "Merge branch 'topic' into main"}, nullptr, &err));
  g.Write("both.txt", "resolved\n");
  g.Write("extra.txt", "only in the merge\n");
  g.Git({"add", "-A"});
  g.Git({"commit", "-q", "--no-edit", "-m", "Merge branch 'topic' into main"});
  Repo repo = repoOf(g);

  auto files = ListCommitFiles(repo, "HEAD");
  EXPECT_EQ(model::EncodeJSON(ToJSON(files)),
            R"({"merge":true,"groups":[)"
            R"({"label":"main","files":[{"path":"both.txt","type":"M"},{"path":"main.txt","type":"A"}]},)"
            R"({"label":"topic","files":[{"path":"topic.txt","type":"A"}]},)"
            R"({"label":"conflict resolution","files":[{"path":"extra.txt","type":"A"}]}]})");

  // A merge without " into " labels the first side with its short id; a side
  // that changed nothing keeps its group with null files.
  GitRepo h;
  h.Write("a.txt", "a\n");
  h.Commit("root");
  h.Git({"switch", "-q", "-c", "side"});
  h.Write("s.txt", "s\n");
  h.Commit("side work");
  h.Git({"switch", "-q", "main"});
  h.Git({"merge", "-q", "--no-ff", "side", "-m", "Merge branch 'side'"});
  Repo hr = repoOf(h);
  std::string shortMain = h.Git({"rev-parse", "--short", "HEAD^1"});
  shortMain.pop_back();
  EXPECT_EQ(model::EncodeJSON(ToJSON(ListCommitFiles(hr, "HEAD"))),
            R"({"merge":true,"groups":[{"label":")" + shortMain +
                R"(","files":null},{"label":"side","files":[{"path":"s.txt","type":"A"}]}]})");

  // An ordinary commit: the flat list; a root commit: [].
  EXPECT_EQ(model::EncodeJSON(ToJSON(ListCommitFiles(hr, "HEAD^2"))), R"([{"path":"s.txt","type":"A"}])");
  std::string root = h.Git({"rev-list", "--max-parents=0", "HEAD"});
  root.pop_back();
  EXPECT_EQ(model::EncodeJSON(ToJSON(ListCommitFiles(hr, root))), "[]");
}

TEST(GitCommitFiles, UnrelatedHistoriesFallBackToAllChanges) {
  GitRepo g;
  g.Write("a.txt", "a\n");
  g.Commit("one root");
  g.Git({"switch", "-q", "--orphan", "other"});
  g.Write("b.txt", "b\n");
  g.Commit("another root");
  g.Git({"switch", "-q", "main"});
  g.Git({"merge", "-q", "--allow-unrelated-histories", "other", "-m", "Merge branch 'other'"});
  EXPECT_EQ(model::EncodeJSON(ToJSON(ListCommitFiles(repoOf(g), "HEAD"))),
            R"({"merge":true,"groups":[{"label":"all changes","files":[{"path":"b.txt","type":"A"},{"path":"a.txt","type":"A"}]}]})");
}

TEST(GitBranches, SwitchFailureCodes) {
  struct Row {
    std::string text, want;
  } rows[] = {
      {"error: Your local changes would be overwritten; merge conflict in a.txt", "checkout_conflict"},
      {"policy hook: switching is frozen", "hook_rejected"},
      {"error: pathspec 'x' did not match any file(s) known to git", "branch_not_found"},
      {"fatal: invalid reference: nosuch", "branch_not_found"},
      {"fatal: something else", "checkout_failed"},
  };
  for (const auto& r : rows) EXPECT_EQ(ClassifySwitchFailure(r.text), r.want) << r.text;
}

TEST(GitWorktrees, StateOfEachWorktree) {
  EXPECT_EQ(CountWorktreeChanges(" M a\n?? b\n?? c\n").changeCount, 3);
  EXPECT_EQ(CountWorktreeChanges(" M a\n?? b\n?? c\n").untrackedCount, 2);
  EXPECT_FALSE(CountWorktreeChanges("").dirty);

  GitRepo g;
  g.Write("a.txt", "a\n");
  g.Commit("c1");
  std::string busy = g.Scratch().string() + "/busy";
  std::string gone = g.Scratch().string() + "/gone";
  g.Git({"worktree", "add", "-q", busy, "-b", "busy"});
  g.Git({"worktree", "add", "-q", gone, "-b", "gone"});
  std::filesystem::remove_all(gone);
  std::ofstream(busy + "/a.txt") << "changed\n";
  std::ofstream(busy + "/u1") << "u\n";
  std::ofstream(busy + "/u2") << "u\n";

  auto list = ListWorktrees(repoOf(g));
  ASSERT_EQ(list.size(), 3u);
  std::map<std::string, worktreeInfo> by;
  for (auto& w : list) by[w.Path] = w;
  EXPECT_TRUE(by[g.Dir()].IsCurrent);
  EXPECT_EQ(by[g.Dir()].DisplayPath, ".");
  EXPECT_FALSE(by[g.Dir()].Dirty);
  EXPECT_TRUE(by[busy].Dirty);
  EXPECT_EQ(by[busy].ChangeCount, 3);
  EXPECT_EQ(by[busy].UntrackedCnt, 2);
  EXPECT_TRUE(by[gone].Missing);
  EXPECT_FALSE(by[gone].Dirty);
  EXPECT_EQ(by[gone].ChangeCount, 0);
}

}  // namespace
}  // namespace fl::git
