// The client side of one agent connection: what answers the agent's
// notifications and requests. Session updates are routed to the running
// turn (or buffered while a session load replays history); permission
// requests are raised to the user and wait for an answer; text files are
// read and written for the agent inside the session's project folder; shell
// commands are run in terminals.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai/acp/host.h"
#include "ai/acp/mapping.h"
#include "ai/acp/rpc.h"
#include "platform/process.h"

namespace fl::ai::acp {

class ACPConn;

struct PermissionOutcome {
  bool Cancelled = true;
  std::string OptionID;
};

struct pendingPermission {
  std::string SessionID;
  std::string ToolCallID;
  std::string ToolName;
  std::string ToolInput;
  json Options = json::array();  // each {"optionId","name","kind",["_meta"]}
  std::shared_ptr<OneShot<PermissionOutcome>> Ch;
  EventQueuePtr Route;  // the turn the request was raised on
};

struct PendingPermissionForTest {
  std::string SessionID;
  std::string ToolCallID;
};

struct SessionNotification {
  json Meta;
  std::string SessionID;
  json Update;
};

enum class RespondResult { Answered, NotFound, OptionNotOffered };

// The key of a waiting permission request: agent session id ":" tool-call id.
std::string PermissionKey(const std::string& acpSID, const std::string& toolCallID);

inline constexpr size_t kMaxAgentFileRead = 10 * 1024 * 1024;
inline constexpr size_t kDefaultTerminalOutputLimit = 1024 * 1024;

struct terminalSession;

class FernLatheACPClient : public std::enable_shared_from_this<FernLatheACPClient> {
 public:
  // host: the server's answers (from the connection's pool); without one
  // every file access and terminal is refused and permission waits are not
  // announced.
  static std::shared_ptr<FernLatheACPClient> New(std::weak_ptr<ACPConn> conn, std::shared_ptr<Host> host);
  ~FernLatheACPClient();

  // Dispatch from the protocol layer.
  RpcReply HandleRequest(const std::string& method, const json& params, const ContextPtr& ctx);
  void HandleNotification(const std::string& method, const json& params);

  void SessionUpdate(const json& meta, const std::string& sessionID, const json& update);
  // The part of a request that must run in the stream's order (on the
  // connection's notification thread): for a permission request, its
  // registration and its event. Returns the rest of the handling, or an
  // empty function when the request has no such part.
  std::function<RpcReply()> BeginRequest(const std::string& method, const json& params, const ContextPtr& ctx);
  RpcReply RequestPermission(const ContextPtr& ctx, const json& params);
  RpcReply ReadTextFile(const json& params);
  RpcReply WriteTextFile(const json& params);
  RpcReply CreateTerminal(const json& params);
  RpcReply TerminalOutput(const json& params);
  RpcReply WaitForTerminalExit(const json& params);
  RpcReply KillTerminal(const json& params);
  RpcReply ReleaseTerminal(const json& params);

  // turn: the turn's context, which bounds every wait for room on q.
  void RegisterSession(const std::string& acpSID, const EventQueuePtr& q, const ContextPtr& turn);
  // Ends the turn that registered q: its route (unless a newer turn of the
  // same agent session registered its own meanwhile) and the permission
  // requests raised on it. Without q, whatever is registered for the id.
  void UnregisterSession(const std::string& acpSID, const EventQueuePtr& q = nullptr);
  RespondResult RespondPermission(const std::string& key, const std::string& optionID, bool cancelled);
  std::vector<AvailableCommandInfo> GetCommandsAsInfo();
  bool IsLoadSessionActive();
  std::vector<SessionNotification> GetAndClearLoadSessionBuf();
  void RegisterPendingPermissionForTest(const std::string& key, const PendingPermissionForTest& p);

  // "" when allowed, else the error text. Confined to the project folder of
  // the connection and never inside the host's protected folders (nothing
  // is allowed without a host).
  std::string isPathAllowed(const std::string& path);

  // Non-blocking: false when the client's lock is busy.
  bool TryHasPendingFor(const std::string& acpSID, bool* pending);
  // Kills every terminal and waits for their threads (the agent is gone).
  void Shutdown();

 private:
  FernLatheACPClient(std::weak_ptr<ACPConn> conn, std::shared_ptr<Host> host)
      : connRef_(std::move(conn)), host_(std::move(host)) {}
  std::string projectDir();
  // The host's protected folders, or nullopt without a host (refuse all).
  std::optional<std::vector<std::string>> protectedDirs();
  std::function<RpcReply()> beginPermission(const ContextPtr& ctx, const json& params);
  void removePending(const std::string& key, const std::shared_ptr<OneShot<PermissionOutcome>>& ch);

  std::mutex mu_;
  // A running turn's stream, and its context that bounds every wait for
  // room on it.
  struct turnRoute {
    EventQueuePtr q;
    ContextPtr turn;
  };
  std::map<std::string, turnRoute> sessionRoutes_;
  json commands_ = json::array();
  std::map<std::string, pendingPermission> pendingPermission_;
  std::weak_ptr<ACPConn> connRef_;
  const std::shared_ptr<Host> host_;
  std::map<std::string, DebouncerPtr> debouncers_;

  std::mutex loadSessionBufMu_;
  std::vector<SessionNotification> loadSessionBuf_;

  std::shared_ptr<terminalSession> findTerminal(const std::string& id, bool remove);
  static void releaseTerminal(terminalSession& t);
  std::mutex termMu_;
  std::map<std::string, std::shared_ptr<terminalSession>> terminals_;
  std::atomic<int64_t> termSeq_{0};
  bool shutdown_ = false;
};
using ClientPtr = std::shared_ptr<FernLatheACPClient>;

// Whether path (after symbolic links are resolved; a missing tail is taken
// as written) is root itself or lies below it.
bool isPathUnderRoot(const std::string& path, const std::string& root);

}  // namespace fl::ai::acp
