// Pieces of the start-up sequence and the ordered stops run at shut-down.
#pragma once

#include <signal.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "handler/route.h"
#include "model/config.h"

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

// What the started components hand to serving: their route rows and the
// facts the banner shows.
struct ServicesOut {
  handler::Routes areaRoutes;
  int sshPort = 0;  // 0: no SSH tunnel server
};

struct ServeOptions {
  model::Config cfg;
  std::string addr;  // host:port of the main listener
  sigset_t stopSignals;
  std::vector<std::string> args;  // the original argv, for the restart sentinel
  bool generatedPassword = false;
  std::chrono::steady_clock::time_point startTime;
  ServicesOut services;
};

// The `task` and `rag` command-line clients of a running server.
int RunClientCommand(const std::string& cmd, const std::vector<std::string>& args);

// Password hashes and the session-cookie token.
void InitAuth(const model::Config& cfg);
// Database and the components that depend on it; non-zero ends the process.
// Takes start-up's own copy: the summariser key resolved from the stored
// agent keys goes into it.
int StartStorage(model::Config& cfg, Lifecycle& life);
void StartAgents(const model::Config& cfg, Lifecycle& life);
void StartServices(const model::Config& cfg, Lifecycle& life, ServicesOut& out);
// Routes, listeners, banner, signal watch, serving and the stops.
int Serve(const ServeOptions& opts, Lifecycle& life);

}  // namespace fl::server
