/*
 * Runs a WebSocket connection on a private io_context and offers it to test threads as blocking
 * calls. Connect does the handshake on the caller's thread and only then starts the io thread,
 * which keeps one read pending and moves messages into a queue. Callers wait on that queue under a
 * mutex, while sends and closes are posted to the io thread. A failed read marks the end of the
 * connection, which is what the waiting calls look for.
 */
#include "support/ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace fl::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buf;
  std::thread io;

  // Guards the fields below, which the io thread writes and callers read.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> inbox;
  bool ended = false;
  int closeCode = 0;
  std::string closeReason;

  // Each completed read starts the next one; an error ends the chain and stores the close code and
  // reason, which stay 0 and empty before that.
  void readNext() {
    ws.async_read(buf, [this](beast::error_code ec, size_t) {
      std::lock_guard lk(mu);
      if (ec) {
        ended = true;
        closeCode = ws.reason().code;
        closeReason = std::string(ws.reason().reason.c_str());
        cv.notify_all();
        return;
      }
      inbox.push_back(beast::buffers_to_string(buf.data()));
      buf.consume(buf.size());
      cv.notify_all();
      readNext();
    });
  }

  // The thread must be joined before the stream and queue it uses are destroyed. It was never
  // started when the handshake failed, hence the joinable check.
  ~Impl() {
    ioc.stop();
    if (io.joinable()) io.join();
  }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}

WsClient::~WsClient() = default;

WsClient::Result WsClient::Connect(int port, const std::string& target, const std::vector<std::string>& headers,
                                   std::chrono::milliseconds limit) {
  Result res;
  std::unique_ptr<WsClient> c(new WsClient());
  Impl& s = *c->impl_;
  beast::error_code ec;
  beast::get_lowest_layer(s.ws).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) {
    res.error = "connect: " + ec.message();
    return res;
  }
  beast::get_lowest_layer(s.ws).set_option(tcp::no_delay(true));
  s.ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    for (const auto& h : headers) {
      auto colon = h.find(':');
      if (colon == std::string::npos) continue;
      std::string value = h.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      req.set(h.substr(0, colon), value);
    }
  }));
  s.ws.read_message_max(0);
  websocket::response_type answer;
  bool done = false;
  s.ws.async_handshake(answer, "127.0.0.1:" + std::to_string(port), target, [&](beast::error_code e) {
    ec = e;
    done = true;
  });
  // Runs the handshake here, on the calling thread, until it completes or the limit passes.
  s.ioc.run_for(limit);
  if (!done) {
    res.error = "handshake timed out";
    return res;
  }
  res.status = static_cast<int>(answer.result_int());
  res.body = answer.body();
  if (ec) {
    res.error = "handshake: " + ec.message();
    return res;
  }
  // run_for leaves the context stopped once it has no work left; without restart, run() on the io
  // thread would return at once.
  s.ioc.restart();
  s.readNext();
  s.io = std::thread([&s] {
    // Keeps run() going after the last read has failed, so that a later SendText still gets its
    // error instead of waiting out its ten seconds.
    auto guard = asio::make_work_guard(s.ioc);
    s.ioc.run();
  });
  res.client = std::move(c);
  return res;
}

bool WsClient::SendText(const std::string& text) {
  auto p = std::make_shared<std::promise<bool>>();
  auto f = p->get_future();
  Impl& s = *impl_;
  // The promise and the text are shared with the handlers, so a write that completes after the
  // caller gave up still finds both alive.
  asio::post(s.ioc, [&s, p, data = std::make_shared<std::string>(text)] {
    s.ws.text(true);
    s.ws.async_write(asio::buffer(*data), [p, data](beast::error_code ec, size_t) { p->set_value(!ec); });
  });
  if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return false;
  return f.get();
}

std::optional<std::string> WsClient::Read(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  std::unique_lock lk(s.mu);
  s.cv.wait_for(lk, limit, [&] { return !s.inbox.empty() || s.ended; });
  // The queue is looked at before the end mark, so messages that arrived before the close are
  // still handed out.
  if (s.inbox.empty()) return std::nullopt;
  std::string m = std::move(s.inbox.front());
  s.inbox.pop_front();
  return m;
}

bool WsClient::WaitClosed(std::chrono::milliseconds limit) {
  Impl& s = *impl_;
  std::unique_lock lk(s.mu);
  return s.cv.wait_for(lk, limit, [&] { return s.ended; });
}

int WsClient::CloseCode() const {
  std::lock_guard lk(impl_->mu);
  return impl_->closeCode;
}

std::string WsClient::CloseReason() const {
  std::lock_guard lk(impl_->mu);
  return impl_->closeReason;
}

void WsClient::Close() {
  Impl& s = *impl_;
  asio::post(s.ioc, [&s] { s.ws.async_close(websocket::close_code::normal, [](beast::error_code) {}); });
  WaitClosed(std::chrono::seconds(5));
}

void WsClient::Drop() {
  Impl& s = *impl_;
  asio::post(s.ioc, [&s] {
    beast::error_code ec;
    // Shutting the socket down makes the pending read fail, which sets the end mark WaitClosed
    // waits for.
    beast::get_lowest_layer(s.ws).shutdown(tcp::socket::shutdown_both, ec);
  });
  WaitClosed(std::chrono::seconds(5));
}

std::optional<nlohmann::json> ReadFrameOfType(WsClient& c, const std::string& type, std::string* seen,
                                              std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Waits in slices of one second, so the call can outlast limit by up to about that much.
    auto m = c.Read(std::chrono::seconds(1));
    if (!m) {
      if (c.WaitClosed(std::chrono::milliseconds(0))) return std::nullopt;
      continue;
    }
    auto j = nlohmann::json::parse(*m);
    // The data of the matching frame is added too, since this comes before the type check.
    if (seen && j.contains("data") && j["data"].is_string()) *seen += j["data"].get<std::string>();
    if (j["type"] == type) return j;
  }
  return std::nullopt;
}

}  // namespace fl::test
