/*
 * Accepts connections on its own port and relays each HTTP request to one fixed target, over plain
 * TCP or TLS. Create parses the target and binds the listener, Start runs the accept loop on a
 * thread, and each accepted connection gets a thread in serveConn, which reads a request, dials
 * the target and hands both sockets to exchange. Those threads block in reads and writes, so Close
 * stops them from outside by shutting down the descriptors registered in FdSet and then joins
 * them. Before dialling, the target's resolved addresses are checked, so that the proxy does not
 * end up calling itself.
 */
#include "http/proxy.h"
#include "core/named_thread.h"
#include "core/workers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/strings.h"
#include "http/framing.h"
#include "log/log.h"

namespace fl::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// Relay pieces of this size: large enough for full-speed downloads, small
// enough that a slow stream of small events is passed on as each arrives.
constexpr size_t kChunk = 256 * 1024;
// Beast 1.74 compares the Content-Length with an unset limit as "exceeded",
// so "no limit" is spelled as the largest value.
constexpr uint64_t kNoBodyLimit = std::numeric_limits<uint64_t>::max();

// Splits at the port colon: "[::1]:8080" gives "::1" and "8080". Without brackets a second colon
// makes the text ambiguous and it is refused. The port must not be empty but is not checked to be
// a number.
bool splitHostPort(const std::string& hp, std::string& host, std::string& port) {
  if (hp.empty()) return false;
  if (hp[0] == '[') {
    auto close = hp.find(']');
    if (close == std::string::npos || close + 1 >= hp.size() || hp[close + 1] != ':') return false;
    host = hp.substr(1, close - 1);
    port = hp.substr(close + 2);
    return !port.empty();
  }
  auto colon = hp.rfind(':');
  if (colon == std::string::npos || hp.find(':') != colon) return false;
  host = hp.substr(0, colon);
  port = hp.substr(colon + 1);
  return !port.empty();
}

// Compares whole items without regard to case, so "keep-alive, Upgrade" contains "upgrade" but
// "upgrades" does not.
bool tokenListHas(std::string_view list, std::string_view token) {
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string_view::npos) j = list.size();
    auto item = TrimSpaceView(list.substr(i, j - i));
    if (item.size() == token.size() &&
        std::equal(item.begin(), item.end(), token.begin(), [](char a, char b) { return tolower(a) == tolower(b); }))
      return true;
    i = j + 1;
  }
  return false;
}

// Removes the fields that describe one hop rather than the message: the
// standard list plus every field the Connection header names.
template <class Fields>
void removeHopByHop(Fields& f) {
  // The names are copied out before anything is erased: they come from the Connection field, which
  // is itself removed below.
  std::vector<std::string> named;
  // Beast keeps fields of one name next to each other, so stepping on from the first match visits
  // repeated Connection fields as well.
  for (auto it = f.find(bhttp::field::connection); it != f.end() && it->name() == bhttp::field::connection; ++it) {
    std::string_view v = it->value();
    size_t i = 0;
    while (i <= v.size()) {
      size_t j = v.find(',', i);
      if (j == std::string_view::npos) j = v.size();
      auto item = TrimSpaceView(v.substr(i, j - i));
      if (!item.empty()) named.emplace_back(item);
      i = j + 1;
    }
  }
  for (const auto& n : named) f.erase(n);
  for (auto name : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
                    "Trailer", "Transfer-Encoding", "Upgrade"})
    f.erase(name);
}

// The socket descriptors of live connections, so Close can cut them while
// their threads are blocked in reads.
class FdSet {
 public:
  void Add(int fd) {
    std::lock_guard lk(mu_);
    // A descriptor registered after ShutdownAll is cut at once; otherwise a connection accepted
    // while Close runs would block its thread, and the join with it.
    if (closed_) {
      ::shutdown(fd, SHUT_RDWR);
    }
    fds_.insert(fd);
  }
  void Remove(int fd) {
    std::lock_guard lk(mu_);
    fds_.erase(fd);
  }
  void ShutdownAll() {
    std::lock_guard lk(mu_);
    closed_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }

 private:
  std::mutex mu_;
  std::set<int> fds_;
  bool closed_ = false;
};

// Registers a descriptor for the guard's lifetime. The guard must go before the socket closes:
// once closed, the number can be reused, and ShutdownAll would cut a stranger. Declaring it after
// its socket gives that order, as destructors run in reverse.
struct FdGuard {
  FdSet& set;
  int fd;
  FdGuard(FdSet& s, int f) : set(s), fd(f) { set.Add(fd); }
  ~FdGuard() { set.Remove(fd); }
};

