// End-to-end: the /api/git/* routes of the real binary on repositories the
// tests build in a temporary folder (no system or global git configuration,
// fixed dates, a bare origin). The project is chosen with the port-scoped
// project cookie, so one server serves several repositories.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "handler/json.h"
#include "http/types.h"
#include "support/git_repo.h"
#include "support/server_process.h"
#include "support/support.h"

using namespace fl::test;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Strips newlines and spaces at the end but only spaces at the front, which is enough for git's
// output: "git branch --list keep" prints an indented "  keep\n", and this turns it into "keep".
// Empty or all-blank text comes back empty.
std::string TrimGit(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  return s;
}

// Each test gets its own repository, data folder, port and server process, so nothing a test
// leaves behind can reach the next one. The repository starts without commits; tests that need
// history make it themselves.
class GitE2E : public ::testing::Test {
 protected:
  // The configuration must be on disk before the server starts, since the login below uses the
  // password written there. An ASSERT that fails here ends the setup, and gtest then skips the
  // test body.
  void SetUp() override {
    repo_.AddBareOrigin();
    dir_.Write("config/config.yaml", "password: right-pass\n");
    port_ = FreePort();
    // The server gets the test git environment too, with a home inside the temporary folder. That
    // folder is made before the process starts.
    auto env = GitTestEnv((dir_.path() / "home").string());
    fs::create_directories(dir_.path() / "home");
    srv_ = std::make_unique<ServerProcess>(ServerProcess::Options{
        .args = {"--data-dir", (dir_.path() / "data").string(), "--port", std::to_string(port_)},
        .cwd = dir_.str(),
        .extraEnv = env});
    ASSERT_TRUE(srv_->WaitForPort(port_)) << srv_->Stderr();
    HttpRequest r;
    r.method = "POST";
    r.url = url("/login");
    r.body = R"({"password":"right-pass"})";
    r.headers = {"Content-Type: application/json"};
    auto res = Http(r);
    ASSERT_EQ(res.status, 200) << res.body;
    // Keeps only the name=value part of the first Set-Cookie: "s=abc; Path=/" becomes "s=abc".
    // Without a semicolon, find gives npos and the whole text is kept. With no cookie at all,
    // at(0) throws and the test fails here.
    session_ = res.setCookies.at(0).substr(0, res.setCookies[0].find(';'));
    project_ = repo_.Dir();
  }

  std::string url(const std::string& p) { return "http://127.0.0.1:" + std::to_string(port_) + p; }

