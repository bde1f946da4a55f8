// The pool of agent connections, keyed by chat session id. Each chat session
// that runs on an agent over the protocol keeps its own agent child between
// turns; idle records are closed by a periodic sweep. The pool is given the
// host and the capability store when it is built and hands both to every
// connection it makes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "ai/acp/client.h"
#include "ai/acp/conn.h"

namespace fl::ai::acp {

inline constexpr const char* kListSessionsKeyPrefix = "__list_sessions__:";

class ACPConnManager {
 public:
  // Starts the idle sweep. A null host refuses every agent file access and
  // terminal; a null store caches nothing across connections.
  ACPConnManager(std::shared_ptr<Host> host, std::shared_ptr<AgentCapabilityRegistry> caps);
  ~ACPConnManager();  // StopAll
  ACPConnManager(const ACPConnManager&) = delete;
  ACPConnManager& operator=(const ACPConnManager&) = delete;

  void SetSessionRunningChecker(std::function<bool(const std::string&)> fn);

  struct ConnResult {
    ACPConnPtr Conn;
    bool IsNew = false;
    Err Error;
  };
  ConnResult GetOrCreateConn(const ContextPtr& ctx, const model::Agent& agent, const std::string& chatSID,
                             const std::string& cwd);
  ConnResult GetOrCreateConnForLoad(const ContextPtr& ctx, const model::Agent& agent, const std::string& chatSID,
                                    const std::string& acpSIDToLoad, const std::string& cwd);
  ACPConnPtr GetOrCreateConnNoSession(const ContextPtr& ctx, const model::Agent& agent);
  ACPConnPtr GetConn(const std::string& chatSID);
  ACPConnPtr GetConnByAgentID(const std::string& agentID);
  void CancelTurn(const std::string& chatSID);
  void CloseConn(const std::string& chatSID);
  void MarkIdle(const std::string& chatSID);
  CachedState GetCachedStateByFernlatheSID(const std::string& chatSID);
  void CloseConnsByAgentID(const std::string& agentID);
  std::set<std::string> GetPendingApprovalSessionIDs();
  // Answers a waiting permission request of a chat session's agent; the
  // tool-call id may carry the "perm_" prefix of the approval event.
  RespondResult RespondPermission(const std::string& chatSID, const std::string& toolCallID,
                                  const std::string& optionID, bool cancelled);
  void StopAll();

  // Whether the chat session answers permission requests itself (false
  // without a host).
  bool SessionAutoApproves(const std::string& chatSID);

  void sweepOnce();
  size_t Size();

 private:
  bool isRunning(const std::string& key);
  bool sweepCandidate(const ACPConnPtr& c, Clock::time_point now, const std::string& key);
  bool closeIfStopped(const ACPConnPtr& c);

  ConnDeps connDeps() const { return {host_, caps_}; }

  const std::shared_ptr<Host> host_;
  const std::shared_ptr<AgentCapabilityRegistry> caps_;  // never null
  std::mutex mu_;
  std::map<std::string, ACPConnPtr> conns_;
  ContextPtr stopSweep_;
  std::function<bool(const std::string&)> isSessionRunning_;
  std::thread sweeper_;
  bool stopped_ = false;
};

}  // namespace fl::ai::acp
