// The client side against the fake agent: permission requests, file access
// confined to the project folder, terminals, and tool-update coalescing.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "fake_agent_fixture.h"

namespace fl::ai::acp::testing {
namespace {

// Runs whole turns against a fake agent and, where one handler is of interest, calls the client
// object directly. In the turn tests the prompt text selects what the agent attempts, and its
// report (READ_OK, WRITE_ERR, TERM, PERM) comes back as content events compared with exact
// strings. Tests where a person answers a permission request must keep an order: pop events until
// the request appears, answer through the pool, then drain the queue. This helper recognises that
// request, a tool-use event named PermissionApproval.
bool isPermissionRequest(const StreamEvent& e) {
  return e.Type == ev::ToolUse && e.Tool && e.Tool->Name == "PermissionApproval";
}

// Follows one request from its event to the answer. The turn stays open meanwhile, so the queue is
// read just up to the request; draining it here would wait for an end that cannot come before the
// answer.
TEST_F(FakeAgentTest, PermissionWaitsForAnAnswerThroughThePool) {
  std::vector<std::pair<std::string, bool>> states;
  // The callback may run on another thread than the test body, so both sides take this lock before
  // touching the list.
  std::mutex mu;
  host_->permissionChanged = [&](const std::string& sid, bool pending, const std::string&) {
    std::lock_guard lk(mu);
    states.emplace_back(sid, pending);
  };
  auto q = start(agent(), request("permission"));
  std::vector<StreamEvent> seen;
  ASSERT_TRUE(popUntil(q, isPermissionRequest, &seen));
  // This reference points into seen, so seen must not grow while t is in use.
  const ToolCall& t = *seen.back().Tool;
  // The event ID is the tool call ID with perm_ in front, while the input JSON carries the bare
  // ID: tc-9 becomes perm_tc-9.
  EXPECT_EQ(t.ID, "perm_tc-9");
  json input = json::parse(t.Input);
  EXPECT_EQ(input["toolName"], "Bash");
  EXPECT_EQ(input["toolCallId"], "tc-9");
  // The tool input is a string that holds JSON, not a nested object, hence the escaped quotes.
  EXPECT_EQ(input["toolInput"], "{\"command\":\"rm x\"}");
  EXPECT_EQ(input["options"].size(), 3u);
  // The key is absent, not false, when a person has to answer.
  EXPECT_FALSE(input.contains("autoApproved"));

  // The request is listed as pending, and waits until it is answered.
  std::set<std::string> pending;
  // Polls because the request may be listed a little after its event is queued: up to 500 rounds
  // of 10 ms, about five seconds.
  for (int i = 0; i < 500 && pending.empty(); ++i) {
    pending = pool_->GetPendingApprovalSessionIDs();
    if (pending.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(pending, std::set<std::string>{"chat-1"});

  // An option the agent did not offer is refused and the request keeps waiting.
  EXPECT_EQ(pool_->RespondPermission("chat-1", "perm_tc-9", "yes-to-everything", false),
            RespondResult::OptionNotOffered);
  // An unknown call ID is not found. The right ID is answered once, and the same answer sent again
  // finds nothing, so a repeat has no second effect.
  EXPECT_EQ(pool_->RespondPermission("chat-1", "tc-unknown", "once", false), RespondResult::NotFound);
  EXPECT_EQ(pool_->RespondPermission("chat-1", "perm_tc-9", "once", false), RespondResult::Answered);
  EXPECT_EQ(pool_->RespondPermission("chat-1", "perm_tc-9", "once", false), RespondResult::NotFound);

  auto rest = drain(q);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().Type, ev::Done);
  // The result carries the same perm_ ID as the request, which lets a reader of the stream pair
  // the two.
  const StreamEvent* result = find(rest, ev::ToolResult);
  ASSERT_NE(result, nullptr);
  EXPECT_EQ(result->Tool->ID, "perm_tc-9");
  EXPECT_EQ(result->Tool->Output, "Approved");
  // This is the agent's own report of what it received: the outcome, then the chosen option.
  EXPECT_EQ(contents(rest), std::vector<std::string>{"PERM:selected:once"});
  EXPECT_TRUE(pool_->GetPendingApprovalSessionIDs().empty());
  std::lock_guard lk(mu);
  // One true when the request came up and one false when it was answered; the refused and unknown
  // attempts above must add no entries.
  EXPECT_EQ(states, (std::vector<std::pair<std::string, bool>>{{"chat-1", true}, {"chat-1", false}}));
}

// Cancels with an empty option and the cancel flag set. The bare tc-9 is accepted here, whereas
// the test above answers with perm_tc-9, so either form names the request.
TEST_F(FakeAgentTest, PermissionCancelledByTheUser) {
  auto q = start(agent(), request("permission"));
  std::vector<StreamEvent> seen;
  ASSERT_TRUE(popUntil(q, isPermissionRequest, &seen));
  RespondResult r = RespondResult::NotFound;
  // Retries until the answer is taken, as the pool may not know the request yet. Starting from
  // NotFound makes the loop body run at least once.
  for (int i = 0; i < 500 && r != RespondResult::Answered; ++i) {
    r = pool_->RespondPermission("chat-1", "tc-9", "", true);
    if (r != RespondResult::Answered) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto rest = drain(q);
  // A cancelled outcome has no option, so the text ends in a bare colon.
  EXPECT_EQ(contents(rest), std::vector<std::string>{"PERM:cancelled:"});
  EXPECT_EQ(find(rest, ev::ToolResult)->Tool->Output, "Cancelled");
}

// Nobody has to answer here, so the turn can be drained in one go. The request event still appears
// in the stream, marked autoApproved, and the result says Auto-Approved instead of Approved.
TEST_F(FakeAgentTest, AutoApprovalPicksAllowOnceBeforeAllowAlways) {
  host_->autoApprove = [](const std::string&) { return true; };
  std::atomic<int> callbacks{0};
  host_->permissionChanged = [&](const std::string&, bool, const std::string&) { callbacks++; };
  auto evs = runTurn(agent(), request("permission"));
  EXPECT_EQ(contents(evs), std::vector<std::string>{"PERM:selected:once"});
  const StreamEvent* req = nullptr;
  for (auto& e : evs)
    if (isPermissionRequest(e)) req = &e;
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(json::parse(req->Tool->Input)["autoApproved"], true);
  EXPECT_EQ(find(evs, ev::ToolResult)->Tool->Output, "Auto-Approved");
  // The request never becomes pending for a person, so the host hears of no state change.
  EXPECT_EQ(callbacks.load(), 0);
}

// Each case is one turn in the same chat, judged by the agent's report. The checks after the loop
// look at the disk, so a write that was reported as refused but still took place would show.
TEST_F(FakeAgentTest, FileAccessIsConfinedToTheProjectFolder) {
  auto a = agent();
  std::string inside = project_ + "/notes.txt";
  tmp_.Write("project/notes.txt", "line1\nline2\n");
  // The data folder lies beside the project, so it is outside the root as well as on the protected
  // list.
  std::string secret = data_ + "/secret.txt";
  tmp_.Write("data/secret.txt", "token");
  // By its text this path is inside the project, but it leads to /etc. A check that compared path
  // strings without resolving links would let it through.
  std::filesystem::create_symlink("/etc", project_ + "/etc-link");
  std::filesystem::create_directories(project_ + "/.cfg");
  // Lying below the project root is not enough: a protected folder there must still be refused.
  std::string protectedInside = project_ + "/.cfg";
  tmp_.Write("project/.cfg/config.yaml", "password: x");
  // This replaces the list the fixture set, so the data folder has to be named again.
  host_->protectedDirs = {data_, protectedInside};

  struct Case {
    std::string name, prompt, want;
  };
  // Refusals quote the path as the agent sent it, so the dot-dot case expects /../ in the message.
  // A relative path has an error of its own. The write inside also expects the missing folders
  // sub/dir to be created, and the text after the path, spaces included, to become the content.
  std::vector<Case> cases = {
      {"inside", "read " + inside, "READ_OK:line1\nline2\n"},
      {"outside", "read /etc/hostname", "READ_ERR:path not under allowed roots: /etc/hostname"},
      {"data folder", "read " + secret, "READ_ERR:path not under allowed roots: " + secret},
      {"protected inside project", "read " + protectedInside + "/config.yaml",
       "READ_ERR:path not under allowed roots: " + protectedInside + "/config.yaml"},
      {"symlink out", "read " + project_ + "/etc-link/hostname",
       "READ_ERR:path not under allowed roots: " + project_ + "/etc-link/hostname"},
      {"dot-dot", "read " + project_ + "/../data/secret.txt",
       "READ_ERR:path not under allowed roots: " + project_ + "/../data/secret.txt"},
      {"relative", "read notes.txt", "READ_ERR:path must be absolute: notes.txt"},
      {"write inside", "write " + project_ + "/sub/dir/new.txt hello world", "WRITE_OK"},
      {"write outside", "write " + data_ + "/x.txt pwned", "WRITE_ERR:path not under allowed roots: " + data_ + "/x.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto evs = runTurn(a, request(c.prompt));
    EXPECT_EQ(contents(evs), std::vector<std::string>{c.want});
  }
  EXPECT_EQ(fl::test::ReadFile(project_ + "/sub/dir/new.txt"), "hello world");
  EXPECT_FALSE(std::filesystem::exists(data_ + "/x.txt"));
  size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(project_ + "/sub/dir")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary file left behind
  struct stat st {};
  ASSERT_EQ(::stat((project_ + "/sub/dir/new.txt").c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// A pool built without a host (a start-up that forgot to give one) cannot
// tell the server's own files apart: every file access and terminal is
// refused, even inside the project.
TEST_F(FakeAgentTest, PoolWithoutHostRefusesFilesAndTerminals) {
  // The fixture's pool is stopped before it is replaced; the new one differs in having a null
  // host.
  pool_->StopAll();
  pool_ = std::make_unique<ACPConnManager>(nullptr, caps_);
  auto a = agent();
  std::string inside = project_ + "/notes.txt";
  tmp_.Write("project/notes.txt", "line1\n");
  struct Case {
    std::string name, prompt, want;
  };
  // The terminal case is refused for the project folder itself, the place where commands run when
  // a host is present.
  std::vector<Case> cases = {
      {"read inside", "read " + inside, "READ_ERR:path not under allowed roots: " + inside},
      {"write inside", "write " + project_ + "/new.txt hello", "WRITE_ERR:path not under allowed roots: " + project_ + "/new.txt"},
      {"terminal in project", "terminal 100 touch ran.txt",
       "TERM_ERR:start command: working folder not under the project folder: " + project_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto evs = runTurn(a, request(c.prompt));
    EXPECT_EQ(contents(evs), std::vector<std::string>{c.want});
  }
  // Neither file may exist: an error reply alone would not prove that the write or the command did
  // not happen.
  EXPECT_FALSE(std::filesystem::exists(project_ + "/new.txt"));
  EXPECT_FALSE(std::filesystem::exists(project_ + "/ran.txt"));
}

// Each pool asks its own host: two pools in one process, each protecting a
// different folder of the same project, refuse only their own host's folder
// and keep their private files in their own host's data folder.
TEST_F(FakeAgentTest, TwoPoolsFollowTheirOwnHosts) {
  tmp_.Write("project/a/secret.txt", "A");
  tmp_.Write("project/b/secret.txt", "B");
  std::string fileA = project_ + "/a/secret.txt", fileB = project_ + "/b/secret.txt";
  std::string dataA = (tmp_.path() / "data-a").string(), dataB = (tmp_.path() / "data-b").string();
  auto hostA = std::make_shared<TestHost>(), hostB = std::make_shared<TestHost>();
  hostA->protectedDirs = {project_ + "/a"};
  hostA->dataDir = dataA;
  hostB->protectedDirs = {project_ + "/b"};
  hostB->dataDir = dataB;
  ACPConnManager poolA(hostA, caps_), poolB(hostB, caps_);
  auto refused = [](const std::string& p) { return "READ_ERR:path not under allowed roots: " + p; };
  struct Case {
    std::string name;
    ACPConnManager* pool;
    std::string sid, path, want;
  };
  // Both files are read through both pools. The same path gives its content in one and a refusal
  // in the other, so the difference can come only from the host.
  std::vector<Case> cases = {
      {"A reads B's folder", &poolA, "chat-a", fileB, "READ_OK:B"},
      {"A refuses its own", &poolA, "chat-a", fileA, refused(fileA)},
      {"B reads A's folder", &poolB, "chat-b", fileA, "READ_OK:A"},
      {"B refuses its own", &poolB, "chat-b", fileB, refused(fileB)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The pool is passed explicitly, since runTurn would use the fixture's own pool.
    auto evs = drain(startOn(*c.pool, agent(), request("read " + c.path, c.sid)));
    EXPECT_EQ(contents(evs), std::vector<std::string>{c.want});
  }
  // Each agent child's crash reports go below its own host's data folder.
  EXPECT_TRUE(std::filesystem::is_directory(dataA + "/node-reports"));
  EXPECT_TRUE(std::filesystem::is_directory(dataB + "/node-reports"));
  // The fixture's pool ran no turn here, so a report folder below its data folder would mean that
  // the pools share a path.
  EXPECT_FALSE(std::filesystem::exists(data_ + "/node-reports"));
  // TearDown stops just the fixture's pool, so these two are stopped here.
  poolA.StopAll();
  poolB.StopAll();
}

// Calls the handler directly, without a prompt, so the line window and the size limit are checked
// apart from the agent.
TEST_F(FakeAgentTest, ReadTextFileLineWindowAndSizeCap) {
  auto conn = ACPConn::newACPConn(agent(), "chat-x", {host_, caps_});
  // The working folder is set by the first session request; without a child
  // the start fails, but the folder is kept.
  conn->ensureAliveWithSession(Context::Background(), project_);
  auto client = FernLatheACPClient::New(conn, host_);
  std::string path = tmp_.Write("project/five.txt", "a\nb\nc\nd\ne").string();
  struct Case {
    std::string name;
    json params;
    std::string want;
  };
  std::vector<Case> cases = {
      {"whole", {{"path", path}}, "a\nb\nc\nd\ne"},
      {"line 3 limit 2", {{"path", path}, {"line", 3}, {"limit", 2}}, "c\nd"},
      {"line 10", {{"path", path}, {"line", 10}}, ""},
      {"limit 0 means all", {{"path", path}, {"line", 2}, {"limit", 0}}, "b\nc\nd\ne"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RpcReply r = client->ReadTextFile(c.params);
    ASSERT_FALSE(r.Error);
    EXPECT_EQ(r.Result["content"], c.want);
  }
  // One byte above the limit, the smallest size that has to be refused.
  std::string big = tmp_.Write("project/big.bin", std::string(kMaxAgentFileRead + 1, 'x')).string();
  RpcReply r = client->ReadTextFile({{"path", big}});
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.Error->Code, rpccode::InternalError);
  // The code is the general internal error; the actual cause stands in the error data.
  EXPECT_NE(r.Error->Data["error"].get<std::string>().find("file too large"), std::string::npos);
  conn->Close();
}

// The number in the prompt is the output limit in bytes and the rest is the shell command. The
// command writes 25 characters and then XY, 27 bytes in all; with a limit of 10 the first 17 (0 to
// 9, a to g) are dropped and hijklmnoXY remains.
TEST_F(FakeAgentTest, TerminalRunsInProjectReportsExitAndTruncatedOutputAndIsReleased) {
  auto a = agent();
  auto evs = runTurn(a, request("terminal 10 printf 0123456789abcdefghijklmno; printf XY 1>&2; exit 3"));
  auto c = contents(evs);
  ASSERT_EQ(c.size(), 1u);
  // Searching backwards from position 0 can match just at the start, so this is a prefix test. The
  // five characters of the prefix are then cut off to leave JSON.
  ASSERT_EQ(c[0].rfind("TERM:", 0), 0u) << c[0];
  json t = json::parse(c[0].substr(5));
  EXPECT_EQ(t["id"], "term-1");
  EXPECT_EQ(t["exit"]["exitCode"], 3);
  // A normal exit has a code and a null signal; the killed terminal in the next test reports a
  // signal name.
  EXPECT_TRUE(t["exit"]["signal"].is_null());
  EXPECT_EQ(t["output"]["output"], "hijklmnoXY");  // standard error interleaved, last 10 bytes kept
  EXPECT_EQ(t["output"]["truncated"], true);
  EXPECT_EQ(t["output"]["exitStatus"]["exitCode"], 3);
  EXPECT_EQ(t["released"], true);

  // The second turn gets term-2 although term-1 was released, so IDs are not reused.
  auto evs2 = runTurn(a, request("terminal 1000 pwd"));
  json t2 = json::parse(contents(evs2).at(0).substr(5));
  EXPECT_EQ(t2["id"], "term-2");
  EXPECT_EQ(t2["output"]["output"], project_ + "\n");
  EXPECT_EQ(t2["output"]["truncated"], false);
  EXPECT_EQ(t2["exit"]["exitCode"], 0);
}

TEST_F(FakeAgentTest, TerminalOutsideTheProjectIsRefused) {
  auto conn = ACPConn::newACPConn(agent(), "chat-x", {host_, caps_});
  conn->ensureAliveWithSession(Context::Background(), project_);
  auto client = FernLatheACPClient::New(conn, host_);
  RpcReply r = client->CreateTerminal({{"command", "true"}, {"cwd", data_}});
  ASSERT_TRUE(r.Error);
  EXPECT_NE(r.Error->Data["error"].get<std::string>().find("not under the project folder"), std::string::npos);
  // Arguments reach the command as positional parameters, never spliced in.
  r = client->CreateTerminal({{"command", "printf '%s|'"}, {"args", {"a b", "$(id)", ";x"}}});
  ASSERT_FALSE(r.Error) << r.Error->Text();
  std::string id = r.Result["terminalId"];
  // Waiting for the exit first makes sure the output read next is complete.
  client->WaitForTerminalExit({{"terminalId", id}});
  // printf repeats its format for each argument, so three arguments give three fields. That $(id)
  // and ;x arrive unchanged shows the shell did not evaluate them.
  EXPECT_EQ(client->TerminalOutput({{"terminalId", id}}).Result["output"], "a b|$(id)|;x|");
  // Killing keeps the record readable; releasing removes it.
  r = client->CreateTerminal({{"command", "sleep 30 & sleep 30"}});
  std::string slow = r.Result["terminalId"];
  // The command puts one sleep in the background, so the kill meets more than a single process.
  client->KillTerminal({{"terminalId", slow}});
  RpcReply w = client->WaitForTerminalExit({{"terminalId", slow}});
  EXPECT_EQ(w.Result["signal"], "SIGKILL");
  EXPECT_FALSE(client->TerminalOutput({{"terminalId", slow}}).Error);
  client->ReleaseTerminal({{"terminalId", slow}});
  EXPECT_TRUE(client->TerminalOutput({{"terminalId", slow}}).Error);
  // Releasing an unknown ID is no error, unlike asking for the output of a released one.
  EXPECT_FALSE(client->ReleaseTerminal({{"terminalId", "term-99"}}).Error);
  conn->Close();
}

TEST_F(FakeAgentTest, QuickToolUpdatesComeOutAsOneEvent) {
  auto evs = runTurn(agent(), request("tools"));
  // These pointers refer into evs, which must stay unchanged while they are used.
  std::vector<const StreamEvent*> uses, results;
  for (auto& e : evs) {
    if (e.Type == ev::ToolUse && e.Tool && e.Tool->ID == "call-1") uses.push_back(&e);
    if (e.Type == ev::ToolResult && e.Tool && e.Tool->ID == "call-1") results.push_back(&e);
  }
  ASSERT_EQ(uses.size(), 2u);  // the tool_call, then one coalesced update
  EXPECT_EQ(uses[0]->Tool->Name, "Bash");
  EXPECT_EQ(json::parse(uses[1]->Tool->Input)["step"], 4);
  ASSERT_EQ(results.size(), 1u);
  // The two pieces of output are joined by a newline into one result.
  EXPECT_EQ(results[0]->Tool->Output, "file-a\nwarn-b");
  EXPECT_EQ(results[0]->Tool->Status, "success");
}

}  // namespace
}  // namespace fl::ai::acp::testing
