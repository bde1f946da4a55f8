// Threading model
//
// Waiting costs no thread. The server runs one event loop (an io_context)
// per processor, each served by one runner thread; a new connection is given
// to the loops in turn and stays on its loop. There it is accepted, completes
// its TLS handshake, waits for its next request and reads the request head
// asynchronously. The body plan (ServerOptions::planBody, from the route the
// head names) then refuses a body declared longer than the route takes (its
// handler runs at once, and its reads fail), and otherwise the body, up to
// the plan's pre-read size, is read there as well: a client
// that sends it slowly holds no thread, only its bytes so far. Once that is
// complete, the runner that completed it runs the handler itself, with the
// project's blocking Request/ResponseWriter types (the rest of a larger body,
// such as an upload, is read and answers written synchronously on it), and
// then starts the connection's wait for the next request; a body the handler
// left unread is skipped on the loop first. Handing every
// request from an I/O thread to a worker cost a wake-up, two context
// switches and cold caches per request, and a loop shared by all threads
// made them contend for its lock; a loop per runner, running each request
// where its bytes arrived, does neither.
//
// Handlers may block (on an agent, git, a disk, a slow client), so a monitor
// thread, awake only while some handler runs, counts the handlers that ran
// longer than kBlockedAfter and starts runners on their loops to make up for
// them, up to `maxWorkers` runners in all: every loop keeps one runner that
// is not blocked, and the extra runners end once the handlers that blocked
// have returned. A handler that turns into a long-lived stream (its first
// Flush, or a WebSocket take-over) leaves the pool at once: its thread stays
// with the stream and a new runner takes over its loop. So open chat streams
// and terminals never starve ordinary requests or the I/O, and the threads of
// streams are bounded by the connection caps instead.
//
// Limits. One sweep on the io_context, every kSweepInterval, checks each
// connection's deadline (head, idle, handshake, a body read or an answer
// write that makes no progress) and shuts the socket down when it passed;
// the pending operation then fails on whichever thread waits for it. The
// same sweep polls, in one call, the sockets of running handlers whose
// request was read completely, so a client that hangs up cancels its
// request's context. Streams have no idle limit but keep the write limit.
// Connections over the per-address or global cap are closed right after
// accept, and requests whose body would exceed the bodies read on the loops
// for their address are answered 429; both are counted and reported once per
// kRefusedLogInterval.
#include "http/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <type_traits>

#include "core/workers.h"
#include "http/framing.h"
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
// A request body the handler left unread is skipped up to this size so the
// connection can be kept alive; a larger remainder closes the connection.
constexpr size_t kMaxDrain = 256 * 1024;

void setCloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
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

namespace {

// A body the handler left unread is skipped within this total time, else
// the connection closes.
constexpr auto kDrainLimit = std::chrono::seconds(5);
// The read that waits for a kept-alive connection's next request; most
// request heads fit in it.
constexpr size_t kIdleReadSize = 1024;
// A handler running this long counts as blocked: the runner pool starts
// another runner so requests do not wait behind it. Short, because a
// request queued behind one waits this long plus a tick plus the new
// runner's start, and handlers that wait a few milliseconds (for the
// database while many turns start) are common under load.
constexpr auto kBlockedAfter = std::chrono::milliseconds(5);
// How often the pool looks for blocked handlers while any handler runs.
constexpr auto kMonitorTick = std::chrono::milliseconds(2);
constexpr auto kSweepInterval = std::chrono::milliseconds(250);
// A stream or WebSocket told to end at a graceful shut-down keeps its
// socket this long for a clean end (the close handshake, the last chunk).
constexpr auto kStreamCloseGrace = std::chrono::milliseconds(500);
// Connections taken at once when accepting finds several waiting.
constexpr int kAcceptBatch = 256;
constexpr auto kRefusedLogInterval = std::chrono::seconds(10);
// Beast keeps field offsets in 16 bits and throws for longer names or
// values; the parser refuses them first.
constexpr size_t kMaxFieldSize = 65535 - 2;

// The Date header's text, formatted once a second per thread.
const std::string& dateNow() {
  thread_local time_t last = -1;
  thread_local std::string text;
  auto now = std::chrono::system_clock::now();
  time_t t = std::chrono::system_clock::to_time_t(now);
  if (t != last) {
    text = HTTPDate(now);
    last = t;
  }
  return text;
}

int64_t toNs(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

class RequestParser : public bhttp::request_parser<bhttp::buffer_body> {
 private:
  // Head and trailer fields alike pass here.
  void on_field_impl(bhttp::field name, beast::string_view nameString, beast::string_view value,
                     beast::error_code& ec) override {
    if (nameString.size() > kMaxFieldSize || value.size() > kMaxFieldSize) {
      ec = bhttp::error::header_limit;
      return;
    }
    get().insert(name, nameString, value);
  }
};

}  // namespace

// What the sweep and Shutdown see of a connection. Guarded by Impl::mu for
// membership; the fields themselves are atomics or under their own lock.
struct ConnState {
  int fd = -1;
  std::atomic<bool> idle{true};
  std::atomic<int64_t> deadline{0};  // steady ns; 0 = none
  // True while a handler runs after the request was read completely, so a
  // hang-up seen on the socket means the client has gone.
  std::atomic<bool> watchHangup{false};
  std::mutex mu;
  ContextPtr ctx;  // the running request's context
  // Set once the answer became a long-lived stream (its first Flush) or the
  // connection was taken over as a WebSocket (ws, under mu): a graceful
  // shut-down closes these at once instead of waiting for them to end.
  std::atomic<bool> stream{false};
  std::atomic<bool> streamClosed{false};
  std::weak_ptr<WebSocket> ws;

  void arm(std::chrono::milliseconds d) { deadline = d.count() > 0 ? nowNs() + toNs(d) : 0; }
  void disarm() { deadline = 0; }
  static int64_t nowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  }
};

namespace {

// The event loops and the threads that run them. See the comment at the top
// of the file.
class RunnerPool {
 public:
  // loops: event loops, each run by one runner while its handlers do not
  // block; hard: the bound on runners in all (threads of streams are not
  // counted).
  RunnerPool(size_t loops, size_t hard) : hard_(std::max<size_t>(1, hard)), slots_(hard_) {
    loops = std::clamp<size_t>(loops, 1, hard_);
    for (size_t i = 0; i < loops; i++) {
      auto l = std::make_unique<Loop>();
      l->work.emplace(l->ioc.get_executor());
      loops_.push_back(std::move(l));
    }
  }

