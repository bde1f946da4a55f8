// What the agent driver asks of the server it runs in: the stored agent
// session of a chat session, whether the session approves by itself, where
// permission waits are announced, and the folders agents must never reach.
// The pool is given one when it is built and hands it to every connection
// and client side it makes, so two pools in one process may serve two
// different hosts.
#pragma once

#include <string>
#include <vector>

namespace fl::ai::acp {

class Host {
 public:
  virtual ~Host() = default;

  // The agent session id stored for a chat session ("" when none): a new
  // child resumes it instead of starting over.
  virtual std::string ExternalSessionID(const std::string& chatSessionID) = 0;
  // Whether the chat session answers the agent's permission requests itself.
  virtual bool AutoApprove(const std::string& chatSessionID) = 0;
  // A permission request of the session started (pending) or stopped
  // waiting for the user's answer.
  virtual void PermissionStateChanged(const std::string& chatSessionID, bool pending, const std::string& toolName) = 0;
  // Where agent file access and terminals must never reach: the server's
  // data folder and configuration folder.
  virtual std::vector<std::string> ProtectedDirs() = 0;
  // The server's data folder, for the private files the driver writes (MCP
  // configurations, Node crash reports); "" when there is none.
  virtual std::string DataDir() = 0;
  // The server's program, run as each agent child's and terminal's guard so
  // it dies with the server; "" starts them unguarded.
  virtual std::string GuardProgram() { return ""; }
  // Whether a scheduled run is under way in the chat session: its agent
  // and the agent's terminals are then started with the scheduled mark.
  virtual bool ScheduledRun(const std::string& chatSessionID) { return false; }
};

}  // namespace fl::ai::acp
