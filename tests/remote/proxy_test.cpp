// The reverse proxy against real target servers on another loopback address.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <thread>

#include "http/proxy.h"
#include "http/server.h"
#include "support/http_client.h"
#include "support/support.h"
#include "support/tls_cert.h"
#include "remote/registry.h"

using namespace fl;
using namespace std::chrono_literals;

namespace {

// An HTTP server of the project's own on 127.0.0.2, so the proxy's target is
// not a local host name.
class Target {
 public:
  // Port 0 lets the kernel pick a free port. Listen runs before the thread starts, so port() is
  // valid and clients can connect as soon as the constructor returns, even if the serving loop has
  // not begun.
  explicit Target(http::Handler h, bool tls = false) : srv_(std::make_unique<http::Server>(std::move(h))) {
    EXPECT_EQ(srv_->Listen("127.0.0.2", 0).error(), "");
    if (tls) {
      std::string cert = dir_.str() + "/cert.pem", key = dir_.str() + "/key.pem";
      EXPECT_TRUE(test::MakeSelfSignedCert(cert, key));
      // The paths are captured by value because the thread outlives these locals.
      th_ = std::thread([this, cert, key] { srv_->ServeTLS(cert, key); });
    } else {
      th_ = std::thread([this] { srv_->Serve(); });
    }
  }
  // Shutdown must come first: it makes the serving call return, and without that the join would
  // wait forever.
  ~Target() {
    srv_->Shutdown(Clock::now() + 2s);
    th_.join();
  }
  int port() const { return srv_->Port(); }
  std::string addr() const { return "127.0.0.2:" + std::to_string(port()); }

 private:
  // Declared before the server, so the folder with the certificate is removed after the server is
  // destroyed.
  test::TempDir dir_;
  std::unique_ptr<http::Server> srv_;
  std::thread th_;
};

// Returns a proxy that is already started, on a port chosen by the kernel, or null with the reason
// in the test output.
std::unique_ptr<http::ReverseProxy> startProxy(const std::string& target, const std::string& protocol = "http") {
  std::string err;
  auto p = http::ReverseProxy::Create("127.0.0.1", 0, target, protocol, err);
  EXPECT_TRUE(p) << err;
  if (p) p->Start();
  return p;
}

}  // namespace

TEST(ReverseProxy, RewritesHostKeepsPathAndQueryAndDropsHopByHopHeaders) {
  std::mutex mu;
  http::Request seen;
  std::string seenBody;
  // The handler runs on a thread of the target, so what it saw is copied out under mu and compared
  // later on the test's thread.
  Target t([&](http::ResponseWriter& w, http::Request& r) {
    std::string body;
    r.ReadAll(body, 1 << 20);
    {
      std::lock_guard lk(mu);
      seen.method = r.method;
      seen.target = r.target;
      seen.host = r.host;
      seen.header = r.header;
      seenBody = body;
    }
    w.Header().Set("X-Target", "yes");
    // A hop-by-hop header on the response: the proxy must drop it on the way back, while X-Target
    // passes through.
    w.Header().Set("Keep-Alive", "timeout=5");
    w.WriteHeader(201);
    w.Write("created " + body);
  });
  auto p = startProxy(t.addr());
  ASSERT_TRUE(p);

  // Naming X-Secret-Hop in Connection makes that header hop-by-hop as well, so it must not reach
  // the target. The %20 in the path checks that the target is forwarded undecoded.
  auto res = test::Fetch(p->Port(), "POST", "/a/b%20c?x=1&y=two",
                         {"Connection: keep-alive, X-Secret-Hop", "X-Secret-Hop: 1",
                          "Proxy-Authorization: Basic Zm9v", "X-Forwarded-For: 10.0.0.9", "Content-Type: text/plain"},
                         "payload");
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "created payload");
  EXPECT_EQ(res.Header("X-Target"), "yes");
  EXPECT_FALSE(res.HasHeader("Keep-Alive"));

  std::lock_guard lk(mu);
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/a/b%20c?x=1&y=two");
  EXPECT_EQ(seen.host, t.addr());
  EXPECT_EQ(seenBody, "payload");
  EXPECT_FALSE(seen.header.Has("X-Secret-Hop"));
  EXPECT_FALSE(seen.header.Has("Proxy-Authorization"));
  // The client's own forwarding headers are replaced, never extended.
  EXPECT_EQ(seen.header.Get("X-Forwarded-For"), "127.0.0.1");
  EXPECT_EQ(seen.header.Values("X-Forwarded-For").size(), 1u);
  EXPECT_EQ(seen.header.Get("Content-Type"), "text/plain");
}

