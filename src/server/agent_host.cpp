#include "server/agent_host.h"

#include <filesystem>

#include "db/chat_store.h"
#include "model/config.h"
#include "platform/platform.h"

namespace fl::server {

namespace fs = std::filesystem;

std::string AgentHost::ExternalSessionID(const std::string& sid) { return db::GetExternalSessionID(sid); }

bool AgentHost::AutoApprove(const std::string& sid) { return db::GetSessionAutoApprove(sid); }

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
  return {model::DataDir,
          fs::absolute(fs::path(platform::FindConfigPath(model::BinaryDir)).parent_path()).lexically_normal().string()};
}

std::string AgentHost::DataDir() { return model::DataDir; }

void AgentHost::SetPermissionListener(PermissionListener fn) {
  std::lock_guard lk(mu_);
  listener_ = std::move(fn);
}

}  // namespace fl::server
