// The chat stream's handler without a socket: which stored answer its
// stream_start names when it connects before the turn has stored one.
#include <gtest/gtest.h>

#include <thread>

#include "chat/service.h"
#include "db/chat_store.h"
#include "handler/chat.h"
#include "handler/helpers.h"
#include "http/types.h"
#include "model/config.h"
#include "model/settings.h"
#include "support/db_fixture.h"
#include "support/http_test_env.h"

using namespace fl;
using namespace std::chrono_literals;

namespace {

http::Handler route(const handler::Routes& rows, const std::string& pattern) {
  for (const auto& r : rows)
    if (r.pattern == pattern) return r.handler;
  return nullptr;
}

class ChatStreamHandler : public test::DbTest {
 protected:
  void SetUp() override {
    test::DbTest::SetUp();
    test::LoadCatalogues();
  }
  void TearDown() override {
    service_.Stop();
    test::DbTest::TearDown();
  }
  std::string cookie() const { return "Cookie: fernlathe_project=" + http::QueryEscape(project_.str()); }

  test::TempDir project_;
  model::SettingsPtr settings_ =
      std::make_shared<model::Settings>(model::ServerPlaces{}, std::vector<std::string>{project_.str()});
  chat::SessionRuntime runtime_{chat::SessionRuntime::Deps{.db = &database}};
  chat::ChatService service_{serviceDeps()};

 private:
  chat::ChatServiceDeps serviceDeps() {
    chat::ChatServiceDeps d;
    d.Runtime = &runtime_;
    d.DB = &database;
    return d;
  }
};

TEST_F(ChatStreamHandler, StreamStartNamesTheAnswerBeingWrittenNotThePreviousOne) {
  std::string sid = test::Must(db::CreateSession(database, project_.str(), "claude", "t", "a", "", "default", "chat"));
  test::Must(db::AddChatMessage(database, project_.str(), "claude", sid, "user", false, "one", {}, ""));
  int64_t previous =
      test::Must(db::AddChatMessage(database, project_.str(), "claude", sid, "assistant", false, "{\"blocks\":[]}", {}, ""));
  test::Must(db::AddChatMessage(database, project_.str(), "claude", sid, "user", false, "two", {}, ""));

  // The second turn runs, but its first run has not stored its answer yet.
  chat::TurnPtr turn = runtime_.TryStartTurn(sid, nullptr);
  ASSERT_TRUE(turn);
  handler::ChatDeps deps;
  deps.Service = &service_;
  auto sse = route(handler::ChatRoutes(deps), "/api/ai/chat/stream");
  ASSERT_TRUE(sse);
  test::TestRequest tr("GET", "/api/ai/chat/stream?session_id=" + sid, {cookie()});
  tr.req.ctx = Context::WithCancel(nullptr);
  model::AttachSettings(tr.req, settings_);
  handler::AttachDatabase(tr.req, database);
  test::Recorder w;
  std::thread reader([&] { sse(w, tr.req); });

  // Once the stream has taken an event it is past its connect steps.
  ai::StreamEvent update = ai::StreamEvent::Of(ai::ev::QueueUpdate);
  update.QueueEvent = ai::QueueEventData{};
  ASSERT_EQ(turn->Live->Offer(update), PushResult::Ok);
  for (int i = 0; i < 500 && turn->Live->Size() > 0; i++) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(turn->Live->Size(), 0u);

  int64_t answer =
      test::Must(db::AddChatMessage(database, project_.str(), "claude", sid, "assistant", true, "{\"blocks\":[]}", {}, ""));
  turn->SetAnswerID(answer);
  turn->Live->Offer(ai::StreamEvent::Text(ai::ev::Content, "hi"));
  turn->Live->OfferTerminal(ai::StreamEvent::Of(ai::ev::Done));
  reader.join();
  runtime_.FinishTurn(turn);

  EXPECT_EQ(w.body.find("\"message_id\":" + std::to_string(previous) + "}"), std::string::npos) << w.body;
  EXPECT_EQ(w.body,
            "event: queue_update\ndata: {\"queue\":null}\n\n"
            "event: stream_start\ndata: {\"message_id\":" + std::to_string(answer) + "}\n\n"
            "event: content\ndata: {\"content\":\"hi\"}\n\n"
            "event: done\ndata: {}\n\n");

  // A stream that connects once the answer exists names it at once.
  auto t2 = runtime_.TryStartTurn(sid, nullptr);
  ASSERT_TRUE(t2);
  t2->SetAnswerID(answer);
  t2->Live->OfferTerminal(ai::StreamEvent::Of(ai::ev::Done));
  test::TestRequest tr2("GET", "/api/ai/chat/stream?session_id=" + sid, {cookie()});
  tr2.req.ctx = Context::WithCancel(nullptr);
  model::AttachSettings(tr2.req, settings_);
  handler::AttachDatabase(tr2.req, database);
  test::Recorder w2;
  sse(w2, tr2.req);
  runtime_.FinishTurn(t2);
  EXPECT_EQ(w2.body, "event: stream_start\ndata: {\"message_id\":" + std::to_string(answer) +
                         "}\n\nevent: done\ndata: {}\n\n");
}

}  // namespace