TEST(ReverseProxy, KeepAliveCarriesSeveralRequestsOnOneClientConnection) {
  std::atomic<int> hits{0};
  Target t([&](http::ResponseWriter& w, http::Request& r) {
    hits++;
    w.Write("hit " + r.path);
  });
  auto p = startProxy(t.addr());
  test::HttpConn c(p->Port());
  // The three requests share one client connection, and each body names its path, so a lost or
  // repeated response would show. Whether the proxy reuses its connection to the target is not
  // checked.
  for (int i = 0; i < 3; i++) {
    ASSERT_TRUE(c.Send("GET /n" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "hit /n" + std::to_string(i));
  }
  EXPECT_EQ(hits.load(), 3);
}

TEST(ReverseProxy, UnreachableTargetAnswersBadGateway) {
  // A port that was free a moment ago on a loopback address nobody serves.
  auto p = startProxy("127.0.0.2:1");
  // A failed dial must come back to the client as an HTTP answer, not as a dropped connection.
  auto res = test::Fetch(p->Port(), "GET", "/");
  EXPECT_EQ(res.status, 502);
}

TEST(ReverseProxy, StripsOnlyTheSchemesDefaultPort) {
  struct Row {
    const char* name;
    std::string in, scheme, want;
  } rows[] = {
      {"http 80", "192.168.1.20:80", "http", "192.168.1.20"},
      {"https 443", "192.168.1.20:443", "https", "192.168.1.20"},
      {"https 8443", "192.168.1.20:8443", "https", "192.168.1.20:8443"},
      {"http 443 kept", "h:443", "http", "h:443"},
      {"ipv6 80", "[fe80::1]:80", "http", "[fe80::1]"},
      {"no port", "example", "http", "example"},
  };
  // A port goes only when it is the default of the given scheme: 443 is kept under http. In
  // "[fe80::1]:80" the colons inside the brackets belong to the address and stay.
  for (const auto& r : rows) EXPECT_EQ(http::StripDefaultPort(r.in, r.scheme), r.want) << r.name;
}

TEST(ReverseProxy, ListenFailureNamesTheAddress) {
  auto a = startProxy("127.0.0.2:9");
  std::string err;
  // The first proxy still holds the port. Binding happens in Create rather than in Start, so the
  // clash shows here as a null result and a filled err.
  auto b = http::ReverseProxy::Create("127.0.0.1", a->Port(), "127.0.0.2:9", "http", err);
  EXPECT_FALSE(b);
  // Compares the start of the message, because what follows is the reason for the failure.
  EXPECT_EQ(err.rfind("failed to listen on 127.0.0.1:" + std::to_string(a->Port()) + ": ", 0), 0u) << err;
}

TEST(ReverseProxy, ServerSentEventsPassThroughOneByOne) {
  // The target sends an event, then waits for the test to see it before it
  // sends the next: a proxy that buffered would deadlock here.
  std::mutex mu;
  // Declared before the target, like the mutex and the counter, so they outlive the handler thread
  // that waits on them.
  std::condition_variable cv;
  int acked = 0;
  Target t([&](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    for (int i = 0; i < 3; i++) {
      w.Write("data: event " + std::to_string(i) + "\n\n");
      w.Flush();
      std::unique_lock lk(mu);
      // After event i the handler needs acked to be at least i + 1. The time limit turns a
      // buffering proxy into a failed test instead of a hang.
      if (!cv.wait_for(lk, 10s, [&] { return acked > i; })) return;
    }
  });
  auto p = startProxy(t.addr());
  test::HttpConn c(p->Port());
  ASSERT_TRUE(c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Reads the head alone: the body does not end until the events are acknowledged below, so
  // waiting for a whole response would block.
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  for (int i = 0; i < 3; i++) {
    auto chunk = c.ReadChunk();
    ASSERT_TRUE(chunk) << "event " << i;
    EXPECT_EQ(*chunk, "data: event " + std::to_string(i) + "\n\n");
    std::lock_guard lk(mu);
    acked = i + 1;
    cv.notify_all();
  }
}

TEST(ReverseProxy, WebSocketUpgradeRelaysFramesBothWays) {
  Target t([](http::ResponseWriter& w, http::Request& r) {
    auto ws = w.UpgradeWebSocket(r);
    if (!ws) return;
    ws->SendText("hello from " + r.host);
    http::WsMessage m;
    while (ws->Read(m)) {
      // Leaving the loop ends the handler and with it the connection, which the client sees below
      // as a failed read.
      if (m.data == "bye") break;
      ws->SendText("echo " + m.data);
    }
  });
  auto p = startProxy(t.addr());

  namespace asio = boost::asio;
  namespace beast = boost::beast;
  asio::io_context ioc;
  beast::websocket::stream<asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(p->Port())});
  ws.handshake("phone.example", "/ws");
  beast::flat_buffer b;
  ws.read(b);
  // The client asked for phone.example, but the target sees its own address: Host is rewritten for
  // upgrades as well.
  EXPECT_EQ(beast::buffers_to_string(b.data()), "hello from " + t.addr());
  for (std::string msg : {"one", "two"}) {
    ws.write(asio::buffer(msg));
    // A fresh buffer for each message, since Beast appends to what a buffer already holds.
    beast::flat_buffer r;
    ws.read(r);
    EXPECT_EQ(beast::buffers_to_string(r.data()), "echo " + msg);
  }
  ws.write(asio::buffer(std::string("bye")));
  beast::flat_buffer rest;
  beast::error_code ec;
  // The error_code overload reports the expected end of the connection as a value; the other
  // overload would throw.
  ws.read(rest, ec);
  EXPECT_TRUE(ec);
}

