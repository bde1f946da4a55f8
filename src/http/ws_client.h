// The one outgoing WebSocket client: a secure WebSocket (wss://) to another
// service, with the certificate checked against the system store (or a CA
// file the caller names) and the host name (or address) in it. One object
// per connection, used by one thread; every step (connect, TLS and
// WebSocket handshakes, writes, reads) ends early when the given context is
// cancelled or its deadline passes. Beast and OpenSSL stay in ws_client.cpp.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace fl::http {

struct WsDialOptions {
  std::string url;  // wss://host[:port]/path[?query]
  std::vector<std::pair<std::string, std::string>> headers;
  std::string caFile;  // "" = the system store
  ContextPtr ctx;      // required
};

struct WsClientMessage {
  bool binary = false;
  std::string data;
};

struct WsDialError {
  int status = 0;  // the HTTP status of a refused handshake, 0 otherwise
  std::string error;
};

class WsClient {
 public:
  // A connection, or why there is none (with the handshake's status when
  // the service answered it with an ordinary HTTP response).
  static std::unique_ptr<WsClient> Dial(const WsDialOptions& opts, WsDialError* err);
  ~WsClient();  // closes the connection
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  Status SendText(std::string_view text);
  // The next message; an error when the peer closed, the network failed or
  // the context ended (then the text is "context cancelled").
  Result<WsClientMessage> Read();
  // Sends a close frame when still open; safe twice.
  void Close();

 private:
  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace fl::http
