// An in-memory WebSocket for session tests: records the frames and the close
// the session sends; Read delivers what the test pushes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/types.h"

namespace fl::test {

// Joins a session's threads and the test's thread through one mutex and one condition variable:
// in_ runs from the test to the session, out_ the other way. Text, binary and paced frames all
// land in out_ in the order sent, and the pace is ignored.
class FakeWebSocket : public http::WebSocket {
 public:
  bool SendText(std::string data) override { return push(std::move(data)); }
  bool SendBinary(std::string data) override { return push(std::move(data)); }
  bool SendTextPaced(std::string data, std::chrono::milliseconds) override { return push(std::move(data)); }
  bool Ping(std::string) override { return !Closed(); }
  // Blocks until a message or the close. Messages pushed before the close are still delivered
  // first; false means closed with nothing left.
  bool Read(http::WsMessage& out) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !in_.empty() || closed_; });
    if (in_.empty()) return false;
    out.data = std::move(in_.front());
    in_.pop_front();
    return true;
  }
  bool ReadFor(http::WsMessage& out, std::chrono::milliseconds d, bool* timedOut) override {
    std::unique_lock lk(mu_);
    bool ready = cv_.wait_for(lk, d, [&] { return !in_.empty() || closed_; });
    // Tells the two false results apart: true when the time ran out, false when the socket was
    // closed.
    if (timedOut) *timedOut = !ready;
    if (in_.empty()) return false;
    out.data = std::move(in_.front());
    in_.pop_front();
    return true;
  }
  void Close(uint16_t code, std::string reason) override {
    std::lock_guard lk(mu_);
    // The first close wins, so a later Drop does not overwrite the code and reason the session
    // gave.
    if (closed_) return;
    closed_ = true;
    closeCode_ = code;
    closeReason_ = std::move(reason);
    cv_.notify_all();
  }
  bool Closed() const override {
    std::lock_guard lk(mu_);
    return closed_;
  }
  void OnPong(std::function<void(std::string)>) override {}

  // A message from the browser.
  void Push(std::string m) {
    std::lock_guard lk(mu_);
    in_.push_back(std::move(m));
    cv_.notify_all();
  }
  // The peer went away.
  void Drop() { Close(1006, ""); }

  // Every frame sent so far, decoded.
  std::vector<nlohmann::json> Frames() const {
    std::lock_guard lk(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& f : out_) out.push_back(nlohmann::json::parse(f));
    return out;
  }
  // Waits until pred holds for the frames sent so far.
  bool WaitFrames(const std::function<bool(const std::vector<nlohmann::json>&)>& pred,
                  std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // pred runs without mu_ held, because it may call Output(), which locks mu_ again, and a
      // std::mutex cannot be locked twice by one thread.
      if (pred(Frames())) return true;
      std::unique_lock lk(mu_);
      if (cv_.wait_until(lk, deadline) == std::cv_status::timeout) {
        // Frames() takes the lock itself, so it is released before the last look at the deadline.
        lk.unlock();
        return pred(Frames());
      }
    }
  }
  // All "output" and "replay" data concatenated.
  std::string Output() const {
    std::string s;
    for (const auto& f : Frames())
      if (f.value("type", "") == "output" || f.value("type", "") == "replay") s += f.value("data", "");
    return s;
  }
  bool WaitOutput(const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    // Searches the joined output instead of single frames, so a needle split over two frames is
    // found.
    return WaitFrames([&](const auto&) { return Output().find(needle) != std::string::npos; }, limit);
  }
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return closed_; });
  }
  int CloseCode() const {
    std::lock_guard lk(mu_);
    return closeCode_;
  }
  std::string CloseReason() const {
    std::lock_guard lk(mu_);
    return closeReason_;
  }

 private:
  // Fails once closed, so frames sent after the close are not recorded.
  bool push(std::string data) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    out_.push_back(std::move(data));
    cv_.notify_all();
    return true;
  }

  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> out_;
  std::deque<std::string> in_;
  bool closed_ = false;
  int closeCode_ = 0;
  std::string closeReason_;
};

}  // namespace fl::test
