// Connection lifecycle and turns against the fake agent.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "fake_agent_fixture.h"
#include "log/log.h"

namespace fl::ai::acp::testing {
namespace {

// Follows agent processes through start, reuse, crash, retry, cancel, idle sweep and shutdown.
// Tests run turns and then compare two records: the events a turn delivered, and the log the fake
// agent wrote, which shows how many processes ran and whether a session was opened or resumed. A
// second turn in the same chat often shows what the first left behind. The log grows over a whole
// test, so counts taken from it are running totals. This helper turns config requests into
// id=value strings, so that order and content compare in one step.
std::vector<std::string> configIDs(const std::vector<json>& msgs) {
  std::vector<std::string> out;
  for (auto& m : msgs) out.push_back(m["msg"]["params"]["configId"].get<std::string>() + "=" +
                                     m["msg"]["params"]["value"].get<std::string>());
  return out;
}

// The second turn must find the first one's process and session: two prompts in the log, but one
// start, one session/new and no resume.
TEST_F(FakeAgentTest, FirstTurnOpensSessionSecondTurnReusesIt) {
  auto a = agent();
  auto evs = runTurn(a, request("hello"));
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().Type, ev::Done);
  const StreamEvent* cap = find(evs, ev::SessionCapture);
  ASSERT_NE(cap, nullptr);
  EXPECT_EQ(cap->Content.rfind("sess-", 0), 0u);
  EXPECT_EQ(contents(evs), std::vector<std::string>{"Hello"});
  ASSERT_NE(find(evs, ev::Thinking), nullptr);
  EXPECT_EQ(find(evs, ev::Thinking)->Content, "pondering");
  ASSERT_NE(find(evs, ev::PlanUpdate), nullptr);
  EXPECT_EQ(find(evs, ev::PlanUpdate)->Plan->Entries.at(0).Content, "step one");
  ASSERT_NE(find(evs, ev::UsageUpdate), nullptr);
  EXPECT_EQ(find(evs, ev::UsageUpdate)->Usage, (UsageState{100, 1000, 0.5, "USD"}));
  ASSERT_NE(find(evs, ev::CommandsUpdate), nullptr);
  EXPECT_EQ(find(evs, ev::CommandsUpdate)->Commands.at(0), (AvailableCommandInfo{"review", "Review", "file"}));
  // The announced modes and config reach the opening events of a new session.
  ASSERT_NE(find(evs, ev::ModeUpdate), nullptr);
  EXPECT_EQ(find(evs, ev::ModeUpdate)->Mode->CurrentModeID, "default");
  ASSERT_NE(find(evs, ev::ModelListUpdate), nullptr);
  EXPECT_EQ(find(evs, ev::ModelListUpdate)->ModelList->CurrentModelID, "m1");
  // Every derived event is preceded by the update's raw JSON.
  EXPECT_NE(find(evs, ev::RawOutput), nullptr);

  auto evs2 = runTurn(a, request("hello"));
  EXPECT_EQ(evs2.back().Type, ev::Done);
  // The capture event announces a new agent session, so a turn that reuses one must not contain
  // it.
  EXPECT_EQ(find(evs2, ev::SessionCapture), nullptr);
  EXPECT_EQ(received("session/new").size(), 1u);
  EXPECT_TRUE(received("session/resume").empty());
  EXPECT_EQ(startedPids().size(), 1u);
  EXPECT_EQ(received("session/prompt").size(), 2u);

  // The agent's plan of the previous turn is re-sent once at the next opening.
  const StreamEvent* plan = find(evs2, ev::PlanUpdate);
  ASSERT_NE(plan, nullptr);

  // The first log entry is the process start, with the folder and environment the agent saw. The
  // name hides the fixture's start method for the rest of the test.
  auto start = logEntries().at(0);
  EXPECT_EQ(start["cwd"], project_);
  EXPECT_EQ(start["child_flag"], "1");
  EXPECT_NE(start["node_options"].get<std::string>().find("--report-directory=" + data_ + "/node-reports"),
            std::string::npos);
  EXPECT_EQ(::access((data_ + "/node-reports").c_str(), F_OK), 0);

