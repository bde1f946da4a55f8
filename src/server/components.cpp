// The start-up steps that build the long-lived components of the other
// subsystems. Each fills its place in the sequence as its component exists.
#include <cstdio>

#include "handler/auth.h"
#include "log/log.h"
#include "model/config.h"
#include "server/lifecycle.h"
#include "service/database.h"

namespace fl::server {

int RunClientCommand(const std::string& cmd, const std::vector<std::string>& args) {
  fprintf(stderr, "fernlathe %s: this command-line client is not part of this build yet\n", cmd.c_str());
  return 1;
}

void InitAuth(const model::Config& cfg) {
  handler::InitPasswordState(cfg.Password);
  handler::LoadOrCreateCookieToken();
}

int StartStorage(const model::Config& cfg, Lifecycle& life) {
  // 12. Database; answers a previous run left streaming are closed.
  try {
    db::InitDB(model::DataDir, true);
  } catch (const std::exception& e) {
    log::Error("failed to initialize database", {{"err", e.what()}});
    db::CloseDB();
    return 1;
  }
  life.AddStop("database", [] { db::CloseDB(); });
  // Next, in order: re-encryption of stored agent keys, capability cache,
  // summariser key, hooks, speech summariser, conversation-search store.
  return 0;
}

void StartAgents(const model::Config& cfg, Lifecycle& life) {
  // Agent discovery, default agent, scheduler, agent connections and the
  // periodic clean-up.
}

void StartServices(const model::Config& cfg, Lifecycle& life) {
  // Search workers, port forwarding and SSH, file watcher, terminals, event hub.
}

}  // namespace fl::server