  void Start() {
    std::lock_guard lk(mu_);
    for (size_t i = 0; i < loops_.size(); i++) spawnLocked(i);
    threads_.Spawn("http-monitor", [this] { monitor(); });
  }

  // The loop of the listener and the server's timers.
  asio::io_context& First() { return loops_[0]->ioc; }
  // The loop a new connection lives on, in turn.
  asio::io_context& Next() { return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->ioc; }

  // Runs a request's handler on the calling runner, marked as busy so the
  // monitor can tell a handler that blocks from one that is merely running.
  template <class F>
  void RunHandler(F&& fn) {
    Slot* s = slot_;
    if (s) s->since.store(ConnState::nowNs(), std::memory_order_relaxed);
    inHandlers_.fetch_add(1);
    if (monitorAsleep_.load()) {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    }
    inHandler_ = true;
    // Cleared on the way out, an exception included (a stream's thread
    // cleared it already when it left).
    struct Done {
      RunnerPool* p;
      ~Done() {
        if (!inHandler_) return;
        inHandler_ = false;
        p->inHandlers_.fetch_sub(1);
        if (slot_) slot_->since.store(0, std::memory_order_relaxed);
      }
    } done{this};
    fn();
  }

  // Called on the thread of a handler that became a long-lived stream: the
  // thread stays with the stream and stops counting as a runner, and a new
  // runner takes over its loop. No-op on any other thread, and on the second
  // call.
  static void LeaveCurrent() {
    RunnerPool* p = current_;
    if (!p || left_) return;
    left_ = true;
    if (inHandler_) {
      inHandler_ = false;
      p->inHandlers_.fetch_sub(1);
    }
    std::lock_guard lk(p->mu_);
    size_t li = slot_ ? slot_->loop : 0;
    p->releaseSlotLocked();
    Loop& l = *p->loops_[li];
    l.counted--;
    if (l.counted < 1 + l.blocked.load()) p->spawnLocked(li);
  }

  // Ends the monitor, stops the loops and joins every thread.
  void Join() {
    {
      std::unique_lock lk(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    for (auto& l : loops_) {
      l->work.reset();
      l->ioc.stop();
    }
    threads_.JoinAll();
  }

 private:
  struct Loop {
    asio::io_context ioc;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::atomic<size_t> counted{0};  // its runners
    std::atomic<size_t> blocked{0};  // the monitor's last count of its blocked handlers
  };
  struct Slot {
    std::atomic<int64_t> since{0};  // steady ns the running handler began; 0: none
    size_t loop = 0;
    bool used = false;
  };

  void spawnLocked(size_t li) {
    size_t idx = 0;
    while (idx < slots_.size() && slots_[idx].used) idx++;
    if (idx == slots_.size() || stopping_) return;
    slots_[idx].used = true;
    slots_[idx].loop = li;
    slots_[idx].since.store(0);
    loops_[li]->counted++;
    try {
      // Spawn also joins the runners that ended since the last one started.
      threads_.Spawn("http-worker", [this, idx] { run(idx); });
    } catch (...) {
      slots_[idx].used = false;
      loops_[li]->counted--;
    }
  }

  void releaseSlotLocked() {
    if (!slot_) return;
    slot_->since.store(0);
    slot_->used = false;
    slot_ = nullptr;
  }

  void run(size_t idx) {
    current_ = this;
    slot_ = &slots_[idx];
    left_ = false;
    Loop& l = *loops_[slot_->loop];
    for (;;) {
      try {
        if (l.ioc.run_one() == 0) break;  // stopped
      } catch (const std::exception& e) {
        log::Error("http: io exception", {{"err", e.what()}});
      }
      if (left_) break;
      // Runners started for handlers that blocked end once those return.
      if (l.counted.load(std::memory_order_relaxed) > 1 + l.blocked.load(std::memory_order_relaxed)) {
        std::lock_guard lk(mu_);
        if (l.counted > 1 + l.blocked.load()) {
          l.counted--;
          releaseSlotLocked();
          break;
        }
      }
    }
    std::lock_guard lk(mu_);
    if (!left_ && slot_) {
      l.counted--;
      releaseSlotLocked();
    }
    current_ = nullptr;
  }

  // Keeps every loop served by a runner that is not blocked (on an agent, a
  // disk, a slow client): while any handler runs it looks every kMonitorTick
  // for handlers running longer than kBlockedAfter and starts runners on
  // their loops to make up for them, up to the hard bound. It sleeps while
  // no handler runs.
  void monitor() {
    std::vector<size_t> blocked(loops_.size());
    std::unique_lock lk(mu_);
    while (!stopping_) {
      if (inHandlers_.load() == 0) {
        for (size_t i = 0; i < loops_.size(); i++) settle(i, 0);
        monitorAsleep_.store(true);
        cv_.wait(lk, [&] { return stopping_ || inHandlers_.load() > 0; });
        monitorAsleep_.store(false);
        continue;
      }
      cv_.wait_for(lk, kMonitorTick, [&] { return stopping_; });
      if (stopping_) break;
      int64_t now = ConnState::nowNs();
      std::fill(blocked.begin(), blocked.end(), 0);
      size_t total = 0;
      for (auto& s : slots_) {
        if (!s.used) continue;
        total++;
        int64_t t = s.since.load(std::memory_order_relaxed);
        if (t != 0 && now - t >= toNs(kBlockedAfter)) blocked[s.loop]++;
      }
      for (size_t i = 0; i < loops_.size(); i++) {
        Loop& l = *loops_[i];
        while (l.counted < 1 + blocked[i] && total < hard_ && !stopping_) {
          size_t before = l.counted;
          spawnLocked(i);
          if (l.counted == before) break;
          total++;
        }
        settle(i, blocked[i]);
      }
    }
  }

  // Records a loop's blocked handlers; runners beyond what they need are
  // woken with an empty task, after which they end (a runner checks only
  // once it has run something, and a quiet loop would keep it asleep).
  void settle(size_t i, size_t blocked) {
    Loop& l = *loops_[i];
    l.blocked.store(blocked);
    for (size_t n = l.counted.load(); n > 1 + blocked; n--) asio::post(l.ioc, [] {});
  }

  static thread_local RunnerPool* current_;
  static thread_local Slot* slot_;
  static thread_local bool left_;
  static thread_local bool inHandler_;

  const size_t hard_;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> next_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Slot> slots_;            // guarded by mu_ but for since
  std::atomic<size_t> inHandlers_{0};  // runners inside a handler
  std::atomic<bool> monitorAsleep_{false};
  bool stopping_ = false;
  // Owns the runners, the threads of streams and the monitor; Join joins them.
  WorkerGroup threads_;
};

thread_local RunnerPool* RunnerPool::current_ = nullptr;
thread_local RunnerPool::Slot* RunnerPool::slot_ = nullptr;
thread_local bool RunnerPool::left_ = false;
thread_local bool RunnerPool::inHandler_ = false;

// The descriptor limit after raising the soft limit to the hard one.
size_t raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit want = rl;
    want.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) rl = want;
  }
  if (rl.rlim_cur == RLIM_INFINITY) return 1 << 20;
  return static_cast<size_t>(rl.rlim_cur);
}

