// A chat service over the test database, for one session of project "/p"
// whose runs all go to one backend the test provides.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "chat/service.h"
#include "db/chat_store.h"
#include "model/agent.h"
#include "model/settings.h"
#include "support/db_fixture.h"

namespace fl::test {

class ChatServiceTest : public DbTest {
 protected:
  // Publishes the agent, opens the session and builds the runtime and the
  // service; `adjust` changes the service's deps before it is built.
  void startService(const model::Agent& agent, ai::AIBackendPtr backend, model::SettingsPtr settings,
                    const std::function<void(chat::ChatServiceDeps&)>& adjust = nullptr) {
    agent_ = agent;
    model::PublishAgents({agent});
    sid = Must(db::CreateSession(database, "/p", agent.Backend, "t", "", "", "default", "chat"));
    chat::SessionRuntime::Deps rd;
    rd.db = &database;
    runtime = std::make_unique<chat::SessionRuntime>(rd);
    chat::ChatServiceDeps d;
    d.Runtime = runtime.get();
    d.DB = &database;
    d.Settings = std::move(settings);
    d.NewBackend = [backend](const std::string&, const std::string&, const std::string&) -> ai::BackendResult {
      return backend;
    };
    if (adjust) adjust(d);
    service = std::make_unique<chat::ChatService>(d);
  }
  void TearDown() override {
    if (service) service->Stop();
    model::PublishAgents({});
    DbTest::TearDown();
  }

  // The user's message `text` to the session's agent.
  chat::SendInput input(const std::string& text) const {
    chat::SendInput in;
    in.SessionID = sid;
    in.ProjectPath = "/p";
    in.AbsProjectPath = dir.str();
    in.Backend = agent_.Backend;
    in.Message = in.Prompt = text;
    in.Choices.AgentID = agent_.ID;
    in.L = [](const std::string& key, const nlohmann::ordered_json*) { return key; };
    return in;
  }

  std::unique_ptr<chat::SessionRuntime> runtime;
  std::unique_ptr<chat::ChatService> service;
  std::string sid;

 private:
  model::Agent agent_;
};

}  // namespace fl::test