  // Sends one request with the session and the project cookie. An empty project means the
  // fixture's own repository, so this helper cannot send a request without a project; the 403 case
  // builds its request by hand for that reason.
  HttpResult call(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& project = "") {
    HttpRequest r;
    r.method = method;
    r.url = url(path);
    r.body = body;
    // Must outlast the slowest answer in these tests: the hook that holds a branch switch can wait
    // about 30 seconds.
    r.timeoutMs = 60000;
    std::string p = project.empty() ? project_ : project;
    // The project cookie's name carries the port, and its value is escaped so that a space or
    // semicolon in the path cannot break the header.
    r.headers = {"Cookie: " + session_ + "; fl" + std::to_string(port_) + "_fernlathe_project=" + fl::http::QueryEscape(p),
                 "Content-Type: application/json"};
    return Http(r);
  }
  // Checks the status with EXPECT, because gtest's ASSERT cannot be used in a function that
  // returns a value. A body that is not JSON gives a discarded value instead of an exception from
  // the parser, and the test goes on.
  Json get(const std::string& path, int wantStatus = 200) {
    auto r = call("GET", path);
    EXPECT_EQ(r.status, wantStatus) << path << ": " << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  // The body goes out as JSON for DELETE as well as POST, since the delete routes read the name or
  // path from it.
  Json send(const std::string& method, const std::string& path, const Json& body, int wantStatus = 200) {
    auto r = call(method, path, body.dump());
    EXPECT_EQ(r.status, wantStatus) << method << " " << path << " " << body.dump() << ": " << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  static std::string q(const std::string& s) { return fl::http::QueryEscape(s); }

  // Members are destroyed in reverse order, so the server object goes before the repository and
  // the folder it works in. Keep srv_ declared after both.
  TempDir dir_;
  GitRepo repo_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> srv_;
  std::string session_, project_;
};

TEST_F(GitE2E, ProjectHistoryPagesAndCommitCheck) {
  std::vector<std::string> ids;
  for (int i = 0; i < 35; i++) {
    // Each commit must change exactly one file, or the fileCount of 1 below fails. The number i is
    // new each time: commit 3 writes "3" over the "0" in f0.txt, so no commit is empty.
    repo_.Write("f" + std::to_string(i % 3) + ".txt", std::to_string(i));
    ids.push_back(repo_.Commit("commit " + std::to_string(i)));
  }
  auto first = get("/api/git/project-history");
  // A page holds 30 commits, newest first, so entry 0 is the last of the 35 made, ids[34].
  ASSERT_EQ(first["commits"].size(), 30u);
  EXPECT_TRUE(first["hasMore"]);
  EXPECT_EQ(first["commits"][0]["sha"], ids[34]);
  EXPECT_EQ(first["commits"][0]["refs"], Json::parse(R"(["HEAD","main"])"));
  EXPECT_EQ(first["commits"][0]["fileCount"], 1);
  // The helper's fixed commit dates allow an exact text here. The commit's own offset, +01:00, is
  // kept and not turned into UTC.
  EXPECT_EQ(first["commits"][0]["date"], "2024-01-01T08:34:00+01:00");
  EXPECT_EQ(first["commits"][0]["author"], "Ada Lovelace");
  // A negative skip or one that is not a number counts as 0 and is no error, so all three answers
  // equal the first page.
  for (std::string skip : {"0", "-3", "text"}) EXPECT_EQ(get("/api/git/project-history?skip=" + skip), first) << skip;

  // Skipping 30 of 35 leaves commits 4 down to 0, which puts the root commit at index 4.
  auto second = get("/api/git/project-history?skip=30");
  ASSERT_EQ(second["commits"].size(), 5u);
  EXPECT_FALSE(second["hasMore"]);
  EXPECT_EQ(second["commits"][4]["sha"], ids[0]);
  EXPECT_TRUE(second["commits"][4]["parents"].is_null()) << "root commit";

  // Exactly 30 left: a full page still says there may be more.
  EXPECT_TRUE(get("/api/git/project-history?skip=5")["hasMore"]);

  // The commit check.
  auto v = send("POST", "/api/git/verify-commits",
                Json{{"shas", {ids[3].substr(0, 7), "ffffff0", ids[5], ids[5]}}});
  // Results are keyed by the text the client sent, here seven characters, while the value holds
  // the full id.
  EXPECT_EQ(v["results"][ids[3].substr(0, 7)]["sha"], ids[3]);
  EXPECT_TRUE(v["results"]["ffffff0"].is_null());
  EXPECT_EQ(v["results"][ids[5]]["msg"], "commit 5");
  // Four ids were sent, but ids[5] came twice and shares one key, so three results remain. The
  // unknown id counts too, with null as its value.
  EXPECT_EQ(v["results"].size(), 3u);

  Json many = Json::array();
  // Makes a00000 to a001f3: 500 distinct ids of valid form. They need not exist, because unknown
  // ones still get a result entry.
  for (int i = 0; i < 500; i++) many.push_back(fmt::format("{:06x}", 0xa00000 + i));
  many.push_back("abcde");  // 501st: never looked at
  auto capped = send("POST", "/api/git/verify-commits", Json{{"shas", many}});
  EXPECT_EQ(capped["results"].size(), 500u);
  // Index 250 lies inside the 500 that are looked at, so this time the five-character text is
  // seen. One malformed id fails the whole request; it does not become a null result.
  many[250] = "abcde";
  auto bad = send("POST", "/api/git/verify-commits", Json{{"shas", many}}, 400);
  EXPECT_EQ(bad["msgKey"], "InvalidSHA");
  EXPECT_EQ(send("POST", "/api/git/verify-commits", Json{{"shas", Json::array()}}), Json::parse(R"({"results":{}})"));
  // A body that cannot be parsed is answered like an empty list. The raw text is compared, so the
  // closing newline is part of what is checked.
  EXPECT_EQ(call("POST", "/api/git/verify-commits", "{not json").body, "{\"results\":{}}\n");
}

TEST_F(GitE2E, EmptyRepositoryAndNotARepository) {
  auto empty = get("/api/git/project-history");
  // An empty repository gives null for commits, while a folder that is no repository gives an
  // empty array and isGit false, as the raw text further down shows.
  EXPECT_TRUE(empty["commits"].is_null());
  EXPECT_FALSE(empty["hasMore"]);
  auto branch = get("/api/git/branch");
  EXPECT_EQ(branch["branch"], "main") << "a repository without commits still has its branch";
  EXPECT_EQ(branch["head"], "");

  TempDir plain;
  auto r = call("GET", "/api/git/project-history", "", plain.str());
  EXPECT_EQ(r.body, "{\"isGit\":false,\"commits\":[],\"hasMore\":false}\n");
  // The same cause has two error shapes: the diff route names it in a message key, while the
  // branch delete answers with success false and a short error code. Both use status 400.
  r = call("GET", "/api/git/diff?path=a", "", plain.str());
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("NotAGitRepoShort"), std::string::npos);
  r = call("DELETE", "/api/git/branch", R"({"name":"x"})", plain.str());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"success\":false,\"error\":\"not_git_repo\"}\n");

