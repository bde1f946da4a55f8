// The chat turns read the live settings: each turn's request is built with
// the settings as they stand when it starts, so a change reaches the next
// turn without a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "service_fixture.h"

using namespace fl;
using namespace fl::chat;
using namespace std::chrono_literals;

namespace {

// Answers every run with one line and remembers the requests it was given.
class RecordingBackend : public ai::AIBackend {
 public:
  ai::StreamStart ExecuteStream(const ContextPtr&, const ai::ChatRequest& req) override {
    {
      std::lock_guard lk(mu);
      requests.push_back(req);
    }
    auto q = ai::NewEventQueue();
    q->Push(ai::StreamEvent::Text(ai::ev::Content, "answer"));
    q->Push(ai::StreamEvent::Of(ai::ev::Done));
    q->Close();
    return ai::StreamStart{q, ""};
  }
  std::string Name() const override { return "recording"; }

  std::mutex mu;
  std::vector<ai::ChatRequest> requests;
};

class ChatSettingsTest : public test::ChatServiceTest {
 protected:
  void SetUp() override {
    ChatServiceTest::SetUp();
    model::Agent a;
    a.ID = "rec";
    a.Name = "Recorder";
    a.Backend = "recording";
    a.SystemPrompt = "be brief";
    model::Config cfg;
    cfg.Chat.SystemPromptInterval = 10;
    settings->Replace(cfg);
    startService(a, backend, settings);
    // The command-line path resumes by the agent's own session id.
    test::Must(db::UpdateExternalSessionID(database, sid, "ext-1"));
  }

  // One turn, to its end.
  ai::ChatRequest turn() {
    EXPECT_EQ(service->Send(input("hello")).kind, SendOutcome::Started);
    for (auto until = std::chrono::steady_clock::now() + 10s;
         runtime->IsSessionRunning(sid) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(runtime->IsSessionRunning(sid));
    std::lock_guard lk(backend->mu);
    return backend->requests.back();
  }

  model::SettingsPtr settings = std::make_shared<model::Settings>();
  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
};

TEST_F(ChatSettingsTest, SystemPromptIntervalFollowsTheSettingFromTheNextTurn) {
  auto first = turn();
  EXPECT_FALSE(first.Resume);
  EXPECT_TRUE(first.ShouldInjectSystemPrompt()) << "a new conversation always gets the system prompt";

  auto second = turn();
  ASSERT_TRUE(second.Resume);
  EXPECT_EQ(second.AssistantMessageCount, 1);
  EXPECT_EQ(second.SystemPromptInterval, 10);
  EXPECT_FALSE(second.ShouldInjectSystemPrompt());

  // Every second answer: the next turn (two answers stored) repeats it.
  model::Config cfg;
  cfg.Chat.SystemPromptInterval = 2;
  settings->Replace(cfg);
  auto third = turn();
  EXPECT_EQ(third.AssistantMessageCount, 2);
  EXPECT_EQ(third.SystemPromptInterval, 2);
  EXPECT_TRUE(third.ShouldInjectSystemPrompt());
}

}  // namespace
