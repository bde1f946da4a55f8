#include "remote/ssh_server.h"
#include "core/named_thread.h"
#include "core/workers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "log/log.h"
#include "remote/registry.h"

namespace fl::remote {

namespace {

using Clock = std::chrono::system_clock;

std::string generatePEM(std::string& err) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) {
    err = "failed to generate ECDSA key";
    return "";
  }
  BIO* bio = BIO_new(BIO_s_mem());
  std::string pem;
  // The traditional form is the SEC 1 "EC PRIVATE KEY" block.
  if (bio && PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1) {
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    pem.assign(data, size_t(n));
  } else {
    err = "failed to marshal ECDSA key";
  }
  BIO_free(bio);
  EVP_PKEY_free(key);
  return pem;
}

std::string ephemeral(std::string& err) {
  auto pem = generatePEM(err);
  if (!pem.empty()) log::Info("ssh: using ephemeral host key (will change on restart)");
  return pem;
}

}  // namespace

std::string LoadOrCreateHostKey(const std::string& path, std::string& err) {
  if (path.empty()) return ephemeral(err);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      err = "failed to read host key file " + path + ": " + strerror(errno);
      return "";
    }
    auto pem = generatePEM(err);
    if (pem.empty()) return "";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool saved = fd >= 0 && ::write(fd, pem.data(), pem.size()) == ssize_t(pem.size());
    if (fd >= 0) ::close(fd);
    if (!saved) {
      log::Warn("ssh: could not save host key, using ephemeral key", {{"path", path}, {"err", std::string(strerror(errno))}});
      if (fd >= 0) ::unlink(path.c_str());
      return ephemeral(err);
    }
    log::Info("ssh: generated and saved new host key", {{"path", path}});
    return pem;
  }
  if (st.st_mode & 077) {
    char mode[8];
    snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    log::Warn("ssh: host key file has overly permissive permissions, fixing", {{"path", path}, {"mode", std::string(mode)}});
    if (::chmod(path.c_str(), 0600) != 0)
      log::Warn("ssh: could not fix host key file permissions", {{"err", std::string(strerror(errno))}});
  }
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    err = "failed to read host key file " + path + ": " + strerror(errno);
    return "";
  }
  std::stringstream ss;
  ss << f.rdbuf();
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(ss.str().c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
    err = "failed to parse host key from " + path + ": not a private key libssh can read";
    return "";
  }
  ssh_key_free(key);
  log::Info("ssh: loaded host key from file", {{"path", path}});
  return ss.str();
}

struct SSHServer::Impl : std::enable_shared_from_this<Impl> {
  Options opts;
  std::string pem;
  ssh_bind bind = nullptr;
  int listenFd = -1;
  std::atomic<bool> stopping{false};
  std::thread acceptThread;

  mutable std::mutex mu;  // guards the statistics and the connection list
  int connCount = 0;
  int activeChannels = 0;
  std::optional<Clock::time_point> lastConnected;
  std::string fingerprint;

  // The sockets of the open connections, which Stop shuts down; a slot
  // holds -1 once its session is about to close it. Each with its client
  // address and the time by which it must have logged in (none once it
  // did). Guarded by mu.
  struct ConnInfo {
    std::string addr;
    std::optional<std::chrono::steady_clock::time_point> loginBy;
  };
  std::map<std::shared_ptr<int>, ConnInfo> connFds;
  std::map<std::string, size_t> perAddr;  // open connections per address
  uint64_t refusedPending = 0;            // refused at accept since the last report
  std::chrono::steady_clock::time_point lastRefusedLog{};
  // One named thread per connection; Stop joins them.
  WorkerGroup conns;

  handler::LoginLimiter limiter;

