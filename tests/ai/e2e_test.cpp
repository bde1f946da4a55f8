// End-to-end runs through the backend factory, the auto-resume wrapper, the
// command-line runner and a kind's parts, with the fake agent program in
// place of the real one.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "ai/autoresume.h"
#include "ai/backends/claude/claude.h"
#include "ai/backends/kinds.h"
#include "ai/factory.h"
#include "ai_test_util.h"

namespace fl::ai {
namespace {

using testutil::Count;
using testutil::Drain;
using testutil::FakeAgent;
using testutil::PlainParser;
using testutil::Types;

// The claude kind's argument builder and stdin prompt, with the fake agent as
// its program, registered like a kind (wrapped in auto-resume).
void RegisterFakeKinds() {
  static bool done = false;
  if (done) return;
  done = true;
  RegisterBackend("e2e-plain", [] {
    auto b = NewKindCLIBackend(ClaudeKind(), [] { return std::make_unique<PlainParser>(); });
    b->Cmd = FakeAgent();
    return b;
  }, true);
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override { RegisterFakeKinds(); }

  EventQueuePtr Start(const std::string& kind, const std::string& scenario, ChatRequest req,
                      const ContextPtr& ctx = Context::Background()) {
    auto r = NewBackend(kind);
    EXPECT_TRUE(r.ok()) << r.error();
    if (!r.ok()) return nullptr;
    EXPECT_NE(dynamic_cast<AutoResumeBackend*>(r->get()), nullptr);
    // The scenario and the record file reach the child through the server's
    // environment, as an agent's settings would.
    setenv("FAKE_AGENT_SCENARIO", scenario.c_str(), 1);
    setenv("FAKE_AGENT_RECORD", record().c_str(), 1);
    auto s = (*r)->ExecuteStream(ctx, req);
    unsetenv("FAKE_AGENT_SCENARIO");
    unsetenv("FAKE_AGENT_RECORD");
    EXPECT_TRUE(s.ok()) << s.Error;
    return s.Events;
  }
  std::string record() const { return (tmp.path() / "record.json").string(); }
  nlohmann::json Record() const { return nlohmann::json::parse(fl::test::ReadFile(record())); }
  ChatRequest Req() const {
    ChatRequest r;
    r.Prompt = "hello agent";
    r.WorkDir = tmp.str();
    r.SessionID = "11111111-2222-3333-4444-555555555555";
    return r;
  }

  fl::test::TempDir tmp;
};

TEST_F(EndToEnd, KindPartsReachTheChild) {
  auto q = Start("e2e-plain", "session", Req());
  ASSERT_TRUE(q);
  auto evs = Drain(q);
  // Through the wrapper: everything up to the run's `done`, the raw output of
  // the result line before its events, one session capture.
  EXPECT_EQ(Types(evs), (std::vector<std::string>{"content", "session_capture", "content", "content", "raw_output",
                                                  "metadata", "done"}));
  auto rec = Record();
  auto argv = rec["argv"];
  EXPECT_EQ(argv[1], "--print");
  EXPECT_EQ(argv[argv.size() - 1], "--verbose");
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--session-id"), argv.end());
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "hello agent"), argv.end());  // prompt only on stdin
  EXPECT_EQ(rec["stdin"], "hello agent");
  EXPECT_EQ(rec["env"].value("FERNLATHE_CHILD", ""), "1");
  EXPECT_FALSE(rec["env"].contains("FERNLATHE_SCHEDULED"));
}

TEST_F(EndToEnd, CancelStopsTheWholeGroupWithoutWarning) {
  auto gpFile = tmp.path() / "grandchild.pid";
  setenv("FAKE_AGENT_GRANDCHILD_PID", gpFile.c_str(), 1);
  auto ctx = Context::WithCancel(Context::Background());
  auto q = Start("e2e-plain", "hang", Req(), ctx);
  unsetenv("FAKE_AGENT_GRANDCHILD_PID");
  ASSERT_TRUE(q);
  pid_t gp = 0;
  for (int i = 0; i < 3000 && gp == 0; ++i) {
    std::ifstream in(gpFile);
    in >> gp;
    if (gp == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GT(gp, 0);
  pid_t leader = Record()["pid"].get<int>();
  ctx->Cancel();
  auto evs = Drain(q);
  EXPECT_EQ(Count(evs, ev::Warning), 0u);
  EXPECT_EQ(Count(evs, ev::Done), 0u);
  EXPECT_TRUE(fl::test::WaitProcessesGone({gp, leader}));
}

TEST_F(EndToEnd, FailuresBecomeWarnings) {
  // A failed program and a read failure of a program that then exits
  // cleanly are both warnings naming their reason.
  struct Case {
    const char* scenario;
    std::string_view type;
    std::string prefix;
    std::string reason;
  };
  const Case cases[] = {
      {"exit_stderr", ev::Warning, "AI backend exited abnormally\nboom: model overloaded", "backend_exit"},
      {"huge_line", ev::Warning, "AI output parse error: ", "parse_error"},
  };
  for (const auto& c : cases) {
    auto q = Start("e2e-plain", c.scenario, Req());
    ASSERT_TRUE(q) << c.scenario;
    auto evs = Drain(q);
    ASSERT_EQ(Count(evs, c.type), 1u) << c.scenario;
    for (const auto& e : evs) {
      if (e.Type != c.type) continue;
      const std::string& text = e.Type == ev::Error ? e.Error : e.Content;
      EXPECT_EQ(text.rfind(c.prefix, 0), 0u) << c.scenario << ": " << text;
      EXPECT_EQ(e.Reason, c.reason) << c.scenario;
    }
    // The run closed without a result line: the wrapper ends it with one done.
    EXPECT_EQ(Count(evs, ev::Done), 1u) << c.scenario;
    EXPECT_EQ(evs.back().Type, "done") << c.scenario;
  }
}

}  // namespace
}  // namespace fl::ai