  // The cached state of the chat session is readable through the pool.
  CachedState st = pool_->GetCachedStateByFernlatheSID("chat-1");
  ASSERT_TRUE(st.Mode);
  EXPECT_EQ(st.Mode->CurrentModeID, "plan");  // the agent's current_mode_update
  ASSERT_TRUE(st.Usage);
  // An unknown chat gives an empty state instead of an error.
  EXPECT_TRUE(pool_->GetCachedStateByFernlatheSID("other").Commands.empty());
}

// A session's agent carries the scheduled mark exactly while a scheduled
// run is under way in it: the run's turn restarts an unmarked agent with the
// mark (taking its session up again), and the next ordinary turn restarts it
// without.
TEST_F(FakeAgentTest, AgentCarriesTheScheduledMarkOnlyDuringAScheduledRun) {
  // The hook captures this flag by reference, so changing it between turns changes the host's
  // answer without setting a new hook.
  bool scheduled = false;
  host_->scheduledRun = [&](const std::string& sid) { return sid == "chat-1" && scheduled; };
  auto a = agent();
  // The processes column is the running total of starts, not a count per turn. It goes 1, 1, 2, 2,
  // 3: it rises when the mark changes and stays when two turns in a row agree. An empty mark means
  // a process outside a scheduled run.
  const struct {
    bool scheduled;
    const char* mark;
    size_t processes;
  } turns[] = {{false, "", 1}, {false, "", 1}, {true, "1", 2}, {true, "1", 2}, {false, "", 3}};
  for (const auto& t : turns) {
    scheduled = t.scheduled;
    auto evs = runTurn(a, request("hello"));
    ASSERT_EQ(evs.back().Type, ev::Done) << evs.back().Error;
    auto pids = startedPids();
    ASSERT_EQ(pids.size(), t.processes);
    std::vector<json> starts;
    for (const auto& e : logEntries())
      if (e.value("event", "") == "start") starts.push_back(e);
    // The last start entry belongs to the process that served this turn, whether it was launched
    // for it or taken over from the turn before.
    EXPECT_EQ(starts.back()["scheduled"], t.mark);
  }
  // Every restart took the agent's session up again instead of a new one.
  EXPECT_EQ(received("session/new").size(), 1u);
}

// Checks two different orders. The first turn sends its own changes as model, effort, mode; after
// the kill the stored values are sent as mode, model, effort.
TEST_F(FakeAgentTest, KilledAgentIsRespawnedWithResumeAndConfigReappliedInOrder) {
  auto a = agent();
  ChatRequest req = request("hello");
  req.Model = "m2";
  req.ThinkingEffort = "high";
  req.Mode = "plan";
  auto evs = runTurn(a, req);
  ASSERT_EQ(evs.back().Type, ev::Done);
  EXPECT_EQ(configIDs(received("session/set_config_option")),
            (std::vector<std::string>{"model=m2", "thinkingEffort=high", "mode=plan"}));
  // Kept from the first turn, to prove later that the resume names this very session.
  std::string acpSID = find(evs, ev::SessionCapture)->Content;

  auto conn = pool_->GetConn("chat-1");
  ASSERT_NE(conn, nullptr);
  ASSERT_TRUE(conn->KillProcessForTest().ok());
  // The record may notice the death of its child a little late. Without the wait the next turn
  // could still meet a record that counts as alive.
  waitDead(conn);
  ASSERT_FALSE(conn->IsAlive());
  // The log is cumulative, so this count marks where the second turn's requests begin: three are
  // there now, and the slice taken below starts at index 3.
  size_t before = received("session/set_config_option").size();

  auto evs2 = runTurn(a, req);
  ASSERT_EQ(evs2.back().Type, ev::Done);
  EXPECT_EQ(startedPids().size(), 2u);
  auto resumes = received("session/resume");
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_EQ(resumes[0]["msg"]["params"]["sessionId"], acpSID);
  auto sets = received("session/set_config_option");
  std::vector<json> after(sets.begin() + static_cast<long>(before), sets.end());
  // Re-applied after the resume in the order mode, model, effort; the turn's
  // own changes are then already in place and not sent again.
  EXPECT_EQ(configIDs(after), (std::vector<std::string>{"mode=plan", "model=m2", "thinkingEffort=high"}));
  EXPECT_EQ(received("session/new").size(), 1u);
  // A resumed session is not a new one, so no capture event is expected.
  EXPECT_EQ(find(evs2, ev::SessionCapture), nullptr);
}

// The model change takes the first process down before any prompt is sent. The turn must still end
// with Done and the normal text, and must not show the failure as an error event.
TEST_F(FakeAgentTest, ConfigChangeThatKillsTheAgentIsRetriedOnceWithoutIt) {
  auto a = agent("config_crash");
  ChatRequest req = request("hello");
  req.Model = "m2";
  auto evs = runTurn(a, req);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().Type, ev::Done) << evs.back().Error;
  EXPECT_EQ(find(evs, ev::Error), nullptr);
  EXPECT_EQ(contents(evs), std::vector<std::string>{"Hello"});
  auto pids = startedPids();
  ASSERT_EQ(pids.size(), 2u);
  // The crashing model went to the first process only; the second got
  // just the re-applied values the session had before.
  auto sets = received("session/set_config_option");
  ASSERT_GE(sets.size(), 1u);
  EXPECT_EQ(sets[0]["pid"], pids[0]);
  EXPECT_EQ(sets[0]["msg"]["params"]["value"], "m2");
  for (size_t i = 1; i < sets.size(); ++i) {
    EXPECT_EQ(sets[i]["pid"], pids[1]);
    EXPECT_NE(sets[i]["msg"]["params"]["value"], "m2");
  }
  // The session was opened by the first process, so the second resumes it instead of opening
  // another.
  EXPECT_EQ(received("session/resume").size(), 1u);
  // A single prompt, received by the second process: the retry did not make the agent do the work
  // twice.
  auto prompts = received("session/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0]["pid"], pids[1]);
}

// Here the prompt had already reached the agent, so text from the first attempt stays in the
// stream and the retry's text follows it.
TEST_F(FakeAgentTest, CrashMidPromptIsRetriedOnce) {
  auto evs = runTurn(agent("crash_once"), request("crash"));
  EXPECT_EQ(evs.back().Type, ev::Done);
  EXPECT_EQ(contents(evs), (std::vector<std::string>{"about to crash", "survived"}));
  EXPECT_EQ(startedPids().size(), 2u);
}

// The same prompt without the crash_once scenario, so the retry crashes as well and the turn has
// to report it.
TEST_F(FakeAgentTest, CrashOnRetryEndsWithErrorAndDiagnostics) {
  auto evs = runTurn(agent(), request("crash"));
  ASSERT_FALSE(evs.empty());
  const StreamEvent& last = evs.back();
  EXPECT_EQ(last.Type, ev::Error);
  EXPECT_EQ(last.Reason, reason::BackendExit);
  EXPECT_NE(last.Error.find("retry also failed"), std::string::npos) << last.Error;
  // The prefix must open the message and must not be repeated, either directly behind itself or in
  // front of the retry's own error.
  EXPECT_EQ(last.Error.rfind("acp: prompt: ", 0), 0u) << last.Error;
  EXPECT_EQ(last.Error.find("acp: prompt: acp: prompt:"), std::string::npos) << last.Error;
  EXPECT_EQ(last.Error.find("failed: acp: prompt:"), std::string::npos) << last.Error;
  // The message carries the child's exit code and its last error output, which tell the reader why
  // the agent went away.
  EXPECT_NE(last.Error.find("exit_code=3"), std::string::npos) << last.Error;
  EXPECT_NE(last.Error.find("stderr: fatal: simulated crash"), std::string::npos) << last.Error;
  // A turn that ends with an error must not report Done as well.
  EXPECT_EQ(find(evs, ev::Done), nullptr);
}

TEST_F(FakeAgentTest, UserCancelEndsWithDoneAndNextTurnRestartsTheAgent) {
  // An agent that does not answer its cancelled prompt in time is taken as
  // stuck; one that answers keeps its connection (agent_behaviour_test).
  Timing().CancelGrace = std::chrono::milliseconds(200);
  auto a = agent();
  auto ctx = Context::WithCancel(Context::Background());
  auto q = start(a, request("mute"), ctx);
  std::vector<StreamEvent> seen;
  // Waiting for this text makes sure the prompt is under way in the agent; a cancel sent sooner
  // could end the turn before it got there.
  ASSERT_TRUE(popUntil(q, [](const StreamEvent& e) { return e.Type == ev::Content && e.Content == "working"; }, &seen));
  ctx->Cancel();
  auto rest = drain(q);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().Type, ev::Done);
  // The user asked for this end, so it must not come with a warning.
  EXPECT_EQ(find(rest, ev::Warning), nullptr);
  // The dead record stays in the pool and can still be looked up by chat; the next turn starts a
  // new process for it.
  EXPECT_FALSE(pool_->GetConn("chat-1")->IsAlive());

