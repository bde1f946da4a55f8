// Pieces of the start-up sequence and the ordered stops run at shut-down.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "handler/agents.h"
#include "handler/route.h"
#include "model/config.h"

namespace fl::workspace {
class FileWatcher;
}

namespace fl::server {

// Stops registered by the start-up steps that created a component; they run
// in reverse order of registration, one after the other, once serving ended.
class Lifecycle {
 public:
  void AddStop(std::string name, std::function<void()> fn);
  void RunStops();

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::function<void()>>> stops_;
};

// What the agent start-up built for the agents administration routes.
struct AgentComponents {
  handler::AgentDeps routes;
};

// The long-lived components StartServices built, handed to the routes.
struct Services {
  std::shared_ptr<workspace::FileWatcher> fileWatcher;  // null when unavailable
};

struct ServeOptions {
  model::Config cfg;
  std::string addr;  // host:port of the main listener
  sigset_t stopSignals;
  std::vector<std::string> args;  // the original argv, for the restart sentinel
  bool generatedPassword = false;
  std::chrono::steady_clock::time_point startTime;
  AgentComponents agents;
  Services services;
};

// The `task` and `rag` command-line clients of a running server.
int RunClientCommand(const std::string& cmd, const std::vector<std::string>& args);

// Password hashes and the session-cookie token.
void InitAuth(const model::Config& cfg);
// Database and the components that depend on it; non-zero ends the process.
// Takes start-up's own copy: the summariser key resolved from the stored
// agent keys goes into it.
int StartStorage(model::Config& cfg, Lifecycle& life);
AgentComponents StartAgents(const model::Config& cfg, Lifecycle& life);
Services StartServices(const model::Config& cfg, Lifecycle& life);
// The route rows of the chat turns (empty before StartAgents).
handler::Routes ChatAreaRoutes();
// Routes, listeners, banner, signal watch, serving and the stops.
int Serve(const ServeOptions& opts, Lifecycle& life);

}  // namespace fl::server
