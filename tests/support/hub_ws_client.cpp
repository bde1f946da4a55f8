/*
 * Connects and upgrades in the constructor, then leaves all reading to one thread that queues
 * frames until a read fails. The queue, the closed flag and the close code are shared under mu_,
 * and cv_ wakes the callers waiting in Next and WaitClosed.
 */
#include "support/hub_ws_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace fl::test {

namespace asio = boost::asio;
namespace beast = boost::beast;

struct HubWsClient::Impl {
  asio::io_context ioc;
  beast::websocket::stream<asio::ip::tcp::socket> ws{ioc};
};

HubWsClient::HubWsClient(int port, const std::string& target, const std::vector<std::string>& headers)
    : impl_(std::make_unique<Impl>()) {
  beast::error_code ec;
  impl_->ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)}, ec);
  if (ec) return;
  impl_->ws.set_option(beast::websocket::stream_base::decorator([headers](beast::websocket::request_type& req) {
    for (const auto& h : headers) {
      auto c = h.find(':');
      if (c == std::string::npos) continue;
      std::string value = h.substr(c + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      req.set(h.substr(0, c), value);
    }
  }));
  beast::websocket::response_type res;
  std::string host = "127.0.0.1:" + std::to_string(port);
  impl_->ws.handshake(res, host, target, ec);
  // Taken before the error check, because a refused upgrade sets ec but still has an HTTP status
  // to report.
  status_ = int(res.result_int());
  if (ec) return;
  connected_ = true;
  reader_ = std::thread([this] {
    for (;;) {
      beast::flat_buffer b;
      beast::error_code rec;
      impl_->ws.read(b, rec);
      // Locked after the blocking read, so callers can take queued frames while the thread waits
      // for the next one.
      std::lock_guard lk(mu_);
      if (rec) {
        closed_ = true;
        closeCode_ = int(impl_->ws.reason().code);
        cv_.notify_all();
        return;
      }
      frames_.push_back(beast::buffers_to_string(b.data()));
      cv_.notify_all();
    }
  });
}

HubWsClient::~HubWsClient() {
  // The shutdown makes the pending read fail, which ends the reader; without it the join could
  // wait forever.
  Drop();
  if (reader_.joinable()) reader_.join();
}

std::optional<std::string> HubWsClient::Next(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  // Frames queued before the close are still handed out; nullopt comes once the queue is empty.
  if (!cv_.wait_for(lk, d, [&] { return closed_ || !frames_.empty(); }) || frames_.empty()) return std::nullopt;
  std::string f = std::move(frames_.front());
  frames_.pop_front();
  return f;
}

int HubWsClient::WaitClosed(std::chrono::milliseconds d) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, d, [&] { return closed_; });
  return closeCode_;
}

void HubWsClient::Drop() {
  beast::error_code ec;
  // Shutting down without closing keeps the descriptor valid for the reader thread, which may
  // still be using it.
  impl_->ws.next_layer().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
}

}  // namespace fl::test