  auto evs = runTurn(a, request("hello"));
  EXPECT_EQ(evs.back().Type, ev::Done);
  EXPECT_EQ(startedPids().size(), 2u);
  // The restart takes the earlier agent session up again, so the chat keeps its history with the
  // agent.
  EXPECT_EQ(received("session/resume").size(), 1u);
}

// Cancels by chat ID through the pool, not through the caller's context, and expects exactly one
// cancel message to reach the agent.
TEST_F(FakeAgentTest, PoolCancelSendsSessionCancel) {
  auto q = start(agent(), request("slow"));
  std::vector<StreamEvent> seen;
  ASSERT_TRUE(popUntil(q, [](const StreamEvent& e) { return e.Type == ev::Content && e.Content == "working"; }, &seen));
  pool_->CancelTurn("chat-1");
  auto rest = drain(q);
  EXPECT_EQ(rest.back().Type, ev::Done);
  EXPECT_EQ(received("session/cancel").size(), 1u);
}

TEST_F(FakeAgentTest, StoredAgentSessionIsResumedAfterRestartAndFailedResumeFallsBackToNew) {
  // Just chat-9 has a stored agent session, which makes its first turn try a resume where another
  // chat would open a new session.
  host_->externalSessionID = [](const std::string& sid) { return sid == "chat-9" ? "stored-sess" : ""; };
  auto a = agent("resume_fails");
  auto evs = runTurn(a, request("hello", "chat-9"));
  // The failed resume is reported to the user and not hidden. It must not stick, though: the
  // second turn below opens a new session and succeeds.
  ASSERT_EQ(evs.back().Type, ev::Error);
  // Compares just the beginning of the message, so whatever follows the error code is free to
  // vary.
  EXPECT_EQ(evs.back().Error.rfind("acp: connection: acp: session stored-sess ResumeSession failed: acp: "
                                   "ResumeSession failed for session stored-sess: jsonrpc error -32002",
                                   0),
            0u)
      << evs.back().Error;
  EXPECT_EQ(received("session/resume").at(0)["msg"]["params"]["sessionId"], "stored-sess");

  auto evs2 = runTurn(a, request("hello", "chat-9"));
  EXPECT_EQ(evs2.back().Type, ev::Done);
  // The count covers both turns, so the failed first one did not open a session on its own.
  EXPECT_EQ(received("session/new").size(), 1u);
}

