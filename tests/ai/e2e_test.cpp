// End-to-end runs through the backend factory, the auto-resume wrapper, the
// command-line runner and a kind's parts, with the fake agent program in
// place of the real one.
#include <gtest/gtest.h>

#include "ai/autoresume.h"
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
    auto b = newClaudeBackend([] { return std::make_unique<PlainParser>(); });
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
    EXPECT_TRUE(r.ok()) << r.Error;
    if (!r.ok()) return nullptr;
    EXPECT_NE(dynamic_cast<AutoResumeBackend*>(r.Backend.get()), nullptr);
    // The scenario and the record file reach the child through the server's
    // environment, as an agent's settings would.
    setenv("FAKE_AGENT_SCENARIO", scenario.c_str(), 1);
    setenv("FAKE_AGENT_RECORD", record().c_str(), 1);
    auto s = r.Backend->ExecuteStream(ctx, req);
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

}  // namespace
}  // namespace fl::ai