TEST(ReverseProxy, CloseCutsOpenConnectionsAndJoins) {
  std::atomic<bool> release{false};
  Target t([&](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    w.Flush();
    // Keeps the response open for about 5 s (500 steps of 10 ms) unless released, so the
    // connection is still busy when the proxy is closed.
    for (int i = 0; i < 500 && !release; i++) std::this_thread::sleep_for(10ms);
  });
  auto p = startProxy(t.addr());
  test::HttpConn c(p->Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(c.ReadHead());
  p->Close();
  EXPECT_TRUE(c.WaitClosed(5000));
  // Set after the check on purpose: released earlier, the response could end by itself and the
  // test would not show that Close cuts it.
  release = true;
}

TEST(ReverseProxy, HTTPSTargetWithASelfSignedCertificateIsRelayed) {
  // The body reports whether the target saw TLS. The client speaks plain HTTP to the proxy, so
  // "secure" proves that the proxy's own leg was encrypted.
  Target t([](http::ResponseWriter& w, http::Request& r) { w.Write(std::string(r.tls ? "secure " : "plain ") + r.host); },
           true);
  auto p = startProxy(t.addr(), "https");
  auto res = test::Fetch(p->Port(), "GET", "/");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "secure " + t.addr());
}

TEST(ReverseProxy, ForwardedHostIsTheHostTheClientAskedFor) {
  std::mutex mu;
  std::string fwdHost, fwdFor;
  Target t([&](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lk(mu);
    fwdHost = r.header.Get("X-Forwarded-Host");
    fwdFor = r.header.Get("X-Forwarded-For");
    w.Write("ok");
  });
  auto p = startProxy(t.addr());
  test::HttpConn c(p->Port());
  // Sent as raw text so that X-Forwarded-For can appear twice. Both values and the client's
  // X-Forwarded-Host must be replaced.
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: phone.example\r\nX-Forwarded-Host: evil.example\r\n"
                     "X-Forwarded-For: 6.6.6.6\r\nX-Forwarded-For: 7.7.7.7\r\n\r\n"));
  auto res = c.ReadResponse();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::lock_guard lk(mu);
  // Host is rewritten to the target's address, so this header is how the target learns which name
  // the client used.
  EXPECT_EQ(fwdHost, "phone.example");
  EXPECT_EQ(fwdFor, "127.0.0.1");
}