  // Without a project: 403.
  HttpRequest noProject;
  noProject.url = url("/api/git/branches");
  noProject.headers = {"Cookie: " + session_};
  auto np = Http(noProject);
  EXPECT_EQ(np.status, 403);
  EXPECT_NE(np.body.find("NoProjectSelected"), std::string::npos);
  // The path exists for GET and DELETE, so an unsupported method gives 405.
  EXPECT_EQ(call("PUT", "/api/git/branch").status, 405);
}

TEST_F(GitE2E, DiffsStatusAndFileHistory) {
  repo_.Write("f.txt", "one\n");
  repo_.Write("other.txt", "x\n");
  std::string c1 = repo_.Commit("c1");
  // Builds three versions of f.txt: "one" in the commit, a second line in the index and a third
  // only on disk. The add must come between the two writes, or both lines would land in the same
  // diff.
  repo_.Write("f.txt", "one\nstaged line\n");
  repo_.Git({"add", "f.txt"});
  repo_.Write("f.txt", "one\nstaged line\nunstaged line\n");
  repo_.Write("new.txt", "untracked\n");

  auto d = get("/api/git/diff?path=f.txt");
  std::string text = d["diff"];
  // The plus sign matters. In the second diff the staged line is only context and starts with a
  // space, and "+unstaged line" does not contain "+staged line", so each search can hit only its
  // own diff.
  auto staged = text.find("+staged line");
  auto unstaged = text.find("+unstaged line");
  ASSERT_NE(staged, std::string::npos) << text;
  ASSERT_NE(unstaged, std::string::npos) << text;
  EXPECT_LT(staged, unstaged) << "the staged diff comes first";
  // The search starts at 1 to step over the header at position 0, so a hit means that a second
  // diff follows.
  EXPECT_EQ(text.find("diff --git", 1) != std::string::npos, true) << "two diffs in one text";
  EXPECT_FALSE(d["empty"]);
  // HEAD is treated like no commit at all: the answer is again the staged and the unstaged diff,
  // not one diff against the last commit.
  EXPECT_EQ(get("/api/git/diff?path=f.txt&commit=HEAD"), d);
  EXPECT_EQ(get("/api/git/diff?path=other.txt"), Json::parse(R"({"diff":"","empty":true})"));

  auto fd = get("/api/git/file-diff?sha=" + c1.substr(0, 8) + "&path=f.txt");
  EXPECT_NE(fd["diff"].get<std::string>().find("+one"), std::string::npos);
  // abcdef1 has the form of an id, so it passes the format check and git itself has to fail on it.
  // The answer is still a 200.
  auto missing = get("/api/git/file-diff?sha=abcdef1&path=f.txt");
  EXPECT_FALSE(missing["empty"]) << "git's message is the diff";

  auto wt = get("/api/git/working-tree");
  EXPECT_TRUE(wt["hasUncommitted"]);
  // A file with both kinds of change is listed twice, the staged entry first. The objects are
  // ordered JSON, so this comparison depends on the order of the keys as well.
  EXPECT_EQ(wt["files"], Json::parse(R"([{"path":"f.txt","type":"M","staged":true},)"
                                     R"({"path":"f.txt","type":"M","staged":false},)"
                                     R"({"path":"new.txt","type":"?","staged":false}])"));
  // The working-tree route counts an untracked file as uncommitted, whereas the status route two
  // checks below does not.
  EXPECT_TRUE(get("/api/git/working-tree?path=new.txt")["hasUncommitted"]);
  EXPECT_FALSE(get("/api/git/working-tree?path=other.txt")["hasUncommitted"]);
  EXPECT_TRUE(get("/api/git/status?path=f.txt")["hasUncommitted"]);
  EXPECT_FALSE(get("/api/git/status?path=new.txt")["hasUncommitted"]) << "untracked files have no diff";

  auto h = get("/api/git/history?path=new.txt");
  EXPECT_TRUE(h["untracked"]);
  EXPECT_TRUE(h["commits"].is_null());
  auto fh = get("/api/git/history?path=f.txt");
  EXPECT_FALSE(fh["untracked"]);
  ASSERT_EQ(fh["commits"].size(), 1u);
  EXPECT_EQ(fh["commits"][0]["sha"], c1);

  // Errors, in their order.
  EXPECT_EQ(get("/api/git/diff", 400)["msgKey"], "MissingPath");
  EXPECT_EQ(get("/api/git/diff?path=f.txt&commit=XYZ", 400)["msgKey"], "InvalidSHA");
  EXPECT_EQ(get("/api/git/file-diff?path=f.txt", 400)["msgKey"], "MissingShaOrPath");
  EXPECT_EQ(get("/api/git/history?path=../outside", 403)["msgKey"], "AccessDenied");
  // The path goes into a folder and then up twice: a/.. cancels out and the second .. leaves the
  // project. Looking only at how the path begins would miss it.
  EXPECT_EQ(get("/api/git/status?path=" + q("a/../../x"), 403)["msgKey"], "AccessDenied");
}

