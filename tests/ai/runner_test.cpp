#include "ai/runner.h"
#include "ai/parser_streamjson.h"
#include "ai/run_io.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "ai_test_util.h"

namespace fl::ai {
namespace {

using namespace std::chrono_literals;
using testutil::Count;
using testutil::Drain;
using testutil::FakeAgent;
using testutil::PlainParser;
using testutil::Types;

// A runner over the fake agent; the scenario and the record file reach the
// child through the pre-run step's environment.
class RunnerTest : public ::testing::Test {
 protected:
  std::shared_ptr<CLIBackend> Make(const std::string& scenario, std::vector<std::string> extraEnv = {}) {
    auto b = std::make_shared<CLIBackend>();
    b->BackendName = "fake";
    b->Cmd = FakeAgent();
    b->BuildArgsFn = [](const ChatRequest& r) { return std::vector<std::string>{"--print", r.Prompt}; };
    b->NewParserFn = [seen = seen] { return std::make_unique<PlainParser>(seen); };
    std::string record = recordPath().string();
    b->PreExecHookFn = [scenario, record, extraEnv](platform::Command& c, const ChatRequest&) {
      c.Env.push_back("FAKE_AGENT_SCENARIO=" + scenario);
      c.Env.push_back("FAKE_AGENT_RECORD=" + record);
      for (auto& e : extraEnv) c.Env.push_back(e);
    };
    return b;
  }

  std::filesystem::path recordPath() const { return tmp.path() / "record.json"; }
  nlohmann::json Record() const { return nlohmann::json::parse(fl::test::ReadFile(recordPath())); }

  ChatRequest Req(std::string prompt = "hi") {
    ChatRequest r;
    r.Prompt = std::move(prompt);
    r.WorkDir = tmp.str();
    r.SessionID = "sid-1";
    return r;
  }

