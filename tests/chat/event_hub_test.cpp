/*
 * Exercises the event hub through a fake socket that records what is sent and hands out frames the
 * test pushes. Most tests subscribe sockets directly and compare the recorded frames; one runs a
 * whole connection on its own thread, with pings and the read time-out driven by a manual clock.
 * The fake's state sits behind one mutex and one condition variable, because hub threads and the
 * test touch it at once. A test that advances the clock under a running connection first waits
 * until the reader is blocked.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <thread>

#include <nlohmann/json.hpp>

#include "chat/event_hub.h"

namespace fl::chat {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A socket whose sends are recorded and whose reads come from a queue the
// test fills; Close ends pending reads like a real close.
class FakeSocket : public http::WebSocket {
 public:
  // Refuses data once closed, so a recorded frame is proof that it was sent while the socket was
  // open.
  bool SendText(std::string data) override {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    sent_.push_back(std::move(data));
    cv_.notify_all();
    return true;
  }
  bool SendBinary(std::string) override { return false; }
  bool Ping(std::string) override { return true; }
  bool Read(http::WsMessage& out) override { return ReadFor(out, 1h, nullptr); }
  // Returns false for both a time-out and a close; only timedOut tells them apart, which is why it
  // is reset on entry and set on the time-out path alone.
  bool ReadFor(http::WsMessage& out, std::chrono::milliseconds d, bool* timedOut) override {
    std::unique_lock lk(mu_);
    if (timedOut) *timedOut = false;
    // Changed only under the lock, which the wait releases. So whoever holds the lock and sees a
    // count above zero knows a reader is inside the wait, not handling a frame.
    blockedReads_++;
    bool got = cv_.wait_for(lk, d, [&] { return closed_ || !in_.empty(); });
    blockedReads_--;
    if (!got) {
      if (timedOut) *timedOut = true;
      return false;
    }
    // Close wins over queued frames: whatever is still in the queue is not delivered after it.
    if (closed_) return false;
    out.data = in_.front();
    in_.pop_front();
    return true;
  }
  void Close(uint16_t code, std::string reason) override {
    std::lock_guard lk(mu_);
    // The first close decides the code and reason; later calls leave them alone, so tests can see
    // which side ended the connection and why.
    if (closed_) return;
    closed_ = true;
    closeCode_ = code;
    closeReason_ = std::move(reason);
    cv_.notify_all();
  }
  bool Closed() const override {
    std::lock_guard lk(mu_);
    return closed_;
  }
  void OnPong(std::function<void(std::string)>) override {}

  void Push(std::string m) {
    std::lock_guard lk(mu_);
    in_.push_back(std::move(m));
    // Wakes every waiter, since readers and WaitSent share the condition variable; waking just one
    // could pick the wrong thread.
    cv_.notify_all();
  }
  std::vector<std::string> Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  bool WaitSent(size_t n, std::chrono::milliseconds d = 10s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return sent_.size() >= n; });
  }
  // Until every pushed frame is read and a further read waits (the reader
  // is between reads only briefly, so this polls).
  bool WaitBlockedReading() {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      {
        std::lock_guard lk(mu_);
        if (in_.empty() && blockedReads_ > 0) return true;
      }
      std::this_thread::sleep_for(100us);
    }
    return false;
  }
  uint16_t CloseCode() {
    std::lock_guard lk(mu_);
    return closeCode_;
  }
  std::string CloseReason() {
    std::lock_guard lk(mu_);
    return closeReason_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> in_;
  std::vector<std::string> sent_;
  bool closed_ = false;
  int blockedReads_ = 0;
  uint16_t closeCode_ = 0;
  std::string closeReason_;
};

TEST(EventHub, ClientIdsAndOrigins) {
  // One character past the longest accepted id: 65 falls back to "default", while the 64-character
  // id in the table is kept.
  std::string longID(65, 'a');
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"tab-1_A", "tab-1_A"}, {"", "default"}, {longID, "default"}, {"a.b", "default"}, {std::string(64, 'z'), std::string(64, 'z')}})
    EXPECT_EQ(NormalizeClientID(in), want) << in;
  // An origin passes when it is empty, or when it is http or https and its host and port match the
  // request's host, ignoring case and a trailing slash.
  struct Case {
    std::string origin, host;
    bool ok;
  } cases[] = {
      {"", "127.0.0.1:8080", true},
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"HTTPS://LocalHost:8080/", "localhost:8080", true},
      {"http://127.0.0.1:3000", "127.0.0.1:8080", false},  // another local port's page
      {"http://localhost:3000", "127.0.0.1:8080", false},
      {"http://evil.example", "127.0.0.1:8080", false},
      {"null", "127.0.0.1:8080", false},
      {"ftp://127.0.0.1:8080", "127.0.0.1:8080", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameOrigin(c.origin, c.host), c.ok) << c.origin << " vs " << c.host;
}

TEST(EventHub, EventIdsCountFromOneAfterTheProcessStart) {
  std::string a = GenerateEventID(), b = GenerateEventID();
  ASSERT_EQ(a.rfind("evt_", 0), 0u);
  // Takes the number after the last underscore; what precedes it must be the same for both ids.
  auto seq = [](const std::string& id) { return std::stoull(id.substr(id.rfind('_') + 1)); };
  EXPECT_EQ(seq(b), seq(a) + 1);
  EXPECT_EQ(a.substr(0, a.rfind('_')), b.substr(0, b.rfind('_')));
}

struct Stored {
  std::mutex mu;
  std::vector<std::string> statuses;
};

EventHub::Options storeInto(Stored& s) {
  EventHub::Options o;
  // Keeps a reference to s, so the Stored object must outlive any hub built from these options.
  o.StorePending = [&s](const std::string&, const std::string&, const std::string& status, const std::string&) {
    std::lock_guard lk(s.mu);
    s.statuses.push_back(status);
    return fl::Ok();
  };
  return o;
}

TEST(EventHub, SubscriptionCapReplacementAndStaleCleanup) {
  Stored stored;
  auto opts = storeInto(stored);
  ManualClock clock;
  // The hub gets a bare pointer, so the clock is declared before the hub and destroyed after it.
  opts.Clock = &clock;
  EventHub hub(opts);
  EXPECT_TRUE(hub.HasDisconnectedClients());  // nobody subscribed
  std::vector<std::shared_ptr<FakeSocket>> socks;
  // Twenty ids fill the cap exactly, which makes the next new id the first one refused.
  for (int i = 0; i < 20; i++) {
    socks.push_back(std::make_shared<FakeSocket>());
    ASSERT_TRUE(hub.Subscribe(socks.back(), "c" + std::to_string(i)));
  }
  EXPECT_FALSE(hub.HasDisconnectedClients());
  auto extra = std::make_shared<FakeSocket>();
  EXPECT_FALSE(hub.Subscribe(extra, "c20"));
  EXPECT_EQ(extra->CloseCode(), 1008);
  EXPECT_EQ(extra->CloseReason(), "too many subscriptions");

  // A disconnected id still counts; a known id is always accepted.
  hub.DisconnectClient("c0", socks[0].get());
  EXPECT_TRUE(hub.HasDisconnectedClients());
  EXPECT_FALSE(hub.Subscribe(std::make_shared<FakeSocket>(), "c20"));
  auto again = std::make_shared<FakeSocket>();
  EXPECT_TRUE(hub.Subscribe(again, "c1"));
  EXPECT_EQ(socks[1]->CloseCode(), 1000);
  EXPECT_EQ(socks[1]->CloseReason(), "replaced");
  // The replaced connection's end leaves the new one subscribed.
  hub.DisconnectClient("c1", socks[1].get());
  // This becomes frame 0 on the new socket; the two session updates below follow as frames 1 and
  // 2.
  hub.BroadcastFrame("x");
  EXPECT_EQ(again->Sent(), std::vector<std::string>{"x"});
  EXPECT_TRUE(socks[0]->Sent().empty());

  // Events are offered to the store only while someone is offline, and
  // every frame still goes out live.
  hub.OnSessionUpdate(SessionUpdate{.SessionID = "s", .Status = "completed", .HasNewMessages = true});
  // A disconnected subscription is kept for StaleAfter (two minutes).
  clock.Advance(120s);
  // At exactly 120 s the subscription is still kept; it goes only once the age exceeds the limit,
  // one second later.
  hub.CleanupStale();
  EXPECT_EQ(hub.SubscriptionCount(), 20u);
  clock.Advance(1s);
  hub.CleanupStale();
  EXPECT_EQ(hub.SubscriptionCount(), 19u);
  EXPECT_FALSE(hub.HasDisconnectedClients());
  // With c0 removed nobody is offline, so this update goes out live but is not stored.
  hub.OnSessionUpdate(SessionUpdate{.SessionID = "s", .Status = "cancelled"});
  {
    std::lock_guard lk(stored.mu);
    EXPECT_EQ(stored.statuses, std::vector<std::string>{"completed"});
  }
  auto frames = again->Sent();
  ASSERT_EQ(frames.size(), 3u);
  auto f = json::parse(frames[1]);
  EXPECT_EQ(f["type"], "event");
  EXPECT_EQ(f["event"], "session_update");
  EXPECT_EQ(f["data"], (json{{"session_id", "s"}, {"status", "completed"}, {"has_new_messages", true}}));

  hub.EmitSummary(SummaryUpdate{.TargetID = 7, .Summary = "sum", .SessionID = "s"});
  auto sum = json::parse(again->Sent().back());
  EXPECT_EQ(sum["event"], "summary_update");
  EXPECT_EQ(sum["data"], (json{{"targetType", "chat_message"}, {"targetID", 7}, {"summary", "sum"}, {"sessionID", "s"}}));
  hub.Stop();
  // A repeated Stop has to return without trouble.
  hub.Stop();
  EXPECT_TRUE(again->Closed());
}

TEST(EventHub, ConnectionPingsReadsAndEndsOnReadTimeout) {
  ManualClock clock;
  EventHub::Options o;  // pings every 30 s, ends after 300 s without a read
  o.Clock = &clock;
  EventHub hub(o);
  auto s = std::make_shared<FakeSocket>();
  // ServeConnection returns only when the connection ends, so it needs its own thread, and the
  // join below doubles as the check that it did end.
  std::thread t([&] { hub.ServeConnection(s, "tab"); });
  ASSERT_TRUE(s->WaitBlockedReading());
  EXPECT_TRUE(s->Sent().empty());
  clock.Advance(30s);
  ASSERT_TRUE(s->WaitSent(1));
  EXPECT_EQ(s->Sent()[0], R"({"type":"ping"})");
  // Client frames of every kind keep the connection; none ends it.
  s->Push(R"({"type":"ack","id":"evt_1"})");
  s->Push("not json");
  s->Push(R"({"type":5})");
  s->Push(R"({"type":"pong"})");
  ASSERT_TRUE(s->WaitBlockedReading());  // all read: the read time-out counts from now
  // One second short of the 300 s limit: another ping is due, but the connection must stay open.
  // The next single second reaches the limit.
  clock.Advance(299s);
  ASSERT_TRUE(s->WaitSent(2));
  ASSERT_TRUE(s->WaitBlockedReading());
  EXPECT_FALSE(s->Closed());
  clock.Advance(1s);
  t.join();  // the read time-out ends it
  EXPECT_EQ(s->CloseCode(), 1000);
  EXPECT_EQ(s->CloseReason(), "handler exiting");
  EXPECT_TRUE(hub.HasDisconnectedClients());
  // The ended connection leaves its subscription behind, marked as disconnected, so the id still
  // counts.
  EXPECT_EQ(hub.SubscriptionCount(), 1u);
}

// Every connected client receives every session's events in the order they
// were emitted, however many producers emit at once.
TEST(EventHub, ConcurrentProducersKeepEachSessionsOrderForEveryClient) {
  EventHub hub(EventHub::Options{});
  std::vector<std::shared_ptr<FakeSocket>> socks;
  for (int i = 0; i < 20; i++) {
    socks.push_back(std::make_shared<FakeSocket>());
    ASSERT_TRUE(hub.Subscribe(socks.back(), "c" + std::to_string(i)));
  }
  const int turns = 50;
  const char* statuses[] = {"running", "permission_pending", "permission_resolved", "completed"};
  std::vector<std::thread> producers;
  for (int t = 0; t < turns; t++)
    producers.emplace_back([&, t] {
      // One thread emits all four statuses of its session in turn, so order is defined within a
      // session, while sessions may interleave freely.
      for (auto st : statuses) hub.OnSessionUpdate(SessionUpdate{.SessionID = "s" + std::to_string(t), .Status = st});
    });
  for (auto& p : producers) p.join();
  // Read right after the join with no wait, so each frame must have reached the sockets by the
  // time OnSessionUpdate returns.
  for (auto& s : socks) {
    std::map<std::string, std::vector<std::string>> seen;
    for (const auto& f : s->Sent()) {
      auto j = json::parse(f);
      seen[j["data"]["session_id"]].push_back(j["data"]["status"]);
    }
    ASSERT_EQ(seen.size(), size_t(turns));
    // Comparing the whole list also catches a lost or doubled frame: 50 sessions of four statuses
    // make 200 frames per client.
    for (const auto& [sid, st] : seen)
      EXPECT_EQ(st, (std::vector<std::string>{"running", "permission_pending", "permission_resolved", "completed"})) << sid;
  }
}

}  // namespace
}  // namespace fl::chat