// A short answer written straight to a fresh socket, which is then closed:
// for refusals made before a connection has a thread of its own. Bytes the
// client already sent are read first, so the close does not reset the
// connection and take the answer with it.
void answerAndClose(int fd, int status, const char* reason) {
  // The extra 1 in Content-Length is the newline after the reason.
  std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(strlen(reason) + 1) + "\r\n\r\n" + reason + "\n";
  // The accept thread may be the caller, so the send must not wait for a slow client. MSG_NOSIGNAL
  // keeps a closed peer from raising SIGPIPE.
  ssize_t ignored = ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  (void)ignored;
  ::shutdown(fd, SHUT_WR);
  char sink[4096];
  while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

}  // namespace

// Lets the kernel decide: a socket can normally be bound just to addresses this machine holds, so
// a successful bind means the address is local. The probe socket never listens. Text that is not
// an IP address counts as not local.
bool IsLocalAddress(const std::string& ip) {
  beast::error_code ec;
  auto a = asio::ip::make_address(ip, ec);
  if (ec) return false;
  // An IPv4 address in its IPv6-mapped form is unwrapped first, so that the loopback and
  // unspecified tests recognise it.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_loopback() || a.is_unspecified()) return true;
  int fd = ::socket(a.is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without a descriptor to test with, count it as ours: refusing a target
  // is safe, dialling this server by mistake is not.
  if (fd < 0) return true;
  // The port stays 0, so the kernel picks a free one and a port in use cannot spoil the test.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (a.is_v4()) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    auto b = a.to_v4().to_bytes();
    memcpy(&s4->sin_addr, b.data(), b.size());
    len = sizeof *s4;
  } else {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    auto b = a.to_v6().to_bytes();
    memcpy(&s6->sin6_addr, b.data(), b.size());
    // A link-local address can be bound only together with its interface, which the scope id
    // names.
    s6->sin6_scope_id = uint32_t(a.to_v6().scope_id());
    len = sizeof *s6;
  }
  bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) == 0;
  ::close(fd);
  return bound;
}

// Asks whether dialling ip could arrive at a listener bound to listenHost; ports are left to the
// caller. A listener on a wildcard address answers on each local address, so the question becomes
// whether ip is local. An empty or non-numeric listenHost is treated the same way.
bool ReachesListener(const std::string& ip, const std::string& listenHost) {
  auto norm = [](const std::string& text) -> std::optional<asio::ip::address> {
    beast::error_code ec;
    auto a = asio::ip::make_address(text, ec);
    if (ec) return std::nullopt;
    if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
  };
  auto target = norm(ip);
  if (!target) return false;
  auto listen = listenHost.empty() ? std::nullopt : norm(listenHost);
  if (!listen || listen->is_unspecified()) return IsLocalAddress(ip);
  // A listener on one address is reached through that address, or through the unspecified one,
  // which the system takes to mean this machine.
  return *target == *listen || target->is_unspecified();
}

std::string StripDefaultPort(const std::string& hostport, const std::string& scheme) {
  std::string host, port;
  if (!splitHostPort(hostport, host, port)) return hostport;
  if ((port == "80" && scheme == "http") || (port == "443" && scheme == "https")) {
    // splitHostPort removed the brackets, and an IPv6 host needs them back: "[::1]:443" with https
    // becomes "[::1]".
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
  }
  return hostport;
}

// Held by shared_ptr because the accept thread and the connection threads each keep a reference.
// The settings are written in Create, before any thread exists, and are just read afterwards, so
// they need no lock.
struct ReverseProxy::Impl : std::enable_shared_from_this<Impl> {
  int listenFd = -1;
  int port = 0;
  std::string listenHost;
  std::string scheme;
  std::string targetHost;  // host:port as given
  std::string hostHeader;  // targetHost without a default port
  std::string dialHost, dialPort;
  asio::ssl::context tls{asio::ssl::context::tls_client};
  ReverseProxyOptions opts;

  std::atomic<bool> closed{false};
  // Guards acceptThread, which Start sets and Close takes away.
  std::mutex mu;
  std::thread acceptThread;
  // One named thread per connection; Close joins them.
  WorkerGroup conns;
  // Holds client sockets and the sockets toward the target alike, as a thread may be blocked on
  // either.
  FdSet fds;

