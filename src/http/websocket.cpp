// One WebSocket per object, owned by one strand. A Beast WebSocket stream
// answers control frames while it reads, so reading on one thread while
// another writes is a data race; every operation on the stream therefore
// runs on the strand, and other threads only post to it.
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "http/ws_internal.h"

namespace fl::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// Reading pauses while this many messages wait for the reader, so a slow
// consumer pushes back on the peer instead of growing memory.
constexpr size_t kMaxQueued = 64;
constexpr auto kCloseGrace = std::chrono::seconds(5);
// Frames waiting to be sent to a peer that does not read them are capped;
// past this the connection is dropped rather than growing without bound.
constexpr size_t kMaxQueuedBytes = 32 * 1024 * 1024;
// A frame that makes no progress for this long (a peer that stopped
// reading) ends the connection, like a stalled HTTP answer.
constexpr auto kWriteStall = std::chrono::seconds(60);
// A paced sender waits while more than this is queued: enough to keep the
// socket busy between two wake-ups, small enough to stay responsive.
constexpr size_t kPacedBudget = 1024 * 1024;

template <class S>
class WsConn final : public WebSocket, public std::enable_shared_from_this<WsConn<S>> {
 public:
  WsConn(S&& s, ContextPtr ctx)
      : ws_(std::move(s)),
        strand_(asio::make_strand(
            static_cast<asio::io_context&>(asio::query(ws_.get_executor(), asio::execution::context)))),
        closeTimer_(strand_),
        writeTimer_(strand_),
        ctx_(std::move(ctx)) {}

  bool Accept(const UpgradeRequest& req, std::string* err) {
    beast::error_code ec;
    ws_.accept(req, ec);
    if (ec) {
      if (err) *err = ec.message();
      return false;
    }
    std::weak_ptr<WsConn> weak = this->shared_from_this();
    ws_.control_callback([weak](websocket::frame_type kind, beast::string_view payload) {
      if (kind != websocket::frame_type::pong) return;
      auto self = weak.lock();
      if (!self) return;
      std::function<void(std::string)> fn;
      {
        std::lock_guard lk(self->mu_);
        fn = self->onPong_;
      }
      if (fn) fn(std::string(payload));
    });
    auto self = this->shared_from_this();
    asio::post(strand_, [self] { self->doRead(); });
    return true;
  }

  bool SendText(std::string data) override { return enqueue({Kind::Text, std::move(data), {}}); }
  bool SendBinary(std::string data) override { return enqueue({Kind::Binary, std::move(data), {}}); }
  bool SendTextPaced(std::string data, std::chrono::milliseconds limit) override {
    {
      std::unique_lock lk(mu_);
      bool ready = drainedCv_.wait_for(lk, limit, [&] { return closed_ || closeQueued_ || queuedBytes_ <= kPacedBudget; });
      if (!ready) {
        // A peer that reads nothing for that long is treated as gone, as a
        // stream whose write deadline passed: frames after a dropped one
        // would arrive out of context.
        lk.unlock();
        auto self = this->shared_from_this();
        asio::post(strand_, [self] { self->markClosed(); });
        return false;
      }
    }
    return enqueue({Kind::Text, std::move(data), {}});
  }
  void SetReadLimit(size_t bytes) override {
    // Runs before the first message is parsed: the strand handles this before
    // the completion of the read that Accept started.
    auto self = this->shared_from_this();
    asio::post(strand_, [self, bytes] { self->ws_.read_message_max(bytes); });
  }
  bool Ping(std::string payload) override {
    if (payload.size() > 125) payload.resize(125);
    return enqueue({Kind::Ping, std::move(payload), {}});
  }
  void Close(uint16_t code, std::string reason) override {
    if (reason.size() > 123) reason.resize(123);
    enqueue({Kind::Close, std::move(reason), code});
  }

