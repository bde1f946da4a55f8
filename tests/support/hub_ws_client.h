// A WebSocket client for end-to-end tests: connects to the server on
// loopback, collects received text frames on a reader thread, and reports the
// close status the server sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fl::test {

class HubWsClient {
 public:
  // Connects and upgrades; on failure Connected() is false and Status() the
  // HTTP status of the refusal (0 when none came).
  HubWsClient(int port, const std::string& target, const std::vector<std::string>& headers = {});
  ~HubWsClient();
  HubWsClient(const HubWsClient&) = delete;
  HubWsClient& operator=(const HubWsClient&) = delete;

  bool Connected() const { return connected_; }
  int Status() const { return status_; }
  // The next text frame, or nullopt when none came in time or the socket
  // closed.
  std::optional<std::string> Next(std::chrono::milliseconds d = std::chrono::seconds(20));
  // Waits until the server closed the socket; its close code (0: none).
  int WaitClosed(std::chrono::milliseconds d = std::chrono::seconds(20));
  // Drops the connection without a closing handshake.
  void Drop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool connected_ = false;
  int status_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> frames_;
  bool closed_ = false;
  int closeCode_ = 0;
};

}  // namespace fl::test