  void acceptLoop();
  void serveConn(int cfd, std::string clientIP);
  // Upstream is the plain socket or the TLS stream around it. A false result means the client
  // connection must end, whatever keepAlive says.
  template <class Upstream>
  bool exchange(tcp::socket& client, beast::flat_buffer& cbuf, bhttp::request_parser<bhttp::buffer_body>& rp,
                Upstream& up, const std::string& clientIP, bool& keepAlive);
  void writeBadGateway(tcp::socket& client, unsigned version);
  bool leadsBack(const tcp::endpoint& ep) const;
};

// Leaves the listener bound and listening but accepts nothing until Start. On failure it returns
// null and puts the reason in err.
std::unique_ptr<ReverseProxy> ReverseProxy::Create(const std::string& listenHost, int listenPort,
                                                   const std::string& target, const std::string& protocol,
                                                   std::string& err, ReverseProxyOptions opts) {
  auto impl = std::make_shared<Impl>();
  impl->opts = std::move(opts);
  impl->scheme = protocol.empty() ? "http" : protocol;
  impl->targetHost = target;
  if (auto p = target.find("://"); p != std::string::npos) {
    impl->scheme = target.substr(0, p);
    std::string rest = target.substr(p + 3);
    impl->targetHost = rest.substr(0, rest.find_first_of("/?#"));
  }
  if (impl->scheme != "http" && impl->scheme != "https") {
    err = "invalid target address " + target + ": unsupported scheme \"" + impl->scheme + "\"";
    return nullptr;
  }
  std::string host, port;
  // Without a port the scheme's default is used. An IPv6 address without a port lands in the error
  // branch, because of its colons.
  if (splitHostPort(impl->targetHost, host, port)) {
    impl->dialHost = host;
    impl->dialPort = port;
  } else if (!impl->targetHost.empty() && impl->targetHost.find(':') == std::string::npos) {
    impl->dialHost = impl->targetHost;
    impl->dialPort = impl->scheme == "https" ? "443" : "80";
  } else {
    err = "invalid target address " + target + ": missing host or port";
    return nullptr;
  }
  impl->hostHeader = StripDefaultPort(impl->targetHost, impl->scheme);
  impl->tls.set_verify_mode(asio::ssl::verify_none);

  std::string addr = listenHost + ":" + std::to_string(listenPort);
  int fd = ::socket(listenHost.find(':') != std::string::npos ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    err = "failed to listen on " + addr + ": " + strerror(errno);
    return nullptr;
  }
  int one = 1;
  // Lets the port be bound again while connections of an earlier listener still linger in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (listenHost.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(uint16_t(listenPort));
    if (inet_pton(AF_INET6, listenHost.c_str(), &a->sin6_addr) != 1) errno = EINVAL;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(uint16_t(listenPort));
    if (inet_pton(AF_INET, listenHost.empty() ? "0.0.0.0" : listenHost.c_str(), &a->sin_addr) != 1) {
      ::close(fd);
      err = "failed to listen on " + addr + ": invalid address";
      return nullptr;
    }
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
    // The text is built before the close below, which could overwrite errno.
    err = "failed to listen on " + addr + ": " + strerror(errno);
    ::close(fd);
    return nullptr;
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  // With listenPort 0 the kernel chose the port, so the real one is read back for Port and for the
  // loop check.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  impl->port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                            : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  impl->listenFd = fd;
  impl->listenHost = listenHost;
  return std::unique_ptr<ReverseProxy>(new ReverseProxy(std::move(impl)));
}

ReverseProxy::~ReverseProxy() { Close(); }

// Does nothing when already started or closed. The thread holds its own reference to Impl, so it
// does not depend on the ReverseProxy object.
void ReverseProxy::Start() {
  std::lock_guard lk(impl_->mu);
  if (impl_->closed || impl_->acceptThread.joinable()) return;
  impl_->acceptThread = std::thread([impl = impl_] { RunNamed("proxy-accept", [&] { impl->acceptLoop(); }); });
}

