// Follow-up messages queued behind a running turn, against turns that end
// late: a cancelled turn's worker may still be storing its answer when the
// next message comes; that message waits for it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "service_fixture.h"

using namespace fl;
using namespace fl::chat;
using namespace std::chrono_literals;

namespace {

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  for (auto until = std::chrono::steady_clock::now() + limit; !done();) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Closed until Open; waiters then pass.
struct Gate {
  void Open() {
    {
      std::lock_guard lk(mu);
      open = true;
    }
    cv.notify_all();
  }
  void Wait() {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return open; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
};

// The first runs stay open (their event queues are held for the test to
// end); later runs answer at once. Every run's prompt is kept.
class HeldBackend : public ai::AIBackend {
 public:
  explicit HeldBackend(size_t held) : held_(held) {}
  ai::StreamStart ExecuteStream(const ContextPtr&, const ai::ChatRequest& req) override {
    auto q = ai::NewEventQueue();
    // The first run's start is held here (before its answer row exists)
    // while the test makes it wait.
    if (starts_++ == 0 && firstStart) {
      firstStartReached.Open();
      firstStart->Wait();
    }
    std::lock_guard lk(mu_);
    prompts_.push_back(req.Prompt);
    if (prompts_.size() <= held_) {
      open_.push_back(q);
    } else {
      q->Push(ai::StreamEvent::Text(ai::ev::Content, "answer"));
      q->Push(ai::StreamEvent::Of(ai::ev::Done));
      q->Close();
    }
    return ai::StreamStart{q, ""};
  }
  std::string Name() const override { return "held"; }

  Gate* firstStart = nullptr;  // when set, the first run's start waits for it
  Gate firstStartReached;

  std::vector<std::string> Prompts() {
    std::lock_guard lk(mu_);
    return prompts_;
  }
  // Ends the held run n (from 0) as a finished answer.
  void Finish(size_t n) {
    std::lock_guard lk(mu_);
    auto& q = open_.at(n);
    q->Push(ai::StreamEvent::Text(ai::ev::Content, "answer"));
    q->Push(ai::StreamEvent::Of(ai::ev::Done));
    q->Close();
  }
  void CloseAll() {
    std::lock_guard lk(mu_);
    for (auto& q : open_) q->Close();
  }

 private:
  size_t held_;
  std::atomic<int> starts_{0};
  std::mutex mu_;
  std::vector<std::string> prompts_;
  std::vector<ai::EventQueuePtr> open_;
};

class FollowUpQueueTest : public test::ChatServiceTest {
 protected:
  void SetUp() override {
    ChatServiceTest::SetUp();
    model::Agent a;
    a.ID = "held";
    a.Name = "Held";
    a.Backend = "held";
    startService(a, backend, std::make_shared<model::Settings>(), [this](ChatServiceDeps& d) {
      // Storing the answer of a run starts with this look-up: the first
      // run's closing is held there until the test lets it go on.
      d.CachedState = [this](const std::string&) {
        if (finalizing++ == 0) firstRunCloses.Wait();
        return ai::acp::CachedState{};
      };
    });
  }
  void TearDown() override {
    firstRunCloses.Open();
    backend->CloseAll();
    ChatServiceTest::TearDown();
  }

  SendOutcome::Kind send(const std::string& text) { return service->Send(input(text)).kind; }