  void acceptLoop();
  void serve(ssh_session s, const std::shared_ptr<int>& fd, std::string remote);
  // Called before libssh closes the socket, so Stop never shuts down a
  // descriptor number that has been reused.
  void releaseFd(const std::shared_ptr<int>& fd) {
    std::lock_guard lk(mu);
    *fd = -1;
  }
  void loggedIn(const std::shared_ptr<int>& fd) {
    std::lock_guard lk(mu);
    if (auto it = connFds.find(fd); it != connFds.end()) it->second.loginBy.reset();
  }
  // True when a connection from addr may open; it is then counted.
  bool admit(const std::shared_ptr<int>& fd, const std::string& addr) {
    std::lock_guard lk(mu);
    size_t& n = perAddr[addr];
    if ((opts.maxConns > 0 && connFds.size() >= opts.maxConns) ||
        (opts.maxConnsPerAddress > 0 && n >= opts.maxConnsPerAddress)) {
      if (n == 0) perAddr.erase(addr);
      refusedPending++;
      return false;
    }
    n++;
    connFds[fd] = ConnInfo{addr, std::chrono::steady_clock::now() + opts.preAuthTimeout};
    return true;
  }
  void forget(const std::shared_ptr<int>& fd) {
    std::lock_guard lk(mu);
    auto it = connFds.find(fd);
    if (it == connFds.end()) return;
    if (auto a = perAddr.find(it->second.addr); a != perAddr.end() && --a->second == 0) perAddr.erase(a);
    connFds.erase(it);
  }
  // Ends the connections past their login time, and reports refusals.
  void sweep();
  bool authenticate(ssh_session s, const std::string& addr, std::string& user);
};

namespace {

// One forwarded channel and its TCP connection to the target. Everything
// here runs on the connection's thread inside its event loop. The target is
// dialled without blocking, so a slow or unreachable host holds up none of
// the connection's other forwards; what the client sends meanwhile waits in
// pending.
struct Forward {
  SSHServer::Impl* srv = nullptr;
  ssh_channel ch = nullptr;
  int sock = -1;
  bool fdWatched = false;
  bool connecting = false;  // the dial is under way (the socket is watched for writability)
  bool connected = false;   // the dial ended well; the loop switches the socket to reading
  bool sockEof = false;     // the target closed its sending side
  bool chEof = false;       // the client sent EOF
  bool broken = false;      // channel closed or socket failed
  std::string pending;      // client bytes that arrived while connecting
  std::string target, originator;
  ssh_channel_callbacks_struct cb{};
};

// Client bytes held while the target is being dialled; past this the
// forward is given up rather than buffering without bound.
constexpr size_t kPendingLimit = 4 * 1024 * 1024;

bool sendAll(int sock, const char* p, size_t left) {
  while (left > 0) {
    ssize_t n = ::send(sock, p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= size_t(n);
  }
  return true;
}

// The socket blocks again once connected: the channel-to-target copy
// writes through it whole.
void setBlocking(int fd) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

int onChannelData(ssh_session, ssh_channel, void* data, uint32_t len, int, void* ud) {
  auto* f = static_cast<Forward*>(ud);
  if (f->broken) return int(len);
  if (f->connecting) {
    if (f->pending.size() + len > kPendingLimit) {
      f->broken = true;
    } else {
      f->pending.append(static_cast<const char*>(data), len);
    }
    return int(len);
  }
  if (!sendAll(f->sock, static_cast<const char*>(data), len)) f->broken = true;
  return int(len);
}

void onChannelEof(ssh_session, ssh_channel, void* ud) {
  auto* f = static_cast<Forward*>(ud);
  f->chEof = true;
  if (!f->connecting) ::shutdown(f->sock, SHUT_WR);
}

void onChannelClose(ssh_session, ssh_channel, void* ud) { static_cast<Forward*>(ud)->broken = true; }

int onSocketEvent(socket_t fd, int, void* ud) {
  auto* f = static_cast<Forward*>(ud);
  if (f->connecting) {
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err == EINPROGRESS || err == EALREADY) return 0;
    f->connecting = false;
    if (err != 0) {
      log::Debug("ssh: backend unreachable", {{"target", f->target}, {"err", std::string(strerror(err))}});
      f->broken = true;
      return 0;
    }
    // From here the client's bytes go straight to the target, so what
    // arrived meanwhile goes first.
    setBlocking(fd);
    log::Debug("ssh: forwarding connection", {{"target", f->target}, {"originator", f->originator}});
    if (!f->pending.empty() && !sendAll(fd, f->pending.data(), f->pending.size())) f->broken = true;
    f->pending.clear();
    f->pending.shrink_to_fit();
    if (f->chEof) ::shutdown(fd, SHUT_WR);
    f->connected = true;  // the event loop re-arms the socket for reading
    return 0;
  }
  if (f->sockEof || f->broken) return 0;
  char buf[32 * 1024];
  // Never waits: a channel write that must wait for the client polls the
  // session again from inside this callback, and that inner poll can call
  // here for a socket whose readiness was already taken, which a blocking
  // read would then hold (and the whole session with it) for ever.
  ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) {
    if (ssh_channel_write(f->ch, buf, uint32_t(n)) == SSH_ERROR) f->broken = true;
  } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
    f->sockEof = true;
    if (ssh_channel_is_open(f->ch)) ssh_channel_send_eof(f->ch);
  }
  return 0;
}

