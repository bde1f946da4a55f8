/*
 * Keeps forwarded targets in a map by local port and runs a relay for those on another host.
 * Registering or updating goes through range, duplicate and loop checks before the map changes,
 * then sets up the relay and writes the row through the store callbacks. Store and relay failures
 * are logged while the entry in memory stands. A background thread probes the targets in turn and
 * records which ones answer. Relays consult a separate copy of the relay ports, so their loop
 * check needs no registry lock.
 */
#include "remote/registry.h"
#include "core/named_thread.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "core/strings.h"
#include "log/log.h"
#include "db/database.h"
#include "db/forwarded_ports.h"

namespace fl::remote {

namespace {

// The whole trimmed text must be one number: "80x", "" and a value too large for int all give
// false. The value in out counts only when the result is true.
bool parseInt(std::string_view s, int& out) {
  s = TrimSpaceView(s);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// For "3000, 8000-8100" and port 8050, the first item differs and the second splits at its dash
// into 8000 and 8100, which enclose 8050. Both ends belong to the range. Text that is not empty
// but has no usable item, such as ",", allows no port.
bool isPortInRange(int port, const std::string& ranges) {
  if (ranges.empty()) return true;
  std::string_view rest = ranges;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view item = TrimSpaceView(rest.substr(0, comma));
    if (auto dash = item.find('-'); dash == std::string_view::npos) {
      int n = 0;
      if (parseInt(item, n) && n == port) return true;
    } else {
      int a = 0, b = 0;
      // An item like "-5" has nothing before its dash, so parseInt fails and the item is passed
      // over.
      if (parseInt(item.substr(0, dash), a) && parseInt(item.substr(dash + 1), b) && a <= port && port <= b)
        return true;
    }
    if (comma == std::string_view::npos) return false;
    rest = rest.substr(comma + 1);
  }
}

bool isLocalHost(const std::string& host) {
  return host.empty() || host == "localhost" || host == "127.0.0.1" || host == "::1";
}

std::string hostDisplayName(const std::string& host) { return host.empty() ? "localhost" : host; }

// A colon in the host is taken as the sign of an IPv6 address: fe80::1 with port 8080 gives
// [fe80::1]:8080, which keeps the port apart from the address.
std::string joinHostPort(const std::string& host, int port) {
  return (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::vector<std::string> resolveHost(const std::string& hostIn) {
  std::vector<std::string> out;
  std::string host = hostIn;
  // getaddrinfo takes IPv6 addresses without brackets, so [::1] is looked up as ::1.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) return {"0.0.0.0"};
  addrinfo hints{};
  // Without a socket type, getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char ip[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, ip, sizeof ip);
    else if (ai->ai_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, ip, sizeof ip);
    else
      continue;
    out.emplace_back(ip);
  }
  freeaddrinfo(res);
  return out;
}

// Tries the host's addresses in turn until one accepts a connection, and sends no data. The
// time-out applies to each address, so a name with two silent addresses can take about 10 seconds,
// plus the name lookup.
bool checkPortActive(int port, const std::string& hostIn) {
  std::string host = hostIn.empty() ? "127.0.0.1" : hostIn;
  int timeoutMs = (host == "127.0.0.1" || host == "localhost") ? 2000 : 5000;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res) return false;
  bool ok = false;
  for (addrinfo* ai = res; ai && !ok; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc == 0) {
      // A non-blocking connect can also finish at once, and then there is nothing to wait for.
      ok = true;
    } else if (errno == EINPROGRESS) {
      pollfd pf{fd, POLLOUT, 0};
      if (::poll(&pf, 1, timeoutMs) == 1) {
        // The socket becomes writable when the connect fails too, so only SO_ERROR tells success
        // from a refusal.
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        ok = err == 0;
      }
    }
    ::close(fd);
  }
  freeaddrinfo(res);
  return ok;
}

// The callbacks keep a reference to the database, which must outlive the store and any registry
// using it. While the database is not ready they return "", so the caller sees no error although
// nothing was read or written.
PortStore DatabasePortStore(db::Database& database) {
  PortStore s;
  s.load = [&database](std::vector<ForwardedPort>& out) -> std::string {
    if (!database.Ready()) return "";
    auto rows = db::GetForwardedPorts(database);
    if (!rows) return rows.error();
    for (const auto& row : *rows) {
      ForwardedPort p;
      p.LocalPort = int(row.LocalPort);
      p.Port = int(row.Port);
      p.Host = row.Host;
      p.Name = row.Name;
      p.Protocol = row.Protocol;
      // The local port is the registry's map key and the port a relay listens on, so a row outside
      // 1 to 65535 is left out.
      if (p.LocalPort <= 0 || p.LocalPort > 65535) continue;
      out.push_back(std::move(p));
    }
    return "";
  };
  // Only these five fields are stored. Active and HasReverseProxy are worked out again at run
  // time.
  s.save = [&database](const ForwardedPort& p) -> std::string {
    if (!database.Ready()) return "";
    return db::SaveForwardedPort(database, {p.LocalPort, p.Port, p.Host, p.Name, p.Protocol}).error();
  };
  s.remove = [&database](int localPort) -> std::string {
    if (!database.Ready()) return "";
    return db::DeleteForwardedPort(database, localPort).error();
  };
  return s;
}

// Entries are restored before the health thread starts, so the map can be filled without mu_.
// Relays started meanwhile call only reachesServer, which does not use that lock.
ProxyRegistry::ProxyRegistry(Options opts) : opts_(std::move(opts)) {
  loadPortsFromDB();
  log::Info("proxy service initialized",
            {{"allowed_ports", allowed_}, {"self_port", opts_.selfPort}, {"restored_ports", ports_.size()}});
  health_ = std::thread([this] { RunNamed("proxy-health", [this] { healthLoop(); }); });
}

ProxyRegistry::~ProxyRegistry() { Stop(); }

// The first call does the work; a later one returns at the flag, even if the first is still
// closing relays.
void ProxyRegistry::Stop() {
  {
    std::lock_guard lk(stopMu_);
    if (stopping_) return;
    stopping_ = true;
  }
  stopCv_.notify_all();
  // Join before taking mu_: the health thread needs that lock to finish its pass, and waiting for
  // it with the lock held would deadlock.
  if (health_.joinable()) health_.join();
  std::unique_lock lk(mu_);
  for (auto& [port, proxy] : proxies_) proxy->Close();
  proxies_.clear();
  log::Info("proxy service stopped");
}

// A failed write is only logged, so the entry works until restart but may be missing afterwards.
void ProxyRegistry::save(const ForwardedPort& p) {
  if (!opts_.store.save) return;
  if (auto err = opts_.store.save(p); !err.empty())
    log::Error("failed to persist port to DB", {{"local_port", p.LocalPort}, {"err", err}});
}

// If the delete fails the row stays, and the entry can come back at the next start.
void ProxyRegistry::drop(int localPort) {
  if (!opts_.store.remove) return;
  if (auto err = opts_.store.remove(localPort); !err.empty())
    log::Error("failed to delete port from DB", {{"local_port", localPort}, {"err", err}});
}

void ProxyRegistry::loadPortsFromDB() {
  if (!opts_.store.load) return;
  std::vector<ForwardedPort> rows;
  if (auto err = opts_.store.load(rows); !err.empty()) {
    log::Warn("failed to load persisted ports from DB", {{"err", err}});
    return;
  }
  for (auto& p : rows) {
    // allowed_ still has its default here, as this runs from the constructor. The row itself is
    // not deleted.
    if (!isPortInRange(p.Port, allowed_)) {
      log::Warn("skipping persisted port outside allowed range", {{"port", p.Port}});
      continue;
    }
    p.Protocol = normaliseProtocol(p.Protocol);
    p.AutoDetect = false;
    // Restored entries count as inactive until the first health pass has probed them.
    p.Active = false;
    p.HasReverseProxy = false;
    // Stored before the relay is tried, so an entry whose relay fails to start is still listed.
    ports_[p.LocalPort] = p;
    if (!isLocalHost(p.Host) && leadsBackLocked(resolveHost(p.Host), p.Port, p.LocalPort)) {
      // Kept so the user sees and removes it, but never relayed: a proxy
      // into this server itself multiplies every connection it gets.
      log::Warn("persisted port leads back to this server, no reverse proxy started",
                {{"local_port", p.LocalPort}, {"target_port", p.Port}, {"host", p.Host}});
      continue;
    }
    if (!isLocalHost(p.Host)) {
      if (auto err = startReverseProxy(p.LocalPort, p.Port, p.Host, p.Protocol); !err.empty())
        log::Warn("failed to start reverse proxy on DB load",
                  {{"local_port", p.LocalPort}, {"target_port", p.Port}, {"host", p.Host}, {"err", err}});
    }
  }
  if (!ports_.empty()) log::Info("restored forwarded ports from database", {{"count", ports_.size()}});
}

// Entries are judged by their target port, not their local port. The write lock covers the whole
// sweep, so no reader sees the new ranges with the old entries.
void ProxyRegistry::SetAllowedPorts(const std::string& ranges) {
  std::unique_lock lk(mu_);
  allowed_ = TrimSpace(ranges).empty() ? std::string(kDefaultAllowedPorts) : ranges;
  for (auto it = ports_.begin(); it != ports_.end();) {
    if (isPortInRange(it->second.Port, allowed_)) {
      ++it;
      continue;
    }
    // Copied because the erase below destroys the key, which drop still needs.
    int local = it->first;
    log::Info("proxy port removed (outside allowed range)", {{"local_port", local}, {"port", it->second.Port}});
    stopReverseProxy(local);
    it = ports_.erase(it);
    drop(local);
  }
}

std::string ProxyRegistry::AllowedPorts() const {
  std::shared_lock lk(mu_);
  return allowed_;
}

bool ProxyRegistry::IsPortAllowed(int port) const {
  std::shared_lock lk(mu_);
  return isPortInRange(port, allowed_);
}

// Prefers the target's own number, then searches upwards: 3000 stays 3000 if free, otherwise 3001
// is tried next. A target below 1024, such as 80, starts at 1024. Returns 0 when nothing is free
// up to 65535; lower numbers are not tried. Only the registry's entries are consulted, not the
// system's open sockets.
int ProxyRegistry::allocateLocalPort(int port) const {
  int start = port >= 1024 ? port : 1024;
  if (port >= 1024 && !ports_.count(port)) return port;
  for (int p = port >= 1024 ? port + 1 : start; p <= 65535; ++p)
    if (!ports_.count(p)) return p;
  return 0;
}

// exceptLocal lets an update ignore the entry being changed. Registration passes 0, which matches
// no entry because local ports start at 1.
std::optional<int> ProxyRegistry::findDuplicate(int port, const std::string& host, int exceptLocal) const {
  for (const auto& [local, p] : ports_)
    if (local != exceptLocal && p.Port == port && p.Host == host) return local;
  return std::nullopt;
}

// Checks run first and return before anything is changed. Once they pass, the entry is kept even
// if its relay cannot start, and *localPortOut is written only on success.
RegistryError ProxyRegistry::RegisterPort(int port, const std::string& host, const std::string& name,
                                          const std::string& protocolIn, int* localPortOut) {
  if (port < 1 || port > 65535)
    return {RegistryError::InvalidPort, "invalid port number: " + std::to_string(port)};
  // IsPortAllowed takes the shared lock itself, so it must run before the write lock below; mu_ is
  // not recursive.
  if (!IsPortAllowed(port))
    return {RegistryError::NotAllowed, "port " + std::to_string(port) + " is not in the allowed range"};
  std::string protocol = normaliseProtocol(protocolIn);
  // Resolved before the lock: a slow name server must not hold the registry.
  std::vector<std::string> addrs = isLocalHost(host) ? std::vector<std::string>{} : resolveHost(host);

  std::unique_lock lk(mu_);
  if (auto dup = findDuplicate(port, host, 0))
    return {RegistryError::Duplicate, "port " + std::to_string(port) + " → " + hostDisplayName(host) +
                                          " is already registered (local " + std::to_string(*dup) + ")"};
  int local = allocateLocalPort(port);
  // Every local port taken: refuse rather than replace an existing entry.
  if (local == 0) return {RegistryError::NoFreePort, "no free local port for port " + std::to_string(port)};
  if (leadsBackLocked(addrs, port, local))
    return {RegistryError::LeadsBack, "port " + std::to_string(port) + " → " + hostDisplayName(host) +
                                          " leads back to this server"};

  ForwardedPort p;
  p.Port = port;
  p.LocalPort = local;
  p.Host = host;
  p.Name = name;
  p.Protocol = protocol;
  p.Active = opts_.probe(port, host);
  ports_[local] = p;
  if (!isLocalHost(host)) {
    if (auto err = startReverseProxy(local, port, host, protocol); !err.empty())
      log::Warn("failed to start reverse proxy for non-localhost target",
                {{"local_port", local}, {"target_port", port}, {"host", host}, {"err", err}});
  }
  save(p);
  log::Info("proxy port registered",
            {{"local_port", local}, {"target_port", port}, {"host", host}, {"name", name}, {"protocol", protocol}});
  if (localPortOut) *localPortOut = local;
  return {};
}

// Replaces the whole entry except AutoDetect, which is carried over. All refusals come before the
// first change, so a rejected update leaves the old entry and its relay running.
RegistryError ProxyRegistry::UpdatePort(int localPort, int port, const std::string& host, const std::string& name,
                                        const std::string& protocolIn) {
  if (port < 1 || port > 65535)
    return {RegistryError::InvalidPort, "invalid port number: " + std::to_string(port)};
  if (!IsPortAllowed(port))
    return {RegistryError::NotAllowed, "port " + std::to_string(port) + " is not in the allowed range"};
  std::string protocol = normaliseProtocol(protocolIn);
  std::vector<std::string> addrs = isLocalHost(host) ? std::vector<std::string>{} : resolveHost(host);

  std::unique_lock lk(mu_);
  auto it = ports_.find(localPort);
  if (it == ports_.end())
    return {RegistryError::NotRegistered, "local port " + std::to_string(localPort) + " is not registered"};
  if (auto dup = findDuplicate(port, host, localPort))
    return {RegistryError::Duplicate, "port " + std::to_string(port) + " → " + hostDisplayName(host) +
                                          " is already registered (local " + std::to_string(*dup) + ")"};
  // A copy, since the entry may be erased below while its old values are still needed.
  ForwardedPort old = it->second;

  int newLocal = localPort;
  // The local port follows the target only if the two were equal and the new number is free. An
  // entry 3000 to 3000 changed to 5173 moves to local port 5173, while one at 3001 for target 3000
  // stays at 3001.
  if (port != old.Port && old.LocalPort == old.Port && !ports_.count(port)) newLocal = port;
  if (leadsBackLocked(addrs, port, newLocal))
    return {RegistryError::LeadsBack, "port " + std::to_string(port) + " → " + hostDisplayName(host) +
                                          " leads back to this server"};

  // A change of name alone leaves the relay and its connections alone. Between two local targets
  // there is no relay to restart.
  bool restart = (host != old.Host || port != old.Port || protocol != old.Protocol) &&
                 (!isLocalHost(old.Host) || !isLocalHost(host));
  // The old relay must release its listening port first, as the new one may use the same number.
  if (restart) stopReverseProxy(localPort);
  if (newLocal != localPort) {
    // A proxy left at the old port (none when restart was set) moves with
    // its entry.
    if (auto px = proxies_.find(localPort); px != proxies_.end()) {
      px->second->Close();
      proxies_.erase(px);
      publishListenerPortsLocked();
      restart = !isLocalHost(host);
    }
    ports_.erase(localPort);
    // Rows go by local port, so the old one would otherwise be restored as a second entry.
    drop(localPort);
  }

  ForwardedPort p;
  p.Port = port;
  p.LocalPort = newLocal;
  p.Host = host;
  p.Name = name;
  p.Protocol = protocol;
  p.AutoDetect = old.AutoDetect;
  p.Active = opts_.probe(port, host);
  ports_[newLocal] = p;
  if (restart && !isLocalHost(host)) {
    if (auto err = startReverseProxy(newLocal, port, host, protocol); !err.empty())
      log::Warn("failed to restart reverse proxy after UpdatePort",
                {{"local_port", newLocal}, {"target_port", port}, {"host", host}, {"err", err}});
  }
  save(p);
  log::Info("proxy port updated",
            {{"local_port", newLocal}, {"target_port", port}, {"host", host}, {"name", name}, {"protocol", protocol}});
  return {};
}

// Entries for local targets have no relay, and stopReverseProxy then simply returns.
RegistryError ProxyRegistry::UnregisterPort(int localPort) {
  std::unique_lock lk(mu_);
  auto it = ports_.find(localPort);
  if (it == ports_.end())
    return {RegistryError::NotRegistered, "local port " + std::to_string(localPort) + " is not registered"};
  ports_.erase(it);
  stopReverseProxy(localPort);
  drop(localPort);
  log::Info("proxy port unregistered", {{"local_port", localPort}});
  return {};
}

std::vector<ForwardedPort> ProxyRegistry::ListPorts() const {
  std::shared_lock lk(mu_);
  std::vector<ForwardedPort> out;
  out.reserve(ports_.size());
  for (const auto& [local, p] : ports_) {
    out.push_back(p);
    // Worked out from the running relays at each call, so an entry whose relay failed to start
    // shows false.
    out.back().HasReverseProxy = proxies_.count(local) > 0;
  }
  return out;  // the map keeps them ordered by local port
}

// The caller holds the write lock, or is the constructor. On failure the error text is returned
// and the relay map is unchanged.
std::string ProxyRegistry::startReverseProxy(int localPort, int port, const std::string& host,
                                             const std::string& protocol) {
  std::string target = joinHostPort(host, port);
  std::string err;
  http::ReverseProxyOptions po;
  po.maxConns = opts_.proxyMaxConns;
  // Lets the relay repeat the loop check later, when the host name may resolve to a different
  // address than at registration. The 0 means no extra port: this relay's own port is published
  // below.
  po.reachesServer = [this](const std::string& ip, int p) { return reachesServer(ip, p, 0); };
  auto proxy = http::ReverseProxy::Create(opts_.proxyListenHost, localPort, target, protocol, err, std::move(po));
  if (!proxy) return "failed to create reverse proxy: " + err;
  proxy->Start();
  proxies_[localPort] = std::move(proxy);
  publishListenerPortsLocked();
  log::Info("reverse proxy started for non-localhost target",
            {{"local_port", localPort}, {"target", target}, {"protocol", protocol}});
  return "";
}

// Needs the write lock. The port leaves the published set only after the relay is closed.
void ProxyRegistry::stopReverseProxy(int localPort) {
  auto it = proxies_.find(localPort);
  if (it == proxies_.end()) return;
  it->second->Close();
  proxies_.erase(it);
  publishListenerPortsLocked();
  log::Info("reverse proxy stopped", {{"local_port", localPort}});
}

// The server's own ports are refused at any local address, a relay's port only where the address
// reaches the relays' listener. Takes listenersMu_ but not mu_, so it can be called with or
// without the registry lock.
bool ProxyRegistry::reachesServer(const std::string& ip, int port, int extraProxyPort) const {
  for (int p : opts_.ownPorts)
    if (p == port && http::IsLocalAddress(ip)) return true;
  bool proxyPort = port == extraProxyPort;
  if (!proxyPort) {
    std::lock_guard lk(listenersMu_);
    proxyPort = listeners_.count(port) > 0;
  }
  return proxyPort && http::ReachesListener(ip, opts_.proxyListenHost);
}

bool ProxyRegistry::leadsBackLocked(const std::vector<std::string>& addrs, int port, int localPort) const {
  for (const auto& a : addrs)
    if (reachesServer(a, port, localPort)) return true;
  return false;
}

// Call after each change to proxies_ with mu_ held. The set is built first, so listenersMu_ is
// held just for the swap.
void ProxyRegistry::publishListenerPortsLocked() {
  std::set<int> ports;
  for (const auto& [local, proxy] : proxies_) ports.insert(local);
  std::lock_guard lk(listenersMu_);
  listeners_ = std::move(ports);
}

// Works from a copy of the targets, so slow probes do not block callers of the registry.
void ProxyRegistry::checkAllPorts() {
  struct Target {
    int local, port;
    std::string host;
  };
  std::vector<Target> targets;
  {
    std::shared_lock lk(mu_);
    for (const auto& [local, p] : ports_) targets.push_back({local, p.Port, p.Host});
  }
  for (const auto& t : targets) {
    {
      // Checked before each probe, so Stop waits for at most the probe in progress instead of the
      // whole list.
      std::lock_guard lk(stopMu_);
      if (stopping_) return;
    }
    bool active = opts_.probe(t.port, t.host);
    std::unique_lock lk(mu_);
    // Looked up again because the entry may have been removed during the probe.
    if (auto it = ports_.find(t.local); it != ports_.end()) it->second.Active = active;
  }
}

void ProxyRegistry::healthLoop() {
  for (;;) {
    checkAllPorts();
    std::unique_lock lk(stopMu_);
    // The interval counts from the end of a pass. The predicate catches a stop that was set before
    // the wait began, whose notification would otherwise be missed.
    if (stopCv_.wait_for(lk, opts_.healthInterval, [this] { return stopping_; })) return;
  }
}

}  // namespace fl::remote