  bool Read(WsMessage& out) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !inq_.empty() || closed_; });
    return popLocked(out);
  }

  bool ReadFor(WsMessage& out, std::chrono::milliseconds d, bool* timedOut) override {
    std::unique_lock lk(mu_);
    bool ready = cv_.wait_for(lk, d, [&] { return !inq_.empty() || closed_; });
    if (timedOut) *timedOut = !ready;
    if (!ready) return false;
    return popLocked(out);
  }

  bool Closed() const override {
    std::lock_guard lk(mu_);
    return closed_;
  }

  void OnPong(std::function<void(std::string)> fn) override {
    std::lock_guard lk(mu_);
    onPong_ = std::move(fn);
  }

 private:
  enum class Kind { Text, Binary, Ping, Close };
  struct Out {
    Kind kind;
    std::string data;
    uint16_t code;
  };

  bool popLocked(WsMessage& out) {
    if (inq_.empty()) return false;
    out = std::move(inq_.front());
    inq_.pop_front();
    if (readPaused_ && !closed_ && inq_.size() < kMaxQueued / 2) {
      readPaused_ = false;
      auto self = this->shared_from_this();
      asio::post(strand_, [self] { self->doRead(); });
    }
    return true;
  }

  bool enqueue(Out o) {
    bool overflow = false;
    {
      std::lock_guard lk(mu_);
      if (closed_ || closeQueued_) return false;
      if (o.kind == Kind::Close) closeQueued_ = true;
      if (queuedBytes_ + o.data.size() > kMaxQueuedBytes) overflow = true;
      else queuedBytes_ += o.data.size();
    }
    if (overflow) {
      auto self = this->shared_from_this();
      asio::post(strand_, [self] { self->markClosed(); });
      return false;
    }
    auto self = this->shared_from_this();
    asio::post(strand_, [self, o = std::move(o)]() mutable {
      self->outq_.push_back(std::move(o));
      if (!self->writing_) self->doWrite();
    });
    return true;
  }

  void doRead() {
    auto self = this->shared_from_this();
    ws_.async_read(rbuf_, asio::bind_executor(strand_, [self](beast::error_code ec, size_t) {
                     self->onRead(ec);
                   }));
  }

  void onRead(beast::error_code ec) {
    if (ec) {
      markClosed();
      return;
    }
    WsMessage m{!ws_.got_text(), beast::buffers_to_string(rbuf_.data())};
    rbuf_.consume(rbuf_.size());
    bool pause;
    {
      std::lock_guard lk(mu_);
      inq_.push_back(std::move(m));
      pause = inq_.size() >= kMaxQueued;
      if (pause) readPaused_ = true;
    }
    cv_.notify_all();
    if (!pause) doRead();
  }

  void doWrite() {
    if (outq_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto self = this->shared_from_this();
    Out& o = outq_.front();
    if (o.kind != Kind::Close) {
      writeTimer_.expires_after(kWriteStall);
      writeTimer_.async_wait([self](beast::error_code ec) {
        if (!ec) self->dropSocket();
      });
    }
    auto done = asio::bind_executor(strand_, [self](beast::error_code ec, size_t = 0) { self->onWrite(ec); });
    switch (o.kind) {
      case Kind::Text:
      case Kind::Binary:
        ws_.text(o.kind == Kind::Text);
        ws_.async_write(asio::buffer(o.data), done);
        break;
      case Kind::Ping:
        ws_.async_ping(websocket::ping_data(o.data.c_str()),
                       asio::bind_executor(strand_, [self](beast::error_code ec) { self->onWrite(ec); }));
        break;
      case Kind::Close:
        // A peer that never answers the close frame must not hold the socket.
        closeTimer_.expires_after(kCloseGrace);
        closeTimer_.async_wait([self](beast::error_code ec) {
          if (!ec) self->dropSocket();
        });
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(o.code), o.data.c_str()),
                        asio::bind_executor(strand_, [self](beast::error_code) {
                          self->closeTimer_.cancel();
                          self->markClosed();
                          self->outq_.clear();
                          self->writing_ = false;
                        }));
        break;
    }
  }

  void onWrite(beast::error_code ec) {
    writeTimer_.cancel();
    if (!outq_.empty()) {
      std::lock_guard lk(mu_);
      queuedBytes_ -= std::min(queuedBytes_, outq_.front().data.size());
      drainedCv_.notify_all();
    }
    if (!outq_.empty()) outq_.pop_front();
    if (ec) {
      outq_.clear();
      writing_ = false;
      markClosed();
      return;
    }
    doWrite();
  }

  void dropSocket() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  }

  // Runs on the strand. The descriptor itself stays open until this object
  // is destroyed, so the number cannot be reused while the server may still
  // name it.
  void markClosed() {
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
    }
    cv_.notify_all();
    drainedCv_.notify_all();
    dropSocket();
    if (ctx_) ctx_->Cancel("websocket closed");
  }

  websocket::stream<S> ws_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::steady_timer closeTimer_;
  asio::steady_timer writeTimer_;
  ContextPtr ctx_;
  beast::flat_buffer rbuf_;
  // Strand-only state.
  std::deque<Out> outq_;
  bool writing_ = false;
  // Shared with reader and sender threads.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable drainedCv_;  // queuedBytes_ went down, or closed
  std::deque<WsMessage> inq_;
  bool readPaused_ = false;
  bool closed_ = false;
  bool closeQueued_ = false;
  size_t queuedBytes_ = 0;
  std::function<void(std::string)> onPong_;
};

template <class S>
std::shared_ptr<WebSocket> acceptImpl(S&& s, const UpgradeRequest& req, ContextPtr ctx, std::string* err) {
  auto conn = std::make_shared<WsConn<S>>(std::move(s), std::move(ctx));
  if (!conn->Accept(req, err)) return nullptr;
  return conn;
}

}  // namespace

std::shared_ptr<WebSocket> AcceptWebSocket(TcpSocket&& s, const UpgradeRequest& req, ContextPtr ctx,
                                           std::string* err) {
  return acceptImpl(std::move(s), req, std::move(ctx), err);
}

std::shared_ptr<WebSocket> AcceptWebSocket(TlsStream&& s, const UpgradeRequest& req, ContextPtr ctx,
                                           std::string* err) {
  return acceptImpl(std::move(s), req, std::move(ctx), err);
}

}  // namespace fl::http::detail
