// The event hub: every open web client holds one WebSocket on
// /api/ai/events/ws and is told what happened to its chat sessions, task runs
// and chat summaries. A subscription per client id outlives its connection
// for a while, so the hub can tell whether some client is offline; frames
// that matter to an offline client are then kept in `pending_events`.
//
// Each socket is owned by its connection's strand with a write queue
// (http::WebSocket), so a broadcast only queues frames and never blocks on
// the network; the request thread that took the socket over reads client
// frames and writes the pings until the connection ends.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "chat/session_events.h"
#include "core/context.h"
#include "core/result.h"
#include "http/types.h"

namespace fl::chat {

// "evt_" + process start in Unix milliseconds + "_" + a process-wide
// sequence from 1.
std::string GenerateEventID();

// The client id of a connection: 1 to 64 of [A-Za-z0-9_-], else "default".
std::string NormalizeClientID(const std::string& raw);

// The origin rule of the endpoint: no Origin header, or an http/https origin
// whose host[:port] is the request's own Host (case-insensitive).
bool SameOrigin(const std::string& origin, const std::string& host);

struct SummaryUpdate {
  std::string TargetType = "chat_message";
  int64_t TargetID = 0;
  std::string Summary;
  std::string ProjectPath;
  std::string SessionID;
};
void to_json(nlohmann::ordered_json& j, const SummaryUpdate& u);

class EventHub : public SessionEventSink {
 public:
  struct Options {
    std::chrono::milliseconds PingInterval{30000};
    std::chrono::milliseconds ReadTimeout{300000};
    std::chrono::milliseconds StaleAfter{120000};
    size_t MaxSubscriptions = 20;
    // Keeps a notifiable frame for offline clients (event id, event name,
    // status, frame JSON); empty: nothing is kept. A failure is logged.
    std::function<Status(const std::string&, const std::string&, const std::string&, const std::string&)> StorePending;
    // The time of pings, read time-outs and stale subscriptions.
    const fl::Clock* Clock = &fl::Clock::Steady();
  };
  explicit EventHub(Options opts);
  ~EventHub() override;

  // Producers. Session events are offered to the pending store first (when
  // some client is offline), then broadcast; summary events only broadcast.
  void OnSessionUpdate(const SessionUpdate& u) override;
  void EmitSummary(const SummaryUpdate& u);
  // Emits any event: the frame's JSON is returned (for tests).
  std::string Emit(const std::string& eventName, const std::string& status, const nlohmann::ordered_json& data,
                   bool offerPending);

  // Serves a taken-over socket on the calling thread until it ends.
  void ServeConnection(const std::shared_ptr<http::WebSocket>& ws, const std::string& clientID);

  bool Subscribe(const std::shared_ptr<http::WebSocket>& ws, const std::string& clientID);
  void DisconnectClient(const std::string& clientID, const http::WebSocket* ws);
  void BroadcastFrame(const std::string& frame);
  // True when no client is subscribed or at least one subscription has no
  // connection.
  bool HasDisconnectedClients();
  // Removes subscriptions disconnected for longer than StaleAfter.
  void CleanupStale();
  size_t SubscriptionCount();

  // Closes every connection (their handlers then end) and refuses new ones.
  // Safe to call twice.
  void Stop();

 private:
  struct Subscription {
    std::shared_ptr<http::WebSocket> conn;
    Clock::time_point bufferStart{};  // zero while connected
  };
  Options opts_;
  std::mutex mu_;
  std::map<std::string, Subscription> subs_;
  bool stopped_ = false;
};

}  // namespace fl::chat
