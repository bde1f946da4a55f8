// The chat stream's handler without a socket: which stored answer its
// stream_start names when it connects before the turn has stored one; a
// reader that resumes after a numbered event; a second reader of one turn.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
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

// Picks one handler straight from the route table, so the tests call it without a router or a
// socket. A pattern that is not in the table gives an empty handler, which can be tested for
// before use.
http::Handler route(const handler::Routes& rows, const std::string& pattern) {
  for (const auto& r : rows)
    if (r.pattern == pattern) return r.handler;
  return nullptr;
}

// A recorder whose flushes a test can wait for: the stream flushes after
// each step it took.
class WatchedRecorder : public test::Recorder {
 public:
  // Runs on the stream's thread while the test waits on another, so the counter changes under the
  // lock. The waiter may wake before the base class has flushed, so the body should only be read
  // after that thread is joined.
  bool Flush() override {
    {
      std::lock_guard lk(mu);
      ++flushed;
    }
    cv.notify_all();
    return test::Recorder::Flush();
  }
  // A count already reached returns at once, so a flush that came before the call is not missed.
  // The limit of ten seconds turns a stalled stream into a failure instead of a hang. The
  // assertion leaves only this function; the calling test goes on.
  void WaitFlushes(int n) {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return flushed >= n; })) << "the stream did not get that far";
  }
  std::mutex mu;
  std::condition_variable cv;
  int flushed = 0;
};

// Seq is the number a client later hands back as after_seq, and it appears as "seq" in the event's
// data. Events built without it are sent without that field.
ai::StreamEvent numbered(const std::string& text, uint64_t seq) {
  ai::StreamEvent e = ai::StreamEvent::Text(ai::ev::Content, text);
  e.Seq = seq;
  return e;
}

class ChatStreamHandler : public test::DbTest {
 protected:
  void SetUp() override {
    test::DbTest::SetUp();
    test::LoadCatalogues();
  }
  void TearDown() override {
    // The service works on the fixture's database, so it has to stop before the base class tears
    // that down.
    service_.Stop();
    test::DbTest::TearDown();
  }
  std::string cookie() const { return "Cookie: fernlathe_project=" + http::QueryEscape(project_.str()); }
  // The request lives on the heap because a reader thread keeps using it by reference until it is
  // joined. Its context can be cancelled, which lets a test act as a client that goes away.
  std::unique_ptr<test::TestRequest> request(const std::string& query) {
    auto tr = std::make_unique<test::TestRequest>("GET", "/api/ai/chat/stream?" + query, std::vector<std::string>{cookie()});
    tr->req.ctx = Context::WithCancel(nullptr);
    model::AttachSettings(tr->req, settings_);
    handler::AttachDatabase(tr->req, database);
    return tr;
  }
  http::Handler stream() {
    deps_.Service = &service_;
    return route(handler::ChatRoutes(deps_), "/api/ai/chat/stream");
  }
  // Polls for up to ten seconds (5000 times 2 ms) until the turn's queue is empty. Empty means
  // that the last event was taken, not that it has already been written to a recorder.
  static void waitTaken(const chat::TurnPtr& t) {
    for (int i = 0; i < 5000 && t->Live->Size() > 0; i++) std::this_thread::sleep_for(2ms);
    ASSERT_EQ(t->Live->Size(), 0u);
  }

  // Members are built in this order and each relies on earlier ones: the settings read the
  // project's path, and the service keeps a pointer to the runtime.
  test::TempDir project_;
  model::SettingsPtr settings_ =
      std::make_shared<model::Settings>(model::ServerPlaces{}, std::vector<std::string>{project_.str()});
  chat::SessionRuntime runtime_{chat::SessionRuntime::Deps{.db = &database}};
  chat::ChatService service_{serviceDeps()};
  handler::ChatDeps deps_;

 private:
  // This runs while the fixture is still being built, so it may only use the base class and
  // members declared above service_.
  chat::ChatServiceDeps serviceDeps() {
    chat::ChatServiceDeps d;
    d.Runtime = &runtime_;
    d.DB = &database;
    return d;
  }
};

// The database holds a finished answer to "one" while the turn for "two" has none yet. Looking up
// the newest stored answer would name the wrong message, so the stream has to hold stream_start
// back until the turn knows its answer's id.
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
  // The handler returns only when the turn ends, so it needs a thread of its own. Until the join
  // that thread owns the recorder.
  std::thread reader([&] { sse(w, tr.req); });

  // Once the stream has taken an event it is past its connect steps.
  ai::StreamEvent update = ai::StreamEvent::Of(ai::ev::QueueUpdate);
  // A queue update belongs to no answer, so it can be sent ahead of stream_start. With nothing
  // queued its data is a null queue.
  update.QueueEvent = ai::QueueEventData{};
  // If this event were refused, the empty queue below would prove nothing about the stream having
  // connected.
  ASSERT_EQ(turn->Live->Offer(update), PushResult::Ok);
  for (int i = 0; i < 500 && turn->Live->Size() > 0; i++) std::this_thread::sleep_for(2ms);
  ASSERT_EQ(turn->Live->Size(), 0u);

  int64_t answer =
      test::Must(db::AddChatMessage(database, project_.str(), "claude", sid, "assistant", true, "{\"blocks\":[]}", {}, ""));
  // The id is set before the first content is offered, because stream_start must name the answer
  // ahead of its text.
  turn->SetAnswerID(answer);
  turn->Live->Offer(ai::StreamEvent::Text(ai::ev::Content, "hi"));
  // The terminal event ends the stream; without it the join below would wait for ever.
  turn->Live->OfferTerminal(ai::StreamEvent::Of(ai::ev::Done));
  reader.join();
  runtime_.FinishTurn(turn);

  // The closing brace is part of the search, so that an id such as 1 is not found inside 12.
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
  // Everything is offered before the handler is called, so it runs to its end on this thread and
  // needs no reader.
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