TEST_F(FakeAgentTest, StringIdsAndNoiseLinesAreTolerated) {
  auto evs = runTurn(agent("string_ids"), request("hello"));
  EXPECT_EQ(evs.back().Type, ev::Done);
  EXPECT_EQ(contents(evs), std::vector<std::string>{"Hello"});
}

TEST_F(FakeAgentTest, UnknownConfigOptionIsNotSentAgain) {
  auto a = agent("unknown_effort");
  ChatRequest req = request("hello");
  req.ThinkingEffort = "high";
  EXPECT_EQ(runTurn(a, req).back().Type, ev::Done);
  // The value differs from the first turn's, so the missing second request cannot be put down to
  // an unchanged setting: the option itself is remembered as unknown. Both turns still end with
  // Done.
  req.ThinkingEffort = "low";
  EXPECT_EQ(runTurn(a, req).back().Type, ev::Done);
  EXPECT_EQ(received("session/set_config_option").size(), 1u);
}

// Loading an existing session makes the agent replay its history outside any turn. The client
// collects the replay in a buffer that the caller has to fetch.
TEST_F(FakeAgentTest, LoadBuffersTheReplayedHistory) {
  auto res = pool_->GetOrCreateConnForLoad(Context::Background(), agent(), "chat-2", "old-sess", project_);
  ASSERT_TRUE(res.Error.ok()) << res.Error.Msg;
  EXPECT_TRUE(res.IsNew);
  EXPECT_EQ(res.Conn->AcpSID(), "old-sess");
  auto client = res.Conn->GetClient();
  ASSERT_NE(client, nullptr);
  std::vector<SessionNotification> buf;
  for (int i = 0; i < 500 && buf.size() < 2; ++i) {
    // Each fetch also empties the buffer, so the parts must be appended: a replay that arrives in
    // two pieces would otherwise lose its first one.
    auto more = client->GetAndClearLoadSessionBuf();
    buf.insert(buf.end(), more.begin(), more.end());
    if (buf.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(buf.size(), 2u);
  EXPECT_EQ(buf[0].Update["sessionUpdate"], "user_message_chunk");
  EXPECT_EQ(buf[1].SessionID, "old-sess");
  // The replay goes through the mapping with no connection.
  auto q = NewEventQueue();
  MapACPSessionUpdateForTest(q, buf[1].Update);
  EXPECT_EQ(q->Size(), 3u);  // raw_output, thinking_done, content
}

TEST_F(FakeAgentTest, SessionLessRecordListsSessionsAndFailedStartLeavesNoKey) {
  auto c = pool_->GetOrCreateConnNoSession(Context::Background(), agent());
  ASSERT_NE(c, nullptr);
  // The record has no chat session, so it is looked up by agent ID; it must be the same object,
  // not a second connection.
  EXPECT_EQ(pool_->GetConnByAgentID("fake"), c);
  auto list = c->ListSessions(Context::Background(), std::nullopt);
  ASSERT_TRUE(list.Error.ok()) << list.Error.Msg;
  EXPECT_EQ(list.Sessions.at(0)["sessionId"], "s-old");
  // The abilities the agent announced at its start are stored under its agent ID, in the registry
  // that the fixture shares with the pool.
  EXPECT_TRUE(caps_->GetLoadSession("fake"));
  EXPECT_TRUE(caps_->GetListSessions("fake"));

  model::Agent broken = agent();
  // A separate ID keeps the failed start away from the working record of the first agent.
  broken.ID = "broken";
  broken.AcpCommand = "/nonexistent/agent --acp";
  EXPECT_EQ(pool_->GetOrCreateConnNoSession(Context::Background(), broken), nullptr);
  // Records without a session are kept under this prefix plus the agent ID, so the lookup checks
  // the exact key that the failed start would have used.
  EXPECT_EQ(pool_->GetConn(std::string(kListSessionsKeyPrefix) + "broken"), nullptr);
}

TEST_F(FakeAgentTest, MissingCommandLine) {
  model::Agent a = agent();
  // An empty command is refused while the backend is being made, before any turn exists.
  a.AcpCommand = "";
  auto r = NewACPBackend(a, *pool_);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "acp backend: agent \"fake\" does not support acp-stdio transport (no acp_command)");
  // The turn helper builds the backend directly and not through NewACPBackend, so a command of
  // blanks gets as far as the connection. The turn then consists of a single error event.
  a.AcpCommand = "   ";
  auto evs = runTurn(a, request("hello"));
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Error, "acp: connection: acp: no acp_command configured for agent \"fake\"");
}