// Starts a TCP connection to host:port without waiting for it. Returns the
// socket (connected or still connecting) or -1 with errno set. A name that
// is not an address is looked up here, which does block this connection's
// thread for the time of the lookup.
int startDial(const std::string& host, int port, bool& inProgress) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (gai != 0 || !res) {
    errno = gai == EAI_SYSTEM ? errno : EHOSTUNREACH;
    return -1;
  }
  int fd = -1;
  int lastErr = EHOSTUNREACH;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      lastErr = errno;
      continue;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      inProgress = false;
      setBlocking(fd);
      break;
    }
    if (errno == EINPROGRESS) {
      inProgress = true;
      break;
    }
    lastErr = errno;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) errno = lastErr;
  return fd;
}

struct SessionCtx {
  SSHServer::Impl* srv;
  ssh_session session;
  ssh_event event;
  std::list<std::unique_ptr<Forward>> forwards;
};

std::string channelTypeName(int subtype) {
  switch (subtype) {
    case SSH_CHANNEL_SESSION: return "session";
    case SSH_CHANNEL_DIRECT_TCPIP: return "direct-tcpip";
    case SSH_CHANNEL_FORWARDED_TCPIP: return "forwarded-tcpip";
    case SSH_CHANNEL_X11: return "x11";
    case SSH_CHANNEL_AUTH_AGENT: return "auth-agent@openssh.com";
    default: return "unknown";  // libssh keeps no name for types it does not know
  }
}

// libssh 0.10 refuses a channel only through ssh_message_reply_default,
// which always sends reason 1 (administratively prohibited) with an empty
// description; the functions that build packets are private to the library,
// so no other reason code or text can go into the refusal itself. The text
// reaches the client as an SSH debug message sent just before the refusal
// (OpenSSH prints it with -v as "Remote: <text>").
void refuseChannel(ssh_session s, ssh_message msg, const std::string& why) {
  ssh_send_debug(s, why.c_str(), 1);
  ssh_message_reply_default(msg);
}

