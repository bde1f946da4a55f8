#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "core/workers.h"
#include "http/ws_internal.h"
#include "log/log.h"

namespace fl::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

std::string StatusText(int status) {
  auto r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  return std::string(r);
}

namespace {

// Responses up to this size are sent in one piece with a Content-Length;
// larger ones, and any flushed one, go out chunked.
constexpr size_t kBufferLimit = 64 * 1024;
// A request body the handler left unread is drained up to this size so the
// connection can be kept alive; a larger remainder closes the connection.
constexpr size_t kMaxDrain = 256 * 1024;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

void setCloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string formatAddr(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
  }
  auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  int port = ntohs(a->sin6_port);
  // A dual-stack listener sees IPv4 peers as mapped addresses; show them
  // as plain IPv4 so address checks need one form only.
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port);
  }
  inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(port);
}

std::string sanitizeHeaderValue(std::string v) {
  for (auto& c : v)
    if (c == '\r' || c == '\n') c = ' ';
  return v;
}

bool validUTF8Text(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return false;
      i++;
      continue;
    }
    int n = (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (n < 0) return false;
    // A sequence cut by the sniff window still counts as text.
    if (i + n >= s.size()) return true;
    for (int k = 1; k <= n; k++)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n + 1;
  }
  return true;
}

// A small content sniffer for bodies written without a Content-Type.
std::string sniffContentType(std::string_view data) {
  std::string_view head = data.substr(0, 512);
  size_t i = 0;
  while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\n' || head[i] == '\r')) i++;
  std::string lower;
  for (size_t k = i; k < head.size() && k < i + 16; k++) lower.push_back(std::tolower(static_cast<unsigned char>(head[k])));
  if (lower.rfind("<!doctype html", 0) == 0 || lower.rfind("<html", 0) == 0 || lower.rfind("<head", 0) == 0 ||
      lower.rfind("<body", 0) == 0)
    return "text/html; charset=utf-8";
  if (head.substr(0, 8) == "\x89PNG\r\n\x1a\n") return "image/png";
  if (head.substr(0, 3) == "\xFF\xD8\xFF") return "image/jpeg";
  if (head.substr(0, 5) == "%PDF-") return "application/pdf";
  if (validUTF8Text(head)) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace

struct ConnState {
  int fd = -1;
  std::atomic<bool> idle{true};
  std::atomic<int64_t> deadline{0};  // steady ns; 0 = none
  // True while a handler runs after the request was read completely, so a
  // hang-up seen on the socket means the client has gone.
  std::atomic<bool> watchHangup{false};
  std::mutex mu;
  ContextPtr ctx;  // the running request's context
};

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  ServerOptions opts;
  asio::io_context ioc;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::thread iocThread;
  std::thread watchdog;

  std::mutex lmu;  // guards the listener
  std::unique_ptr<tcp::acceptor> acceptor;
  int listenFd = -1;
  int port = 0;
  bool acceptRunning = false;

  std::atomic<bool> shuttingDown{false};
  std::unique_ptr<asio::ssl::context> sslCtx;

  mutable std::mutex mu;  // guards conns, threads, stopWatch
  std::condition_variable cv;
  std::set<ConnState*> conns;
  size_t threads = 0;
  bool stopWatch = false;

  void start() {
    work.emplace(ioc.get_executor());
    iocThread = std::thread([this] {
      pthread_setname_np(pthread_self(), "http-ws-io");
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          log::Error("websocket io exception", {{"err", e.what()}});
        }
      }
    });
    watchdog = std::thread([this] {
      pthread_setname_np(pthread_self(), "http-watchdog");
      watchLoop();
    });
  }

  // Enforces read and idle deadlines by shutting the socket down (a blocking
  // Asio read is not bounded by SO_RCVTIMEO), and notices clients that hang
  // up while their handler runs.
  void watchLoop() {
    std::unique_lock lk(mu);
    while (!stopWatch) {
      cv.wait_for(lk, std::chrono::milliseconds(50));
      int64_t now = nowNs();
      for (ConnState* c : conns) {
        int64_t d = c->deadline.load();
        if (d != 0 && now >= d) {
          c->deadline = 0;
          ::shutdown(c->fd, SHUT_RDWR);
        }
        if (c->watchHangup.load()) {
          pollfd p{c->fd, POLLRDHUP, 0};
          if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
            c->watchHangup = false;
            std::lock_guard g(c->mu);
            if (c->ctx) c->ctx->Cancel("client disconnected");
          }
        }
      }
    }
  }

  void arm(ConnState& cs, std::chrono::milliseconds d) {
    cs.deadline = d.count() > 0 ? nowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count() : 0;
  }

  ServeResult serveLoop(bool tls);
  void connThread(int fd, std::string remote, bool tls, bool v6);
  template <class Stream>
  void session(Stream& stream, ConnState& cs, const std::string& remote, bool tls);

  void closeListenerLocked() {
    if (acceptor) {
      beast::error_code ec;
      acceptor->close(ec);
      acceptor.reset();
    }
    listenFd = -1;
  }
};

