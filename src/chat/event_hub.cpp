/*
 * Distributes events to WebSocket clients, with one subscription per client ID. Emit builds a
 * frame, offers it to the pending store when a client is away, then queues it on each live
 * connection. A subscription outlives its connection: ServeConnection attaches the socket, runs
 * the ping and read loop and detaches it at the end, and CleanupStale later removes entries left
 * unused too long. The map and the stop flag are guarded by mu_, which is not held while a socket
 * is closed.
 */
#include "chat/event_hub.h"


#include "log/log.h"

namespace fl::chat {

namespace {

const int64_t kProcessStartMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
std::atomic<uint64_t> gEventSeq{0};

bool lowerEq(std::string_view a, std::string_view b) { return http::EqualFold(a, b); }

}  // namespace

std::string GenerateEventID() {
  // The start time separates the IDs of different server runs, and the atomic counter keeps them
  // distinct within one, also across threads.
  return "evt_" + std::to_string(kProcessStartMs) + "_" + std::to_string(++gEventSeq);
}

std::string NormalizeClientID(const std::string& raw) {
  // Unusable IDs are mapped to "default" rather than refused: "tab-1" is kept, while "tab 1"
  // becomes "default".
  if (raw.empty() || raw.size() > 64) return "default";
  for (char c : raw)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return "default";
  return raw;
}

bool SameOrigin(const std::string& origin, const std::string& host) {
  if (origin.empty()) return true;
  std::string_view o(origin);
  size_t sep = o.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = o.substr(0, sep);
  if (!lowerEq(scheme, "http") && !lowerEq(scheme, "https")) return false;
  std::string_view authority = o.substr(sep + 3);
  if (auto slash = authority.find('/'); slash != std::string_view::npos) authority = authority.substr(0, slash);
  return !authority.empty() && lowerEq(authority, host);
}

void to_json(nlohmann::ordered_json& j, const SummaryUpdate& u) {
  j = nlohmann::ordered_json{{"targetType", u.TargetType}, {"targetID", u.TargetID}, {"summary", u.Summary}};
  if (!u.ProjectPath.empty()) j["projectPath"] = u.ProjectPath;
  if (!u.SessionID.empty()) j["sessionID"] = u.SessionID;
}

EventHub::EventHub(Options opts) : opts_(std::move(opts)) {}
EventHub::~EventHub() { Stop(); }

void EventHub::OnSessionUpdate(const SessionUpdate& u) {
  nlohmann::ordered_json data = u;
  // Session updates may be kept for absent clients; summary updates are only broadcast.
  Emit("session_update", u.Status, data, true);
}

void EventHub::EmitSummary(const SummaryUpdate& u) {
  nlohmann::ordered_json data = u;
  Emit("summary_update", "", data, false);
}

std::string EventHub::Emit(const std::string& eventName, const std::string& status,
                           const nlohmann::ordered_json& data, bool offerPending) {
  std::string id = GenerateEventID();
  nlohmann::ordered_json frame{{"type", "event"}, {"id", id}, {"event", eventName}, {"data", data}};
  std::string text;
  try {
    // dump throws on invalid UTF-8. The event is then neither stored nor sent, and the caller gets
    // an empty string.
    text = frame.dump();
  } catch (const std::exception& e) {
    log::Error("ws: marshal event", {{"error", e.what()}, {"client_id", ""}});
    return "";
  }
  // Stored before the broadcast, with the same ID and text that live clients receive. A failed
  // store is only logged and does not hold back the broadcast.
  if (offerPending && opts_.StorePending && HasDisconnectedClients()) {
    if (auto st = opts_.StorePending(id, eventName, status, text); !st)
      log::Warn("pending_events: store failed", {{"error", st.error()}});
  }
  BroadcastFrame(text);
  return text;
}

bool EventHub::Subscribe(const std::shared_ptr<http::WebSocket>& ws, const std::string& clientID) {
  std::shared_ptr<http::WebSocket> previous;
  {
    std::unique_lock lk(mu_);
    // Disconnected subscriptions count towards the limit, but a known ID can return when it is
    // reached. With a limit of 2 and "a" and "b" held, "a" may reconnect while "c" is refused.
    bool refuse = stopped_ || (!subs_.count(clientID) && subs_.size() >= opts_.MaxSubscriptions);
    if (refuse) {
      // Read before unlocking, because stopped_ is guarded by mu_.
      bool full = !stopped_;
      lk.unlock();
      if (full) {
        ws->Close(1008, "too many subscriptions");
        log::Warn("ws: subscription rejected, limit reached",
                  {{"limit", int64_t(opts_.MaxSubscriptions)}, {"client_id", clientID}});
      } else {
        ws->Close(1001, "server stopping");
      }
      return false;
    }
    // Creates the entry for a new client. For a known one the new socket takes over, and the old
    // one is closed after the lock is released.
    auto& s = subs_[clientID];
    previous = std::exchange(s.conn, ws);
    s.bufferStart = {};
  }
  if (previous) previous->Close(1000, "replaced");
  log::Info("ws: client subscribed", {{"client_id", clientID}});
  return true;
}

void EventHub::DisconnectClient(const std::string& clientID, const http::WebSocket* ws) {
  std::lock_guard lk(mu_);
  auto it = subs_.find(clientID);
  // The pointer comparison protects a reconnected client: when the handler of a replaced socket
  // ends late, it must not detach the newer one.
  if (it == subs_.end() || it->second.conn.get() != ws) return;
  it->second.conn.reset();
  it->second.bufferStart = opts_.Clock->Now();
  log::Info("ws: client disconnected (subscription preserved)", {{"client_id", clientID}});
}

void EventHub::BroadcastFrame(const std::string& frame) {
  // Sends only queue the frame on each connection's strand, so holding the
  // lock here keeps every client's frames in one global order without
  // waiting on any network write.
  std::lock_guard lk(mu_);
  for (auto& [id, s] : subs_)
    if (s.conn) s.conn->SendText(frame);
}

bool EventHub::HasDisconnectedClients() {
  std::lock_guard lk(mu_);
  // With no subscriptions at all nobody receives the broadcast, so this counts as disconnected and
  // the event is offered for storing.
  if (subs_.empty()) return true;
  for (auto& [id, s] : subs_)
    if (!s.conn) return true;
  return false;
}

void EventHub::CleanupStale() {
  std::lock_guard lk(mu_);
  auto now = opts_.Clock->Now();
  for (auto it = subs_.begin(); it != subs_.end();) {
    const auto& s = it->second;
    // An entry is removed only after strictly more than StaleAfter without a connection;
    // reconnecting resets bufferStart.
    if (!s.conn && s.bufferStart != Clock::time_point{} && now - s.bufferStart > opts_.StaleAfter) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - s.bufferStart).count();
      log::Info("ws: cleaned up stale subscription",
                {{"client_id", it->first}, {"disconnected_for", std::to_string(secs) + "s"}});
      it = subs_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t EventHub::SubscriptionCount() {
  std::lock_guard lk(mu_);
  return subs_.size();
}

void EventHub::Stop() {
  // Connections are copied out so that closing them happens without the lock. The flag set under
  // it makes later Subscribe calls refuse, so no socket is attached after this collection.
  std::vector<std::shared_ptr<http::WebSocket>> conns;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& [id, s] : subs_)
      if (s.conn) conns.push_back(s.conn);
  }
  for (auto& c : conns) c->Close(1001, "server stopping");
}