void ReverseProxy::Close() {
  // The exchange lets one caller do the work; a later one, such as the destructor after an
  // explicit Close, returns at once.
  if (!impl_ || impl_->closed.exchange(true)) return;
  // shutdown wakes a blocked accept; the descriptor is closed once the
  // accept thread is gone.
  ::shutdown(impl_->listenFd, SHUT_RDWR);
  // Must come before the joins: a thread blocked reading from an idle client would otherwise hold
  // them up indefinitely.
  impl_->fds.ShutdownAll();
  std::thread acceptThread;
  {
    // The thread is moved out under the lock and joined without it.
    std::lock_guard lk(impl_->mu);
    acceptThread = std::move(impl_->acceptThread);
  }
  if (acceptThread.joinable()) acceptThread.join();
  ::close(impl_->listenFd);
  // Joined last, because until the accept thread has ended it could still add connections.
  impl_->conns.JoinAll();
}

int ReverseProxy::Port() const { return impl_->port; }
const std::string& ReverseProxy::Scheme() const { return impl_->scheme; }

void ReverseProxy::Impl::acceptLoop() {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    int cfd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    // Checked right after accept returns: the wake-up may come from Close, and a connection that
    // slipped in just before has to be closed here.
    if (closed) {
      if (cfd >= 0) ::close(cfd);
      return;
    }
    if (cfd < 0) {
      // These errors pass. When descriptors run out the waiting connection stays in the queue and
      // accept would fail again immediately, so the pause prevents a busy loop.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      log::Debug("reverse proxy server stopped", {{"err", std::string(strerror(errno))}});
      return;
    }
    char ip[INET6_ADDRSTRLEN] = {};
    if (peer.ss_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, ip, sizeof ip);
    else
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, ip, sizeof ip);
    int one = 1;
    // Small pieces, such as single events of a stream, go out without waiting to be merged with
    // later ones.
    setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A maxConns of 0 or less means no limit. A client over the limit gets its 503 from this
    // thread, without a thread of its own.
    if (opts.maxConns > 0 && conns.Running() >= opts.maxConns) {
      log::Debug("reverse proxy: connection limit reached", {{"port", port}, {"limit", opts.maxConns}});
      answerAndClose(cfd, 503, "Service Unavailable");
      continue;
    }
    try {
      // self keeps Impl alive for as long as the thread runs. With a successful Spawn the
      // descriptor passes to serveConn; if Spawn throws, it still belongs to this loop, which
      // answers and closes it.
      conns.Spawn("proxy-conn", [self = shared_from_this(), cfd, clientIP = std::string(ip)] {
        try {
          self->serveConn(cfd, clientIP);
        } catch (const std::exception& e) {
          log::Debug("reverse proxy connection failed", {{"err", std::string(e.what())}});
        }
      });
    } catch (const std::exception& e) {
      // Out of threads (or memory): refuse this one connection, keep serving.
      log::Warn("reverse proxy: cannot serve connection", {{"port", port}, {"err", std::string(e.what())}});
      answerAndClose(cfd, 503, "Service Unavailable");
    }
  }
}

