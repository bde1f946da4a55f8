// The SSH tunnel server: password login for one fixed user, local port
// forwards (direct-tcpip channels) to any host at the ports the
// forwarded-port registry's ranges allow, nothing else (no shell, no exec,
// no remote forwards).
//
// Threads: the accept loop (which also sweeps the lock-out records and ends
// connections that did not log in in time) and one thread per connection
// that owns everything of its libssh session: key exchange, authentication,
// and one event loop that moves the data of all the connection's forwards.
// Connections are capped per address and in all. Stop shuts every socket
// down and joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/result.h"
#include "handler/auth.h"

namespace fl::remote {

class ProxyRegistry;

constexpr const char* kSSHUser = "fernlathe";

struct SSHConnectionStats {
  bool Connected = false;
  int ClientCount = 0;
  int ActiveChannels = 0;
  std::optional<std::chrono::system_clock::time_point> LastConnectedAt;
};

class SSHServer {
 public:
  struct Options {
    std::string listenHost = "0.0.0.0";
    int port = 0;               // the SSH port (already resolved by the caller)
    std::string hostKeyPath;    // "" : an ephemeral key
    // Checks a password against the server's live authentication state, so
    // a password change applies to the next login at once.
    std::function<bool(const std::string& password)> checkPassword;
    ProxyRegistry* registry = nullptr;  // its port ranges; absent: every forward is refused
    // Open connections from one client address, and in all; more are
    // closed at accept. Every connection is a thread, so both are bounded.
    size_t maxConnsPerAddress = 16;
    size_t maxConns = 256;
    // A connection must have logged in within this time from its accept,
    // whatever it sends, or it is closed.
    std::chrono::milliseconds preAuthTimeout{std::chrono::seconds(30)};
  };
  explicit SSHServer(Options opts);
  ~SSHServer();  // Stop

  // Sets up the host key, listens and starts the accept thread. Fails with
  // "ssh: failed to setup host key: ..." or "ssh: failed to listen on ...".
  Status Start();
  // Safe to call twice.
  void Stop();

  int Port() const { return opts_.port; }
  std::string Fingerprint() const;
  SSHConnectionStats ConnectionStats() const;

  struct Impl;

 private:
  Options opts_;
  std::shared_ptr<Impl> impl_;
};

// Loads the host key (fixing a group/world-readable mode to 0600) or creates
// a P-256 "EC PRIVATE KEY" PEM file with mode 0600; an unsavable key becomes
// ephemeral. Returns the PEM text or sets err.
std::string LoadOrCreateHostKey(const std::string& path, std::string& err);

}  // namespace fl::remote
