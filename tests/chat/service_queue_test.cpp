// Follow-up messages queued behind a running turn, against turns that end
// late: a cancelled turn's worker may still be closing while the next turn
// of the same session runs and collects follow-ups of its own.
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

// The user's cancel frees the session at once, so the next turn can start
// while the cancelled one is still storing its answer. A follow-up queued
// behind that next turn is its own: the cancelled turn closing afterwards
// must not drop it.
TEST_F(FollowUpQueueTest, CancelledTurnClosingLateKeepsTheNextTurnsFollowUp) {
  ASSERT_EQ(send("first"), SendOutcome::Started);
  ASSERT_TRUE(waitUntil([&] { return backend->Prompts().size() == 1; }));
  TurnPtr cancelled = runtime->GetTurn(sid);
  ASSERT_NE(cancelled, nullptr);
  ASSERT_TRUE(runtime->CancelSession(sid));

  ASSERT_EQ(send("third"), SendOutcome::Started);
  ASSERT_TRUE(waitUntil([&] { return backend->Prompts().size() == 2; }));
  ASSERT_EQ(send("fourth"), SendOutcome::Queued);

  // The cancelled turn ends completely while "third" still runs.
  backend->Finish(0);
  firstRunCloses.Open();
  ASSERT_TRUE(waitUntil([&] { return cancelled->Live->Closed(); }));
  EXPECT_TRUE(runtime->IsSessionRunning(sid));
  EXPECT_EQ(runtime->Queue().Get(sid).size(), 1u) << "the follow-up waits for the turn it was queued behind";

  backend->Finish(1);
  ASSERT_TRUE(waitUntil([&] { return backend->Prompts().size() == 3 && !runtime->IsSessionRunning(sid); }))
      << "the follow-up never ran";
  EXPECT_NE(backend->Prompts()[2].find("fourth"), std::string::npos) << backend->Prompts()[2];
  EXPECT_TRUE(runtime->Queue().Get(sid).empty());
}

}  // namespace