namespace {

// Relays one message body from a parser whose header has been read to a
// serializer whose header has been written, one read_some at a time.
template <bool isRequest, class In, class Out>
bool relayBody(In& in, beast::flat_buffer& inBuf, bhttp::parser<isRequest, bhttp::buffer_body>& p, Out& out,
               bhttp::serializer<isRequest, bhttp::buffer_body>& sr) {
  // The serializer must have been built on p's own message: setting body().data there tells the
  // parser where to write and, after the read, the serializer what to send.
  std::vector<char> buf(kChunk);
  beast::error_code ec;
  while (!p.is_done()) {
    p.get().body().data = buf.data();
    p.get().body().size = buf.size();
    bhttp::read_some(in, inBuf, p, ec);
    // need_buffer just says that the buffer is full or used up, which is the normal end of one
    // step.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return false;
    // The parser leaves the unused room in size: with 262144 bytes offered and 262000 left over,
    // 144 arrived.
    size_t n = buf.size() - p.get().body().size;
    // A read can consume framing alone, such as a chunk header, and yield no body bytes.
    if (n == 0) continue;
    p.get().body().data = buf.data();
    p.get().body().size = n;
    // Once the parser has seen the end, more is false and the serializer closes the body, with the
    // final chunk if it is chunked.
    p.get().body().more = !p.is_done();
    bhttp::write(out, sr, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return false;
  }
  // The end may arrive without data, as when the last chunk comes by itself after a piece sent
  // with more set, or when the body is empty. The serializer is then finished with an empty piece.
  if (!sr.is_done()) {
    p.get().body().data = nullptr;
    p.get().body().size = 0;
    p.get().body().more = false;
    bhttp::write(out, sr, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return false;
  }
  return true;
}

template <class Stream>
bool writeAll(Stream& s, const char* data, size_t n) {
  beast::error_code ec;
  asio::write(s, asio::buffer(data, n), ec);
  return !ec;
}

// A body of known length needs no parsing: the bytes already read behind the
// header, then straight socket-to-socket copies of the rest. This keeps
// large downloads close to the speed of a direct connection.
template <class In, class Out>
bool copyKnownLength(In& in, beast::flat_buffer& inBuf, Out& out, uint64_t length) {
  // The buffer can hold more than this body, so at most length bytes are taken from it: 300
  // buffered with a length of 200 sends 200 and leaves nothing to read.
  size_t buffered = size_t(std::min<uint64_t>(inBuf.size(), length));
  if (buffered && !writeAll(out, static_cast<const char*>(inBuf.data().data()), buffered)) return false;
  inBuf.consume(buffered);
  uint64_t left = length - buffered;
  if constexpr (std::is_same_v<In, tcp::socket>) {
    // Plain sockets both ways: move the bytes through a pipe in the kernel.
    int pipeFds[2];
    if (left > 0 && ::pipe2(pipeFds, O_CLOEXEC) == 0) {
      // A larger pipe moves more per call. If the kernel refuses the size, the loop still works
      // with smaller pieces.
      fcntl(pipeFds[1], F_SETPIPE_SZ, int(kChunk * 4));
      int inFd = in.native_handle(), outFd = out.native_handle();
      bool ok = true;
      while (ok && left > 0) {
        // Capped at what is left, so bytes after this body are not pulled from the socket.
        ssize_t n = ::splice(inFd, nullptr, pipeFds[1], nullptr, size_t(std::min<uint64_t>(kChunk * 4, left)),
                             SPLICE_F_MOVE | SPLICE_F_MORE);
        if (n < 0 && errno == EINTR) continue;
        // EAGAIN comes from a non-blocking descriptor. The poll has no time limit; the shutdown
        // done by Close wakes it.
        if (n < 0 && errno == EAGAIN) {
          pollfd pf{inFd, POLLIN, 0};
          ::poll(&pf, 1, -1);
          continue;
        }
        // An end before the promised length is a failure: the client has already been given the
        // Content-Length, so its connection cannot be reused.
        if (n <= 0) {
          ok = false;
          break;
        }
        left -= uint64_t(n);
        // The pipe is emptied completely before it is filled again, so the bytes counted off left
        // have also reached the client.
        while (n > 0) {
          ssize_t m = ::splice(pipeFds[0], nullptr, outFd, nullptr, size_t(n), SPLICE_F_MOVE);
          if (m < 0 && errno == EINTR) continue;
          if (m < 0 && errno == EAGAIN) {
            pollfd pf{outFd, POLLOUT, 0};
            ::poll(&pf, 1, -1);
            continue;
          }
          if (m <= 0) {
            ok = false;
            break;
          }
          n -= m;
        }
      }
      ::close(pipeFds[0]);
      ::close(pipeFds[1]);
      return ok;
    }
  }
  // The way for a TLS source, whose bytes must be decrypted in this process, and for plain sockets
  // when no pipe could be made.
  std::vector<char> buf(kChunk);
  beast::error_code ec;
  while (left > 0) {
    size_t n = in.read_some(asio::buffer(buf.data(), size_t(std::min<uint64_t>(buf.size(), left))), ec);
    if (ec || n == 0) return false;
    if (!writeAll(out, buf.data(), n)) return false;
    left -= n;
  }
  return true;
}

// Two-way byte relay after a protocol switch, on one thread so a TLS stream
// is never read and written at once from two threads.
template <class Upstream>
void pumpRaw(tcp::socket& client, Upstream& up, int upFd, std::function<bool()> upPending) {
  std::vector<char> buf(kChunk);
  bool clientOpen = true, upOpen = true;
  while (clientOpen || upOpen) {
    // Bytes the TLS layer has already decrypted are invisible to poll, which could then sleep with
    // data at hand. In that case poll is skipped, and the client's turn comes in a later round.
    bool upReady = upOpen && upPending();
    pollfd pf[2] = {{client.native_handle(), short(clientOpen ? POLLIN : 0), 0}, {upFd, short(upOpen ? POLLIN : 0), 0}};
    if (!upReady && ::poll(pf, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    beast::error_code ec;
    if (clientOpen && (pf[0].revents & (POLLIN | POLLHUP | POLLERR))) {
      size_t n = client.read_some(asio::buffer(buf), ec);
      if (ec || n == 0) {
        // The end of one direction does not end the other: a plain target is told by a half-close
        // and may still finish its answer.
        clientOpen = false;
        if constexpr (std::is_same_v<Upstream, tcp::socket>) {
          ::shutdown(upFd, SHUT_WR);
        } else {
          return;  // a TLS half-close is not worth the trouble: end both ways
        }
      } else if (!writeAll(up, buf.data(), n)) {
        return;
      }
    }
    if (upOpen && (upReady || (pf[1].revents & (POLLIN | POLLHUP | POLLERR)))) {
      size_t n = up.read_some(asio::buffer(buf), ec);
      if (ec || n == 0) {
        upOpen = false;
        ::shutdown(client.native_handle(), SHUT_WR);
      } else if (!writeAll(client, buf.data(), n)) {
        return;
      }
    }
  }
}

// A short plain answer after which the connection closes.
void writePlain(tcp::socket& client, unsigned status, const char* text, unsigned version = 11) {
  bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), version};
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(text) + "\n";
  // prepare_payload then sets the Content-Length from the body. A write error is ignored, as the
  // connection ends either way.
  res.keep_alive(false);
  res.prepare_payload();
  beast::error_code ec;
  bhttp::write(client, res, ec);
}

}  // namespace

void ReverseProxy::Impl::writeBadGateway(tcp::socket& client, unsigned version) {
  writePlain(client, 502, "Bad Gateway", version);
}

// Carries one request, whose header rp has already read, to the target and the answer back.
// Returns true when the answer went out whole; keepAlive then tells whether the client connection
// may serve another request. Failures before an answer has begun are mostly turned into a 502,
// while later ones can just end the connection.
template <class Upstream>
bool ReverseProxy::Impl::exchange(tcp::socket& client, beast::flat_buffer& cbuf,
                                  bhttp::request_parser<bhttp::buffer_body>& rp, Upstream& up,
                                  const std::string& clientIP, bool& keepAlive) {
  auto& req = rp.get();
  beast::error_code ec;
  // Upgrade, framing and keep-alive are read here because removeHopByHop erases the fields they
  // rest on. upgradeProto is a copy for the same reason.
  bool upgrade = tokenListHas(req[bhttp::field::connection], "upgrade") && !req[bhttp::field::upgrade].empty();
  std::string upgradeProto(req[bhttp::field::upgrade]);
  bool chunked = rp.chunked();
  auto length = rp.content_length();
  bool isHead = req.method() == bhttp::verb::head;
  keepAlive = req.keep_alive();

  removeHopByHop(req);
  if (upgrade) {
    req.set(bhttp::field::connection, "Upgrade");
    req.set(bhttp::field::upgrade, upgradeProto);
  }
  if (chunked) {
    // The body is framed anew for this hop, so the header must again state how. Setting the length
    // as well keeps it in place even if the client's Connection field named Content-Length.
    req.chunked(true);
  } else if (length) {
    req.content_length(*length);
  }
  // What a client says about earlier hops or the host it asked for is not
  // to be trusted by the target: both are the proxy's own word.
  std::string askedHost(req[bhttp::field::host]);
  req.erase("X-Forwarded-For");
  req.erase("X-Forwarded-Host");
  req.set("X-Forwarded-For", clientIP);
  if (!askedHost.empty()) req.set("X-Forwarded-Host", askedHost);
  req.set(bhttp::field::host, hostHeader);

  // Remembers how far the message has been written, so relayBody continues with the body after
  // this header.
  bhttp::serializer<true, bhttp::buffer_body> rsr{req};
  bhttp::write_header(up, rsr, ec);
  if (ec) {
    writeBadGateway(client, req.version());
    return false;
  }
  if (!relayBody(client, cbuf, rp, up, rsr)) {
    if (!rp.is_done()) return false;  // the client went away mid-body
    // The request was read to its end, so the failure lies on the target's side and the client is
    // still waiting for an answer.
    writeBadGateway(client, req.version());
    return false;
  }

  beast::flat_buffer ubuf;
  // Beast reads at most the buffer's free capacity at a time and never grows
  // it for that: without room reserved, bodies would move in tiny pieces.
  ubuf.reserve(kChunk);
  std::optional<bhttp::response_parser<bhttp::buffer_body>> spo;
  auto readHead = [&] {
    // A parser handles one message, so each answer after an interim one needs a new parser. Bytes
    // read too far stay in ubuf for it.
    spo.emplace();
    spo->body_limit(kNoBodyLimit);
    spo->header_limit(1 << 20);
    // An answer to HEAD may announce a length without sending a body, and the parser would wait
    // for bytes that do not come.
    if (isHead) spo->skip(true);
    bhttp::read_header(up, ubuf, *spo, ec);
  };
  readHead();
  // An interim 100 Continue is passed on and the final answer read after it.
  while (!ec && spo->get().result() == bhttp::status::continue_) {
    bhttp::response<bhttp::empty_body> interim{bhttp::status::continue_, req.version()};
    bhttp::write(client, interim, ec);
    if (ec) return false;
    readHead();
  }
  if (ec) {
    log::Debug("reverse proxy: target answer failed", {{"target", targetHost}, {"err", ec.message()}});
    writeBadGateway(client, req.version());
    return false;
  }
  auto& sp = *spo;
  auto& res = sp.get();

  if (upgrade && res.result() == bhttp::status::switching_protocols) {
    bhttp::response<bhttp::empty_body> sw{bhttp::status::switching_protocols, res.version()};
    // Copied without removing the hop-by-hop fields, since Connection and Upgrade are what confirm
    // the switch to the client.
    for (const auto& f : res) sw.insert(f.name_string(), f.value());
    bhttp::write(client, sw, ec);
    if (ec) return false;
    // Bytes that arrived behind the headers belong to the new protocol.
    if (ubuf.size() && !writeAll(client, static_cast<const char*>(ubuf.data().data()), ubuf.size())) return false;
    if (cbuf.size() && !writeAll(up, static_cast<const char*>(cbuf.data().data()), cbuf.size())) return false;
    int upFd;
    std::function<bool()> pending;
    if constexpr (std::is_same_v<Upstream, tcp::socket>) {
      upFd = up.native_handle();
      pending = [] { return false; };
    } else {
      upFd = up.next_layer().native_handle();
      pending = [&up] { return SSL_pending(up.native_handle()) > 0; };
    }
    pumpRaw(client, up, upFd, pending);
    // After the switch the connection no longer speaks HTTP, so it cannot take another request.
    return false;
  }

  bool resChunked = sp.chunked();
  auto resLength = sp.content_length();
  unsigned status = res.result_int();
  // These answers carry no body, whatever their length fields say.
  bool noBody = isHead || status / 100 == 1 || status == 204 || status == 304;
  removeHopByHop(res);
  if (resChunked) {
    res.chunked(true);
  } else if (resLength) {
    res.content_length(*resLength);
  } else if (!noBody) {
    // The target ends its body by closing; the client gets it chunked so
    // its connection can stay open.
    if (req.version() >= 11) {
      res.chunked(true);
    } else {
      // An HTTP/1.0 client does not know chunks, so closing the connection has to mark the end of
      // the body.
      keepAlive = false;
    }
  }
  // Set after the target's own Connection field was removed, so it describes the client's
  // connection alone.
  res.keep_alive(keepAlive);
  bhttp::serializer<false, bhttp::buffer_body> ssr{res};
  bhttp::write_header(client, ssr, ec);
  if (ec) return false;
  if (noBody) {
    if (!ssr.is_done()) {
      res.body().data = nullptr;
      res.body().size = 0;
      res.body().more = false;
      bhttp::write(client, ssr, ec);
    }
    return !ec;
  }
  // With a known length the bytes pass unchanged and bypass the parser and serializer. Chunked
  // bodies and those ended by closing need relayBody to frame them anew.
  if (resLength && !resChunked) return copyKnownLength(up, ubuf, client, *resLength);
  return relayBody(up, ubuf, sp, client, ssr);
}

// The address is compared with this proxy's own listener first. The optional reachesServer
// callback can then claim further address and port pairs.
bool ReverseProxy::Impl::leadsBack(const tcp::endpoint& ep) const {
  std::string ip = ep.address().to_string();
  if (ep.port() == port && ReachesListener(ip, listenHost)) return true;
  return opts.reachesServer && opts.reachesServer(ip, ep.port());
}

void ReverseProxy::Impl::serveConn(int cfd, std::string clientIP) {
  // Running out of descriptors here (the event loop needs some) refuses this
  // connection instead of ending the process.
  std::optional<asio::io_context> iocHolder;
  try {
    iocHolder.emplace();
  } catch (const std::exception& e) {
    log::Warn("reverse proxy: cannot serve connection", {{"port", port}, {"err", std::string(e.what())}});
    answerAndClose(cfd, 503, "Service Unavailable");
    return;
  }
  asio::io_context& ioc = *iocHolder;
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  // The socket object must be told the address family of a descriptor it did not open itself.
  getsockname(cfd, reinterpret_cast<sockaddr*>(&ss), &sl);
  tcp::socket client(ioc);
  {
    beast::error_code aec;
    client.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), cfd, aec);
    if (aec) {
      log::Warn("reverse proxy: cannot serve connection", {{"port", port}, {"err", aec.message()}});
      // The failed assign did not take over cfd, so it is closed here; after a successful one the
      // socket object closes it.
      answerAndClose(cfd, 503, "Service Unavailable");
      return;
    }
  }
  FdGuard cg(fds, cfd);

