// The sessions API: list (keyset pages), create, delete, reconfigure and
// fork the chat sessions of the cookie's project.
#pragma once

#include <functional>
#include <set>
#include <string>

#include "ai/acp/conn.h"
#include "ai/acp/pool.h"
#include "chat/event_hub.h"
#include "chat/runtime.h"
#include "core/workers.h"
#include "handler/route.h"

namespace fl::handler {

struct SessionDeps {
  chat::SessionRuntime* Runtime = nullptr;
  chat::EventHub* Hub = nullptr;
  // The protocol connection pool, as far as these routes use it; each may be
  // empty.
  std::function<void(const std::string& sessionID)> CloseConn;
  std::function<std::set<std::string>()> PendingApproval;
  std::function<ai::acp::ACPConnPtr(const std::string& sessionID)> GetConn;
  // Starts the agent for a chat session and has it load one of its own
  // sessions (the import of an agent-kept session).
  std::function<ai::acp::ACPConnManager::ConnResult(const ContextPtr&, const model::Agent&, const std::string& chatSID,
                                                    const std::string& acpSID, const std::string& cwd)>
      LoadConn;
  // Whether the agent said it can load sessions.
  std::function<bool(const std::string& agentID)> CanLoadSessions;
  // Where work the answer does not wait for runs (closing a deleted
  // session's agent connection, applying a mode or effort change): threads
  // the App joins when it stops. Without it that work runs before the answer.
  WorkerGroup* Background = nullptr;
  // How long the import waits for the replay's last notifications.
  std::chrono::milliseconds ReplaySettle{500};
};

// The sessions API together with the history API.
Routes SessionRoutes(SessionDeps deps);
// The history API (whole history, count, user-message index, message edit,
// tool-call detail).
Routes HistoryRoutes();
// The chat quick-send items (/api/chat/quick-send and below).
Routes QuickSendRoutes();

// "2024-01-02T03:04:05Z" and "...+00:00" become the stored form
// "2024-01-02 03:04:05".
std::string NormalizeCursor(std::string cursor);

// "[Fork] " + the fork message's first 50 characters (+ "...") or the
// source session's title.
std::string buildForkTitle(const http::Request& r, const std::string& sourceID, int64_t forkMessageID);

}  // namespace fl::handler