Server::Server(Handler handler, ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->opts = opts;
  impl_->start();
}

Server::~Server() {
  Shutdown(Clock::now());
  {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return impl_->threads == 0; });
    impl_->stopWatch = true;
  }
  impl_->cv.notify_all();
  impl_->watchdog.join();
  impl_->work.reset();
  impl_->ioc.stop();
  impl_->iocThread.join();
}

std::string Server::Listen(const std::string& host, int port) {
  std::lock_guard lk(impl_->lmu);
  if (impl_->acceptor) return "server already listening";
  try {
    tcp::endpoint ep;
    bool dual = false;
    if (host.empty()) {
      ep = tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(port));
      dual = true;
    } else {
      beast::error_code ec;
      auto addr = asio::ip::make_address(host, ec);
      if (!ec) {
        ep = tcp::endpoint(addr, static_cast<unsigned short>(port));
      } else {
        tcp::resolver r(impl_->ioc);
        auto results = r.resolve(host, std::to_string(port));
        if (results.empty()) return "no address for host " + host;
        ep = results.begin()->endpoint();
      }
    }
    auto acc = std::make_unique<tcp::acceptor>(impl_->ioc);
    beast::error_code ec;
    acc->open(ep.protocol(), ec);
    if (ec && dual) {
      // No IPv6 on this host: all IPv4 interfaces instead.
      ep = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
      dual = false;
      ec = {};
      acc->open(ep.protocol(), ec);
    }
    if (ec) return "listen tcp " + ep.address().to_string() + ":" + std::to_string(port) + ": " + ec.message();
    setCloexec(acc->native_handle());
    if (dual) acc->set_option(asio::ip::v6_only(false), ec);
    acc->set_option(tcp::acceptor::reuse_address(true), ec);
    acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::string a = host.empty() ? "" : host;
      return "listen tcp " + a + ":" + std::to_string(port) + ": " + ec.message();
    }
    impl_->port = acc->local_endpoint().port();
    impl_->listenFd = acc->native_handle();
    impl_->acceptor = std::move(acc);
    return "";
  } catch (const std::exception& e) {
    return std::string("listen tcp ") + host + ":" + std::to_string(port) + ": " + e.what();
  }
}

int Server::Port() const {
  std::lock_guard lk(impl_->lmu);
  return impl_->port;
}

void Server::CloseListener() {
  std::lock_guard lk(impl_->lmu);
  if (impl_->acceptRunning) {
    ::shutdown(impl_->listenFd, SHUT_RDWR);
  } else {
    impl_->closeListenerLocked();
  }
}

ServeResult Server::Serve() { return impl_->serveLoop(false); }

ServeResult Server::ServeTLS(const std::string& certFile, const std::string& keyFile) {
  try {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    ctx->use_certificate_chain_file(certFile);
    ctx->use_private_key_file(keyFile, asio::ssl::context::pem);
    impl_->sslCtx = std::move(ctx);
  } catch (const std::exception& e) {
    std::lock_guard lk(impl_->lmu);
    impl_->closeListenerLocked();
    return {false, "loading certificate and key (" + certFile + ", " + keyFile + "): " + e.what()};
  }
  return impl_->serveLoop(true);
}

