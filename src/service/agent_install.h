// Installation of a missing agent program: runs the install command of an
// agent kind's descriptor and reports every line it prints, in order, then
// its outcome. One installation at a time in the whole server; a second
// request is refused, never queued.
//
// The command is split at white space and run directly from that argument
// list (shell syntax reaches the program as plain words), in a process group
// of its own, with an environment from which the server's secrets were
// removed. The group is killed when the request ends (the client went away),
// when the deadline passes, or when the installer stops with the server.
//
// Threads per installation: the request's thread writes every event (through
// the sink), one reader takes the lines of both output streams into a
// bounded queue. The reader stops once the installation is over, so it never
// waits for room in a queue nobody reads any more.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"

namespace fl::service {

// Where an installation reports. Each call returns false when the client
// has gone away, which ends the installation without a further event.
class InstallSink {
 public:
  virtual ~InstallSink() = default;
  virtual bool Event(const std::string& name, const nlohmann::ordered_json& data) = 0;
  virtual bool Heartbeat() = 0;
};

// The part of the server's environment an installer is given, by allow
// list: PATH, HOME, USER, LOGNAME, SHELL, LANG, LC_*, TERM, TMPDIR, the
// proxy variables (http_proxy, https_proxy, no_proxy, all_proxy, in either
// case), npm_config_* (either case) and NODE_*. Of these, a name that says
// it holds a key, token, secret, password, credential or auth (an npm
// registry token, say) and any value that is one of `secretValues` (the
// password, configured API keys) are left out as well.
std::vector<std::string> InstallEnvironment(const std::vector<std::string>& env,
                                            const std::set<std::string>& secretValues);

class AgentInstaller {
 public:
  struct Options {
    std::chrono::milliseconds heartbeat{15000};
    std::chrono::milliseconds deadline{600000};
    size_t lineQueue = 64;
    size_t maxLine = 65536;
    // The secret values to keep out of the child's environment, asked at
    // every installation (the password may change while the server runs).
    std::function<std::set<std::string>()> secretValues;
    // The server's program, run as the installer's guard so it dies with
    // the server (empty: unguarded).
    std::string guardProgram;
  };

  explicit AgentInstaller(Options opts);
  ~AgentInstaller();
  AgentInstaller(const AgentInstaller&) = delete;
  AgentInstaller& operator=(const AgentInstaller&) = delete;

  // The right to run the one installation; released when destroyed.
  class Slot {
   public:
    explicit Slot(std::unique_lock<std::mutex> lk) : lk_(std::move(lk)) {}

   private:
    std::unique_lock<std::mutex> lk_;
  };
  // Null while another installation runs (or after Stop).
  std::unique_ptr<Slot> TryAcquire();

  // Runs one installation, from "install_start" to its final event, and
  // returns when it is over. `reqCtx` ends when the client goes away.
  void Run(const Slot& slot, const std::string& backendID, const std::string& command, const ContextPtr& reqCtx,
           InstallSink& sink);

  // Kills a running installation and refuses new ones. Safe to call twice.
  void Stop();

 private:
  Options opts_;
  std::mutex installMu_;
  ContextPtr stopped_ = Context::WithCancel(Context::Background());
};

}  // namespace fl::service
