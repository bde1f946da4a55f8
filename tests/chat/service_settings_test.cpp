// The chat turns read the live settings: each turn's request is built with
// the settings as they stand when it starts, so a change reaches the next
// turn without a restart.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "chat/service.h"
#include "db/chat_store.h"
#include "model/agent.h"
#include "model/settings.h"
#include "support/db_fixture.h"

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

class ChatSettingsTest : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    model::Agent a;
    a.ID = "rec";
    a.Name = "Recorder";
    a.Backend = "recording";
    a.SystemPrompt = "be brief";
    model::PublishAgents({a});
    sid = test::Must(db::CreateSession(database, "/p", "recording", "t", "", "", "default", "chat"));
    // The command-line path resumes by the agent's own session id.
    test::Must(db::UpdateExternalSessionID(database, sid, "ext-1"));
    model::Config cfg;
    cfg.Chat.SystemPromptInterval = 10;
    settings->Replace(cfg);

    SessionRuntime::Deps rd;
    rd.db = &database;
    runtime = std::make_unique<SessionRuntime>(rd);
    ChatServiceDeps d;
    d.Runtime = runtime.get();
    d.DB = &database;
    d.Settings = settings;
    d.NewBackend = [this](const std::string&, const std::string&, const std::string&) -> ai::BackendResult {
      return ai::AIBackendPtr(backend);
    };
    service = std::make_unique<ChatService>(d);
  }
  void TearDown() override {
    service->Stop();
    model::PublishAgents({});
    DbTest::TearDown();
  }

  // One turn, to its end.
  ai::ChatRequest turn() {
    SendInput in;
    in.SessionID = sid;
    in.ProjectPath = "/p";
    in.AbsProjectPath = dir.str();
    in.Backend = "recording";
    in.Message = in.Prompt = "hello";
    in.Choices.AgentID = "rec";
    in.L = [](const std::string& key, const nlohmann::ordered_json*) { return key; };
    EXPECT_EQ(service->Send(in).kind, SendOutcome::Started);
    for (auto until = std::chrono::steady_clock::now() + 10s;
         runtime->IsSessionRunning(sid) && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(runtime->IsSessionRunning(sid));
    std::lock_guard lk(backend->mu);
    return backend->requests.back();
  }

  model::SettingsPtr settings = std::make_shared<model::Settings>();
  std::shared_ptr<RecordingBackend> backend = std::make_shared<RecordingBackend>();
  std::unique_ptr<SessionRuntime> runtime;
  std::unique_ptr<ChatService> service;
  std::string sid;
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