TEST_F(GitE2E, BranchesAheadBehindAndState) {
  repo_.Write("a.txt", "a\n");
  repo_.Commit("c1");
  // The -u records origin/main as the upstream of main. Without an upstream there is nothing to
  // count ahead and behind against.
  repo_.Git({"push", "-q", "-u", "origin", "main"});
  // A push does not create origin/HEAD as a clone does, so it is set by hand here.
  repo_.Git({"symbolic-ref", "refs/remotes/origin/HEAD", "refs/remotes/origin/main"});
  // Someone else pushes one commit; we make two of our own.
  std::string other = repo_.Scratch().string() + "/other";
  repo_.Git({"clone", "-q", repo_.Scratch().string() + "/origin.git", other}, repo_.Scratch().string());
  // The stream is a temporary, closed at the end of this statement, so the content is on disk
  // before git adds it.
  std::ofstream(other + "/theirs.txt") << "t\n";
  repo_.Git({"add", "-A"}, other);
  repo_.Git({"commit", "-q", "-m", "theirs"}, other);
  repo_.Git({"push", "-q", "origin", "main"}, other);
  repo_.Write("b.txt", "b\n");
  repo_.Commit("ours 1");
  repo_.Write("c.txt", "c\n");
  repo_.Commit("ours 2");
  // Until this fetch the local origin/main still points at c1, and main would be 0 behind instead
  // of 1.
  repo_.Git({"fetch", "-q", "origin"});
  repo_.Git({"branch", "topic"});

  auto b = get("/api/git/branches");
  EXPECT_EQ(b["currentBranch"], "main");
  EXPECT_EQ(b["defaultBranch"], "main");
  EXPECT_EQ(b["stashCount"], 0);
  // Main has our two commits that origin lacks and lacks the one from the other clone: ahead 2,
  // behind 1. Topic has no upstream, so its counts are 0 and its remoteTracking is empty.
  EXPECT_EQ(b["branches"], Json::parse(R"([)"
                                       R"({"name":"main","isCurrent":true,"isDefault":true,"ahead":2,"behind":1,"remoteTracking":"origin/main"},)"
                                       R"({"name":"topic","isCurrent":false,"isDefault":false,"ahead":0,"behind":0,"remoteTracking":""}])"));

  auto clean = get("/api/git/branch");
  EXPECT_EQ(clean["dirty"], false);
  EXPECT_EQ(clean["changeCount"], 0);
  EXPECT_EQ(clean["head"].get<std::string>().size(), 40u);
  repo_.Write("a.txt", "changed\n");
  repo_.Write("u1", "");
  repo_.Write("u2", "");
  auto dirty = get("/api/git/branch");
  EXPECT_EQ(dirty["dirty"], true);
  // One changed file and two untracked ones make 3. Empty untracked files count as well.
  EXPECT_EQ(dirty["changeCount"], 3);

  // With a detached head the two routes differ: the single-branch route says "HEAD", the list
  // route gives an empty current branch.
  repo_.Git({"checkout", "-q", "--detach"});
  EXPECT_EQ(get("/api/git/branch")["branch"], "HEAD");
  EXPECT_EQ(get("/api/git/branches")["currentBranch"], "");
}

