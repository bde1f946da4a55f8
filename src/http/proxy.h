// A single-target reverse proxy with a listener of its own. It relays every
// request it receives on its loopback port to one target (plain HTTP or HTTPS
// without certificate checks), streaming both bodies piece by piece so
// server-sent events and large downloads pass without buffering, and hands
// WebSocket upgrades over to a raw two-way byte relay.
//
//   std::string err;
//   auto p = http::ReverseProxy::Create("127.0.0.1", 3000, "192.168.1.20:3000", "http", err);
//   p->Start();   // accept thread of its own
//   p->Close();   // listener and every open connection cut, threads joined
//
// Each client connection runs on its own thread; Close shuts their sockets
// down so blocked reads return, then joins them. The Beast details stay in
// proxy.cpp.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace fl::http {

struct ReverseProxyOptions {
  // Client connections relayed at once; one more is answered 503 at once.
  // A target that leads back into the proxy multiplies every connection,
  // and without a bound that ends in thousands of threads.
  size_t maxConns = 64;
  // True when a connection to ip:port would reach another listener of this
  // server. Such a target (or the proxy's own listener) is never dialled:
  // the request is answered 508. Checked on every connect, after resolving,
  // so a name that later resolves to this host is caught too.
  std::function<bool(const std::string& ip, int port)> reachesServer;
};

class ReverseProxy {
 public:
  // Listens at once (not yet serving). target is "host:port" or a URL whose
  // scheme and host replace protocol and target. Returns nullptr with err set
  // ("invalid target address ...", "failed to listen on ...").
  static std::unique_ptr<ReverseProxy> Create(const std::string& listenHost, int listenPort, const std::string& target,
                                              const std::string& protocol, std::string& err,
                                              ReverseProxyOptions opts = {});
  ~ReverseProxy();  // Close
  ReverseProxy(const ReverseProxy&) = delete;
  ReverseProxy& operator=(const ReverseProxy&) = delete;

  void Start();
  // Safe to call twice.
  void Close();
  int Port() const;
  const std::string& Scheme() const;

  struct Impl;

 private:
  explicit ReverseProxy(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// True for an address of this host: the loopback ranges, the unspecified
// address (a connect to it reaches this host) and any address a socket can
// be bound to here.
bool IsLocalAddress(const std::string& ip);

// True when a connection to ip reaches a socket listening on listenHost at
// the same port: the same address, the unspecified address (which reaches
// this host), or any address of this host when listenHost is "" or the
// unspecified address.
bool ReachesListener(const std::string& ip, const std::string& listenHost);

// "host:port" without a port that is the scheme's default (80 for http, 443
// for https); anything else unchanged.
std::string StripDefaultPort(const std::string& hostport, const std::string& scheme);

}  // namespace fl::http
