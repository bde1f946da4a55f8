// The chat-turn routes: send and history page, cancel, the live stream, the
// follow-up queue and permission answers.
#pragma once

#include <chrono>
#include <functional>

#include "ai/acp/conn.h"
#include "ai/acp/client.h"
#include "ai/capabilities.h"
#include "chat/service.h"
#include "handler/json.h"
#include "handler/route.h"

namespace fl::handler {

struct ChatDeps {
  chat::ChatService* Service = nullptr;
  // What agents announced, shown before a session has a connection; null
  // shows nothing cached.
  const ai::AgentCapabilityRegistry* Capabilities = nullptr;
  // The protocol connection pool, as far as the chat routes use it; each may
  // be empty.
  std::function<ai::acp::CachedState(const std::string& sessionID)> CachedState;
  std::function<void(const std::string& sessionID)> CloseConn;
  std::function<void(const std::string& sessionID, bool autoApprove)> SetConnAutoApprove;
  // The connection's agent session id and client side, for permission answers.
  std::function<ai::acp::ACPConnPtr(const std::string& sessionID)> GetConn;
  // Whether conversation search is open (for "@chatsearch ").
  std::function<bool()> SearchReady;
  std::chrono::milliseconds Heartbeat{15000};
  std::chrono::milliseconds RunningCheck{2000};
  // The time of the heartbeat and the running check.
  const fl::Clock* Clock = &fl::Clock::Steady();
};

Routes ChatRoutes(ChatDeps deps);

// Sets the port-scoped chat-session cookie (30 days, HttpOnly, Lax; Secure
// over TLS).
void setSessionID(http::ResponseWriter& w, const http::Request& r, const std::string& sessionID);

// One server-sent event: "event: <name>\ndata: <json>\n\n".
std::string SSEFrame(const std::string& name, const Json& data);
// The frame a live event is relayed as ("" when none); *ends is set for the
// events that end the stream.
std::string RelayFrame(const ai::StreamEvent& e, const std::function<int64_t()>& streamingMessageID, bool* ends);

}  // namespace fl::handler