// Connections allowed in all: the descriptor limit less a share kept for
// files, pipes, the database and agents.
size_t connectionCap(size_t configured) {
  size_t limit = raiseDescriptorLimit();
  size_t reserve = std::max<size_t>(64, limit / 8);
  size_t cap = limit > reserve + 16 ? limit - reserve : 16;
  return configured > 0 ? std::min(configured, cap) : cap;
}

template <class Stream>
bool timedWrite(Stream& stream, ConnState& cs, std::chrono::milliseconds limit,
                const std::vector<asio::const_buffer>& bufs) {
  beast::error_code ec;
  // The completion condition runs before every partial write: each one that
  // made progress restarts the no-progress limit.
  asio::write(
      stream, bufs,
      [&](const beast::error_code& e, size_t) -> size_t {
        if (e) return 0;
        cs.arm(limit);
        return 64 * 1024;
      },
      ec);
  cs.disarm();
  return !ec;
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(Handler h, ServerOptions o)
      : handler(std::move(h)), opts(o), pool(std::make_unique<RunnerPool>(loopCount(opts), opts.maxWorkers)) {}

  Handler handler;
  ServerOptions opts;
  std::unique_ptr<RunnerPool> pool;
  // Accepting, the accept back-off and the sweep share one strand.
  asio::strand<asio::io_context::executor_type> strand{asio::make_strand(pool->First())};
  asio::steady_timer sweepTimer{strand};
  asio::steady_timer acceptRetry{strand};

  std::mutex lmu;  // guards the listener and the serving state
  std::condition_variable lcv;
  std::unique_ptr<tcp::acceptor> acceptor;
  int listenFd = -1;
  int port = 0;
  bool acceptRunning = false;
  bool acceptDone = false;
  ServeResult acceptResult;
  int backoffMs = 0;  // strand only

  std::atomic<bool> shuttingDown{false};
  std::atomic<size_t> streams{0};  // answers that became streams, see ServerOptions::maxStreams
  std::unique_ptr<asio::ssl::context> sslCtx;

  mutable std::mutex mu;  // guards conns, perAddr, bodyReads and the refusal counts
  std::condition_variable cv;
  std::set<ConnState*> conns;
  std::map<std::string, size_t> perAddr;
  std::map<std::string, size_t> bodyReads;  // bodies read on the loops, per address
  size_t maxConns = 0;
  std::atomic<uint64_t> refused{0};
  uint64_t refusedAddrPending = 0, refusedCapPending = 0, refusedBodyPending = 0;
  Clock::time_point lastRefusedLog{};

  // One loop per processor: more runnable threads than processors only add
  // context switches for handlers that do not block, and handlers that
  // block get more runners from the pool's monitor.
  static size_t loopCount(const ServerOptions& o) {
    if (o.workers > 0) return o.workers;
    return std::max<size_t>(4, std::thread::hardware_concurrency());
  }

  void start() {
    pool->Start();
    asio::post(strand, [this] { sweep(); });
  }

  void sweep() {
    sweepTimer.expires_after(kSweepInterval);
    sweepTimer.async_wait([this](beast::error_code ec) {
      if (ec) return;
      sweepOnce();
      sweep();
    });
  }

  void sweepOnce() {
    int64_t now = ConnState::nowNs();
    std::vector<pollfd> pf;
    std::vector<ConnState*> who;
    uint64_t byAddr = 0, byCap = 0, bodies = 0;
    {
      std::lock_guard lk(mu);
      for (ConnState* c : conns) {
        int64_t d = c->deadline.load();
        if (d != 0 && now >= d && c->deadline.compare_exchange_strong(d, 0)) ::shutdown(c->fd, SHUT_RDWR);
        if (c->watchHangup.load()) {
          pf.push_back({c->fd, POLLRDHUP, 0});
          who.push_back(c);
        }
      }
      if (!pf.empty() && ::poll(pf.data(), pf.size(), 0) > 0) {
        for (size_t i = 0; i < pf.size(); i++) {
          if (!(pf[i].revents & (POLLRDHUP | POLLHUP | POLLERR))) continue;
          who[i]->watchHangup = false;
          std::lock_guard g(who[i]->mu);
          if (who[i]->ctx) who[i]->ctx->Cancel("client disconnected");
        }
      }
      auto t = Clock::now();
      if ((refusedAddrPending || refusedCapPending || refusedBodyPending) &&
          t - lastRefusedLog >= kRefusedLogInterval) {
        byAddr = refusedAddrPending;
        byCap = refusedCapPending;
        bodies = refusedBodyPending;
        refusedAddrPending = refusedCapPending = refusedBodyPending = 0;
        lastRefusedLog = t;
      }
    }
    if (byAddr || byCap)
      log::Warn("http: connections refused", {{"over_address_limit", byAddr},
                                              {"over_total_limit", byCap},
                                              {"per_address", opts.maxConnsPerAddress},
                                              {"total", maxConns}});
    if (bodies)
      log::Warn("http: requests refused, too many bodies in flight from one address",
                {{"refused", bodies}, {"per_address", opts.maxBodyReadsPerAddress}});
  }

  ServeResult serveLoop(bool tls);
  void doAccept(bool tls);
  void onAccept(bool tls, beast::error_code ec, tcp::socket sock);
  void admit(bool tls, tcp::socket sock);
  void finishAccept(ServeResult r) {
    if (acceptor) {
      beast::error_code ec;
      acceptor->close(ec);
    }
    std::lock_guard lk(lmu);
    acceptor.reset();
    listenFd = -1;
    acceptDone = true;
    acceptResult = std::move(r);
    lcv.notify_all();
  }

  // True when the connection may open; it is then counted.
  bool registerConn(ConnState* cs, const std::string& ip) {
    std::lock_guard lk(mu);
    if (conns.size() >= maxConns) {
      refusedCapPending++;
      refused++;
      return false;
    }
    if (opts.maxConnsPerAddress > 0) {
      auto it = perAddr.find(ip);
      if (it != perAddr.end() && it->second >= opts.maxConnsPerAddress) {
        refusedAddrPending++;
        refused++;
        return false;
      }
    }
    perAddr[ip]++;
    conns.insert(cs);
    return true;
  }

  // True when the address may have one more body read on the event loops;
  // it is then counted until releaseBodyRead.
  bool acquireBodyRead(const std::string& ip) {
    std::lock_guard lk(mu);
    size_t& n = bodyReads[ip];
    if (opts.maxBodyReadsPerAddress > 0 && n >= opts.maxBodyReadsPerAddress) {
      if (n == 0) bodyReads.erase(ip);
      refusedBodyPending++;
      return false;
    }
    n++;
    return true;
  }

  void releaseBodyRead(const std::string& ip) {
    std::lock_guard lk(mu);
    auto it = bodyReads.find(ip);
    if (it != bodyReads.end() && --it->second == 0) bodyReads.erase(it);
  }

  void unregisterConn(ConnState* cs, const std::string& ip) {
    std::lock_guard lk(mu);
    conns.erase(cs);
    auto it = perAddr.find(ip);
    if (it != perAddr.end() && --it->second == 0) perAddr.erase(it);
    cv.notify_all();
  }

  void closeListenerLocked() {
    if (acceptor) {
      beast::error_code ec;
      acceptor->close(ec);
      acceptor.reset();
    }
    listenFd = -1;
  }
};