TEST_F(FakeAgentTest, IdleSweepClosesIdleRecordsAndSparesRunningOnes) {
  auto a = agent();
  runTurn(a, request("hello", "chat-a"));
  runTurn(a, request("hello", "chat-b"));
  auto pids = startedPids();
  ASSERT_EQ(pids.size(), 2u);
  // Marks chat-b as busy; chat-a has no such protection.
  pool_->SetSessionRunningChecker([](const std::string& sid) { return sid == "chat-b"; });

  // With a limit of one hour neither record counts as idle, so the sweep must leave both.
  Timing().IdleLimit = std::chrono::hours(1);
  pool_->sweepOnce();
  EXPECT_EQ(pool_->Size(), 2u);

  // With a limit of zero any record counts as idle at once, so just the running check can save
  // chat-b.
  Timing().IdleLimit = std::chrono::milliseconds(0);
  pool_->sweepOnce();
  EXPECT_EQ(pool_->GetConn("chat-a"), nullptr);
  ASSERT_NE(pool_->GetConn("chat-b"), nullptr);
  // The turn of chat-a ended before that of chat-b began, so the first prompt in the log names its
  // process. Testing for zero keeps that first pid and ignores later ones.
  int pidA = 0;
  for (auto& e : received("session/prompt"))
    if (e["msg"]["params"]["sessionId"].get<std::string>().find("sess-") == 0 && pidA == 0) pidA = e["pid"];
  EXPECT_TRUE(processGone(pidA));

  // Stopping spares nobody: the record that the running check protected from the sweep goes too,
  // and its process with it.
  pool_->StopAll();
  EXPECT_EQ(pool_->Size(), 0u);
  for (int pid : pids) EXPECT_TRUE(processGone(pid)) << pid;
}