// Forwards reach any host, at the ports the registry's ranges allow; the
// tunnel opens nothing else (no shells, no commands, no remote forwards).
int onMessage(ssh_session s, ssh_message msg, void* ud) {
  auto* ctx = static_cast<SessionCtx*>(ud);
  if (ssh_message_type(msg) != SSH_REQUEST_CHANNEL_OPEN) return 1;  // refused by the default reply
  if (ssh_message_subtype(msg) != SSH_CHANNEL_DIRECT_TCPIP) {
    std::string type = channelTypeName(ssh_message_subtype(msg));
    log::Debug("ssh: rejecting unknown channel type", {{"type", type}});
    refuseChannel(s, msg, "unknown channel type: " + type);
    return 0;
  }
  const char* dest = ssh_message_channel_request_open_destination(msg);
  int port = ssh_message_channel_request_open_destination_port(msg);
  std::string host = dest ? dest : "";
  if (host.empty() || host == "localhost") host = "127.0.0.1";
  auto* reg = ctx->srv->opts.registry;
  if (!reg || !reg->IsPortAllowed(port)) {
    log::Debug("ssh: port not allowed", {{"port", port}});
    refuseChannel(s, msg, "port " + std::to_string(port) + " is not allowed");
    return 0;
  }
  std::string target = joinHostPort(host, port);
  ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
  if (!ch) {
    log::Debug("ssh: could not accept channel", {{"err", std::string(ssh_get_error(s))}});
    return 0;
  }
  // The client sees the channel open, then close when the target cannot be
  // reached.
  bool inProgress = false;
  int sock = startDial(host, port, inProgress);
  if (sock < 0) {
    log::Debug("ssh: backend unreachable", {{"target", target}, {"err", std::string(strerror(errno))}});
    ssh_channel_close(ch);
    ssh_channel_free(ch);
    return 0;
  }
  const char* orig = ssh_message_channel_request_open_originator(msg);
  auto f = std::make_unique<Forward>();
  f->srv = ctx->srv;
  f->ch = ch;
  f->sock = sock;
  f->target = target;
  f->originator = joinHostPort(orig ? orig : "", ssh_message_channel_request_open_originator_port(msg));
  f->connecting = inProgress;
  f->connected = !inProgress;
  f->cb.userdata = f.get();
  f->cb.channel_data_function = onChannelData;
  f->cb.channel_eof_function = onChannelEof;
  f->cb.channel_close_function = onChannelClose;
  ssh_callbacks_init(&f->cb);
  ssh_set_channel_callbacks(ch, &f->cb);
  if (inProgress)
    f->fdWatched = ssh_event_add_fd(ctx->event, sock, POLLOUT, onSocketEvent, f.get()) == SSH_OK;
  else
    log::Debug("ssh: forwarding connection", {{"target", f->target}, {"originator", f->originator}});
  {
    std::lock_guard lk(ctx->srv->mu);
    ctx->srv->activeChannels++;
  }
  ctx->forwards.push_back(std::move(f));
  return 0;
}

// A dial that has succeeded: the socket is watched for reading from now on
// (not inside its own callback, which must not change the event it runs in).
void startReading(SessionCtx& ctx, Forward& f) {
  f.connected = false;
  if (f.fdWatched) ssh_event_remove_fd(ctx.event, f.sock);
  f.fdWatched = ssh_event_add_fd(ctx.event, f.sock, POLLIN, onSocketEvent, &f) == SSH_OK;
}

void finishForward(SessionCtx& ctx, Forward& f) {
  if (f.fdWatched) ssh_event_remove_fd(ctx.event, f.sock);
  f.fdWatched = false;
  ::close(f.sock);
  // A freed channel stays with the session until the client's close
  // arrives, and the session still calls its callbacks meanwhile (when the
  // socket can be written again, say): they must not point into this
  // Forward, which goes away now.
  ssh_remove_channel_callbacks(f.ch, &f.cb);
  if (ssh_channel_is_open(f.ch)) ssh_channel_close(f.ch);
  ssh_channel_free(f.ch);
  std::lock_guard lk(f.srv->mu);
  f.srv->activeChannels--;
}

std::string peerAddress(const sockaddr_storage& ss) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_addr, ip, sizeof ip);
  else
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&ss)->sin_addr, ip, sizeof ip);
  return ip;
}

}  // namespace

SSHServer::SSHServer(Options opts) : opts_(std::move(opts)), impl_(std::make_shared<Impl>()) { impl_->opts = opts_; }

SSHServer::~SSHServer() { Stop(); }

