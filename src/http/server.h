// The HTTP/1.1 server: asynchronous accept, TLS handshake and request-head
// reads on a pool of runner threads that also run the handlers, keep-alive,
// plain or TLS, WebSocket take-over, time and connection limits, and
// graceful shut-down. The threading model is described in server.cpp.
//
//   http::Server srv(handler);
//   if (auto st = srv.Listen("", 20000); !st) ...;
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
#include "core/result.h"
#include "http/body_plan.h"
#include "http/types.h"

namespace fl::http {

struct ServerOptions {
  // Bounds the wait for a request's head: on a new connection from accept
  // (after the TLS handshake), on a kept-alive one from its first byte.
  // Zero: no limit.
  std::chrono::milliseconds readTimeout{std::chrono::seconds(10)};
  // Bounds the wait for the first byte of the next request on a kept-alive
  // connection. Zero: readTimeout applies.
  std::chrono::milliseconds idleTimeout{std::chrono::seconds(120)};
  // Bounds the TLS handshake. Zero: readTimeout applies.
  std::chrono::milliseconds handshakeTimeout{std::chrono::seconds(10)};
  // A read of the request body or a write of the answer that makes no
  // progress for this long ends the connection. Zero: no limit. Streams
  // (server-sent events) keep this limit; they have no idle limit.
  std::chrono::milliseconds writeTimeout{std::chrono::seconds(60)};
  size_t maxHeaderBytes = 1 << 20;
  // Open connections from one client address; more are refused at accept.
  // Zero: no limit.
  size_t maxConnsPerAddress = 256;
  // Open connections in all. Zero: derived from the descriptor limit (a
  // share of it stays free for files, pipes and agents). A positive value is
  // still capped by that derived limit.
  size_t maxConns = 0;
  // Event loops, one runner thread each, that run the I/O and the handlers
  // of the requests they read (zero: the number of processors, at least 4).
  // Loops whose handlers block get more runners, up to maxWorkers in all;
  // further requests wait. Handlers that become streams leave these counts.
  size_t workers = 0;
  size_t maxWorkers = 128;
  // Answers that became long-lived streams (flushed answers: chat streams,
  // file watches, installs), each of which keeps a thread. One more is
  // answered 503 at its first flush instead. Zero: no limit.
  size_t maxStreams = 512;
  // Decides each request's body limit and how much of it is read before the
  // handler runs. Unset: no limit, and up to 64 KiB read first.
  BodyPlanner planBody;
  // Bodies being read on the event loops (before a handler runs, or skipped
  // after one) that wait for more bytes, per client address; a request over
  // it is answered 429 at once and its connection closed (a body that came
  // whole with its head never waits). Zero: no limit.
  size_t maxBodyReadsPerAddress = 32;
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

  // Opens the listening socket ("" host: every interface). Port 0 picks a
  // free port (see Port).
  Status Listen(const std::string& host, int port);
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
  // Connections refused at accept because of the per-address or global cap.
  uint64_t RefusedCount() const;
  // Request bodies being read on the event loops (before their handler, or
  // skipped after it).
  size_t BodyReadsInFlight() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace fl::http
