// The server's side of the agent driver: what a pooled agent connection asks
// of the process it runs in. The stored agent session and the auto-approval
// of a chat session come from the database, permission waits become session
// events through the chat runtime, and agents never reach the data folder or
// the folder of the configuration.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ai/acp/host.h"
#include "db/database.h"

namespace fl::server {

class AgentHost : public ai::acp::Host {
 public:
  using PermissionListener = std::function<void(const std::string& chatSessionID, bool pending, const std::string& tool)>;

  // dataDir: the server's data folder; configDir: the folder of its
  // configuration file. Agents are kept out of both.
  // guardProgram: the server's program (see Host::GuardProgram).
  AgentHost(db::Database& database, std::string dataDir, std::string configDir, std::string guardProgram = {});

  std::string ExternalSessionID(const std::string& chatSessionID) override;
  bool AutoApprove(const std::string& chatSessionID) override;
  void PermissionStateChanged(const std::string& chatSessionID, bool pending, const std::string& toolName) override;
  std::vector<std::string> ProtectedDirs() override;
  std::string DataDir() override;
  std::string GuardProgram() override { return guardProgram_; }
  bool ScheduledRun(const std::string& chatSessionID) override;

  // The chat runtime is built after the pool (it cancels turns through it):
  // permission waits before this call, or after null is given, are not
  // announced.
  void SetPermissionListener(PermissionListener fn);

 private:
  db::Database& db_;
  const std::string dataDir_;
  const std::string configDir_;
  const std::string guardProgram_;
  std::mutex mu_;
  PermissionListener listener_;
};

}  // namespace fl::server