TEST_F(GitE2E, SwitchRefusesDirtyTreeStashesAndForces) {
  repo_.Write("a.txt", "a\n");
  repo_.Commit("c1");
  // Both branches point at c1, so a switch between them never changes a file by itself and a.txt
  // tells only what happened to the local edit.
  repo_.Git({"branch", "other"});
  repo_.Write("a.txt", "local change\n");
  repo_.Write("u.txt", "untracked\n");

  auto refused = send("POST", "/api/git/checkout", Json{{"branch", "other"}});
  // The count of 2 takes in the changed a.txt as well as the untracked u.txt. A refusal of this
  // kind is a 200 with success false, not an error status.
  EXPECT_EQ(refused, Json::parse(R"({"success":false,"error":"dirty_worktree","untrackedCount":2})"));
  EXPECT_EQ(TrimGit(repo_.Git({"branch", "--show-current"})), "main") << "nothing switched";

  auto stashed = send("POST", "/api/git/checkout", Json{{"branch", "other"}, {"stash", true}});
  EXPECT_EQ(stashed, Json::parse(R"({"success":true,"branch":"other","stashed":true,"stashCount":1})"));
  EXPECT_EQ(get("/api/git/branches")["stashCount"], 1);

  repo_.Write("a.txt", "another change\n");
  auto forced = send("POST", "/api/git/checkout", Json{{"branch", "main"}, {"force", true}});
  // The stash count is the repository's total, not what this switch did: nothing was stashed now,
  // and the 1 is left from the switch before.
  EXPECT_EQ(forced, Json::parse(R"({"success":true,"branch":"main","stashed":false,"stashCount":1})"));
  EXPECT_EQ(ReadFile(repo_.Dir() + "/a.txt"), "a\n") << "forced switch drops the change";

  auto missing = send("POST", "/api/git/checkout", Json{{"branch", "nosuch"}, {"force", true}});
  EXPECT_EQ(missing["error"], "branch_not_found");
  EXPECT_NE(missing["errorDetail"].get<std::string>().find("nosuch"), std::string::npos);

  // A name of blanks counts as missing and makes the body invalid, while a leading dash is a real
  // but forbidden name. The two get different keys.
  EXPECT_EQ(send("POST", "/api/git/checkout", Json{{"branch", "  "}}, 400)["msgKey"], "InvalidRequestBody");
  EXPECT_EQ(send("POST", "/api/git/checkout", Json{{"branch", "-x"}}, 400)["msgKey"], "InvalidBranchName");
  EXPECT_EQ(call("POST", "/api/git/checkout", "nope").status, 400);
}

TEST_F(GitE2E, ConcurrentSwitchIsRefusedAndHookRejectionReported) {
  repo_.Write("a.txt", "a\n");
  repo_.Commit("c1");
  repo_.Git({"branch", "other"});
  std::string marker = repo_.Scratch().string() + "/hook-running";
  // The hook creates the marker and then waits for this file, at most 300 rounds of 0.1 seconds,
  // so a test that fails to release it does not hang for good.
  std::string release = repo_.Scratch().string() + "/hook-release";
  // The hook holds the first switch open until the test has sent the second.
  repo_.Hook("post-checkout", "#!/bin/sh\ntouch '" + marker + "'\ni=0\nwhile [ ! -e '" + release +
                                  "' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n");

  HttpResult first;
  // The thread writes the first answer and the test reads it only after the join, so no lock is
  // needed.
  std::thread t([&] { first = call("POST", "/api/git/checkout", R"({"branch":"other"})"); });
  // Waits at most 600 times 50 ms, about 30 seconds. The second request may go out only once the
  // marker shows that the first switch is inside its hook; sent earlier, it could win the race.
  for (int i = 0; i < 600 && !fs::exists(marker); i++) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(marker)) << "the first switch never reached its hook";
  auto second = call("POST", "/api/git/checkout", R"({"branch":"main"})");
  // The hook is released and the thread joined before the results are checked.
  std::ofstream(release).put('\n');
  t.join();
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, "{\"success\":false,\"error\":\"checkout_in_progress\"}\n");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(Json::parse(first.body)["success"], true) << first.body;
  // The gate is free again once the first switch answered.
  repo_.Hook("post-checkout", "#!/bin/sh\necho 'policy hook: switching is frozen' >&2\nexit 1\n");
  // The first switch left the repository on other, so going to main is a real switch. Git runs
  // post-checkout after the switch and takes over its exit status, and the hook's stderr text has
  // to appear in errorDetail.
  auto rejected = send("POST", "/api/git/checkout", Json{{"branch", "main"}});
  EXPECT_EQ(rejected["success"], false);
  EXPECT_EQ(rejected["error"], "hook_rejected");
  EXPECT_EQ(rejected["errorDetail"].get<std::string>().find("policy hook: switching is frozen") != std::string::npos,
            true)
      << rejected.dump();
}

