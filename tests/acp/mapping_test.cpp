// Session-update mapping, tool-update coalescing and the JSON-RPC peer.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ai/acp/client.h"
#include "ai/acp/mapping.h"
#include "ai/acp/rpc.h"

namespace fl::ai::acp {
namespace {

// Checks the path from an agent's session updates to stream events, first through the debouncer
// and the mapping alone, then through a client with registered sessions, and last the JSON-RPC
// peer over a socket pair. Events land in a queue that the tests empty with popAll and compare by
// type and order. The debouncer tests change the shared Timing() value, so they hold a TimingGuard
// that puts it back. No agent process runs: updates are literal JSON, and in the peer tests the
// fixture plays the far end of the socket.
std::vector<StreamEvent> popAll(const EventQueuePtr& q) {
  std::vector<StreamEvent> out;
  while (auto e = q->TryPop()) out.push_back(std::move(*e));
  return out;
}
std::vector<std::string> kinds(const std::vector<StreamEvent>& evs) {
  std::vector<std::string> out;
  for (auto& e : evs) out.push_back(e.Type);
  return out;
}

// The call id is fixed, so successive updates belong to one call and replace each other while
// held; step tells which of them came out.
json inProgress(int step) {
  return {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c1"}, {"status", "in_progress"},
          {"rawInput", {{"command", "make"}, {"step", step}}}};
}

// Copies the settings when constructed, so it must be declared before a test changes them. The
// destructor also runs when an ASSERT returns early, which keeps a changed window out of later
// tests.
struct TimingGuard {
  Timings saved = Timing();
  ~TimingGuard() { Timing() = saved; }
};

TEST(Debouncer, FiveUpdatesInOneWindowGiveOneEventWithTheLastData) {
  TimingGuard g;
  Timing().ToolUpdateDebounce = std::chrono::hours(1);  // only flushes send
  auto q = NewEventQueue();
  auto d = toolCallDebouncer::New(q, nullptr, {});
  for (int i = 0; i < 5; ++i) d->handleToolCallUpdate(inProgress(i));
  // Even the first update is held rather than sent at once.
  EXPECT_EQ(q->Size(), 0u);
  d->flushAll();
  auto evs = popAll(q);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Type, ev::ToolUse);
  // Steps 0 to 4 went in and only 4 comes out. Input holds JSON as text, so it is parsed before
  // the lookup.
  EXPECT_EQ(json::parse(evs[0].Tool->Input)["step"], 4);
}

TEST(Debouncer, HeldUpdateGoesOutBeforeTheCompletion) {
  TimingGuard g;
  Timing().ToolUpdateDebounce = std::chrono::hours(1);
  auto q = NewEventQueue();
  auto d = toolCallDebouncer::New(q, nullptr, {});
  d->handleToolCallUpdate(inProgress(1));
  // Same call id as the held update, so the completion itself must push that update out first;
  // otherwise a reader would get a result for a tool use it never saw. No flushAll is needed.
  d->handleToolCallUpdate({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "c1"}, {"status", "completed"},
                           {"rawOutput", "ok"}});
  EXPECT_EQ(kinds(popAll(q)), (std::vector<std::string>{"tool_use", "tool_result"}));
}

TEST(Debouncer, WindowTimerSendsTheHeldUpdate) {
  TimingGuard g;
  Timing().ToolUpdateDebounce = std::chrono::milliseconds(20);
  auto q = NewEventQueue();
  auto d = toolCallDebouncer::New(q, nullptr, {});
  d->handleToolCallUpdate(inProgress(1));
  d->handleToolCallUpdate(inProgress(2));
  StreamEvent e;
  // The ten seconds are only an upper limit for slow machines; the pop returns as soon as the
  // timer has sent the event.
  ASSERT_EQ(q->PopFor(e, std::chrono::seconds(10)), PopResult::Ok);
  EXPECT_EQ(json::parse(e.Tool->Input)["step"], 2);
  // The timer's send must also have cleared the held update, or this flush would send it a second
  // time.
  d->flushAll();
  EXPECT_EQ(q->Size(), 0u);
}