namespace {

template <class Stream>
class BodyImpl : public BodyReader {
 public:
  // refuseRest: the body is over the route's limit; the bytes read before
  // the handler are given, then every read fails without touching the
  // socket.
  BodyImpl(Stream& s, beast::flat_buffer& buf, RequestParser& p, ConnState& cs, bool expectContinue,
           std::string pre, std::chrono::milliseconds limit, uint64_t maxBytes, bool refuseRest)
      : refuseRest_(refuseRest),
        s_(s),
        buf_(buf),
        p_(p),
        cs_(cs),
        expectContinue_(expectContinue),
        pre_(std::move(pre)),
        limit_(limit),
        maxBytes_(maxBytes),
        total_(pre_.size()) {}

  size_t Read(char* out, size_t n) override {
    if (n == 0) return 0;
    if (preOff_ < pre_.size()) {
      size_t k = std::min(n, pre_.size() - preOff_);
      std::memcpy(out, pre_.data() + preOff_, k);
      preOff_ += k;
      return k;
    }
    if (refuseRest_) {
      failed_ = true;
      expectContinue_ = false;
      throw BodyError("request body too large");
    }
    if (failed_) throw BodyError("request body read failed");
    if (p_.is_done()) return 0;
    if (expectContinue_) {
      expectContinue_ = false;
      static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!timedWrite(s_, cs_, limit_, {asio::buffer(cont, sizeof cont - 1)})) {
        failed_ = true;
        throw BodyError("connection closed");
      }
    }
    for (;;) {
      p_.get().body().data = out;
      p_.get().body().size = n;
      p_.get().body().more = true;
      beast::error_code ec;
      cs_.arm(limit_);
      bhttp::read_some(s_, buf_, p_, ec);
      cs_.disarm();
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        throw BodyError("reading request body: " + ec.message());
      }
      size_t got = n - p_.get().body().size;
      total_ += got;
      if (total_ > maxBytes_) {
        failed_ = true;
        throw BodyError("request body too large");
      }
      if (p_.is_done()) cs_.watchHangup = true;
      if (got > 0 || p_.is_done()) return got;
    }
  }

  bool Failed() const { return failed_; }
  // A client that waits for "100 Continue" never got it, so its body is not
  // coming: the connection cannot be reused.
  bool ContinuePending() const { return expectContinue_; }

 private:
  bool refuseRest_;
  Stream& s_;
  beast::flat_buffer& buf_;
  RequestParser& p_;
  ConnState& cs_;
  bool expectContinue_;
  std::string pre_;  // read asynchronously before the handler ran
  size_t preOff_ = 0;
  std::chrono::milliseconds limit_;
  uint64_t maxBytes_;
  uint64_t total_;
  bool failed_ = false;
};

template <class Stream>
class WriterImpl : public ResponseWriter {
 public:
  enum class Mode { None, Length, Chunked, UntilClose };

