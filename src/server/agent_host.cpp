#include "server/agent_host.h"

#include <filesystem>

#include "db/chat_store.h"
#include "db/tasks.h"

namespace fl::server {

namespace fs = std::filesystem;

AgentHost::AgentHost(db::Database& database, std::string dataDir, std::string configDir, std::string guardProgram)
    : db_(database),
      dataDir_(std::move(dataDir)),
      configDir_(fs::absolute(fs::path(configDir)).lexically_normal().string()),
      guardProgram_(std::move(guardProgram)) {}

std::string AgentHost::ExternalSessionID(const std::string& sid) { return db::GetExternalSessionID(db_, sid); }

bool AgentHost::AutoApprove(const std::string& sid) { return db::GetSessionAutoApprove(db_, sid); }

void AgentHost::PermissionStateChanged(const std::string& sid, bool pending, const std::string& tool) {
  PermissionListener fn;
  {
    std::lock_guard lk(mu_);
    fn = listener_;
  }
  // Called outside the lock: the listener emits session events.
  if (fn) fn(sid, pending, tool);
}

// Folders agents may never read, write or run commands in: the server's
// own data and the folder of its configuration.
std::vector<std::string> AgentHost::ProtectedDirs() {
  return {dataDir_, configDir_};
}

std::string AgentHost::DataDir() { return dataDir_; }

// A run's execution is recorded as running before its agent is asked for;
// a session whose run ended is an ordinary chat again. A failed read counts
// as a scheduled run: the mark only narrows what the agent may do.
bool AgentHost::ScheduledRun(const std::string& sid) {
  auto exec = db::GetExecutionBySession(db_, sid);
  if (!exec) return true;
  return *exec && (*exec)->Status == "running";
}

void AgentHost::SetPermissionListener(PermissionListener fn) {
  std::lock_guard lk(mu_);
  listener_ = std::move(fn);
}

}  // namespace fl::server