void EventHub::ServeConnection(const std::shared_ptr<http::WebSocket>& ws, const std::string& clientID) {
  if (!Subscribe(ws, clientID)) return;
  const auto& clock = *opts_.Clock;
  auto now = clock.Now();
  auto nextPing = now + opts_.PingInterval;
  auto readDeadline = now + opts_.ReadTimeout;
  http::WsMessage msg;
  for (;;) {
    now = clock.Now();
    if (now >= nextPing) {
      if (!ws->SendText(R"({"type":"ping"})")) break;
      nextPing = now + opts_.PingInterval;
    }
    if (now >= readDeadline) {
      log::Debug("ws: client disconnected", {{"error", "read timeout"}, {"client_id", clientID}});
      break;
    }
    // Sleeps no later than the nearer of the two deadlines. The cast to milliseconds truncates, so
    // 0.4 ms would become 0; the added millisecond keeps the loop from waking just short of the
    // deadline and spinning.
    auto wait = clock.BlockingSlice(std::min(nextPing, readDeadline) - now);
    bool timedOut = false;
    if (!ws->ReadFor(msg, std::chrono::duration_cast<std::chrono::milliseconds>(wait) + std::chrono::milliseconds(1),
                     &timedOut)) {
      // A timeout is not an error here: the top of the loop decides whether a ping is due or the
      // read deadline has passed.
      if (timedOut) continue;
      log::Debug("ws: client disconnected", {{"error", "connection closed"}, {"client_id", clientID}});
      break;
    }
    // Set before parsing, so any message received, even an invalid one, proves the client alive.
    // Sending a ping does not extend the deadline.
    readDeadline = clock.Now() + opts_.ReadTimeout;
    auto m = nlohmann::json::parse(msg.data, nullptr, false);
    if (m.is_discarded() || !m.is_object()) {
      log::Warn("ws: invalid client message", {{"error", "invalid JSON"}, {"client_id", clientID}});
      continue;
    }
    auto text = [&](const char* k) {
      auto it = m.find(k);
      return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    std::string type = text("type");
    if (type == "ack")
      log::Debug("ws: ack received", {{"id", text("id")}, {"client_id", clientID}});
    else if (type != "pong")
      log::Warn("ws: unknown client message type", {{"type", type}, {"client_id", clientID}});
  }
  // Every exit from the loop ends here. DisconnectClient keeps the subscription and starts its
  // stale timer, or does nothing if a newer socket has taken over.
  ws->Close(1000, "handler exiting");
  DisconnectClient(clientID, ws.get());
}

}  // namespace fl::chat