  WriterImpl(Stream& s, ConnState& cs, std::chrono::milliseconds limit, bool head, bool http11, bool keepAlive,
             ContextPtr ctx, const std::atomic<bool>* stopping, std::atomic<size_t>* streams = nullptr,
             size_t maxStreams = 0)
      : streams_(streams),
        maxStreams_(maxStreams),
        s_(s),
        cs_(cs),
        limit_(limit),
        head_(head),
        http11_(http11),
        keepAlive_(keepAlive),
        ctx_(std::move(ctx)),
        stopping_(stopping) {}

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
    if (!headerSent_ && !counted_ && streams_) {
      // Every stream keeps a thread: past the cap this one is refused with
      // a clear answer instead of adding threads without end.
      if (maxStreams_ > 0 && streams_->fetch_add(1) >= maxStreams_) {
        streams_->fetch_sub(1);
        refuseStream();
        return false;
      }
      if (maxStreams_ == 0) streams_->fetch_add(1);
      counted_ = true;
    }
    // A flushed answer is a stream: its thread leaves the runners.
    RunnerPool::LeaveCurrent();
    cs_.stream = true;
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
    RunnerPool::LeaveCurrent();
    std::string err;
    auto ws = takeover(req, &err);
    if (!ws) log::Debug("websocket handshake failed", {{"err", err}});
    ws_ = ws;
    if (ws) {
      {
        std::lock_guard g(cs_.mu);
        cs_.ws = ws;
      }
      cs_.stream = true;
    }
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
      if (!timedWrite(s_, cs_, limit_, {asio::buffer(end, sizeof end - 1)})) fail();
    }
    if (mode_ == Mode::Length && written_ < declared_) keepAlive_ = false;
  }

  // Gives back the stream's place once its handler returned.
  ~WriterImpl() {
    if (counted_) streams_->fetch_sub(1);
  }

  bool KeepAlive() const { return keepAlive_ && !failed_ && !hijacked_; }
  void SetKeepAlive(bool k) { keepAlive_ = keepAlive_ && k; }
  bool Hijacked() const { return hijacked_; }
  std::shared_ptr<WebSocket> TakenOver() const { return ws_; }

 private:
  bool bodyAllowed() const { return !((status_ >= 100 && status_ < 200) || status_ == 204 || status_ == 304); }

  void refuseStream() {
    log::Warn("http: too many open streams, refusing one", {{"limit", maxStreams_}});
    hdr_ = Headers();
    hdr_.Set("Content-Type", "application/json; charset=utf-8");
    hdr_.Set("Retry-After", "5");
    status_ = 503;
    wroteHeader_ = true;
    keepAlive_ = false;
    pending_ = "{\"error\":\"Too many open streams, try again later\",\"code\":503}\n";
    commit(false);
    fail();
  }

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
    if (!hdr_.Has("Date")) hdr_.Set("Date", dateNow());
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
    if (!timedWrite(s_, cs_, limit_, bufs)) fail();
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
    if (!timedWrite(s_, cs_, limit_, bufs)) fail();
    written_ += static_cast<int64_t>(d.size());
  }

  static std::string toHex(size_t n) {
    char b[32];
    snprintf(b, sizeof b, "%zx", n);
    return b;
  }

  std::atomic<size_t>* streams_;
  size_t maxStreams_;
  bool counted_ = false;
  Stream& s_;
  ConnState& cs_;
  std::chrono::milliseconds limit_;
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

detail::TcpSocket&& releaseStream(detail::TcpSocket& s) { return std::move(s); }
detail::TlsStream&& releaseStream(detail::TlsStream& s) { return std::move(s); }

template <class Stream>
class Conn : public std::enable_shared_from_this<Conn<Stream>> {
  static constexpr bool kTLS = std::is_same_v<Stream, detail::TlsStream>;

 public:
  Conn(std::shared_ptr<Server::Impl> srv, Stream&& s, std::string remote, std::string ip)
      : srv_(std::move(srv)), stream_(std::move(s)), remote_(std::move(remote)), ip_(std::move(ip)) {
    cs_.fd = beast::get_lowest_layer(stream_).native_handle();
  }
  // The socket closes after this body, once the connection left the table,
  // so neither the sweep nor Shutdown acts on a reused descriptor number.
  ~Conn() {
    releaseBodyRead();
    if (registered_) srv_->unregisterConn(&cs_, ip_);
  }

  bool Register() { return registered_ = srv_->registerConn(&cs_, ip_); }

  void Start() {
    if constexpr (kTLS) {
      auto& o = srv_->opts;
      cs_.arm(o.handshakeTimeout.count() > 0 ? o.handshakeTimeout : o.readTimeout);
      auto self = this->shared_from_this();
      stream_.async_handshake(asio::ssl::stream_base::server, [self](beast::error_code ec) {
        self->cs_.disarm();
        if (!ec) self->readHead();
      });
    } else {
      readHead();
    }
  }

 private:
  // What becomes of the connection once a handler returned.
  enum class After { Close, Next, SkipBody, Linger };

  // Waits for the first byte of the next request with the idle limit.
  void waitRequest() {
    cs_.idle = true;
    parser_.reset();  // nothing of the last request stays while idle
    if (srv_->shuttingDown) return;
    if (buf_.size() > 0) {
      readHead();
      return;
    }
    // A small buffer stays with a sleeping connection, so the wait can be a
    // read: Asio tries the socket at once and then waits on the epoll
    // registration it has, and the bytes that end the wait are the request's
    // (async_wait would re-register the socket for every wait, and a peek
    // would read the head twice). TLS may hold decrypted bytes of its own, so
    // it has to wait by reading anyway.
    if (buf_.capacity() > kIdleReadSize) buf_.shrink_to_fit();
    auto& o = srv_->opts;
    cs_.arm(o.idleTimeout.count() > 0 ? o.idleTimeout : o.readTimeout);
    auto self = this->shared_from_this();
    stream_.async_read_some(buf_.prepare(kIdleReadSize), [self](beast::error_code ec, size_t n) {
      self->cs_.disarm();
      self->buf_.commit(n);
      if (ec && n == 0) return;
      self->readHead();
    });
  }