TEST_F(GitE2E, MergeCommitGroups) {
  repo_.Write("base.txt", "base\n");
  repo_.Commit("base");
  repo_.Git({"switch", "-q", "-c", "feature/x"});
  repo_.Write("feature.txt", "f\n");
  repo_.Commit("feature work");
  repo_.Git({"switch", "-q", "main"});
  repo_.Write("main.txt", "m\n");
  repo_.Commit("main work");
  // Main is the first parent and feature/x the second. Both sides have a commit since the base,
  // and each group below lists only the file its own side added; base.txt appears in neither.
  repo_.Git({"merge", "-q", "--no-ff", "feature/x", "-m", "Merge branch 'feature/x' into main"});
  std::string merge = TrimGit(repo_.Git({"rev-parse", "HEAD"}));

  auto groups = get("/api/git/commit-files?sha=" + merge.substr(0, 12));
  EXPECT_EQ(groups, Json::parse(R"({"merge":true,"groups":[)"
                                R"({"label":"main","files":[{"path":"main.txt","type":"A"}]},)"
                                R"({"label":"feature/x","files":[{"path":"feature.txt","type":"A"}]}]})"));
  EXPECT_EQ(get("/api/git/commit-files?sha=HEAD"), groups);
  // %5E is an escaped caret, so the value is HEAD^2. Git would resolve it to the second parent,
  // but the route takes only HEAD itself or a hexadecimal id.
  EXPECT_EQ(get("/api/git/commit-files?sha=HEAD%5E2", 400)["msgKey"], "InvalidSHA") << "not a commit id form";
  EXPECT_EQ(get("/api/git/commit-files", 400)["msgKey"], "MissingSha");
  auto page = get("/api/git/project-history");
  EXPECT_EQ(page["commits"][0]["parents"].size(), 2u);
  EXPECT_EQ(page["commits"][0]["fileCount"], 0) << "merges print no statistics";
}

TEST_F(GitE2E, WorktreesListedCheckedAndRemoved) {
  repo_.Write("a.txt", "a\n");
  repo_.Commit("c1");
  std::string outside = repo_.Scratch().string() + "/wt-outside";
  repo_.Git({"worktree", "add", "-q", outside, "-b", "wt1"});
  // Git resolves "inner" against the repository folder, which gives one worktree inside the
  // project and one outside.
  repo_.Git({"worktree", "add", "-q", "inner", "-b", "wt2"});
  std::ofstream(outside + "/a.txt") << "changed\n";
  std::ofstream(outside + "/n1") << "n\n";
  std::ofstream(outside + "/n2") << "n\n";

  auto list = get("/api/git/worktrees");
  ASSERT_EQ(list["worktrees"].size(), 3u) << list.dump();
  std::map<std::string, Json> by;
  // Entries are looked up by displayPath, so the test does not depend on the list's order. The
  // project is ".", a worktree inside it starts with "./", and one outside keeps its absolute
  // path.
  for (auto& w : list["worktrees"]) by[w["displayPath"]] = w;
  EXPECT_TRUE(by["."]["isCurrent"]);
  EXPECT_EQ(by["./inner"]["branch"], "wt2");
  // One changed and two untracked files make a changeCount of 3; untrackedCount holds only the
  // last two.
  EXPECT_EQ(by[outside]["changeCount"], 3);
  EXPECT_EQ(by[outside]["untrackedCount"], 2);
  EXPECT_TRUE(by[outside]["dirty"]);

  // Here a relative path is joined to the project, and the result is keyed by the absolute path.
  // The delete route below does no such joining.
  auto v = send("POST", "/api/git/verify-worktrees", Json{{"paths", {"inner", outside, "/nowhere"}}});
  EXPECT_EQ(v["results"][repo_.Dir() + "/inner"]["branch"], "wt2");
  EXPECT_EQ(v["results"][outside]["dirty"], false) << "the check carries no status";
  EXPECT_TRUE(v["results"]["/nowhere"].is_null());
  Json many = Json::array();
  // The bound is inclusive, so 101 paths go out, p0 to p100, and the last one is dropped without
  // an error.
  for (int i = 0; i <= 100; i++) many.push_back("p" + std::to_string(i));
  auto capped = send("POST", "/api/git/verify-worktrees", Json{{"paths", many}});
  EXPECT_EQ(capped["results"].size(), 100u) << "only the first 100 paths are checked";
  EXPECT_FALSE(capped["results"].contains(repo_.Dir() + "/p100"));

  EXPECT_EQ(send("DELETE", "/api/git/worktrees", Json{{"path", repo_.Dir()}})["error"], "cannot_delete_current");
  EXPECT_EQ(send("DELETE", "/api/git/worktrees", Json{{"path", "/tmp"}}, 403)["error"], "path_not_allowed");
  EXPECT_EQ(send("DELETE", "/api/git/worktrees", Json{{"path", "inner"}}, 403)["error"], "path_not_allowed")
      << "a relative path is not joined";
  EXPECT_EQ(send("DELETE", "/api/git/worktrees", Json{{"path", ""}}, 400)["error"], "invalid_request");
  // Without force, a worktree with changes is refused and stays on disk, as the next check
  // confirms. The clean inner one further down needs no force.
  EXPECT_EQ(send("DELETE", "/api/git/worktrees", Json{{"path", outside}}),
            Json::parse(R"({"success":false,"error":"dirty_worktree"})"));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(send("DELETE", "/api/git/worktrees", Json{{"path", outside}, {"force", true}}),
            Json::parse(R"({"success":true})"));
  EXPECT_FALSE(fs::exists(outside));
  EXPECT_EQ(send("DELETE", "/api/git/worktrees", Json{{"path", repo_.Dir() + "/inner"}}),
            Json::parse(R"({"success":true})"));
  EXPECT_EQ(get("/api/git/worktrees")["worktrees"].size(), 1u);
}