ServeResult Server::Impl::serveLoop(bool tls) {
  int fd;
  {
    std::lock_guard lk(lmu);
    if (shuttingDown) {
      closeListenerLocked();
      return {true, ""};
    }
    if (listenFd < 0) return {false, "server is not listening"};
    acceptRunning = true;
    fd = listenFd;
  }
  auto finish = [&](ServeResult r) {
    std::lock_guard lk(lmu);
    acceptRunning = false;
    closeListenerLocked();
    return r;
  };
  int backoffMs = 0;
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int cfd = ::accept4(fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    if (cfd < 0) {
      int e = errno;
      if (shuttingDown) return finish({true, ""});
      if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors or memory: wait for some to be released.
        backoffMs = backoffMs == 0 ? 5 : std::min(backoffMs * 2, 1000);
        log::Warn("http: accept error, retrying", {{"err", std::strerror(e)}, {"delay_ms", backoffMs}});
        std::this_thread::sleep_for(std::chrono::milliseconds(backoffMs));
        continue;
      }
      return finish({false, std::string("accept: ") + std::strerror(e)});
    }
    backoffMs = 0;
    if (shuttingDown) {
      ::close(cfd);
      return finish({true, ""});
    }
    int one = 1;
    ::setsockopt(cfd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string remote = formatAddr(ss);
    {
      std::lock_guard lk(mu);
      threads++;
    }
    auto self = shared_from_this();
    try {
      bool v6 = ss.ss_family == AF_INET6;
      SpawnDetached("http-conn", [self, cfd, remote, tls, v6] { self->connThread(cfd, remote, tls, v6); });
    } catch (...) {
      ::close(cfd);
      std::lock_guard lk(mu);
      threads--;
      cv.notify_all();
    }
  }
}

void Server::Impl::connThread(int fd, std::string remote, bool tls, bool v6) {
  ConnState cs;
  cs.fd = fd;
  {
    std::lock_guard lk(mu);
    conns.insert(&cs);
  }
  auto unregister = [&] {
    std::lock_guard lk(mu);
    conns.erase(&cs);
  };
  {
    beast::error_code ec;
    tcp::socket sock(ioc);
    sock.assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
      unregister();
      ::close(fd);
    } else if (!tls) {
      try {
        session(sock, cs, remote, false);
      } catch (const std::exception& e) {
        log::Error("http: connection failed", {{"remote", remote}, {"err", e.what()}});
      }
      unregister();
    } else {
      asio::ssl::stream<tcp::socket> stream(std::move(sock), *sslCtx);
      arm(cs, opts.readTimeout);
      stream.handshake(asio::ssl::stream_base::server, ec);
      cs.deadline = 0;
      if (!ec) {
        try {
          session(stream, cs, remote, true);
        } catch (const std::exception& e) {
          log::Error("http: connection failed", {{"remote", remote}, {"err", e.what()}});
        }
      }
      unregister();
    }
    // The socket closes here, after the connection left the table, so the
    // watchdog never acts on a descriptor number that was reused.
  }
  std::lock_guard lk(mu);
  threads--;
  cv.notify_all();
}

namespace {

template <class Stream>
bool rawWrite(Stream& stream, const std::vector<asio::const_buffer>& bufs) {
  beast::error_code ec;
  asio::write(stream, bufs, ec);
  return !ec;
}

template <class Stream>
class BodyImpl : public BodyReader {
 public:
  BodyImpl(Stream& s, beast::flat_buffer& buf, bhttp::request_parser<bhttp::buffer_body>& p, ConnState& cs,
           bool expectContinue)
      : s_(s), buf_(buf), p_(p), cs_(cs), expectContinue_(expectContinue) {}

  size_t Read(char* out, size_t n) override {
    if (failed_) throw BodyError("request body read failed");
    if (p_.is_done() || n == 0) return 0;
    if (expectContinue_) {
      expectContinue_ = false;
      static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!rawWrite(s_, {asio::buffer(cont, sizeof cont - 1)})) {
        failed_ = true;
        throw BodyError("connection closed");
      }
    }
    for (;;) {
      p_.get().body().data = out;
      p_.get().body().size = n;
      p_.get().body().more = true;
      beast::error_code ec;
      bhttp::read_some(s_, buf_, p_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        throw BodyError("reading request body: " + ec.message());
      }
      size_t got = n - p_.get().body().size;
      if (p_.is_done()) cs_.watchHangup = true;
      if (got > 0 || p_.is_done()) return got;
    }
  }

  bool Failed() const { return failed_; }
  // Reads and discards what the handler left, up to a limit. A client that
  // waits for "100 Continue" never got it, so its body is not coming: the
  // connection cannot be reused.
  bool Drain() {
    if (expectContinue_) return false;
    char tmp[8192];
    size_t total = 0;
    try {
      while (!p_.is_done()) {
        total += Read(tmp, sizeof tmp);
        if (total > kMaxDrain) return false;
      }
    } catch (const BodyError&) {
      return false;
    }
    return true;
  }

 private:
  Stream& s_;
  beast::flat_buffer& buf_;
  bhttp::request_parser<bhttp::buffer_body>& p_;
  ConnState& cs_;
  bool expectContinue_;
  bool failed_ = false;
};