  fl::test::TempDir tmp;
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
};

TEST_F(RunnerTest, EventsInOrderWithOneSessionCapture) {
  auto b = Make("session");
  auto s = b->ExecuteStream(Context::Background(), Req());
  ASSERT_TRUE(s.ok()) << s.Error;
  auto evs = Drain(s.Events);
  // The raw output up to the result line comes before that line's events,
  // and nothing of it is sent twice.
  EXPECT_EQ(Types(evs), (std::vector<std::string>{"content", "session_capture", "content", "content", "raw_output",
                                                  "metadata", "done"}));
  EXPECT_EQ(Count(evs, ev::SessionCapture), 1u);
  EXPECT_EQ(evs[1].Content, "sess-fake-1");
  EXPECT_EQ(evs[0].Content, "part0");
  const std::string& beforeResult = evs[4].RawOutput;
  EXPECT_EQ(std::count(beforeResult.begin(), beforeResult.end(), '\n'), 3);
  EXPECT_EQ(beforeResult.substr(beforeResult.rfind('\n') + 1).substr(0, 16), R"({"type":"result")");
  EXPECT_EQ(b->Name(), "fake");
}

TEST_F(RunnerTest, ChildSeesPromptFolderAndMarkers) {
  // The program lives in a folder with a blank: it is started whole.
  auto dir = tmp.path() / "agent bin";
  std::filesystem::create_directories(dir);
  std::filesystem::copy_file(FakeAgent(), dir / "my agent");
  auto b = Make("session");
  std::string seenByStart;
  b->PreStartFn = [&](platform::Command& c, const ChatRequest& r) {
    seenByStart = r.Prompt;
    c.Stdin = platform::StdinMode::Data;
    c.StdinData = r.Prompt;
  };
  struct Case {
    const char* name;
    bool scheduled;
  };
  setenv("FL_RUNNER_INHERITED", "yes", 1);
  for (Case c : {Case{"interactive", false}, Case{"scheduled", true}}) {
    ChatRequest r = Req("PROMPT");
    r.ForkContext = "FORK|";
    r.Command = (dir / "my agent").string();
    r.ScheduledExecution = c.scheduled;
    auto s = b->ExecuteStream(Context::Background(), r);
    ASSERT_TRUE(s.ok()) << s.Error;
    Drain(s.Events);
    auto rec = Record();
    EXPECT_EQ(rec["argv"][0], (dir / "my agent").string()) << c.name;
    EXPECT_EQ(rec["argv"][2], "FORK|PROMPT") << c.name;  // fork context run together with the prompt
    EXPECT_EQ(rec["stdin"], "FORK|PROMPT") << c.name;
    EXPECT_EQ(seenByStart, "FORK|PROMPT") << c.name;
    EXPECT_EQ(std::filesystem::canonical(rec["cwd"].get<std::string>()), std::filesystem::canonical(tmp.path()))
        << c.name;
    EXPECT_EQ(rec["env"].value("FERNLATHE_CHILD", ""), "1") << c.name;
    EXPECT_EQ(rec["env"].contains("FERNLATHE_SCHEDULED"), c.scheduled) << c.name;
    EXPECT_EQ(rec["env"].value("FL_RUNNER_INHERITED", ""), "yes") << c.name;  // the server's environment
  }
}

TEST_F(RunnerTest, MarkersWinOverInheritedValues) {
  setenv("FERNLATHE_CHILD", "0", 1);
  auto b = Make("session");
  auto s = b->ExecuteStream(Context::Background(), Req());
  unsetenv("FERNLATHE_CHILD");
  ASSERT_TRUE(s.ok());
  Drain(s.Events);
  EXPECT_EQ(Record()["env"].value("FERNLATHE_CHILD", ""), "1");
}

TEST_F(RunnerTest, ExitAndStderrWarnings) {
  // A program that fails gets a warning naming its reason and its queue
  // closes without done: whoever reads it sees a run that did not finish.
  // One that succeeded but complained gets a warning too, without a reason.
  struct Case {
    const char* scenario;
    std::string text;
    std::string reason;
    size_t dones;
  };
  const Case cases[] = {
      {"exit_stderr", "AI backend exited abnormally\nboom: model overloaded", "backend_exit", 0},
      {"exit_silent", "AI backend exited abnormally", "backend_exit", 0},
      {"crash", "AI backend exited abnormally", "backend_exit", 0},
      {"stderr_ok", "note: deprecated flag", "", 1},
  };
  for (const auto& c : cases) {
    auto s = Make(c.scenario)->ExecuteStream(Context::Background(), Req());
    ASSERT_TRUE(s.ok()) << c.scenario;
    auto evs = Drain(s.Events);
    EXPECT_EQ(Count(evs, ev::Error), 0u) << c.scenario;
    EXPECT_EQ(Count(evs, ev::Done), c.dones) << c.scenario;
    ASSERT_EQ(Count(evs, ev::Warning), 1u) << c.scenario;
    for (const auto& e : evs) {
      if (e.Type != ev::Warning) continue;
      EXPECT_EQ(e.Content, c.text) << c.scenario;
      EXPECT_EQ(e.Reason, c.reason) << c.scenario;
    }
  }
}

// claude with its default retries: each retry is a warning while it waits,
// and the answer that finally comes ends the run as usual.
TEST_F(RunnerTest, ModelCallRetriesAreWarnings) {
  auto b = Make("api_retry");
  b->NewParserFn = NewStreamParser;
  auto s = b->ExecuteStream(Context::Background(), Req());
  ASSERT_TRUE(s.ok()) << s.Error;
  std::vector<std::string> got;
  for (const auto& e : Drain(s.Events)) {
    if (e.Type == ev::Warning) got.push_back(e.Content + " / " + e.Reason);
    if (e.Type == ev::Content || e.Type == ev::Done) got.push_back(e.Type + ":" + e.Content);
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     "The model call failed (500 api_error); retrying (attempt 1 of 10) / request_failed",
                     "The model call failed (500 api_error); retrying (attempt 2 of 10) / request_failed",
                     "content:answer", "done:"}));
}

TEST_F(RunnerTest, FailingProgramShowsOnlyItsLastStderrLines) {
  std::string many;
  for (int i = 0; i < 200; ++i) many += "noise line " + std::to_string(i) + "\n";
  many += "fatal: the real reason\n\n";
  auto s = Make("exit_stderr", {"FAKE_AGENT_STDERR=" + many})->ExecuteStream(Context::Background(), Req());
  ASSERT_TRUE(s.ok());
  auto evs = Drain(s.Events);
  ASSERT_EQ(Count(evs, ev::Warning), 1u);
  const StreamEvent* e = nullptr;
  for (const auto& x : evs)
    if (x.Type == ev::Warning) e = &x;
  EXPECT_LE(e->Content.size(), kTailBytes + 100);
  EXPECT_EQ(e->Content.substr(e->Content.size() - 22), "fatal: the real reason");
  EXPECT_EQ(std::count(e->Content.begin(), e->Content.end(), '\n'), static_cast<long>(kTailLines));
  EXPECT_EQ(e->Content.find("noise line 0\n"), std::string::npos);
}