TEST_F(GitE2E, BranchAndTagDeletesAndTags) {
  repo_.Write("a.txt", "a\n");
  repo_.Commit("c1");
  // An annotated tag has a message of its own, and only its first line is listed. The lightweight
  // tag below has none, so the subject of its commit, "c1", stands in.
  repo_.Git({"tag", "-a", "v1", "-m", "First release\n\nbody"});
  repo_.Git({"tag", "light"});
  repo_.Git({"switch", "-q", "-c", "unmerged"});
  repo_.Write("u.txt", "u\n");
  repo_.Commit("unmerged work");
  // Leaves main as the default branch but not the current one, so the two refusals below can be
  // told apart.
  repo_.Git({"switch", "-q", "-c", "current"});

  auto tags = get("/api/git/tags");
  ASSERT_EQ(tags["tags"].size(), 2u);
  EXPECT_EQ(tags["tags"][0]["name"], "light");
  EXPECT_EQ(tags["tags"][0]["msg"], "c1");
  EXPECT_EQ(tags["tags"][1]["name"], "v1");
  EXPECT_EQ(tags["tags"][1]["msg"], "First release");
  EXPECT_EQ(tags["tags"][1]["author"], "Ada Lovelace");

  EXPECT_EQ(send("DELETE", "/api/git/branch", Json{{"name", "current"}})["error"], "cannot_delete_current");
  // Nothing was pushed in this test and origin/HEAD is not set, yet main is still recognised as
  // the default branch.
  EXPECT_EQ(send("DELETE", "/api/git/branch", Json{{"name", "main"}})["error"], "cannot_delete_default");
  EXPECT_EQ(send("DELETE", "/api/git/branch", Json{{"name", "unmerged"}}), Json::parse(R"({"success":true})"))
      << "an unmerged branch is deleted anyway";
  auto gone = send("DELETE", "/api/git/branch", Json{{"name", "nosuch"}});
  EXPECT_EQ(gone["error"], "branch_not_found");
  EXPECT_NE(gone["errorDetail"].get<std::string>().find("nosuch"), std::string::npos);
  EXPECT_EQ(send("DELETE", "/api/git/branch", Json{{"name", " "}}, 400)["error"], "invalid_request");
  // The key is misspelled on purpose: a missing name gets the same answer as a blank one.
  EXPECT_EQ(send("DELETE", "/api/git/branch", Json{{"nome", "x"}}, 400)["error"], "invalid_request");

  EXPECT_EQ(send("DELETE", "/api/git/tags", Json{{"name", "light"}}), Json::parse(R"({"success":true})"));
  // The tag went with the request before, so this one fails in git, whose message is passed on in
  // errorDetail.
  auto noTag = send("DELETE", "/api/git/tags", Json{{"name", "light"}});
  EXPECT_EQ(noTag["error"], "delete_failed");
  EXPECT_FALSE(noTag["errorDetail"].get<std::string>().empty());
  EXPECT_EQ(get("/api/git/tags")["tags"].size(), 1u);
}