Status SSHServer::Start() {
  std::string err;
  impl_->pem = LoadOrCreateHostKey(opts_.hostKeyPath, err);
  if (impl_->pem.empty()) return Err("ssh: failed to setup host key: " + err);
  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_base64(impl_->pem.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK)
    return Err("ssh: failed to setup host key: failed to create signer from generated key");
  {
    ssh_key pub = nullptr;
    unsigned char* hash = nullptr;
    size_t hlen = 0;
    if (ssh_pki_export_privkey_to_pubkey(key, &pub) == SSH_OK &&
        ssh_get_publickey_hash(pub, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) == 0) {
      char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
      if (fp) {
        std::lock_guard lk(impl_->mu);
        impl_->fingerprint = fp;
        ssh_string_free_char(fp);
      }
      ssh_clean_pubkey_hash(&hash);
    }
    ssh_key_free(pub);
  }
  impl_->bind = ssh_bind_new();
  // The bind owns the key from here on.
  ssh_bind_options_set(impl_->bind, SSH_BIND_OPTIONS_IMPORT_KEY, key);

  std::string addr = opts_.listenHost + ":" + std::to_string(opts_.port);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(opts_.port));
  inet_pton(AF_INET, opts_.listenHost.c_str(), &a.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    std::string e = strerror(errno);
    if (fd >= 0) ::close(fd);
    return Err("ssh: failed to listen on " + addr + ": " + e);
  }
  impl_->listenFd = fd;
  impl_->acceptThread = std::thread([impl = impl_] { RunNamed("ssh-accept", [&] { impl->acceptLoop(); }); });
  log::Info("SSH tunnel server started", {{"addr", addr}, {"fingerprint", Fingerprint()}});
  return Ok();
}

void SSHServer::Stop() {
  if (impl_->stopping.exchange(true)) return;
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  {
    std::lock_guard lk(impl_->mu);
    for (const auto& [fd, info] : impl_->connFds)
      if (*fd >= 0) ::shutdown(*fd, SHUT_RDWR);
  }
  impl_->conns.JoinAll();
  if (impl_->listenFd >= 0) ::close(impl_->listenFd);
  impl_->listenFd = -1;
  if (impl_->bind) ssh_bind_free(impl_->bind);
  impl_->bind = nullptr;
  log::Info("SSH tunnel server stopped");
}

std::string SSHServer::Fingerprint() const {
  std::lock_guard lk(impl_->mu);
  return impl_->fingerprint;
}

SSHConnectionStats SSHServer::ConnectionStats() const {
  std::lock_guard lk(impl_->mu);
  SSHConnectionStats s;
  s.ClientCount = impl_->connCount;
  s.Connected = impl_->connCount > 0;
  s.ActiveChannels = impl_->activeChannels;
  s.LastConnectedAt = impl_->lastConnected;
  return s;
}

void SSHServer::Impl::sweep() {
  auto now = std::chrono::steady_clock::now();
  uint64_t refused = 0;
  {
    std::lock_guard lk(mu);
    for (auto& [fd, info] : connFds) {
      if (!info.loginBy || now < *info.loginBy || *fd < 0) continue;
      // The session's own thread sees its socket fail and ends.
      ::shutdown(*fd, SHUT_RDWR);
      info.loginBy.reset();
    }
    if (refusedPending > 0 && now - lastRefusedLog >= std::chrono::seconds(10)) {
      refused = refusedPending;
      refusedPending = 0;
      lastRefusedLog = now;
    }
  }
  if (refused > 0)
    log::Warn("ssh: connections refused",
              {{"refused", refused}, {"per_address", opts.maxConnsPerAddress}, {"total", opts.maxConns}});
}