// Each row lists the exact event types in order. The raw form comes first for every kind, even for
// updates that map to nothing else. With no connection behind the mapping, thinking_done precedes
// message and tool call events although no thought came before.
TEST(Mapping, UpdateKindsWithoutConnection) {
  struct Case {
    const char* name;
    json update;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"message text", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "hi"}}}},
       {"raw_output", "thinking_done", "content"}},
      {"message image", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "image"}}}},
       {"raw_output", "thinking_done"}},
      {"thought", {{"sessionUpdate", "agent_thought_chunk"}, {"content", {{"type", "text"}, {"text", "t"}}}},
       {"raw_output", "thinking"}},
      {"tool call", {{"sessionUpdate", "tool_call"}, {"toolCallId", "x"}, {"title", "Read a"}},
       {"raw_output", "thinking_done", "tool_use"}},
      {"think done", {{"sessionUpdate", "tool_call_update"}, {"toolCallId", "x"}, {"kind", "think"}, {"status", "completed"}},
       {"raw_output", "tool_result", "thinking_done"}},
      {"plan", {{"sessionUpdate", "plan"}, {"entries", json::array()}}, {"raw_output", "plan_update"}},
      {"mode during replay", {{"sessionUpdate", "current_mode_update"}, {"currentModeId", "plan"}},
       {"raw_output", "mode_update"}},
      {"usage", {{"sessionUpdate", "usage_update"}, {"used", 1}, {"size", 2}}, {"raw_output", "usage_update"}},
      {"session info", {{"sessionUpdate", "session_info_update"}}, {"raw_output"}},
      {"user chunk", {{"sessionUpdate", "user_message_chunk"}}, {"raw_output"}},
      {"config model",
       {{"sessionUpdate", "config_option_update"},
        {"configOptions", {{{"id", "model"}, {"category", "model"}, {"type", "select"}, {"currentValue", "a"},
                            {"options", {{{"value", "a"}, {"name", "A"}}}}}}}},
       {"raw_output", "model_list_update"}},
  };
  for (const auto& c : cases) {
    // A fresh queue for each row keeps leftovers of a failed row from failing the next one.
    auto q = NewEventQueue();
    MapACPSessionUpdateForTest(q, c.update);
    EXPECT_EQ(kinds(popAll(q)), c.want) << c.name;
  }
}

TEST(Mapping, FullQueueDropsEventsAndTheNextUpdateStillMaps) {
  // By the table above this chunk makes three events. With one slot, the first fits and the other
  // two are dropped, and the call returns instead of waiting for a reader.
  auto q = MakeQueue<StreamEvent>(1);
  MapACPSessionUpdateForTest(q, {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "a"}}}});
  EXPECT_EQ(q->Size(), 1u);
  // Frees the only slot before closing, so the final size of 0 shows that the closed queue refused
  // the events, not that it was full.
  q->TryPop();
  q->Close();
  MapACPSessionUpdateForTest(q, {{"sessionUpdate", "plan"}});  // closed: ignored quietly
  EXPECT_EQ(q->Size(), 0u);
}