// Names far longer than git takes are refused before their characters are
// looked at: matching them once overflowed the handler's stack and killed
// the server.
TEST_F(GitE2E, OverlongNamesAreRefusedAndTheServerLives) {
  repo_.Write("a.txt", "a\n");
  repo_.Commit("c1");
  // The letter a is valid in a branch name and is also a hexadecimal digit, so each row can be
  // refused only for its length.
  std::string longName(60000, 'a');
  struct Row {
    std::string name, method, path;
    Json body;
    std::string want;
  } rows[] = {
      {"checkout", "POST", "/api/git/checkout", Json{{"branch", longName}}, "InvalidBranchName"},
      {"branch delete", "DELETE", "/api/git/branch", Json{{"name", longName}}, "invalid_branch_name"},
      {"tag delete", "DELETE", "/api/git/tags", Json{{"name", longName}}, "invalid_tag_name"},
      {"commit files", "GET", "/api/git/commit-files?sha=" + longName, nullptr, "InvalidSHA"},
      {"verify commits", "POST", "/api/git/verify-commits", Json{{"shas", {longName}}}, "InvalidSHA"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A null body in a row means that no body is sent; dumping it would send the text "null".
    auto res = call(r.method, r.path, r.body.is_null() ? "" : r.body.dump());
    // Failure output is cut to 200 characters, since an answer could repeat the 60000-character
    // name.
    EXPECT_EQ(res.status, 400) << res.body.substr(0, 200);
    EXPECT_NE(res.body.find(r.want), std::string::npos) << res.body.substr(0, 200);
  }
  // A wait of zero only asks whether the process has ended. The request after it shows that the
  // server also still answers.
  EXPECT_FALSE(srv_->WaitExit(std::chrono::milliseconds(0))) << "the server died";
  EXPECT_EQ(get("/api/git/branches")["currentBranch"], "main");
}

// Every route that takes a name, an id or a path, fed values that git would
// read as options if they reached it unguarded. "--output=<file>" is the
// canary: diff, show and log write that file when they take it as an option.
TEST_F(GitE2E, OptionLookingValuesNeverBecomeOptions) {
  repo_.Write("a.txt", "a\n");
  repo_.Commit("c1");
  // This branch and the tag below are what a delete or list option would touch; the end of the
  // test checks that both are still there.
  repo_.Git({"branch", "keep"});
  repo_.Git({"tag", "keep-tag"});
  std::string canary = repo_.Scratch().string() + "/canary";
  std::string out = "--output=" + canary;
  std::string pack = "--upload-pack=touch " + canary;
  std::string cfg = "-ccore.hooksPath=/nonexistent";

  // A path may legally begin with dashes, so most path rows expect a 200 with the value treated as
  // a file name. Ids, branch names and tag names have a fixed form and must be refused with 400.
  struct Row {
    std::string name, method, path;
    Json body;
    int status;
    std::string want;  // a text the answer must hold
  } rows[] = {
      {"history path", "GET", "/api/git/history?path=" + q(out), nullptr, 200, "\"untracked\":true"},
      {"diff path", "GET", "/api/git/diff?path=" + q(out), nullptr, 200, "\"empty\":true"},
      {"diff commit", "GET", "/api/git/diff?path=a.txt&commit=" + q(cfg), nullptr, 400, "InvalidSHA"},
      {"file-diff sha", "GET", "/api/git/file-diff?path=a.txt&sha=" + q(out), nullptr, 400, "InvalidSHA"},
      {"file-diff path", "GET", "/api/git/file-diff?sha=HEAD&path=" + q(out), nullptr, 200, "\"diff\""},
      {"status path", "GET", "/api/git/status?path=" + q(out), nullptr, 200, "\"hasUncommitted\":false"},
      {"working-tree path", "GET", "/api/git/working-tree?path=" + q(out), nullptr, 200, "\"hasUncommitted\":true"},
      {"commit-files sha", "GET", "/api/git/commit-files?sha=" + q(pack), nullptr, 400, "InvalidSHA"},
      {"project-history skip", "GET", "/api/git/project-history?skip=" + q(out), nullptr, 200, "\"isGit\":true"},
      {"verify-commits", "POST", "/api/git/verify-commits", Json{{"shas", {pack}}}, 400, "InvalidSHA"},
      {"checkout upload-pack", "POST", "/api/git/checkout", Json{{"branch", pack}}, 400, "InvalidBranchName"},
      {"checkout -c", "POST", "/api/git/checkout", Json{{"branch", cfg}}, 400, "InvalidBranchName"},
      {"checkout --orphan", "POST", "/api/git/checkout", Json{{"branch", "--orphan=x"}}, 400, "InvalidBranchName"},
      {"branch delete", "DELETE", "/api/git/branch", Json{{"name", "-D"}}, 400, "invalid_branch_name"},
      {"branch delete pack", "DELETE", "/api/git/branch", Json{{"name", pack}}, 400, "invalid_branch_name"},
      {"tag delete", "DELETE", "/api/git/tags", Json{{"name", "--list"}}, 400, "invalid_tag_name"},
      {"tag delete -c", "DELETE", "/api/git/tags", Json{{"name", cfg}}, 400, "invalid_tag_name"},
      {"worktree remove", "DELETE", "/api/git/worktrees", Json{{"path", "--force"}}, 403, "path_not_allowed"},
      {"verify-worktrees", "POST", "/api/git/verify-worktrees", Json{{"paths", {out}}}, 200, "null"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto res = call(r.method, r.path, r.body.is_null() ? "" : r.body.dump());
    EXPECT_EQ(res.status, r.status) << res.body;
    EXPECT_NE(res.body.find(r.want), std::string::npos) << res.body;
    // Checked after each row, so the trace names the request that created the file.
    EXPECT_FALSE(fs::exists(canary)) << "git took a value as an option";
  }
  EXPECT_EQ(TrimGit(repo_.Git({"branch", "--list", "keep"})), "keep");
  EXPECT_EQ(TrimGit(repo_.Git({"tag", "--list", "keep-tag"})), "keep-tag");
  EXPECT_EQ(TrimGit(repo_.Git({"branch", "--show-current"})), "main");
}

}  // namespace