template <class Stream>
class WriterImpl : public ResponseWriter {
 public:
  enum class Mode { None, Length, Chunked, UntilClose };

  WriterImpl(Stream& s, bool head, bool http11, bool keepAlive, ContextPtr ctx, const std::atomic<bool>* stopping)
      : s_(s), head_(head), http11_(http11), keepAlive_(keepAlive), ctx_(std::move(ctx)), stopping_(stopping) {}

  std::function<std::shared_ptr<WebSocket>(Request&, std::string*)> takeover;

  Headers& Header() override { return hdr_; }

  void WriteHeader(int status) override {
    if (wroteHeader_ || hijacked_) return;
    if (status < 100 || status > 999) status = 500;
    wroteHeader_ = true;
    status_ = status;
  }

  size_t Write(std::string_view d) override {
    if (hijacked_) return 0;
    if (!wroteHeader_) WriteHeader(200);
    if (!bodyAllowed()) return 0;
    if (failed_) return 0;
    if (head_) {
      // Nothing is sent for HEAD; the count still gives the Content-Length,
      // and the first bytes still give the sniffed type.
      headCount_ += d.size();
      if (pending_.size() < 512) pending_.append(d.substr(0, 512 - pending_.size()));
      return d.size();
    }
    if (!headerSent_) {
      pending_.append(d);
      if (pending_.size() > kBufferLimit) commit(true);
      return failed_ ? 0 : d.size();
    }
    sendBody(d);
    return failed_ ? 0 : d.size();
  }

  bool Flush() override {
    if (hijacked_) return false;
    if (!wroteHeader_) WriteHeader(200);
    if (!headerSent_) commit(true);
    return !failed_;
  }

  bool HeaderWritten() const override { return wroteHeader_; }

  std::shared_ptr<WebSocket> UpgradeWebSocket(Request& req) override {
    if (hijacked_ || wroteHeader_ || !IsWebSocketUpgrade(req) || req.method != "GET" ||
        req.header.Get("Sec-WebSocket-Key").empty()) {
      if (!wroteHeader_) {
        hdr_.Set("Content-Type", "text/plain; charset=utf-8");
        WriteHeader(400);
        Write("Bad Request\n");
      }
      return nullptr;
    }
    hijacked_ = true;
    std::string err;
    auto ws = takeover(req, &err);
    if (!ws) log::Debug("websocket handshake failed", {{"err", err}});
    ws_ = ws;
    return ws;
  }

  // Completes the answer after the handler returned.
  void Finish() {
    if (hijacked_) return;
    if (!wroteHeader_) WriteHeader(200);
    if (!headerSent_) {
      commit(false);
      return;
    }
    if (mode_ == Mode::Chunked && !failed_) {
      static const char end[] = "0\r\n\r\n";
      if (!rawWrite(s_, {asio::buffer(end, sizeof end - 1)})) fail();
    }
    if (mode_ == Mode::Length && written_ < declared_) keepAlive_ = false;
  }

  bool KeepAlive() const { return keepAlive_ && !failed_ && !hijacked_; }
  void SetKeepAlive(bool k) { keepAlive_ = keepAlive_ && k; }
  bool Hijacked() const { return hijacked_; }
  std::shared_ptr<WebSocket> TakenOver() const { return ws_; }