  std::shared_ptr<HeldBackend> backend = std::make_shared<HeldBackend>(2);
  std::atomic<int> finalizing{0};
  Gate firstRunCloses;
};

// The user's cancel ends the turn, but the session stays running until the
// cancelled turn has stored its answer: a message sent meanwhile is queued
// and runs after it, and one queued behind that turn runs after that.
TEST_F(FollowUpQueueTest, MessagesAfterACancelRunAfterTheCancelledTurnCloses) {
  ASSERT_EQ(send("first"), SendOutcome::Started);
  ASSERT_TRUE(waitUntil([&] { return backend->Prompts().size() == 1; }));
  TurnPtr cancelled = runtime->GetTurn(sid);
  ASSERT_NE(cancelled, nullptr);
  ASSERT_TRUE(runtime->CancelSession(sid));
  EXPECT_TRUE(runtime->IsSessionRunning(sid));
  ASSERT_EQ(send("third"), SendOutcome::Queued);

  // The cancelled turn closes; "third" then runs as a turn of its own.
  backend->Finish(0);
  firstRunCloses.Open();
  ASSERT_TRUE(waitUntil([&] { return cancelled->Live->Closed(); }));
  ASSERT_TRUE(waitUntil([&] { return backend->Prompts().size() == 2; })) << "the message sent after the cancel never ran";
  EXPECT_NE(backend->Prompts()[1].find("third"), std::string::npos) << backend->Prompts()[1];
  ASSERT_EQ(send("fourth"), SendOutcome::Queued);

  backend->Finish(1);
  ASSERT_TRUE(waitUntil([&] { return backend->Prompts().size() == 3 && !runtime->IsSessionRunning(sid); }))
      << "the follow-up never ran";
  EXPECT_NE(backend->Prompts()[2].find("fourth"), std::string::npos) << backend->Prompts()[2];
  EXPECT_TRUE(runtime->Queue().Get(sid).empty());
  std::vector<std::string> roles;
  for (const auto& m : test::Must(db::GetMessagesBySessionID(database, sid)))
    roles.push_back(m.Role + ":" + (m.Role == "user" ? m.Content : ""));
  EXPECT_EQ(roles, (std::vector<std::string>{"user:first", "assistant:", "user:third", "assistant:", "user:fourth",
                                             "assistant:"}));
}

// The window of the race: a cancel that arrives before the cancelled run has
// stored its answer row. A message sent then must not be stored (and run)
// before that row: the history keeps the order in which messages came.
TEST_F(FollowUpQueueTest, CancelBeforeTheAnswerRowKeepsTheHistoryInOrder) {
  Gate start;
  backend->firstStart = &start;
  firstRunCloses.Open();
  ASSERT_EQ(send("first"), SendOutcome::Started);
  backend->firstStartReached.Wait();
  ASSERT_TRUE(runtime->CancelSession(sid));
  EXPECT_EQ(send("second"), SendOutcome::Queued) << "a new turn started beside the cancelled one";

  start.Open();
  ASSERT_TRUE(waitUntil([&] { return backend->Prompts().size() == 1; }));
  backend->Finish(0);
  ASSERT_TRUE(waitUntil([&] { return backend->Prompts().size() == 2; })) << "the queued message never ran";
  backend->Finish(1);
  ASSERT_TRUE(waitUntil([&] { return !runtime->IsSessionRunning(sid); }));
  std::vector<std::string> rows;
  for (const auto& m : test::Must(db::GetMessagesBySessionID(database, sid)))
    rows.push_back(m.Role == "user" ? m.Content : m.Role);
  EXPECT_EQ(rows, (std::vector<std::string>{"first", "assistant", "second", "assistant"}));
}

// The end of a turn leaves, for a moment, an idle session with a message
// still queued (sent as the turn was ending; the ending worker starts it
// next). A message sent in that moment is newer: it goes behind the queued
// one instead of overtaking it.
TEST_F(FollowUpQueueTest, AMessageSentWhileAnOlderOneWaitsGoesBehindIt) {
  firstRunCloses.Open();
  ASSERT_FALSE(runtime->IsSessionRunning(sid));
  ASSERT_TRUE(runtime->Queue().Enqueue(sid, {"older", {}, {}, ""}));
  EXPECT_EQ(send("newer"), SendOutcome::Queued) << "the newer message overtook the queued one";
  ASSERT_TRUE(waitUntil([&] { return backend->Prompts().size() == 1; }));
  EXPECT_NE(backend->Prompts()[0].find("older"), std::string::npos) << backend->Prompts()[0];
  backend->Finish(0);
  ASSERT_TRUE(waitUntil([&] { return backend->Prompts().size() == 2; })) << "the newer message never ran";
  EXPECT_NE(backend->Prompts()[1].find("newer"), std::string::npos) << backend->Prompts()[1];
  backend->Finish(1);
  ASSERT_TRUE(waitUntil([&] { return !runtime->IsSessionRunning(sid); }));
  std::vector<std::string> rows;
  for (const auto& m : test::Must(db::GetMessagesBySessionID(database, sid)))
    rows.push_back(m.Role == "user" ? m.Content : m.Role);
  EXPECT_EQ(rows, (std::vector<std::string>{"older", "assistant", "newer", "assistant"}));
  EXPECT_TRUE(runtime->Queue().Get(sid).empty());
}

}  // namespace