TEST_F(RunnerTest, TerminalEscapesAreStrippedFromWhatTheUserSees) {
  // opencode 1.19.5 colours its refusal: "\e[91m\e[1mError: \e[0mSession not found".
  auto s = Make("exit_stderr", {"FAKE_AGENT_STDERR=\x1b[91m\x1b[1mError: \x1b[0mSession not found\r\n"})
               ->ExecuteStream(Context::Background(), Req());
  ASSERT_TRUE(s.ok());
  auto evs = Drain(s.Events);
  ASSERT_EQ(Count(evs, ev::Warning), 1u);
  for (const auto& e : evs)
    if (e.Type == ev::Warning) EXPECT_EQ(e.Content, "AI backend exited abnormally\nError: Session not found");
  EXPECT_EQ(StripTerminalEscapes("a\x1b]0;title\x07" "b\x1b[2Kc\x1b(Bd\te\x01"), "abcd\te");
}

// A resume the program refuses as an unknown session (qodercli 1.1.52:
// "Invalid session identifier", exit 42) starts the conversation afresh
// once, and says so.
TEST_F(RunnerTest, RefusedResumeStartsAFreshSessionOnce) {
  struct Row {
    std::string name;
    std::string known;  // sessions the program knows
    bool refused;
  };
  const std::vector<Row> rows = {{"unknown id", "other", true}, {"known id", "sid-old", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto b = Make("stream", {"FAKE_AGENT_KNOWN_SESSIONS=" + row.known});
    b->NewParserFn = NewStreamParser;
    b->BuildArgsFn = [](const ChatRequest& r) {
      std::vector<std::string> a{"--print"};
      if (r.Resume) a.insert(a.end(), {"--resume", r.SessionID});
      return a;
    };
    ChatRequest r = Req();
    r.Resume = true;
    r.SessionID = "sid-old";
    auto s = b->ExecuteStream(Context::Background(), r);
    ASSERT_TRUE(s.ok());
    auto evs = Drain(s.Events);
    size_t resets = 0;
    for (const auto& e : evs) resets += e.Type == ev::Warning && e.Reason == reason::SessionReset;
    EXPECT_EQ(resets, row.refused ? 1u : 0u);
    EXPECT_EQ(Count(evs, ev::Error), 0u);
    EXPECT_EQ(Count(evs, ev::Done), 1u);
    EXPECT_EQ(Count(evs, ev::Content), 3u);  // the answer of the run that worked, once
    // The last run started was the fresh one (no --resume) only after a
    // refusal.
    auto argv = Record()["argv"];
    EXPECT_EQ(std::find(argv.begin(), argv.end(), "--resume") == argv.end(), row.refused);
  }
}

TEST(LastLines, Table) {
  struct Row {
    const char* name;
    std::string text;
    size_t lines, bytes;
    std::string want;
  };
  const Row rows[] = {
      {"empty", "", 3, 100, ""},
      {"blank tail dropped", "a\nb\n\n  \n", 3, 100, "a\nb"},
      {"last lines only", "1\n2\n3\n4\n", 2, 100, "3\n4"},
      {"CRLF line ends", "x\r\ny\r\n", 5, 100, "x\ny"},
      {"byte bound keeps whole lines", "aaaa\nbbbb\ncccc", 5, 10, "bbbb\ncccc"},
      {"one over-long line keeps its end", "0123456789", 5, 4, "6789"},
  };
  for (const auto& r : rows) EXPECT_EQ(lastLines(r.text, r.lines, r.bytes), r.want) << r.name;
}

TEST_F(RunnerTest, ChattyStderrIsBoundedAndDoesNotBlock) {
  auto s = Make("chatty", {"FAKE_AGENT_STDERR_BYTES=6000000"})->ExecuteStream(Context::Background(), Req());
  ASSERT_TRUE(s.ok());
  auto evs = Drain(s.Events);
  ASSERT_EQ(Count(evs, ev::Done), 1u);
  const StreamEvent* warning = nullptr;
  for (const auto& e : evs)
    if (e.Type == ev::Warning) warning = &e;
  ASSERT_NE(warning, nullptr);
  EXPECT_LE(warning->Content.size(), kMaxStderrBytes + 100);
  EXPECT_EQ(warning->Content.substr(warning->Content.size() - 4), "LAST");
}

TEST_F(RunnerTest, OverlongLineEndsReadingWithParseError) {
  auto s = Make("huge_line")->ExecuteStream(Context::Background(), Req());
  ASSERT_TRUE(s.ok());
  // The program goes on printing after the long line; the runner must keep
  // its pipe drained or the run never ends.
  auto evs = Drain(s.Events);
  ASSERT_GE(evs.size(), 2u);
  EXPECT_EQ(evs[0].Type, "content");
  EXPECT_EQ(evs[0].Content, "before");
  EXPECT_EQ(Count(evs, ev::Content), 1u);
  ASSERT_EQ(Count(evs, ev::Warning), 1u);
  EXPECT_EQ(evs[1].Type, "warning");
  EXPECT_EQ(evs[1].Content.rfind("AI output parse error: ", 0), 0u) << evs[1].Content;
  EXPECT_EQ(evs[1].Reason, "parse_error");
}

TEST_F(RunnerTest, CancelKillsTheGroupWithoutWarning) {
  auto gpFile = tmp.path() / "grandchild.pid";
  auto ctx = Context::WithCancel(Context::Background());
  auto s = Make("hang", {"FAKE_AGENT_GRANDCHILD_PID=" + gpFile.string()})->ExecuteStream(ctx, Req());
  ASSERT_TRUE(s.ok());
  StreamEvent first;
  ASSERT_EQ(s.Events->PopFor(first, 60s), PopResult::Ok);
  EXPECT_EQ(first.Content, "working");
  pid_t gp = 0;
  for (int i = 0; i < 3000 && gp == 0; ++i) {
    std::ifstream in(gpFile);
    in >> gp;
    if (gp == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(gp, 0);
  ctx->Cancel();
  auto rest = Drain(s.Events);
  EXPECT_EQ(Count(rest, ev::Warning), 0u);
  EXPECT_EQ(Count(rest, ev::Done), 0u);
  pid_t leader = Record()["pid"].get<int>();
  EXPECT_TRUE(fl::test::WaitProcessesGone({gp, leader}));
}

TEST_F(RunnerTest, LineFilterAndLineEnds) {
  struct Case {
    const char* name;
    bool withFilter;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // Without a filter empty lines never reach the parser; CR LF and a last
      // line without a line feed are handled.
      {"no filter", false, {R"({"type":"line","text":"crlf"})", R"({"type":"result","text":"end"})"}},
      // A filter that keeps everything passes empty lines on.
      {"keep all", true, {"", "", R"({"type":"line","text":"crlf"})", "", R"({"type":"result","text":"end"})"}},
  };
  for (const auto& c : cases) {
    seen->clear();
    auto b = Make("blank_lines");
    if (c.withFilter) b->FilterLineFn = [](const std::string& l) { return std::optional<std::string>(l); };
    auto s = b->ExecuteStream(Context::Background(), Req());
    ASSERT_TRUE(s.ok());
    Drain(s.Events);
    EXPECT_EQ(*seen, c.want) << c.name;
  }

  // A filter can rewrite and drop lines.
  seen->clear();
  auto b = Make("session");
  b->FilterLineFn = [](const std::string& l) -> std::optional<std::string> {
    if (l.find("part1") != std::string::npos) return std::nullopt;
    return l;
  };
  auto s = b->ExecuteStream(Context::Background(), Req());
  ASSERT_TRUE(s.ok());
  auto evs = Drain(s.Events);
  EXPECT_EQ(seen->size(), 3u);
  EXPECT_EQ(Count(evs, ev::Content), 2u);
}

TEST_F(RunnerTest, FailedStartIsAnError) {
  auto b = Make("session");
  b->Cmd = "fernlathe-no-such-agent";
  auto s = b->ExecuteStream(Context::Background(), Req());
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.Error.rfind("fake stream: failed to start command: ", 0), 0u) << s.Error;
}

// A parser that floods the queue before the session id appears: the capture
// must wait for room instead of being dropped.
class FloodParser : public LineParser {
 public:
  std::string GetCapturedSessionID() override { return session_; }
  void ParseLine(const std::string& line, EventSink& out) override {
    for (int i = 0; i < 600; ++i) out.Send(StreamEvent::Text(ev::Content, "x"));
    session_ = "flood-session";
  }

 private:
  std::string session_;
};

TEST_F(RunnerTest, SessionCaptureSurvivesAFullQueue) {
  auto b = Make("session");
  b->NewParserFn = [] { return std::make_unique<FloodParser>(); };
  auto s = b->ExecuteStream(Context::Background(), Req());
  ASSERT_TRUE(s.ok());
  // Let the queue fill up before anyone reads.
  for (int i = 0; i < 6000 && s.Events->Size() < kEventQueueCapacity; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(s.Events->Size(), kEventQueueCapacity);
  auto evs = Drain(s.Events);
  EXPECT_EQ(Count(evs, ev::SessionCapture), 1u);
}

TEST_F(RunnerTest, LogsNeitherPromptNorArguments) {
  testutil::LogRecorder rec;
  auto b = Make("session");
  b->BuildArgsFn = [](const ChatRequest& r) {
    return std::vector<std::string>{"--api-key", "sk-SECRET-123", r.Prompt};
  };
  auto s = b->ExecuteStream(Context::Background(), Req("my private prompt text"));
  ASSERT_TRUE(s.ok());
  Drain(s.Events);
  bool sawStart = false;
  for (const auto& line : rec.Lines()) {
    EXPECT_EQ(line.find("sk-SECRET-123"), std::string::npos) << line;
    if (line.find("level=DEBUG") != std::string::npos) continue;
    EXPECT_EQ(line.find("my private prompt"), std::string::npos) << line;
    if (line.find("executing ai stream command") != std::string::npos) {
      sawStart = true;
      EXPECT_NE(line.find("prompt_len=22"), std::string::npos) << line;
      EXPECT_NE(line.find("arg_count=3"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(sawStart);
}

std::shared_ptr<platform::Process> StartSleep(const std::string& seconds) {
  platform::Command c;
  c.Program = "sleep";
  c.Args = {seconds};
  auto p = platform::Process::Start(c);
  EXPECT_TRUE(p.ok()) << (p.ok() ? "" : p.error());
  return p.ok() ? std::shared_ptr<platform::Process>(std::move(*p)) : nullptr;
}

// The reaper's owner stops it before its log closes: whatever it still
// waits for, Stop ends the wait at once (its threads joined) and nothing of
// it logs afterwards.
TEST(ChildReaper, WaitsEndQuietlyUnlessAChildOutlivesTheGrace) {
  struct Case {
    const char* name;
    const char* sleep;  // the watched child's life in seconds
    std::chrono::milliseconds grace;
    bool warned;  // before Stop
  };
  const Case cases[] = {
      {"child that ends is reaped without a word", "0", 30s, false},
      {"child outliving the grace is named once", "30", 50ms, true},
      {"stop ends a long wait without a word", "30", 30s, false},
  };
  const std::string warning = "cmd.Wait() timed out after context cancellation";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogRecorder rec;
    auto reaper = std::make_unique<ChildReaper>(c.grace);
    auto proc = StartSleep(c.sleep);
    ASSERT_TRUE(proc);
    reaper->Watch(proc, "fake", "sid-r");
    auto until = std::chrono::steady_clock::now() + 10s;
    if (c.sleep == std::string("0")) {
      while (!proc->Exited() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(proc->Exited());
    } else if (c.warned) {
      while (rec.CountContaining(warning) == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    } else {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(rec.CountContaining(warning), c.warned ? 1u : 0u);
    if (c.warned) EXPECT_NE(rec.All().find("sid-r"), std::string::npos);

    auto t0 = std::chrono::steady_clock::now();
    reaper->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    size_t lines = rec.Lines().size();
    // Watched after Stop: released at once, and nothing logs later.
    auto late = StartSleep("30");
    ASSERT_TRUE(late);
    reaper->Watch(late, "fake", "sid-late");
    reaper.reset();
    // Past the grace of the short case: a wait still running would speak.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(rec.Lines().size(), lines);
    proc->KillGroup(SIGKILL);
    late->KillGroup(SIGKILL);
  }
}

}  // namespace
}  // namespace fl::ai