TEST_F(FakeAgentTest, DeadRecordWithLiveChildIsSweptToo) {
  // The agent never answers the config change, so it times out however fast
  // or slow the machine is (an answer that arrives in time is a success).
  auto a = agent("config_hang");
  auto evs = runTurn(a, request("hello"));
  ASSERT_EQ(evs.back().Type, ev::Done) << evs.back().Error;
  auto c = pool_->GetConn("chat-1");
  ASSERT_TRUE(c->IsAlive());
  // Read now, because the pid is still needed after the record has left the pool.
  int pid = c->ProcessPID();
  // A record marked dead while its child still runs (a timed-out config
  // change) must not leave that child behind.
  c->SetSessionMappingForTest("chat-1", c->AcpSID());
  {
    // Force the dead-but-running state through a config change that times out.
    Timing().SetConfigTimeout = std::chrono::milliseconds(50);
    // No answer comes within 50 ms, so the call fails and the record is marked dead. The short
    // limit is set after the first turn, which therefore ran with the usual one. The result is not
    // needed, as the next lines check the state.
    c->SetSessionConfigOption(Context::Background(), "model", "m9");
  }
  EXPECT_FALSE(c->IsAlive());
  // The child must still run at this point, or its absence after the sweep would prove nothing.
  EXPECT_FALSE(processGone(pid));
  Timing().IdleLimit = std::chrono::milliseconds(0);
  pool_->sweepOnce();
  EXPECT_EQ(pool_->Size(), 0u);
  EXPECT_TRUE(processGone(pid));
}

// The two agents differ in ID alone and share the same command line, so closing has to select by
// agent ID.
TEST_F(FakeAgentTest, CloseConnsByAgentIDLeavesOtherAgents) {
  auto a = agent();
  model::Agent b = agent();
  b.ID = "other";
  runTurn(a, request("hello", "chat-a"));
  runTurn(b, request("hello", "chat-b"));
  pool_->CloseConnsByAgentID("fake");
  EXPECT_EQ(pool_->GetConn("chat-a"), nullptr);
  EXPECT_NE(pool_->GetConn("chat-b"), nullptr);
}

}  // namespace
}  // namespace fl::ai::acp::testing