// A turn's stream that falls behind holds the agent back instead of losing
// its output: updates wait for room, in order, until the turn ends.
TEST(ClientRouting, LiveUpdatesWaitForRoomUntilTheTurnEnds) {
  auto client = FernLatheACPClient::New({}, nullptr);
  // Two slots hold exactly one chunk's events, so the sender has to wait from the second chunk on
  // unless the reader keeps up.
  auto q = MakeQueue<StreamEvent>(2);
  auto turn = Context::WithCancel(Context::Background());
  // The route joins the session to both the queue and the turn's context; the context is what
  // later frees a sender waiting on a full queue.
  client->RegisterSession("s1", q, turn);
  auto chunk = [](int i) {
    return json{{"sessionId", "s1"},
                {"update", {{"sessionUpdate", "agent_message_chunk"},
                            {"content", {{"type", "text"}, {"text", std::to_string(i)}}}}}};
  };
  // Each chunk is two events (its raw form and the text): 50 chunks need a
  // reader 100 pops long.
  auto sender = std::async(std::launch::async, [&] {
    for (int i = 0; i < 50; ++i) client->HandleNotification("session/update", chunk(i));
  });
  std::string text;
  for (int got = 0; got < 100; ++got) {
    StreamEvent e;
    ASSERT_EQ(q->PopFor(e, std::chrono::seconds(10)), PopResult::Ok) << got;
    // Raw forms count towards the 100 pops but add no text. The comma keeps chunk 12 apart from
    // chunks 1 and 2.
    if (e.Type == ev::Content) text += e.Content + ",";
  }
  sender.get();
  std::string want;
  for (int i = 0; i < 50; ++i) want += std::to_string(i) + ",";
  EXPECT_EQ(text, want);

  // Nobody reads any more: the end of the turn releases the waiting sender.
  auto stuck = std::async(std::launch::async, [&] {
    for (int i = 0; i < 5; ++i) client->HandleNotification("session/update", chunk(i));
  });
  // Five chunks make ten events for two slots, so the sender must still be waiting here. Without
  // this check, the ready state after the cancel would prove nothing.
  EXPECT_EQ(stuck.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  turn->Cancel("stopped");
  EXPECT_EQ(stuck.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  client->UnregisterSession("s1");
}

// The window's timer runs on the deadline thread, which must never wait:
// with the stream full the held update stays held and goes with the next
// update of its call (the newest one) or when the turn ends.
TEST(Debouncer, FullStreamKeepsTheHeldUpdateWithoutBlockingTheTimer) {
  TimingGuard g;
  Timing().ToolUpdateDebounce = std::chrono::milliseconds(5);
  auto q = MakeQueue<StreamEvent>(1);
  auto d = toolCallDebouncer::New(q, Context::Background(), {});
  // The window ends while the stream is full; a later deadline still fires.
  auto windowEndsWhileFull = [&](int step) {
    // Takes the only slot, so the window's timer finds no room for the held update.
    ASSERT_EQ(q->TryPush(StreamEvent::Of(ev::Content)), PushResult::Ok);
    d->handleToolCallUpdate(inProgress(step));
    // This deadline falls after the 5 ms window and needs the same thread. If the timer had
    // blocked on the full queue, it would never fire and WaitFor would give up after ten seconds.
    auto later = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(30));
    ASSERT_TRUE(later->WaitFor(std::chrono::seconds(10)));
    // Only the placeholder is there, and popping it makes room for the step that follows.
    EXPECT_EQ(kinds(popAll(q)), std::vector<std::string>{"content"});
  };
  windowEndsWhileFull(1);
  // The next update of the call goes at once, with the newest data.
  d->handleToolCallUpdate(inProgress(2));
  auto sent = popAll(q);
  ASSERT_EQ(sent.size(), 1u);
  // Step 1 was still held and is replaced, so one event with step 2 comes out instead of two.
  EXPECT_EQ(json::parse(sent[0].Tool->Input)["step"], 2);
  // Or the end of the turn sends it.
  windowEndsWhileFull(3);
  d->flushAll();
  sent = popAll(q);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(json::parse(sent[0].Tool->Input)["step"], 3);
}

TEST(ClientRouting, PermissionAndRoutesWithoutAgent) {
  auto client = FernLatheACPClient::New({}, nullptr);
  auto ctx = Context::Background();
  json params = {{"sessionId", "s1"}, {"toolCall", {{"toolCallId", "t1"}}},
                 {"options", {{{"optionId", "o"}, {"name", "O"}, {"kind", "allow_once"}}}}};
  // No route for the session: cancelled at once, no event.
  EXPECT_EQ(client->RequestPermission(ctx, params).Result["outcome"]["outcome"], "cancelled");
  json none = params;
  none["options"] = json::array();
  EXPECT_EQ(client->RequestPermission(ctx, none).Result["outcome"]["outcome"], "cancelled");

  auto q = NewEventQueue();
  client->RegisterSession("s1", q, Context::Background());
  // Plants a waiting permission directly, since no agent is there to ask for one.
  client->RegisterPendingPermissionForTest(PermissionKey("s1", "t9"), {"s1", "t9"});
  bool pending = false;
  ASSERT_TRUE(client->TryHasPendingFor("s1", &pending));
  EXPECT_TRUE(pending);
  // Ending the turn cancels what waits, so a late answer finds nothing.
  client->UnregisterSession("s1");
  EXPECT_EQ(client->RespondPermission(PermissionKey("s1", "t9"), "", true), RespondResult::NotFound);

  // Commands are kept even without a route; updates without a route vanish.
  client->SessionUpdate(nullptr, "nobody", {{"sessionUpdate", "available_commands_update"},
                                            {"availableCommands", {{{"name", "x"}, {"description", "d"}}}}});
  // The commands came from a session that was never registered, so they must be stored on the
  // client and not on a route.
  EXPECT_EQ(client->GetCommandsAsInfo().size(), 1u);
  EXPECT_EQ(q->Size(), 0u);
  EXPECT_EQ(client->isPathAllowed("/etc/passwd"), "path not under allowed roots: /etc/passwd");
}

// The peer over a socket pair: the test plays the agent on the other end.
class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv_), 0);
    // The stream gets its own duplicate because fclose closes its descriptor; sv_[1] stays open
    // for writing and is closed separately.
    in_ = ::fdopen(::dup(sv_[1]), "r");
    peer_ = std::make_shared<RpcPeer>(
        sv_[0],
        [this](std::string& line, std::string*) {
          std::string l;
          char c;
          // Reading byte by byte takes nothing beyond the newline, so the next call starts at the
          // next message. End of stream or an error returns false and discards an unfinished line.
          while (::read(sv_[0], &c, 1) == 1) {
            if (c == '\n') {
              line = l;
              return true;
            }
            l += c;
          }
          return false;
        },
        [](const std::string& method, const json& params, const ContextPtr& ctx) {
          if (method == "echo") return RpcReply::Ok(params);
          if (method == "block") {
            // Returns only once the request's context ends, so the reply shows that the
            // cancellation reached the handler.
            ctx->Wait();
            return RpcReply::Cancelled();
          }
          return RpcReply::Fail(rpccode::MethodNotFound, "Method not found");
        },
        [this](const std::string& method, const json&) {
          std::lock_guard lk(mu_);
          notes_.push_back(method);
        });
    peer_->Start();
  }
  // The order matters: the peer is closed and released while the descriptors are still open,
  // because its reader uses sv_[0]. Shutting down the test's end gives a waiting read its end of
  // stream.
  void TearDown() override {
    peer_->Close();
    ::shutdown(sv_[1], SHUT_RDWR);
    peer_.reset();
    ::fclose(in_);
    ::close(sv_[0]);
    ::close(sv_[1]);
  }
  // One message per line: dump() without indentation escapes newlines inside strings, so the added
  // one is the only line break.
  void send(const json& j) {
    std::string s = j.dump() + "\n";
    ASSERT_EQ(::write(sv_[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  // Blocks until a whole line arrives and gives a null value at end of stream. A message must fit
  // the buffer, newline and terminator included.
  json next() {
    char buf[65536];
    if (!::fgets(buf, sizeof buf, in_)) return nullptr;
    return json::parse(buf);
  }
  int sv_[2];
  FILE* in_ = nullptr;
  std::shared_ptr<RpcPeer> peer_;
  std::mutex mu_;
  std::vector<std::string> notes_;
};

TEST_F(PeerTest, AnswersIncomingRequestsWithTheirOwnIds) {
  send({{"jsonrpc", "2.0"}, {"id", "abc"}, {"method", "echo"}, {"params", {{"x", 1}}}});
  json a = next();
  EXPECT_EQ(a["id"], "abc");
  EXPECT_EQ(a["result"]["x"], 1);
  send({{"jsonrpc", "2.0"}, {"id", 5}, {"method", "nope"}});
  json b = next();
  EXPECT_EQ(b["id"], 5);
  EXPECT_EQ(b["error"]["code"], rpccode::MethodNotFound);
  // The agent withdrawing a request ends its context: answered "cancelled".
  send({{"jsonrpc", "2.0"}, {"id", 6}, {"method", "block"}});
  // Has no id, so it gets no reply of its own; the next line read is the answer to request 6.
  send({{"jsonrpc", "2.0"}, {"method", "$/cancel_request"}, {"params", {{"requestId", 6}}}});
  json c = next();
  EXPECT_EQ(c["id"], 6);
  EXPECT_EQ(c["error"]["code"], rpccode::RequestCancelled);
}

TEST_F(PeerTest, CallsMatchAnswersAndTimeOut) {
  std::thread agent([this] {
    json req = next();
    // Sent ahead of the answer on the same stream, which lets the test check that notifications
    // are handled in order.
    send({{"jsonrpc", "2.0"}, {"method", "note"}});
    send({{"jsonrpc", "2.0"}, {"id", req["id"]}, {"result", {{"ok", true}}}});
    next();  // the second call is never answered
  });
  json result;
  Err e = peer_->Call(Context::Background(), "first", json::object(), &result);
  ASSERT_TRUE(e.ok()) << e.Msg;
  EXPECT_EQ(result["ok"], true);
  {
    // The notification sent before the answer has been handled already.
    std::lock_guard lk(mu_);
    EXPECT_EQ(notes_, std::vector<std::string>{"note"});
  }
  Err t = peer_->Call(Context::WithTimeout(Context::Background(), std::chrono::milliseconds(50)), "second", json::object());
  EXPECT_TRUE(t.DeadlineExceeded);
  // The thread uses the socket, so it must finish before the write side is shut down.
  agent.join();
  ::shutdown(sv_[1], SHUT_WR);
  // Waits until the peer has seen the end of the stream, so the third call meets a known
  // disconnect instead of racing with it.
  peer_->WaitEnded();
  Err d = peer_->Call(Context::Background(), "third", json::object());
  EXPECT_TRUE(isACPPeerDisconnected(d)) << d.Msg;
}

}  // namespace
}  // namespace fl::ai::acp