 private:
  bool bodyAllowed() const { return !((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304); }

  void fail() {
    failed_ = true;
    keepAlive_ = false;
    if (ctx_) ctx_->Cancel("client disconnected");
  }

  void commit(bool streaming) {
    headerSent_ = true;
    bool allowBody = bodyAllowed();
    std::string cl = hdr_.Get("Content-Length");
    if (!allowBody) {
      mode_ = Mode::None;
      hdr_.Del("Content-Length");
      hdr_.Del("Transfer-Encoding");
    } else if (!cl.empty()) {
      mode_ = Mode::Length;
      try {
        declared_ = std::stoll(cl);
      } catch (...) {
        declared_ = 0;
        hdr_.Del("Content-Length");
        mode_ = Mode::UntilClose;
        keepAlive_ = false;
      }
      hdr_.Del("Transfer-Encoding");
    } else if (!streaming) {
      mode_ = Mode::Length;
      size_t n = head_ ? headCount_ : pending_.size();
      declared_ = static_cast<int64_t>(n);
      if (!(head_ && n == 0)) hdr_.Set("Content-Length", std::to_string(n));
    } else if (http11_ && !head_) {
      mode_ = Mode::Chunked;
      hdr_.Set("Transfer-Encoding", "chunked");
    } else {
      mode_ = Mode::UntilClose;
      keepAlive_ = false;
    }
    if (allowBody && !hdr_.Has("Content-Type") && !pending_.empty() && !hdr_.Has("Content-Encoding"))
      hdr_.Set("Content-Type", sniffContentType(pending_));
    if (!hdr_.Has("Date")) hdr_.Set("Date", HTTPDate(std::chrono::system_clock::now()));
    // A server that is shutting down lets the client know this connection ends.
    if (stopping_ && stopping_->load()) keepAlive_ = false;
    if (!keepAlive_) hdr_.Set("Connection", "close");
    else if (!http11_) hdr_.Set("Connection", "keep-alive");

    std::string head = "HTTP/1.1 " + std::to_string(status_) + " " + StatusText(status_) + "\r\n";
    for (const auto& [k, v] : hdr_.All()) {
      head += sanitizeHeaderValue(k);
      head += ": ";
      head += sanitizeHeaderValue(v);
      head += "\r\n";
    }
    head += "\r\n";
    std::string body;
    if (!head_ && allowBody) body.swap(pending_);
    pending_.clear();
    std::vector<asio::const_buffer> bufs{asio::buffer(head)};
    std::string chunkHead;
    if (!body.empty()) {
      if (mode_ == Mode::Length && declared_ >= 0 && static_cast<int64_t>(body.size()) > declared_)
        body.resize(static_cast<size_t>(declared_));
      if (mode_ == Mode::Chunked) {
        chunkHead = toHex(body.size()) + "\r\n";
        bufs.push_back(asio::buffer(chunkHead));
        bufs.push_back(asio::buffer(body));
        bufs.push_back(asio::buffer("\r\n", 2));
      } else {
        bufs.push_back(asio::buffer(body));
      }
      written_ += static_cast<int64_t>(body.size());
    }
    if (!rawWrite(s_, bufs)) fail();
  }

  void sendBody(std::string_view d) {
    if (d.empty() || head_ || mode_ == Mode::None) return;
    if (mode_ == Mode::Length) {
      int64_t room = declared_ - written_;
      if (room <= 0) return;
      if (static_cast<int64_t>(d.size()) > room) d = d.substr(0, static_cast<size_t>(room));
    }
    std::vector<asio::const_buffer> bufs;
    std::string chunkHead;
    if (mode_ == Mode::Chunked) {
      chunkHead = toHex(d.size()) + "\r\n";
      bufs = {asio::buffer(chunkHead), asio::buffer(d.data(), d.size()), asio::buffer("\r\n", 2)};
    } else {
      bufs = {asio::buffer(d.data(), d.size())};
    }
    if (!rawWrite(s_, bufs)) fail();
    written_ += static_cast<int64_t>(d.size());
  }

  static std::string toHex(size_t n) {
    char b[32];
    snprintf(b, sizeof b, "%zx", n);
    return b;
  }

  Stream& s_;
  bool head_;
  bool http11_;
  bool keepAlive_;
  ContextPtr ctx_;
  const std::atomic<bool>* stopping_;
  Headers hdr_;
  int status_ = 200;
  bool wroteHeader_ = false;
  bool headerSent_ = false;
  bool failed_ = false;
  bool hijacked_ = false;
  std::string pending_;
  size_t headCount_ = 0;
  Mode mode_ = Mode::None;
  int64_t declared_ = -1;
  int64_t written_ = 0;
  std::shared_ptr<WebSocket> ws_;
};

template <class Stream>
void writeSimple(Stream& s, int status, std::string_view text) {
  std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(text.size()) + "\r\n\r\n" + std::string(text);
  rawWrite(s, {asio::buffer(msg)});
}

detail::TcpSocket&& releaseStream(detail::TcpSocket& s) { return std::move(s); }
detail::TlsStream&& releaseStream(detail::TlsStream& s) { return std::move(s); }

}  // namespace

