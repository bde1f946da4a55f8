// The HTTP/1.1 server: a blocking accept loop with one thread per connection,
// keep-alive, plain or TLS, WebSocket take-over, and graceful shut-down.
//
//   http::Server srv(handler);
//   if (auto err = srv.Listen("", 20000); !err.empty()) ...;
//   auto res = srv.Serve();                  // or ServeTLS(cert, key)
//   // on another thread:
//   std::string err = srv.Shutdown(Clock::now() + 10s);
//
// Serve returns serverClosed once Shutdown has begun.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "core/context.h"
#include "http/types.h"

namespace fl::http {

struct ServerOptions {
  // Bounds the wait for a request's header (from the moment the connection
  // waits for it) and the TLS handshake. Zero: no limit.
  std::chrono::milliseconds readTimeout{0};
  // Bounds the wait for the next request on a kept-alive connection. Zero:
  // readTimeout applies.
  std::chrono::milliseconds idleTimeout{0};
  size_t maxHeaderBytes = 1 << 20;
};

struct ServeResult {
  bool serverClosed = false;  // ended because Shutdown began
  std::string error;          // otherwise the reason serving failed
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions opts = {});
  ~Server();  // forces every connection closed and waits for their threads
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket ("" host: every interface). Returns "" or the
  // error text. Port 0 picks a free port (see Port).
  std::string Listen(const std::string& host, int port);
  int Port() const;
  // Closes the listener when serving never started.
  void CloseListener();

  ServeResult Serve();
  // Loads the certificate chain and key first; a file that cannot be loaded
  // fails serving.
  ServeResult ServeTLS(const std::string& certFile, const std::string& keyFile);

  // Stops accepting, closes idle connections at once, waits for busy ones
  // until the deadline and then forces them closed. Returns "" when every
  // connection finished in time, else an error text. Safe to call twice.
  std::string Shutdown(Clock::time_point deadline);

  // Number of open connections (taken-over WebSockets included until their
  // handler returns).
  size_t ConnectionCount() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace fl::http