namespace fl::ai::acp::testing {
namespace {

// Saves and restores one environment variable.
struct EnvGuard {
  std::string name;
  // Empty when the variable was not set before, which is different from being set to an empty
  // string.
  std::optional<std::string> old;
  EnvGuard(std::string n, const std::string& value) : name(std::move(n)) {
    // The value is copied before setenv runs, since the pointer from getenv may not survive the
    // change.
    if (const char* v = std::getenv(name.c_str())) old = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // A variable that did not exist before is removed, not left behind empty.
  ~EnvGuard() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

// The server settings hold a token, and a command line can be read by other users of the machine.
// The test therefore checks the arguments the agent received as well as the file they point to.
TEST_F(FakeAgentTest, CodebuddyMcpConfigGoesThroughAPrivateFileNotTheCommandLine) {
  fl::test::TempDir bin, home;
  auto script = bin.Write("codebuddy", "#!/bin/sh\nFAKE_ACP_LOG=" + log_ + " exec python3 -I " +
                                           std::string(FL_FAKES_DIR) + "/fake_acp_agent.py \"$@\"\n");
  // The script has to be executable, or the search through PATH would not run it.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  home.Write(".codebuddy/.mcp.json", R"({"mcpServers":{"s":{"command":"srv","env":{"TOKEN":"secret-token"}}}})");
  // The folder goes in front, so this codebuddy is found first, and the old PATH stays behind it
  // because the script still needs python3.
  EnvGuard path("PATH", bin.str() + ":" + std::getenv("PATH"));
  EnvGuard homeEnv("HOME", home.str());

  model::Agent a = agent();
  a.Backend = "codebuddy";
  a.AcpCommand = "codebuddy --acp";
  auto evs = runTurn(a, request("hello"));
  ASSERT_EQ(evs.back().Type, ev::Done) << evs.back().Error;
  json args = logEntries().at(0)["args"];
  // Three arguments: the one from the configured command, then the added option and its file path.
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[0], "--acp");
  EXPECT_EQ(args[1], "--mcp-config");
  std::string file = args[2];
  EXPECT_EQ(file.rfind(data_ + "/acp-mcp/", 0), 0u) << file;
  // The file holds the inner object alone, without the mcpServers key that surrounds it in the
  // user's file.
  EXPECT_EQ(fl::test::ReadFile(file), R"({"s":{"command":"srv","env":{"TOKEN":"secret-token"}}})");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file and its folder are open to the owner only, because the content includes the token.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((data_ + "/acp-mcp").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  pool_->CloseConn("chat-1");
  // The file may disappear shortly after the close returns, so the check waits up to about five
  // seconds.
  for (int i = 0; i < 500 && std::filesystem::exists(file); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace fl::ai::acp::testing

namespace fl::ai::acp::testing {
namespace {

// Any record after the pool stopped means a thread of the pool outlived it;
// at process exit such a thread logs into a torn-down logger and crashes.
class LogTripwire : public fl::log::Handler {
 public:
  // Accepts records of any level, so that a debug line trips the wire as well.
  bool Enabled(fl::log::Level) const override { return true; }
  std::string Handle(const fl::log::Record& r) override {
    fprintf(stderr, "record after stop: %s\n", r.msg.c_str());
    // Ends the process at once, without exit handlers or static destructors. Code 3 differs from
    // the 0 the test expects, so one late record fails the run.
    _exit(3);
  }
  // Derived handlers must be tripwires too, or a logger with attributes or a group would get past
  // the check.
  fl::log::HandlerPtr WithAttrs(std::vector<fl::log::Attr>) override { return std::make_shared<LogTripwire>(); }
  fl::log::HandlerPtr WithGroup(std::string) override { return std::make_shared<LogTripwire>(); }
};

TEST_F(FakeAgentTest, StoppedPoolLeavesNoThreadBehindAtExit) {
  // In this style the child process starts the test program again and runs this test up to the
  // death statement, instead of continuing from a fork of a process that already has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each run is a fresh process: turns that leave live agents behind, the
  // pool stopped, then exit with its static destructors.
  for (int run = 0; run < 5; run++) {
    SCOPED_TRACE(run);
    // The tripwire is installed after the pool has stopped, so records written while stopping are
    // allowed and later ones are not. Leaving through std::exit matters, as it runs the static
    // destructors during which a leftover thread would do harm.
    EXPECT_EXIT(
        {
          auto a = agent();
          runTurn(a, request("hello"));
          runTurn(a, request("hello", "chat-2"));
          pool_->StopAll();
          fl::log::SetDefault(std::make_shared<LogTripwire>());
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace
}  // namespace fl::ai::acp::testing