  beast::flat_buffer cbuf;
  cbuf.reserve(kChunk);
  for (;;) {
    // Each request gets a new parser, while cbuf lives across the loop because it may already hold
    // the start of the next request.
    bhttp::request_parser<bhttp::buffer_body> rp;
    rp.body_limit(kNoBodyLimit);
    rp.header_limit(1 << 20);
    beast::error_code ec;
    bhttp::read_header(client, cbuf, rp, ec);
    if (ec || !BadFraming(rp.get()).empty()) {
      // A request the main listener would refuse is refused here too, with
      // the same answer, rather than guessed at and passed on.
      if (!ec || IsHttpParseError(ec)) writePlain(client, 400, "Bad Request");
      return;
    }

    // The name is resolved for each request, so the loop check below applies to the very addresses
    // that are then dialled.
    tcp::resolver resolver(ioc);
    auto eps = resolver.resolve(dialHost, dialPort, ec);
    if (!ec) {
      for (const auto& ep : eps) {
        // One address that leads back refuses the whole target, even if others would not, because
        // the connect loop below might reach it.
        if (!leadsBack(ep.endpoint())) continue;
        log::Warn("reverse proxy: target leads back to this server",
                  {{"port", port}, {"target", targetHost}, {"address", ep.endpoint().address().to_string()}});
        writePlain(client, 508, "Loop Detected");
        return;
      }
    }
    tcp::socket upSock(ioc);
    // The socket is registered before it connects, so Close can also cut a
    // connect that hangs toward an unreachable host.
    std::optional<FdGuard> ug;
    if (!ec) {
      // Stands as the result if the list is empty; otherwise each attempt replaces it, and the
      // last error is the one logged.
      ec = asio::error::host_not_found;
      for (const auto& ep : eps) {
        beast::error_code openEc;
        if (upSock.is_open()) {
          // Unregistered before the close, while the number still belongs to this socket.
          ug.reset();
          upSock.close(openEc);
        }
        upSock.open(ep.endpoint().protocol(), openEc);
        if (openEc) {
          ec = openEc;
          continue;
        }
        ug.emplace(fds, upSock.native_handle());
        upSock.connect(ep.endpoint(), ec);
        // Close makes a pending connect fail, and without the check for closed the loop would go
        // on to the next address.
        if (!ec || closed) break;
      }
    }
    if (ec || closed) {
      log::Debug("reverse proxy: target unreachable", {{"target", targetHost}, {"err", ec.message()}});
      if (!closed) writeBadGateway(client, rp.get().version());
      return;
    }
    upSock.set_option(tcp::no_delay(true), ec);

    bool keepAlive = false;
    bool ok = false;
    if (scheme == "https") {
      // The stream refers to upSock without owning it, so upSock and its guard keep control of the
      // descriptor.
      asio::ssl::stream<tcp::socket&> tlsUp(upSock, tls);
      tlsUp.handshake(asio::ssl::stream_base::client, ec);
      if (ec) {
        log::Debug("reverse proxy: TLS handshake failed", {{"target", targetHost}, {"err", ec.message()}});
        writeBadGateway(client, rp.get().version());
        return;
      }
      ok = exchange(client, cbuf, rp, tlsUp, clientIP, keepAlive);
    } else {
      ok = exchange(client, cbuf, rp, upSock, clientIP, keepAlive);
    }
    // The socket to the target closes at the end of each round, so the next request on this
    // connection dials again.
    if (!ok || !keepAlive) return;
  }
}

}  // namespace fl::http