  void readHead() {
    cs_.idle = true;
    if (srv_->shuttingDown) return;
    cs_.arm(srv_->opts.readTimeout);
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(srv_->opts.maxHeaderBytes, UINT32_MAX)));
    // The body plan bounds the body (boost::none would be the natural "no
    // limit" of the parser, but Beast 1.74 compares the length against it
    // and fails).
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    auto self = this->shared_from_this();
    bhttp::async_read_header(stream_, buf_, *parser_,
                             [self](beast::error_code ec, size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    cs_.disarm();
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        sendError(431, "431 Request Header Fields Too Large");
      } else if (IsHttpParseError(ec)) {
        log::Debug("http: bad request", {{"remote", remote_}, {"err", ec.message()}});
        sendError(400, "400 Bad Request");
      }
      return;
    }
    cs_.idle = false;
    if (auto why = BadFraming(parser_->get()); !why.empty()) {
      log::Debug("http: bad request", {{"remote", remote_}, {"err", why}});
      sendError(400, "400 Bad Request");
      return;
    }
    if (!buildRequest()) {
      sendError(400, "400 Bad Request");
      return;
    }
    if (parser_->is_done()) {
      plan_ = BodyPlan{};
      dispatch();
      return;
    }
    bool expect = EqualFold(std::string(parser_->get()[bhttp::field::expect]), "100-continue") &&
                  parser_->get().version() >= 11;
    auto len = parser_->content_length();
    if (srv_->opts.planBody) {
      plan_ = srv_->opts.planBody(*req_);
    } else {
      // Without a plan, the handler decides on a larger body, and on one
      // the client sends only once invited.
      plan_ = BodyPlan{};
      if (expect || (len && *len > plan_.preRead)) plan_.preRead = 0;
    }
    // Refused before a byte of it is read, and before "100 Continue" invites
    // the client to send it: the handler runs at once and its reads fail, so
    // it answers in its own words.
    if (len && *len > plan_.limit) {
      tooLarge_ = true;
      dispatch();
      return;
    }
    if (plan_.preRead == 0) {
      dispatch();
      return;
    }
    if (!expect) {
      preRead();
      return;
    }
    static const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
    continueSent_ = true;
    cs_.arm(srv_->opts.writeTimeout);
    auto self = this->shared_from_this();
    asio::async_write(stream_, asio::buffer(cont, sizeof cont - 1), [self](beast::error_code ec, size_t) {
      self->cs_.disarm();
      if (!ec) self->preRead();
    });
  }

  // The request as handlers see it, from the head just read. False when
  // its target is not one any route can take.
  bool buildRequest() {
    auto& msg = parser_->get();
    req_.emplace();
    Request& req = *req_;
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
    // A NUL byte would cut the path short wherever it meets the file
    // system ("a.txt%00.png" naming a.txt): no route takes one.
    if (!decoded || decoded->find('\0') != std::string::npos ||
        ((req.rawPath.empty() || req.rawPath[0] != '/') && req.rawPath != "*"))
      return false;
    req.path = *decoded;
    req.proto = msg.version() >= 11 ? "HTTP/1.1" : "HTTP/1.0";
    for (const auto& f : msg) req.header.Add(std::string(f.name_string()), std::string(f.value()));
    req.host = req.header.Get("Host");
    req.remoteAddr = remote_;
    req.tls = kTLS;
    if (auto len = parser_->content_length()) req.contentLength = static_cast<int64_t>(*len);
    else if (!parser_->chunked()) req.contentLength = 0;
    return true;
  }

  // A body counts towards its address's bodies in flight once a read of it
  // returned without completing it: one that came with its head (nearly
  // every one) never waits, and never counts.
  bool acquireBodyRead() {
    if (!bodyRead_) bodyRead_ = srv_->acquireBodyRead(ip_);
    return bodyRead_;
  }
  void releaseBodyRead() {
    if (bodyRead_) srv_->releaseBodyRead(ip_);
    bodyRead_ = false;
  }

  // Reads the body asynchronously up to the plan's pre-read size (a byte
  // more when that is its whole limit, to tell a chunked body that goes
  // past it), growing the buffer only as bytes arrive.
  void preRead() {
    uint64_t want = plan_.preRead;
    if (plan_.limit < UINT64_MAX && want >= plan_.limit) want = plan_.limit + 1;
    size_t room = static_cast<size_t>(std::min<uint64_t>(16 * 1024, want - pre_.size()));
    size_t before = pre_.size();
    pre_.resize(before + room);
    auto& body = parser_->get().body();
    body.data = pre_.data() + before;
    body.size = room;
    body.more = true;
    cs_.arm(srv_->opts.readTimeout);
    auto self = this->shared_from_this();
    bhttp::async_read_some(stream_, buf_, *parser_, [self, before, room, want](beast::error_code ec, size_t) {
      self->cs_.disarm();
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t got = room - self->parser_->get().body().size;
      self->pre_.resize(before + got);
      if (ec) {
        self->releaseBodyRead();
        if (ec == bhttp::error::header_limit) self->sendError(431, "431 Request Header Fields Too Large");
        else if (IsHttpParseError(ec)) self->sendError(400, "400 Bad Request");
        return;
      }
      if (self->pre_.size() > self->plan_.limit) {
        self->releaseBodyRead();
        self->tooLarge_ = true;
        self->dispatch();
        return;
      }
      if (self->parser_->is_done() || self->pre_.size() >= want) {
        self->releaseBodyRead();
        self->dispatch();
        return;
      }
      if (!self->acquireBodyRead()) {
        self->sendError(429, "{\"error\":\"Too many requests, try again later\",\"code\":429}\n", true);
        return;
      }
      self->preRead();
    });
  }

  // Runs the handler on this runner: the head was read on it, so its bytes
  // and the connection are in this core's cache, and no other thread has to
  // be woken.
  void dispatch() {
    auto self = this->shared_from_this();
    srv_->pool->RunHandler([&] { runHandler(); });
  }

  // A short answer after which the connection closes: plain text, or the
  // JSON error shape of the handlers.
  void sendError(int status, std::string_view text, bool json = false) {
    auto msg = std::make_shared<std::string>(
        "HTTP/1.1 " + std::to_string(status) + " " + StatusText(status) + "\r\nContent-Type: " +
        (json ? "application/json" : "text/plain; charset=utf-8") + "\r\nConnection: close\r\nContent-Length: " +
        std::to_string(text.size()) + "\r\n\r\n" + std::string(text));
    cs_.arm(srv_->opts.writeTimeout);
    auto self = this->shared_from_this();
    asio::async_write(stream_, asio::buffer(*msg), [self, msg](beast::error_code ec, size_t) {
      self->cs_.disarm();
      if (ec) return;
      // Closing with unread request bytes would reset the connection and
      // could take the answer with it: end the sending side, then read and
      // discard what still comes for a moment.
      ::shutdown(self->cs_.fd, SHUT_WR);
      self->cs_.arm(std::chrono::milliseconds(2000));
      self->buf_.clear();
      self->linger();
    });
  }

  // Ends a connection whose request body is still coming without taking
  // the answer with it (see sendError).
  void lingerClose() {
    ::shutdown(cs_.fd, SHUT_WR);
    cs_.arm(std::chrono::milliseconds(2000));
    buf_.clear();
    linger();
  }

  void linger() {
    auto self = this->shared_from_this();
    beast::get_lowest_layer(stream_).async_read_some(buf_.prepare(4096), [self](beast::error_code ec, size_t) {
      if (ec) {
        self->cs_.disarm();
        return;
      }
      self->linger();
    });
  }

  // Runs the request whose head was read, then starts the connection's wait
  // for the next one.
  void runHandler() {
    switch (serveOne()) {
      case After::Next: waitRequest(); break;
      case After::SkipBody: skipBody(); break;
      case After::Linger: lingerClose(); break;
      case After::Close: break;
    }
  }

  // Reads and discards the body the handler left, on the event loop, up to
  // a size and within a time, so the connection can carry the next request;
  // past either it closes.
  void skipBody() {
    skipped_ = 0;
    cs_.arm(std::chrono::duration_cast<std::chrono::milliseconds>(kDrainLimit));
    skipStep();
  }

  void skipStep() {
    if (pre_.size() < 8192) pre_.resize(8192);
    auto& body = parser_->get().body();
    body.data = pre_.data();
    body.size = pre_.size();
    body.more = true;
    auto self = this->shared_from_this();
    bhttp::async_read_some(stream_, buf_, *parser_, [self](beast::error_code ec, size_t) {
      if (ec == bhttp::error::need_buffer) ec = {};
      self->skipped_ += self->pre_.size() - self->parser_->get().body().size;
      if (ec || self->skipped_ > kMaxDrain || self->srv_->shuttingDown) {
        self->cs_.disarm();
        self->releaseBodyRead();
        return;
      }
      if (!self->parser_->is_done()) {
        if (!self->acquireBodyRead()) {
          self->cs_.disarm();
          return;
        }
        self->skipStep();
        return;
      }
      self->cs_.disarm();
      self->releaseBodyRead();
      self->pre_.clear();
      self->pre_.shrink_to_fit();
      self->waitRequest();
    });
  }

  // Runs one request on this runner.
  After serveOne() {
    auto& srv = *srv_;
    auto& msg = parser_->get();
    Request& req = *req_;
    bool http11 = msg.version() >= 11;
    // A root of its own: linking every request to the process-wide
    // background context would make all connections share its lock.
    auto reqCtx = Context::WithCancel(nullptr);
    req.ctx = reqCtx;
    {
      std::lock_guard g(cs_.mu);
      cs_.ctx = reqCtx;
    }
    cs_.stream = false;  // a kept-alive connection's earlier answer may have been one
    bool expect = EqualFold(req.header.Get("Expect"), "100-continue") && http11 && !continueSent_;
    continueSent_ = false;
    bool tooLarge = tooLarge_;
    tooLarge_ = false;
    BodyImpl<Stream> body(stream_, buf_, *parser_, cs_, expect, std::move(pre_), srv.opts.writeTimeout,
                          plan_.limit, tooLarge);
    pre_.clear();
    req.body = &body;
    if (parser_->is_done()) cs_.watchHangup = true;

    bool keepAlive = parser_->keep_alive() && !srv.shuttingDown;
    // A refused body is not read: the connection cannot carry another
    // request.
    if (tooLarge) keepAlive = false;
    WriterImpl<Stream> w(stream_, cs_, srv.opts.writeTimeout, req.method == "HEAD", http11, keepAlive, reqCtx,
                         &srv.shuttingDown, &srv.streams, srv.opts.maxStreams);
    w.takeover = [&](Request& r, std::string* err) -> std::shared_ptr<WebSocket> {
      cs_.watchHangup = false;
      detail::UpgradeRequest up;
      up.method_string(msg.method_string());
      up.target(msg.target());
      up.version(msg.version());
      for (const auto& f : msg) up.insert(f.name_string(), f.value());
      return detail::AcceptWebSocket(releaseStream(stream_), up, r.ctx, err);
    };

    try {
      srv.handler(w, req);
    } catch (const std::exception& e) {
      // Handlers are wrapped in panic recovery; this is the last guard.
      log::Error("http: handler exception", {{"path", req.path}, {"err", e.what()}});
      w.SetKeepAlive(false);
    }
    cs_.watchHangup = false;
    if (w.Hijacked()) {
      if (auto ws = w.TakenOver()) ws->Close();
      std::lock_guard g(cs_.mu);
      cs_.ctx.reset();
      req_.reset();
      return After::Close;
    }
    w.Finish();
    {
      std::lock_guard g(cs_.mu);
      cs_.ctx.reset();
    }
    reqCtx->Cancel("request finished");
    req_.reset();
    if (tooLarge) return After::Linger;
    if (!w.KeepAlive() || body.Failed() || srv.shuttingDown) return After::Close;
    if (parser_->is_done()) return After::Next;
    return body.ContinuePending() ? After::Close : After::SkipBody;
  }

  std::shared_ptr<Server::Impl> srv_;
  Stream stream_;
  std::string remote_;
  std::string ip_;
  ConnState cs_;
  bool registered_ = false;
  beast::flat_buffer buf_;
  std::optional<RequestParser> parser_;
  std::optional<Request> req_;
  BodyPlan plan_;
  std::string pre_;  // the body read before the handler; the scratch of skipBody
  bool continueSent_ = false;
  bool tooLarge_ = false;  // the body is over the plan's limit
  bool bodyRead_ = false;  // counted in the address's bodies in flight
  uint64_t skipped_ = 0;
};

}  // namespace