// Numbers 1 to 4 have left the queue before the second reader connects. Asking for what follows 3,
// it must get 4 from what the turn kept and 5 from the running stream, each once.
TEST_F(ChatStreamHandler, ResumingAfterANumberSendsWhatADepartedReaderTookAndNothingTwice) {
  std::string sid = test::Must(db::CreateSession(database, project_.str(), "claude", "t", "a", "", "default", "chat"));
  int64_t answer =
      test::Must(db::AddChatMessage(database, project_.str(), "claude", sid, "assistant", true, "{\"blocks\":[]}", {}, ""));
  chat::TurnPtr turn = runtime_.TryStartTurn(sid, nullptr);
  ASSERT_TRUE(turn);
  turn->SetAnswerID(answer);
  auto sse = stream();
  ASSERT_TRUE(sse);

  // The first reader takes 1 and 2, then its client goes: 3 and 4 are taken
  // by its drain while nobody reads.
  auto first = request("session_id=" + sid);
  test::Recorder w1;
  std::thread reader1([&] { sse(w1, first->req); });
  turn->Live->Offer(numbered("a", 1));
  turn->Live->Offer(numbered("b", 2));
  waitTaken(turn);
  // The client leaves in the middle of the turn. Events must still be taken from the queue
  // afterwards, or the answer would stall as soon as its reader closed the page.
  first->req.ctx->Cancel();
  turn->Live->Offer(numbered("c", 3));
  turn->Live->Offer(numbered("d", 4));
  waitTaken(turn);

  // The client shows the answer up to 3 (its view was taken meanwhile).
  auto again = request("session_id=" + sid + "&after_seq=3");
  test::Recorder w2;
  std::thread reader2([&] { sse(w2, again->req); });
  // This may arrive before or after the second reader has connected. The expected text is the same
  // either way, so the handover from kept events to live ones must neither drop nor repeat it.
  turn->Live->Offer(numbered("e", 5));
  turn->Live->OfferTerminal(ai::StreamEvent::Of(ai::ev::Done));
  reader2.join();
  reader1.join();
  runtime_.FinishTurn(turn);

  const std::string start = "event: stream_start\ndata: {\"message_id\":" + std::to_string(answer) + "}\n\n";
  // (It may have taken one more before it saw its client go.)
  EXPECT_EQ(w1.body.rfind(start + "event: content\ndata: {\"content\":\"a\",\"seq\":1}\n\n"
                                  "event: content\ndata: {\"content\":\"b\",\"seq\":2}\n\n",
                          0),
            0u)
      << w1.body;
  // Nothing up to 3 is repeated, but stream_start is sent again because each connection has to
  // learn which message it is showing.
  EXPECT_EQ(w2.body, start + "event: content\ndata: {\"content\":\"d\",\"seq\":4}\n\n"
                             "event: content\ndata: {\"content\":\"e\",\"seq\":5}\n\n"
                             "event: done\ndata: {}\n\n");
}

// Two connections on one turn must each receive the whole answer. If they shared the queue, every
// event would reach just one of them.
TEST_F(ChatStreamHandler, ASecondReaderFollowsTheAnswerLiveInsteadOfBeingTurnedAway) {
  std::string sid = test::Must(db::CreateSession(database, project_.str(), "claude", "t", "a", "", "default", "chat"));
  int64_t answer =
      test::Must(db::AddChatMessage(database, project_.str(), "claude", sid, "assistant", true, "{\"blocks\":[]}", {}, ""));
  chat::TurnPtr turn = runtime_.TryStartTurn(sid, nullptr);
  ASSERT_TRUE(turn);
  turn->SetAnswerID(answer);
  auto sse = stream();

  auto sender = request("session_id=" + sid);
  test::Recorder w1;
  std::thread reader1([&] { sse(w1, sender->req); });
  turn->Live->Offer(numbered("first ", 1));
  // With the queue empty, the piece can reach a later reader only from what the turn has kept.
  waitTaken(turn);

  // Another tab joins while the first reads: it is sent what was streamed
  // so far, then follows.
  auto other = request("session_id=" + sid);
  WatchedRecorder w2;
  std::thread reader2([&] { sse(w2, other->req); });
  // Waiting for both flushes puts the second reader past its catching up, so the next piece tests
  // live delivery and not another replay.
  w2.WaitFlushes(2);  // stream_start, the first piece
  turn->Live->Offer(numbered("second", 2));
  turn->Live->OfferTerminal(ai::StreamEvent::Of(ai::ev::Done));
  reader1.join();
  reader2.join();
  runtime_.FinishTurn(turn);

  const std::string whole = "event: stream_start\ndata: {\"message_id\":" + std::to_string(answer) + "}\n\n"
                            "event: content\ndata: {\"content\":\"first \",\"seq\":1}\n\n"
                            "event: content\ndata: {\"content\":\"second\",\"seq\":2}\n\n"
                            "event: done\ndata: {}\n\n";
  // Both are compared only after both joins, when no thread writes to the recorders any more.
  EXPECT_EQ(w1.body, whole);
  EXPECT_EQ(w2.body, whole);
}

}  // namespace
