// The forwarded-port registry: the development servers the user wants to
// reach from the phone, each keyed by the local port the phone's SSH client
// opens, the allowed port ranges, a reverse proxy on 127.0.0.1 for every
// target on another host, persistence in the forwarded_ports table and a
// health loop that probes every target every 5 seconds.
//
// Threading: one read-write lock over the entries, the proxies and the
// ranges. Register, update, unregister, SetAllowedPorts and Stop hold the
// write lock for their whole work (probe and proxy start included); the
// health loop probes without the lock and takes it only to store a result.
// The health thread is owned here and joined by Stop.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "db/database.h"
#include "http/proxy.h"

namespace fl::remote {

// The range used when no ranges are configured: forwarding must never
// default to every port of the host.
constexpr const char* kDefaultAllowedPorts = "1024-65535";

struct ForwardedPort {
  int Port = 0;
  int LocalPort = 0;
  std::string Host;
  std::string Name;
  std::string Protocol = "http";
  bool AutoDetect = false;
  bool Active = false;
  bool HasReverseProxy = false;
};

// Where entries are kept across restarts. Each function returns "" or an
// error text. The default binds to the main database through its single
// writer; tests pass an in-memory one.
struct PortStore {
  std::function<std::string(std::vector<ForwardedPort>&)> load;
  std::function<std::string(const ForwardedPort&)> save;
  std::function<std::string(int localPort)> remove;
};
PortStore DatabasePortStore(db::Database& database);

// Empty text: true. Items "N" or "A-B" separated by commas, blanks ignored,
// unparsable items ignored.
bool isPortInRange(int port, const std::string& ranges);
// "", "localhost", "127.0.0.1" and "::1" byte for byte.
bool isLocalHost(const std::string& host);
std::string hostDisplayName(const std::string& host);
// host:port with IPv6 hosts in brackets.
std::string joinHostPort(const std::string& host, int port);
// The addresses a host name stands for ("" for the unspecified address);
// empty when it does not resolve.
std::vector<std::string> resolveHost(const std::string& host);
// TCP connect attempt (2 s to the loopback names, 5 s otherwise).
bool checkPortActive(int port, const std::string& host);

// The registry's own errors carry a text for the logs; the API answers them
// with its own status and key.
struct RegistryError {
  enum Kind { None, InvalidPort, NotAllowed, Duplicate, NotRegistered, NoFreePort, LeadsBack } kind = None;
  std::string message;
  explicit operator bool() const { return kind != None; }
};

class ProxyRegistry {
 public:
  struct Options {
    int selfPort = 0;
    PortStore store;
    // Reachability probe; tests replace it.
    std::function<bool(int port, const std::string& host)> probe = checkPortActive;
    std::chrono::milliseconds healthInterval{5000};
    // Address the reverse proxies listen on.
    std::string proxyListenHost = "127.0.0.1";
    // The server's other listening ports (HTTP, development, SSH). A target
    // on this host at one of them, or at any reverse proxy's port, would
    // relay into the server itself and is refused.
    std::vector<int> ownPorts;
    // Connections each reverse proxy relays at once.
    size_t proxyMaxConns = 64;
  };
  // Restores persisted entries (within the default ranges) and starts the
  // health loop.
  explicit ProxyRegistry(Options opts);
  ~ProxyRegistry();  // Stop

  // Replaces the ranges ("" means the default ranges) and drops every entry
  // whose target they refuse, with its row.
  void SetAllowedPorts(const std::string& ranges);
  std::string AllowedPorts() const;
  bool IsPortAllowed(int port) const;

  RegistryError RegisterPort(int port, const std::string& host, const std::string& name, const std::string& protocol,
                             int* localPort);
  RegistryError UpdatePort(int localPort, int port, const std::string& host, const std::string& name,
                           const std::string& protocol);
  RegistryError UnregisterPort(int localPort);
  std::vector<ForwardedPort> ListPorts() const;
  int SelfPort() const { return opts_.selfPort; }

  // Closes every reverse proxy and joins the health thread; entries and rows
  // stay. Safe to call twice.
  void Stop();

  // One pass of the health loop (also run by the loop itself).
  void checkAllPorts();

 private:
  static std::string normaliseProtocol(const std::string& p) { return p == "https" ? "https" : "http"; }
  int allocateLocalPort(int port) const;
  std::optional<int> findDuplicate(int port, const std::string& host, int exceptLocal) const;
  std::string startReverseProxy(int localPort, int port, const std::string& host, const std::string& protocol);
  // Lock held. True when a connection to one of the addresses (the target
  // host resolved) at port reaches a listener of this server: an own port
  // at any address of this host, or a reverse proxy's listener (localPort
  // being the one about to be set up).
  bool leadsBackLocked(const std::vector<std::string>& addrs, int port, int localPort) const;
  // The reverse proxies' ports, read by the proxies on every connect
  // (without the registry's lock, which is held while a proxy is closed).
  void publishListenerPortsLocked();
  bool reachesServer(const std::string& ip, int port, int extraProxyPort) const;
  void stopReverseProxy(int localPort);
  void save(const ForwardedPort& p);
  void drop(int localPort);
  void loadPortsFromDB();
  void healthLoop();

  Options opts_;
  mutable std::shared_mutex mu_;
  std::map<int, ForwardedPort> ports_;
  std::map<int, std::unique_ptr<http::ReverseProxy>> proxies_;
  std::string allowed_ = kDefaultAllowedPorts;
  mutable std::mutex listenersMu_;
  std::set<int> listeners_;

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::thread health_;
};

// Listening TCP ports of the host, for the detection API.
struct DetectedPort {
  int Port = 0;
  std::string Protocol;  // "https", "http" or "other"
  std::string ProcessName;
  std::string ProcessArgs;  // always empty
};

// One listening socket as /proc/net/tcp{,6} shows it.
struct ListeningSocket {
  int port = 0;
  unsigned long inode = 0;
};
// Parses the text of /proc/net/tcp or /proc/net/tcp6: the sockets in the
// listening state, header line and malformed lines skipped.
std::vector<ListeningSocket> ParseProcNetTCP(const std::string& text);
// "https", "http" or "other", given a TLS probe.
std::string classifyPort(int port, const std::string& processName, const std::function<bool(int)>& tlsProbe);
bool detectTLS(int port);
// Every listening port but selfPort, sorted, with the owning process's name
// from /proc/<pid>/comm when it is visible to this user.
std::vector<DetectedPort> DetectListeningPorts(int selfPort, const std::string& procRoot = "/proc");

}  // namespace fl::remote