Server::Server(Handler handler, ServerOptions opts) : impl_(std::make_shared<Impl>(std::move(handler), opts)) {
  impl_->start();
}

Server::~Server() {
  auto& s = *impl_;
  Shutdown(Clock::now());
  {
    std::unique_lock lk(s.mu);
    s.cv.wait(lk, [&] { return s.conns.empty(); });
  }
  s.pool->Join();
}

Status Server::Listen(const std::string& host, int port) {
  std::lock_guard lk(impl_->lmu);
  if (impl_->acceptor) return Err("server already listening");
  if (port < 0 || port > 65535) return Err("listen tcp " + host + ":" + std::to_string(port) + ": invalid port");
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
        tcp::resolver r(impl_->pool->First());
        auto results = r.resolve(host, std::to_string(port));
        if (results.empty()) return Err("no address for host " + host);
        ep = results.begin()->endpoint();
      }
    }
    auto acc = std::make_unique<tcp::acceptor>(impl_->strand);
    beast::error_code ec;
    acc->open(ep.protocol(), ec);
    if (ec && dual) {
      // No IPv6 on this host: all IPv4 interfaces instead.
      ep = tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
      dual = false;
      ec = {};
      acc->open(ep.protocol(), ec);
    }
    if (ec) return Err("listen tcp " + ep.address().to_string() + ":" + std::to_string(port) + ": " + ec.message());
    setCloexec(acc->native_handle());
    if (dual) acc->set_option(asio::ip::v6_only(false), ec);
    // Accepting drains a burst with plain accepts, which must not wait.
    acc->non_blocking(true, ec);
    acc->set_option(tcp::acceptor::reuse_address(true), ec);
    acc->bind(ep, ec);
    if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      std::string a = host.empty() ? "" : host;
      return Err("listen tcp " + a + ":" + std::to_string(port) + ": " + ec.message());
    }
    impl_->port = acc->local_endpoint().port();
    impl_->listenFd = acc->native_handle();
    impl_->acceptor = std::move(acc);
    return Ok();
  } catch (const std::exception& e) {
    return Err(std::string("listen tcp ") + host + ":" + std::to_string(port) + ": " + e.what());
  }
}

