// A small WebSocket client for tests and benchmarks of the server's
// WebSocket routes: connects to 127.0.0.1, sends text frames and receives
// messages with a time limit, and reports how the server closed.
//
// One io thread owns the stream (a Beast stream must not be read and written
// from two threads); it reads continuously into a queue, and sends are
// handed to it.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fl::test {

class WsClient {
 public:
  struct Result {
    std::unique_ptr<WsClient> client;  // null when the handshake failed
    int status = 0;                    // HTTP status of the handshake answer (101 on success)
    std::string body;                  // body of a refused handshake
    std::string error;
  };
  // headers: full "Name: value" lines added to the upgrade request.
  static Result Connect(int port, const std::string& target, const std::vector<std::string>& headers = {},
                        std::chrono::milliseconds limit = std::chrono::seconds(10));
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  bool SendText(const std::string& text);
  // The next message, or nullopt when the connection ended or the limit passed.
  std::optional<std::string> Read(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True once the connection ended (waits at most limit for that).
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The close frame the server sent: status 0 when none was received.
  int CloseCode() const;
  std::string CloseReason() const;
  // Starts the closing handshake (status 1000) and waits briefly for it.
  void Close();
  // Drops the connection without a closing handshake, as a phone that loses
  // its network does.
  void Drop();

 private:
  WsClient();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Reads JSON text frames until one whose "type" is type arrives, appending
// each frame's "data" text to *seen when given; nullopt when the connection
// ended or none came within limit.
std::optional<nlohmann::json> ReadFrameOfType(WsClient& c, const std::string& type, std::string* seen = nullptr,
                                              std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace fl::test