// Requests the main listener refuses as smuggling attempts get the same 400
// here, and none of them reaches the target.
TEST(ReverseProxy, SmugglingAttemptsAnswer400) {
  std::atomic<int> hits{0};
  Target t([&](http::ResponseWriter& w, http::Request&) {
    hits++;
    w.Write("x");
  });
  auto p = startProxy(t.addr());
  struct Row {
    const char* name;
    std::string raw;
  } rows[] = {
      {"length and chunked", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      {"two lengths", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"coding list", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n"},
      {"bad length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n"},
  };
  for (const auto& r : rows) {
    // Each row gets its own connection, so bytes left over from one malformed request cannot be
    // taken for the start of the next.
    test::HttpConn c(p->Port());
    ASSERT_TRUE(c.Send(r.raw)) << r.name;
    auto res = c.ReadResponse();
    ASSERT_TRUE(res) << r.name;
    EXPECT_EQ(res->status, 400) << r.name;
  }
  EXPECT_EQ(hits.load(), 0);
}

TEST(ReverseProxy, ReachesListenerComparesAddressesNotSpellings) {
  struct Row {
    const char* ip;
    const char* listen;
    bool want;
  } rows[] = {
      {"127.0.0.1", "127.0.0.1", true},  {"::ffff:127.0.0.1", "127.0.0.1", true}, {"0.0.0.0", "127.0.0.1", true},
      {"127.0.0.2", "127.0.0.1", false}, {"127.0.0.2", "", true},                  {"::1", "0.0.0.0", true},
      {"192.0.2.1", "", false},          {"not an address", "", false},
  };
  for (const auto& r : rows) EXPECT_EQ(http::ReachesListener(r.ip, r.listen), r.want) << r.ip << " / " << r.listen;
}

// A proxy never dials itself or another listener of the server, whatever
// name the target was given; the request gets 508 and nothing multiplies.
TEST(ReverseProxy, TargetsLeadingBackAreAnswered508) {
  // The port is picked beforehand because the target string must contain the proxy's own port
  // before the proxy exists.
  int self = test::FreePort();
  std::string err;
  auto p = http::ReverseProxy::Create("127.0.0.1", self, "127.1:" + std::to_string(self), "http", err);
  ASSERT_TRUE(p) << err;
  p->Start();
  EXPECT_EQ(test::Fetch(self, "GET", "/").status, 508);

  test::TestServer own([](http::ResponseWriter& w, http::Request&) { w.Write("own"); });
  http::ReverseProxyOptions o;
  // The caller tells the proxy which targets lead to the server's other listeners. This one
  // ignores the host and matches on the port alone.
  o.reachesServer = [&](const std::string&, int port) { return port == own.port(); };
  auto q = http::ReverseProxy::Create("127.0.0.1", 0, "localhost:" + std::to_string(own.port()), "http", err, o);
  ASSERT_TRUE(q) << err;
  q->Start();
  EXPECT_EQ(test::Fetch(q->Port(), "GET", "/").status, 508);
}

TEST(ReverseProxy, ConnectionsOverTheCapAreAnswered503AtOnce) {
  std::atomic<bool> release{false};
  Target t([&](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(200);
    w.Flush();
    for (int i = 0; i < 500 && !release; i++) std::this_thread::sleep_for(10ms);
  });
  http::ReverseProxyOptions o;
  o.maxConns = 2;
  std::string err;
  auto p = http::ReverseProxy::Create("127.0.0.1", 0, t.addr(), "http", err, o);
  ASSERT_TRUE(p) << err;
  p->Start();
  std::vector<std::unique_ptr<test::HttpConn>> held;
  for (int i = 0; i < 2; i++) {
    held.push_back(std::make_unique<test::HttpConn>(p->Port()));
    ASSERT_TRUE(held.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    // Receiving the head proves that the connection was admitted and is being served, so both
    // places are taken before the next request is made.
    ASSERT_TRUE(held.back()->ReadHead());
  }
  EXPECT_EQ(test::Fetch(p->Port(), "GET", "/").status, 503);
  // Lets the held handlers finish. It stays true, so the requests below get their answer without
  // the wait.
  release = true;
  held.clear();
  // Finished connections free their places again.
  for (int i = 0; i < 50; i++) {
    // Places are freed some time after the clients disconnect, so this retries up to 50 times, 50
    // ms apart, until a request is let in.
    if (test::Fetch(p->Port(), "GET", "/").status == 200) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(test::Fetch(p->Port(), "GET", "/").status, 200);
}

TEST(DetectTLS, TellsATLSServerFromAPlainOne) {
  // The probe always dials 127.0.0.1, so both servers listen there.
  test::TestServer plain([](http::ResponseWriter& w, http::Request&) { w.Write("x"); });
  http::Server local([](http::ResponseWriter& w, http::Request&) { w.Write("x"); });
  ASSERT_EQ(local.Listen("127.0.0.1", 0).error(), "");
  test::TempDir dir;
  std::string cert = dir.str() + "/c.pem", key = dir.str() + "/k.pem";
  ASSERT_TRUE(test::MakeSelfSignedCert(cert, key));
  // The socket is already listening, so a probe that arrives before ServeTLS runs waits in the
  // queue instead of being refused.
  std::thread th([&] { local.ServeTLS(cert, key); });
  EXPECT_TRUE(remote::detectTLS(local.Port()));
  EXPECT_FALSE(remote::detectTLS(plain.port()));
  // Uses the real probe in place of the stubs of the table test. Neither the port nor the name
  // "node" settles the answer, so the handshake decides.
  EXPECT_EQ(remote::classifyPort(local.Port(), "node", remote::detectTLS), "https");
  local.Shutdown(Clock::now() + 2s);
  th.join();
}