void SSHServer::Impl::acceptLoop() {
  auto nextSweep = std::chrono::steady_clock::now() + std::chrono::minutes(10);
  while (!stopping) {
    pollfd pf{listenFd, POLLIN, 0};
    int rc = ::poll(&pf, 1, 500);
    sweep();
    if (std::chrono::steady_clock::now() >= nextSweep) {
      limiter.cleanup();
      nextSweep = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    }
    if (rc <= 0) continue;
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    int cfd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (cfd < 0) {
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
        log::Error("ssh: accept error", {{"err", std::string(strerror(errno))}});
      if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    auto fdSlot = std::make_shared<int>(cfd);
    std::string remote = peerAddress(peer);
    if (!admit(fdSlot, remote)) {
      ::close(cfd);
      continue;
    }
    ssh_session s = ssh_new();
    if (!s || ssh_bind_accept_fd(bind, s, cfd) != SSH_OK) {
      log::Error("ssh: accept error", {{"err", std::string(s ? ssh_get_error(bind) : "out of memory")}});
      if (s) ssh_free(s);
      forget(fdSlot);
      ::close(cfd);
      continue;
    }
    conns.Spawn("ssh-conn", [self = shared_from_this(), s, fdSlot, remote] {
      try {
        self->serve(s, fdSlot, remote);
      } catch (const std::exception& e) {
        log::Error("ssh: connection failed", {{"err", std::string(e.what())}});
      }
      self->forget(fdSlot);
    });
    // A stop that began while this connection was being set up must still
    // reach its socket.
    if (stopping) ::shutdown(cfd, SHUT_RDWR);
  }
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
bool SSHServer::Impl::authenticate(ssh_session s, const std::string& addr, std::string& user) {
  while (!stopping) {
    ssh_message m = ssh_message_get(s);
    if (!m) return false;
    bool ok = false;
    if (ssh_message_type(m) == SSH_REQUEST_AUTH && ssh_message_subtype(m) == SSH_AUTH_METHOD_PASSWORD) {
      const char* u = ssh_message_auth_user(m);
      const char* p = ssh_message_auth_password(m);
      // The attempt counts as a failure before the check, so parallel
      // attempts cannot slip past the limit; success clears the record.
      if (!limiter.beginAttempt(addr)) {
        log::Warn("ssh: too many authentication failures", {{"remote", addr}});
      } else if (u && std::string(u) == kSSHUser && p && opts.checkPassword && opts.checkPassword(p)) {
        limiter.reset(addr);
        user = u;
        ok = true;
      } else {
        log::Debug("ssh: authentication failed", {{"remote", addr}, {"user", std::string(u ? u : "")}});
      }
    }
    if (ok) {
      ssh_message_auth_reply_success(m, 0);
      ssh_message_free(m);
      return true;
    }
    if (ssh_message_type(m) == SSH_REQUEST_AUTH) {
      ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_PASSWORD);
    }
    ssh_message_reply_default(m);
    ssh_message_free(m);
  }
  return false;
}
#pragma GCC diagnostic pop

void SSHServer::Impl::serve(ssh_session s, const std::shared_ptr<int>& fd, std::string remote) {
  // A client that connects and then stays silent must not hold its thread
  // for ever: the key exchange and each login step get a time limit.
  long timeoutSec = 60;
  ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeoutSec);
  if (ssh_handle_key_exchange(s) != SSH_OK) {
    log::Debug("ssh: handshake failed", {{"err", std::string(ssh_get_error(s))}});
    releaseFd(fd);
    ssh_disconnect(s);
    ssh_free(s);
    return;
  }
  std::string user;
  if (!authenticate(s, remote, user)) {
    log::Debug("ssh: handshake failed", {{"err", std::string("authentication failed")}});
    releaseFd(fd);
    ssh_disconnect(s);
    ssh_free(s);
    return;
  }
  loggedIn(fd);
  log::Info("ssh: client connected", {{"remote", remote}, {"user", user}});
  {
    std::lock_guard lk(mu);
    connCount++;
    lastConnected = Clock::now();
  }

  SessionCtx ctx{this, s, ssh_event_new(), {}};
  ssh_set_message_callback(s, onMessage, &ctx);
  ssh_event_add_session(ctx.event, s);
  while (!stopping) {
    int rc = ssh_event_dopoll(ctx.event, 250);
    for (auto it = ctx.forwards.begin(); it != ctx.forwards.end();) {
      Forward& f = **it;
      if (f.connected && !f.broken) startReading(ctx, f);
      if (f.sockEof && f.fdWatched) {
        ssh_event_remove_fd(ctx.event, f.sock);
        f.fdWatched = false;
      }
      if (f.broken || (f.sockEof && f.chEof) || ssh_channel_is_closed(f.ch)) {
        finishForward(ctx, f);
        it = ctx.forwards.erase(it);
      } else {
        ++it;
      }
    }
    if (rc == SSH_ERROR || !ssh_is_connected(s)) break;
  }
  for (auto& f : ctx.forwards) finishForward(ctx, *f);
  ctx.forwards.clear();
  ssh_event_remove_session(ctx.event, s);
  ssh_event_free(ctx.event);
  {
    std::lock_guard lk(mu);
    connCount--;
  }
  log::Info("ssh: client disconnected", {{"remote", remote}});
  releaseFd(fd);
  ssh_disconnect(s);
  ssh_free(s);
}

}  // namespace fl::remote