template <class Stream>
void Server::Impl::session(Stream& stream, ConnState& cs, const std::string& remote, bool tls) {
  beast::flat_buffer buf;
  bool first = true;
  for (;;) {
    cs.idle = true;
    if (shuttingDown) return;
    auto wait = first ? opts.readTimeout : (opts.idleTimeout.count() > 0 ? opts.idleTimeout : opts.readTimeout);
    arm(cs, wait);
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(opts.maxHeaderBytes));
    // Handlers bound the bodies they read. (boost::none would be the natural
    // "no limit", but Beast 1.74 compares the length against it and fails.)
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    beast::error_code ec;
    bhttp::read_header(stream, buf, parser, ec);
    cs.deadline = 0;
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        writeSimple(stream, 431, "431 Request Header Fields Too Large");
      } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        log::Debug("http: bad request", {{"remote", remote}, {"err", ec.message()}});
        writeSimple(stream, 400, "400 Bad Request");
      }
      return;
    }
    cs.idle = false;
    first = false;
    auto& msg = parser.get();

    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view target = req.target;
    if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) {
      size_t p = target.find("//");
      size_t slash = target.find('/', p + 2);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    size_t q = target.find('?');
    req.rawPath = std::string(target.substr(0, q));
    if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
    auto decoded = PercentDecode(req.rawPath, false);
    if (!decoded || ((req.rawPath.empty() || req.rawPath[0] != '/') && req.rawPath != "*")) {
      writeSimple(stream, 400, "400 Bad Request");
      return;
    }
    req.path = *decoded;
    bool http11 = msg.version() >= 11;
    req.proto = http11 ? "HTTP/1.1" : "HTTP/1.0";
    for (const auto& f : msg) req.header.Add(std::string(f.name_string()), std::string(f.value()));
    req.host = req.header.Get("Host");
    req.remoteAddr = remote;
    req.tls = tls;
    if (auto len = parser.content_length()) req.contentLength = static_cast<int64_t>(*len);
    else if (!parser.chunked()) req.contentLength = 0;
    // A root of its own: linking every request to the process-wide
    // background context would make all connections share its lock.
    auto reqCtx = Context::WithCancel(nullptr);
    req.ctx = reqCtx;
    {
      std::lock_guard g(cs.mu);
      cs.ctx = reqCtx;
    }
    bool expect = EqualFold(req.header.Get("Expect"), "100-continue") && http11;
    BodyImpl<Stream> body(stream, buf, parser, cs, expect);
    req.body = &body;
    if (parser.is_done()) cs.watchHangup = true;

    bool keepAlive = parser.keep_alive() && !shuttingDown;
    WriterImpl<Stream> w(stream, req.method == "HEAD", http11, keepAlive, reqCtx, &shuttingDown);
    w.takeover = [&](Request& r, std::string* err) -> std::shared_ptr<WebSocket> {
      cs.watchHangup = false;
      detail::UpgradeRequest up;
      up.method_string(msg.method_string());
      up.target(msg.target());
      up.version(msg.version());
      for (const auto& f : msg) up.insert(f.name_string(), f.value());
      return detail::AcceptWebSocket(releaseStream(stream), up, r.ctx, err);
    };

    try {
      handler(w, req);
    } catch (const std::exception& e) {
      // Handlers are wrapped in panic recovery; this is the last guard.
      log::Error("http: handler exception", {{"path", req.path}, {"err", e.what()}});
      w.SetKeepAlive(false);
    }
    cs.watchHangup = false;
    if (w.Hijacked()) {
      if (auto ws = w.TakenOver()) ws->Close();
      std::lock_guard g(cs.mu);
      cs.ctx.reset();
      return;
    }
    w.Finish();
    {
      std::lock_guard g(cs.mu);
      cs.ctx.reset();
    }
    reqCtx->Cancel("request finished");
    if (!w.KeepAlive()) return;
    if (!parser.is_done() && !body.Drain()) return;
    if (body.Failed()) return;
  }
}

std::string Server::Shutdown(Clock::time_point deadline) {
  auto& s = *impl_;
  {
    std::lock_guard lk(s.lmu);
    s.shuttingDown = true;
    if (s.listenFd >= 0) {
      if (s.acceptRunning) ::shutdown(s.listenFd, SHUT_RDWR);
      else s.closeListenerLocked();
    }
  }
  std::unique_lock lk(s.mu);
  for (;;) {
    for (ConnState* c : s.conns)
      if (c->idle.load()) ::shutdown(c->fd, SHUT_RDWR);
    if (s.conns.empty()) return "";
    if (Clock::now() >= deadline) break;
    s.cv.wait_until(lk, std::min(deadline, Clock::now() + std::chrono::milliseconds(20)));
  }
  for (ConnState* c : s.conns) {
    ::shutdown(c->fd, SHUT_RDWR);
    std::lock_guard g(c->mu);
    if (c->ctx) c->ctx->Cancel("server shutting down");
  }
  return "context deadline exceeded";
}

size_t Server::ConnectionCount() const {
  std::lock_guard lk(impl_->mu);
  return impl_->conns.size();
}

}  // namespace fl::http