int Server::Port() const {
  std::lock_guard lk(impl_->lmu);
  return impl_->port;
}

void Server::CloseListener() {
  std::lock_guard lk(impl_->lmu);
  if (impl_->acceptRunning) {
    auto self = impl_;
    asio::post(impl_->strand, [self] {
      if (self->acceptor) {
        beast::error_code ec;
        self->acceptor->close(ec);
      }
    });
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
  {
    std::lock_guard lk(lmu);
    if (shuttingDown) {
      closeListenerLocked();
      return {true, ""};
    }
    if (listenFd < 0 || acceptRunning) return {false, "server is not listening"};
    acceptRunning = true;
    acceptDone = false;
  }
  maxConns = connectionCap(opts.maxConns);
  auto self = shared_from_this();
  asio::post(strand, [self, tls] { self->doAccept(tls); });
  std::unique_lock lk(lmu);
  lcv.wait(lk, [&] { return acceptDone; });
  acceptRunning = false;
  return acceptResult;
}

void Server::Impl::doAccept(bool tls) {
  if (!acceptor || !acceptor->is_open()) {
    finishAccept({shuttingDown.load(), shuttingDown ? "" : "listener closed"});
    return;
  }
  auto self = shared_from_this();
  acceptor->async_accept(asio::any_io_executor(pool->Next().get_executor()),
                         asio::bind_executor(strand, [self, tls](beast::error_code ec, tcp::socket sock) {
                           self->onAccept(tls, ec, std::move(sock));
                         }));
}

void Server::Impl::onAccept(bool tls, beast::error_code ec, tcp::socket sock) {
  if (ec) {
    if (shuttingDown || ec == asio::error::operation_aborted || !acceptor || !acceptor->is_open()) {
      finishAccept({shuttingDown.load(), shuttingDown ? "" : "accept: " + ec.message()});
      return;
    }
    int e = ec.value();
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
      // Out of descriptors or memory: wait for some to be released.
      backoffMs = backoffMs == 0 ? 5 : std::min(backoffMs * 2, 1000);
      if (backoffMs >= 1000) log::Warn("http: accept error, retrying", {{"err", ec.message()}, {"delay_ms", backoffMs}});
      acceptRetry.expires_after(std::chrono::milliseconds(backoffMs));
      auto self = shared_from_this();
      acceptRetry.async_wait([self, tls](beast::error_code) { self->doAccept(tls); });
      return;
    }
    if (e == ECONNABORTED || e == EPROTO || e == EINTR || e == EPERM) {
      doAccept(tls);
      return;
    }
    finishAccept({false, "accept: " + ec.message()});
    return;
  }
  backoffMs = 0;
  if (shuttingDown) {
    finishAccept({true, ""});
    return;
  }
  admit(tls, std::move(sock));
  // Take the rest of a burst of connections now: accepting one per turn of
  // the first loop would leave them waiting behind the requests of every
  // connection on it.
  for (int i = 0; i < kAcceptBatch && acceptor && acceptor->is_open(); i++) {
    beast::error_code e2;
    tcp::socket more = acceptor->accept(asio::any_io_executor(pool->Next().get_executor()), e2);
    if (e2) break;
    admit(tls, std::move(more));
  }
  doAccept(tls);
}

void Server::Impl::admit(bool tls, tcp::socket sock) {
  beast::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return;
  auto addr = ep.address();
  // A dual-stack listener sees IPv4 peers as mapped addresses; show them as
  // plain IPv4 so address checks need one form only.
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  std::string ip = addr.to_string();
  std::string remote = (addr.is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(ep.port());
  setCloexec(sock.native_handle());
  sock.set_option(tcp::no_delay(true), ec);
  auto self = shared_from_this();
  if (tls) {
    auto c = std::make_shared<Conn<detail::TlsStream>>(self, detail::TlsStream(std::move(sock), *sslCtx), remote, ip);
    if (c->Register()) c->Start();
  } else {
    auto c = std::make_shared<Conn<detail::TcpSocket>>(self, std::move(sock), remote, ip);
    if (c->Register()) c->Start();
  }
}

std::string Server::Shutdown(Clock::time_point deadline) {
  auto& s = *impl_;
  {
    std::lock_guard lk(s.lmu);
    s.shuttingDown = true;
    if (s.acceptRunning) {
      auto self = impl_;
      asio::post(s.strand, [self] {
        if (self->acceptor) {
          beast::error_code ec;
          self->acceptor->close(ec);
        }
      });
    } else if (s.listenFd >= 0) {
      s.closeListenerLocked();
    }
  }
  // Streams and WebSockets never end by themselves: they are told to end
  // now (a WebSocket gets its close frame, a stream's handler sees its
  // context cancelled), and a peer or handler that does not follow within
  // kStreamCloseGrace loses its socket.
  const auto streamCut = Clock::now() + kStreamCloseGrace;
  std::unique_lock lk(s.mu);
  for (;;) {
    bool cut = Clock::now() >= streamCut;
    for (ConnState* c : s.conns) {
      if (c->idle.load()) ::shutdown(c->fd, SHUT_RDWR);
      if (!c->stream.load()) continue;
      if (!c->streamClosed.exchange(true)) {
        std::lock_guard g(c->mu);
        if (auto ws = c->ws.lock()) ws->Close(1001, "server shutting down");
        if (c->ctx) c->ctx->Cancel("server shutting down");
      }
      if (cut) ::shutdown(c->fd, SHUT_RDWR);
    }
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

uint64_t Server::RefusedCount() const { return impl_->refused.load(); }

size_t Server::BodyReadsInFlight() const {
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (const auto& [ip, count] : impl_->bodyReads) n += count;
  return n;
}

}  // namespace fl::http
