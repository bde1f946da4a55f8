/*
 * Tests an HTTP server end to end over real loopback sockets: request parsing, body reading,
 * chunked streaming, WebSockets, TLS, timeouts, connection caps, thread use and shutdown. A test
 * typically starts a server with its own handler, talks to it through a raw connection, and checks
 * both the bytes that come back and what the handler recorded. Handlers run on server threads, so
 * they share state with the test body through atomics, promises and futures. Promises also fix the
 * order of steps, for instance that a handler is running before the test shuts the server down.
 * Where no such signal exists, the tests poll in short sleeps with an upper bound, so a failure
 * ends the test instead of hanging it.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "core/context.h"
#include "http/server.h"
#include "support/http_client.h"
#include "support/support.h"

using namespace fl;
using namespace std::chrono_literals;
using fl::test::HttpConn;
using fl::test::TestServer;

namespace {

void writeText(http::ResponseWriter& w, std::string_view s) { w.Write(s); }

using WsStream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
// Connects a WebSocket client to the test server and completes its handshake.
void connectWs(WsStream& ws, int port, const char* target) {
  // The connect goes to the raw TCP socket under the WebSocket layer; the upgrade request sent
  // next needs that open connection.
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  ws.handshake("127.0.0.1", target);
}

}  // namespace

// The handler copies what the server parsed into X- response headers, so the parsing can be
// checked from the client side. Three requests share one connection, and the call count at the end
// shows that each of them reached the handler.
TEST(HttpServer, AnswersPlainRequestsAndKeepsAlive) {
  std::atomic<int> calls{0};
  TestServer s([&](http::ResponseWriter& w, http::Request& r) {
    calls++;
    w.Header().Set("Content-Type", "text/plain");
    w.Header().Set("X-Path", r.path);
    w.Header().Set("X-Query", r.Query("q"));
    w.Header().Set("X-Remote", r.remoteAddr);
    w.Header().Set("X-Cookie", r.CookieValue("b").value_or("-"));
    if (r.path == "/missing") w.WriteHeader(404);
    writeText(w, "hello " + r.method);
  });
  HttpConn c(s.port());
  ASSERT_TRUE(c.ok());
  // Covers the decoding rules in one request: %20 in the path becomes a space, + in the query
  // becomes a space, and of the two cookies named b the first one wins.
  c.Send("GET /a%20b/c?q=x+y&z=1 HTTP/1.1\r\nHost: x\r\nCookie: a=1; b=two; b=three\r\n\r\n");
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hello GET");
  EXPECT_EQ(r->Header("Content-Length"), "9");
  EXPECT_EQ(r->Header("X-Path"), "/a b/c");
  EXPECT_EQ(r->Header("X-Query"), "x y");
  EXPECT_EQ(r->Header("X-Cookie"), "two");
  // The source port is picked by the kernel, so only the address and the colon can be compared.
  EXPECT_EQ(r->Header("X-Remote").rfind("127.0.0.1:", 0), 0u);
  EXPECT_TRUE(r->HasHeader("Date"));

  // Same connection, second request; HEAD gets headers without a body.
  c.Send("HEAD /missing HTTP/1.1\r\nHost: x\r\n\r\n");
  auto h = c.ReadResponse(true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 404);
  // The length is that of the body a GET-style answer would carry: "hello HEAD" is 10 bytes,
  // though none of them are sent. A client that waited for them would swallow the start of the
  // next answer.
  EXPECT_EQ(h->Header("Content-Length"), "10");
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r3 = c.ReadResponse();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->body, "hello GET");
  EXPECT_EQ(calls.load(), 3);
}

TEST(HttpServer, MalformedRequestsAnswer400) {
  TestServer s([&](http::ResponseWriter& w, http::Request&) { writeText(w, "x"); });
  // One input has no valid request line, the other has a percent escape with no hex digits. Each
  // gets its own connection, so the outcome of the first cannot affect the second.
  for (std::string raw : {"GARBAGE\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n"}) {
    HttpConn c(s.port());
    c.Send(raw);
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << raw;
    EXPECT_EQ(r->status, 400) << raw;
  }
}

// Handler and client take turns: the handler flushes one event and waits, the client reads it and
// fulfils the promise, and then the handler writes the second. Each flushed write is expected to
// arrive as one chunk.
TEST(HttpServer, StreamingAnswerIsFlushedPerWrite) {
  std::promise<void> firstSeen;
  auto seen = firstSeen.get_future().share();
  TestServer s([&](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Write("data: one\n\n");
    EXPECT_TRUE(w.Flush());
    // The second event is only written once the client has the first, so
    // the test fails (times out) unless the flush really sent it.
    seen.wait_for(10s);
    w.Write("data: two\n\n");
    w.Flush();
  });
  HttpConn c(s.port());
  c.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  // Only the head is read here. The response does not end until the handler is released, so
  // waiting for the whole of it would stall both sides until the handler's 10 seconds run out.
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
  auto one = c.ReadChunk();
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, "data: one\n\n");
  // Releases the handler, which is still blocked between its two writes.
  firstSeen.set_value();
  auto two = c.ReadChunk();
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, "data: two\n\n");
  EXPECT_FALSE(c.ReadChunk());  // terminating chunk
}

// Sends the same body with different framings and limits through one handler, whose answer begins
// with the result of ReadAll. After each case a bodiless GET on the same connection shows whether
// the server found the correct end of the first request.
TEST(HttpServer, ReadsRequestBodies) {
  struct Case {
    std::string name;
    std::string raw;
    size_t limit;
    std::string want;
  };
  std::vector<Case> cases = {
      {"content-length", "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world", 100, "ok:hello world"},
      {"chunked", "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       100, "ok:hello world"},
      {"over-limit", "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\nhello world", 5, "too large:hello"},
      {"expect-continue",
       "POST /b HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc", 100, "ok:abc"},
  };
  // Read by the handler on a server thread while the test changes it between cases, hence atomic.
  // It has to be set before the request is sent.
  std::atomic<size_t> limit{0};
  TestServer s([&](http::ResponseWriter& w, http::Request& r) {
    std::string body;
    // On a body over the limit ReadAll returns false but leaves the part that fitted: 11 bytes
    // against a limit of 5 give "too large:hello".
    bool ok = r.ReadAll(body, limit);
    w.Write((ok ? "ok:" : "too large:") + body);
  });
  for (auto& c : cases) {
    limit = c.limit;
    HttpConn conn(s.port());
    conn.Send(c.raw);
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->body, c.want) << c.name;
    // A body the handler left unread is skipped and the connection stays usable.
    conn.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r2 = conn.ReadResponse();
    // For the over-limit case the test leaves open whether the connection survives, so nothing is
    // asserted about the second answer.
    if (c.name != "over-limit") {
      ASSERT_TRUE(r2) << c.name;
      EXPECT_EQ(r2->body, "ok:") << c.name;
    }
  }
}

// Runs three silent clients against short timeouts: one before the first byte, one in the middle
// of a header, and one between two requests. The 10 second wait is far above the 300 ms limits, so
// a slow machine does not fail the test.
TEST(HttpServer, IdleAndReadTimeoutsCloseTheConnection) {
  http::ServerOptions o;
  o.readTimeout = 300ms;
  o.idleTimeout = 300ms;
  TestServer s([&](http::ResponseWriter& w, http::Request&) { w.Write("x"); }, o);
  {
    // Never sends anything.
    HttpConn c(s.port());
    EXPECT_TRUE(c.WaitClosed(10000));
  }
  {
    // Sends half a header and stalls.
    HttpConn c(s.port());
    c.Send("GET / HTTP/1.1\r\nHost");
    EXPECT_TRUE(c.WaitClosed(10000));
  }
  {
    // Kept alive after one answer, then idle.
    HttpConn c(s.port());
    c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(c.ReadResponse());
    EXPECT_TRUE(c.WaitClosed(10000));
  }
}

// Holds one idle keep-alive connection and one request in progress while the server shuts down.
// The idle one must be closed, and the busy one must still get its full answer.
TEST(HttpServer, GracefulShutdownWaitsForBusyAndClosesIdle) {
  std::promise<void> started;
  TestServer s([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/slow") {
      // A promise can be fulfilled once only, so this handler allows a single /slow request per
      // test; a second one would throw.
      started.set_value();
      std::this_thread::sleep_for(400ms);
    }
    w.Write("done " + r.path);
  });
  HttpConn idle(s.port());
  idle.Send("GET /quick HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(idle.ReadResponse());

  HttpConn busy(s.port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  // Without this wait the shutdown could start before the request reached its handler, and the
  // test would no longer cover a busy connection.
  started.get_future().wait();
  // The handler needs about 400 ms and the deadline is 10 seconds away, so the drain finishes in
  // time, which Shutdown reports as an empty string.
  std::string err = s.server().Shutdown(Clock::now() + 10s);
  EXPECT_EQ(err, "");
  EXPECT_TRUE(idle.WaitClosed(5000));
  auto r = busy.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done /slow");
  // The request was HTTP/1.1 and did not ask for a close; the header is there because the server
  // is shutting down.
  EXPECT_EQ(r->Header("Connection"), "close");
  // An orderly stop is told from a failed one by both fields together: serverClosed is set and the
  // error is empty.
  auto res = s.Join();
  EXPECT_TRUE(res.serverClosed);
  EXPECT_EQ(res.error, "");
  // No new connections are accepted.
  HttpConn late(s.port());
  EXPECT_FALSE(late.ok());
}

TEST(HttpServer, ShutdownForcesConnectionsAfterTheDeadline) {
  std::promise<void> started;
  std::atomic<bool> cancelled{false};
  TestServer s([&](http::ResponseWriter& w, http::Request& r) {
    started.set_value();
    // WaitFor yields true when the context ended during the wait and false when the time ran out,
    // so the stored value tells cancellation from a plain timeout.
    cancelled = r.ctx->WaitFor(20s);
    w.Write("late");
  });
  HttpConn busy(s.port());
  busy.Send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n");
  started.get_future().wait();
  // The handler would wait up to 20 seconds, so the 200 ms deadline passes first and Shutdown
  // returns a non-empty error. The server still counts as closed afterwards.
  std::string err = s.server().Shutdown(Clock::now() + 200ms);
  EXPECT_NE(err, "");
  EXPECT_TRUE(busy.WaitClosed(5000));
  EXPECT_TRUE(s.Join().serverClosed);
  // The handler was told through its context.
  for (int i = 0; i < 200 && !cancelled; i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(cancelled.load());
}

// The client connection lives in an inner scope, and leaving that scope closes the socket while
// the handler is waiting on its context. A true result means the context ended because of it; a
// wait that ran its full 20 seconds would deliver false.
TEST(HttpServer, ContextEndsWhenClientGoesAway) {
  std::promise<bool> result;
  std::promise<void> started;
  TestServer s([&](http::ResponseWriter&, http::Request& r) {
    started.set_value();
    result.set_value(r.ctx->WaitFor(20s));
  });
  {
    HttpConn c(s.port());
    c.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
    // The handler must be inside its wait before the client disappears, otherwise the request
    // might never be started.
    started.get_future().wait();
  }
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

namespace {

// Writes a self-signed certificate and key for 127.0.0.1 into dir.
void makeSelfSigned(const std::string& certPath, const std::string& keyPath) {
  // The ASSERT macros used here need a function that returns void, so the results go to the two
  // files and not to a return value.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Valid from now for 3600 seconds, which is ample for one test run.
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Using the subject as its own issuer, and signing with the matching key, is what makes the
  // certificate self-signed.
  X509_set_issuer_name(x, name);
  // Signing covers the encoded fields, so it has to come after all of them are set; a later change
  // would make the signature invalid. The call returns the signature size, or 0 on failure.
  ASSERT_GT(X509_sign(x, key, EVP_sha256()), 0);
  FILE* f = fopen(certPath.c_str(), "w");
  PEM_write_X509(f, x);
  fclose(f);
  f = fopen(keyPath.c_str(), "w");
  // No cipher and no passphrase are given, so the key is stored unencrypted and the server can
  // load it without a prompt.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  fclose(f);
  // X509_set_pubkey took its own reference to the key, so the certificate and the key are released
  // separately.
  X509_free(x);
  EVP_PKEY_free(key);
}

}  // namespace

// Uses the server class directly because ServeTLS needs file paths. Beast and Asio act as the
// client, so the handshake is done by an independent caller, and the handler's answer depends on
// r.tls.
TEST(HttpServer, ServesTLS) {
  test::TempDir dir;
  std::string cert = dir.str() + "/cert.pem", key = dir.str() + "/key.pem";
  makeSelfSigned(cert, key);
  http::Server srv([](http::ResponseWriter& w, http::Request& r) { w.Write(r.tls ? "secure" : "plain"); });
  // Port 0 lets the kernel choose a free port, which is read back with Port(), so tests running
  // side by side do not collide.
  ASSERT_EQ(srv.Listen("127.0.0.1", 0).error(), "");
  int port = srv.Port();
  http::ServeResult res;
  // ServeTLS blocks until the server is shut down, so it gets its own thread. That thread writes
  // res, which must not be read before the join. The client connects without waiting for the
  // thread to reach ServeTLS.
  std::thread th([&] { res = srv.ServeTLS(cert, key); });

  namespace asio = boost::asio;
  namespace beast = boost::beast;
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // The certificate is signed by itself and so has no chain the client could check.
  ctx.set_verify_mode(asio::ssl::verify_none);
  asio::ssl::stream<asio::ip::tcp::socket> stream(ioc, ctx);
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  stream.handshake(asio::ssl::stream_base::client);
  // 11 is Beast's notation for HTTP/1.1.
  beast::http::request<beast::http::empty_body> req{beast::http::verb::get, "/", 11};
  req.set(beast::http::field::host, "127.0.0.1");
  beast::http::write(stream, req);
  beast::flat_buffer buf;
  beast::http::response<beast::http::string_body> resp;
  beast::http::read(stream, buf, resp);
  EXPECT_EQ(resp.result_int(), 200);
  EXPECT_EQ(resp.body(), "secure");

  EXPECT_EQ(srv.Shutdown(Clock::now() + 2s), "");
  th.join();
  EXPECT_TRUE(res.serverClosed);
}

TEST(HttpServer, TLSWithMissingCertificateFailsServing) {
  http::Server srv([](http::ResponseWriter& w, http::Request&) { w.Write("x"); });
  ASSERT_EQ(srv.Listen("127.0.0.1", 0).error(), "");
  // Can be called on the test thread because it is expected to return at once with an error.
  // serverClosed stays false, since this is a failure and not a shutdown.
  auto res = srv.ServeTLS("/nonexistent/cert.pem", "/nonexistent/key.pem");
  EXPECT_FALSE(res.serverClosed);
  EXPECT_NE(res.error, "");
}

TEST(HttpServer, ListenReportsAddressInUse) {
  http::Server a([](http::ResponseWriter&, http::Request&) {});
  // Listening alone holds the port; the first server never has to serve for the second one to be
  // turned away.
  ASSERT_EQ(a.Listen("127.0.0.1", 0).error(), "");
  http::Server b([](http::ResponseWriter&, http::Request&) {});
  EXPECT_NE(b.Listen("127.0.0.1", a.Port()).error(), "");
}

// Two threads use one WebSocket: the handler reads and echoes while a second thread pushes three
// messages. The client then checks text and binary frames, the handler's own exit on "bye", and
// the close that follows.
TEST(HttpServer, WebSocketEchoWithFramesFromAnotherThread) {
  std::atomic<bool> handlerDone{false};
  TestServer s([&](http::ResponseWriter& w, http::Request& r) {
    auto ws = w.UpgradeWebSocket(r);
    // When the upgrade is refused the handler returns without writing, so the 400 that the plain
    // GET below receives does not come from the handler.
    if (!ws) return;
    std::thread pusher([ws] {
      for (int i = 0; i < 3; i++) ws->SendText("push " + std::to_string(i));
    });
    http::WsMessage m;
    while (ws->Read(m)) {
      if (m.data == "bye") break;
      if (m.binary) ws->SendBinary(m.data);
      else ws->SendText("echo " + m.data);
    }
    // Must happen before the handler returns, because destroying a std::thread that is still
    // joinable terminates the process.
    pusher.join();
    handlerDone = true;
  });

  // A plain GET to the WebSocket route is refused.
  auto plain = test::Fetch(s.port(), "GET", "/ws");
  EXPECT_EQ(plain.status, 400);

  namespace asio = boost::asio;
  namespace beast = boost::beast;
  asio::io_context ioc;
  WsStream ws(ioc);
  connectWs(ws, s.port(), "/ws");
  ws.write(asio::buffer(std::string("hi")));
  // The echo may arrive before, between or after the pushes, so the four messages are compared
  // without regard to order.
  std::multiset<std::string> got;
  for (int i = 0; i < 4; i++) {
    beast::flat_buffer b;
    ws.read(b);
    got.insert(beast::buffers_to_string(b.data()));
  }
  EXPECT_EQ(got, (std::multiset<std::string>{"push 0", "push 1", "push 2", "echo hi"}));
  ws.binary(true);
  // The explicit length keeps the bytes as data of exactly two. The temporary string lives until
  // the end of the statement, which is long enough because write is synchronous.
  ws.write(asio::buffer(std::string("\x01\x02", 2)));
  beast::flat_buffer b;
  ws.read(b);
  EXPECT_TRUE(ws.got_binary());
  EXPECT_EQ(beast::buffers_to_string(b.data()), std::string("\x01\x02", 2));
  ws.text(true);
  ws.write(asio::buffer(std::string("bye")));
  // The server closes once the handler returns.
  beast::flat_buffer rest;
  beast::error_code ec;
  ws.read(rest, ec);
  // Beast reports this error only after a proper close frame; a connection that was merely dropped
  // would give a different one.
  EXPECT_EQ(ec, beast::websocket::error::closed);
  for (int i = 0; i < 200 && !handlerDone; i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(handlerDone.load());
}

// The client announces 100000 bytes but sends none, as it waits for permission. The handler
// answers without reading, so the server cannot know whether the body will still come, and it
// gives up the connection.
TEST(HttpServer, UnreadBodyAfterExpectContinueClosesTheConnection) {
  TestServer s([](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(413);
    w.Write("no");
  });
  HttpConn c(s.port());
  c.Send("POST /up HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 100000\r\n\r\n");
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  // The final answer comes without a "100 Continue" before or after it.
  EXPECT_EQ(r->status, 413);
  EXPECT_TRUE(c.WaitClosed(5000));
}

// Event streams and WebSockets never end by themselves: a graceful shut-down
// ends them at once (a close frame, a cancelled context) instead of waiting
// for its deadline, while an ordinary busy request is still drained.
TEST(HttpServer, ShutdownEndsStreamsAndWebSocketsAtOnce) {
  // Counts handlers that ended for the right reason: the WebSocket one when Read returns false,
  // the stream one when its context was cancelled. A stream that merely ran out its 20 seconds is
  // not counted.
  std::atomic<int> ended{0};
  std::promise<void> flushed, upgraded;
  TestServer s([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/ws") {
      auto ws = w.UpgradeWebSocket(r);
      if (!ws) return;
      upgraded.set_value();
      http::WsMessage m;
      while (ws->Read(m)) {
      }
      ended++;
      return;
    }
    w.Header().Set("Content-Type", "text/event-stream");
    w.Write("event: x\ndata: {}\n\n");
    w.Flush();
    flushed.set_value();
    if (r.ctx->WaitFor(20s)) ended++;
  });
  HttpConn sse(s.port());
  sse.Send("GET /sse HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(sse.ReadHead());
  flushed.get_future().wait();

  namespace beast = boost::beast;
  boost::asio::io_context ioc;
  WsStream ws(ioc);
  connectWs(ws, s.port(), "/ws");
  upgraded.get_future().wait();
  int closeCode = 0;
  // The client has to be reading during the shutdown, because Beast answers the server's close
  // frame from inside a read. Without this thread the closing handshake would stay unfinished.
  std::thread reader([&] {
    beast::flat_buffer b;
    beast::error_code ec;
    while (!ec) ws.read(b, ec);
    closeCode = ws.reason().code;
  });

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(s.server().Shutdown(Clock::now() + 10s), "");
  // 2 seconds is well below the 10 second deadline, which separates ending at once from waiting
  // the deadline out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  reader.join();
  // There is no polling here, so this relies on both handlers having finished by the time Shutdown
  // has returned and the reader is joined.
  EXPECT_EQ(ended.load(), 2);
  // 1001 is the standard WebSocket close code for an endpoint that is going away. The join above
  // makes the plain int readable here.
  EXPECT_EQ(closeCode, 1001);
  // The stream got its proper end (the last chunk), then the connection
  // closed.
  EXPECT_EQ(sse.ReadChunk(), "event: x\ndata: {}\n\n");
  EXPECT_FALSE(sse.ReadChunk());
  EXPECT_TRUE(sse.WaitClosed(5000));
  EXPECT_TRUE(s.Join().serverClosed);
}

// The counterpart of a clean WebSocket shutdown: this client stops reading after its 100 messages,
// so the server's close goes unanswered and the deadline passes. The handler's read loop must
// still end.
TEST(HttpServer, ShutdownEndsWebSocketHandlersAtTheDeadline) {
  std::promise<void> upgraded;
  std::atomic<bool> readEnded{false};
  auto s = std::make_unique<TestServer>([&](http::ResponseWriter& w, http::Request& r) {
    auto ws = w.UpgradeWebSocket(r);
    if (!ws) return;
    // Frames keep their order even when sent from another thread.
    std::thread([ws] {
      // The sending thread is joined at once, so the sends come from another thread but are
      // finished before the promise is fulfilled.
      for (int i = 0; i < 100; i++) ws->SendText(std::to_string(i));
    }).join();
    upgraded.set_value();
    http::WsMessage m;
    while (ws->Read(m)) {
    }
    readEnded = true;
  });
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  asio::io_context ioc;
  beast::websocket::stream<asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s->port())});
  ws.handshake("127.0.0.1", "/ws");
  upgraded.get_future().wait();
  for (int i = 0; i < 100; i++) {
    beast::flat_buffer b;
    ws.read(b);
    ASSERT_EQ(beast::buffers_to_string(b.data()), std::to_string(i));
  }
  // Nobody reads on the client side at this point, so the drain cannot complete and an error is
  // expected after 200 ms.
  EXPECT_NE(s->server().Shutdown(Clock::now() + 200ms), "");
  for (int i = 0; i < 500 && !readEnded; i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(readEnded.load());
  // Destroys the server while the client's socket object still exists; at the end of the scope the
  // client would go first.
  s.reset();
}

namespace {

// Takes the count from the kernel's status file for this process. In "Threads:\t12" the first 8
// characters are cut off and stoi skips the tab, giving 12. If the file or the line is missing the
// result is -1.
int threadCount() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// A connection from a chosen loopback source address.
int connectFrom(const std::string& src, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the source port is 0 and bind lets the kernel choose one. The same struct is then
  // refilled with the destination. The caller owns the returned descriptor; on failure it is
  // closed here and -1 is returned.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, src.c_str(), &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A closed connection polls as readable, so the peek decides: 0 means an orderly end, -1 an error
// such as a reset, and 1 means data is waiting, which stays in the queue. A timeout counts as not
// closed.
bool closedWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_PEEK) <= 0;
}

}  // namespace

TEST(HttpServer, FramingIsCheckedStrictly) {
  struct Case {
    std::string name;
    std::string raw;
    int want;
    bool closes;
  };
  std::string big(65535, 'v');
  // The gzip case carries a second request behind its head: a server that ignored the unknown
  // coding would run it as the next request, and the call count would show it. The last case
  // spells "Chunked" with a capital, since coding names ignore case.
  std::vector<Case> cases = {
      {"huge field value", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", 431, true},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400, true},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400, true},
      {"http/1.0 without host", "GET / HTTP/1.0\r\n\r\n", 200, true},
      {"gzip coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n", 400, true},
      {"identity coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", 400, true},
      {"xchunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n", 400, true},
      {"chunked then gzip", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400, true},
      {"gzip then chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400, true},
      {"two coding fields",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       true},
      {"huge trailer",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: " + big + "\r\n\r\n",
       431, true},
      {"plain chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", 200,
       false},
  };
  std::atomic<int> calls{0};
  TestServer s([&](http::ResponseWriter& w, http::Request& r) {
    calls++;
    std::string body;
    if (!r.ReadAll(body, 1 << 20)) w.WriteHeader(400);
    w.Write("ok:" + body);
  });
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConn conn(s.port());
    conn.Send(c.raw);
    auto r = conn.ReadResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.want);
    // A case with closes set to false makes no claim here; it does not assert that the connection
    // stays open.
    if (c.closes) EXPECT_TRUE(conn.WaitClosed(5000));
  }
  EXPECT_EQ(calls.load(), 2);  // only the two well-framed requests reached the handler
}

TEST(HttpServer, ConnectionsOverTheCapsAreClosedAtOnce) {
  http::ServerOptions o;
  o.maxConnsPerAddress = 4;
  TestServer s([](http::ResponseWriter& w, http::Request&) { w.Write("x"); }, o);
  std::vector<int> fds;
  for (int i = 0; i < 4; i++) {
    fds.push_back(connectFrom("127.0.0.1", s.port()));
    ASSERT_GE(fds.back(), 0);
  }
  // connect can succeed before the server has accepted the connection, so the test waits until all
  // four are counted. Otherwise the fifth might not be the one over the cap.
  for (int i = 0; i < 200 && s.server().ConnectionCount() < 4; i++) std::this_thread::sleep_for(10ms);
  int extra = connectFrom("127.0.0.1", s.port());
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(closedWithin(extra, 5000));
  close(extra);
  EXPECT_GE(s.server().RefusedCount(), 1u);
  // Another address still gets its answers.
  int other = connectFrom("127.0.0.2", s.port());
  ASSERT_GE(other, 0);
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_EQ(send(other, req.data(), req.size(), MSG_NOSIGNAL), ssize_t(req.size()));
  char buf[256];
  ssize_t n = recv(other, buf, sizeof buf, 0);
  // More than 12 bytes must have arrived before the first 12, "HTTP/1.1 200", can be compared.
  ASSERT_GT(n, 12);
  EXPECT_EQ(std::string(buf, 12), "HTTP/1.1 200");
  close(other);
  for (int fd : fds) close(fd);

  // The total cap.
  http::ServerOptions t;
  // With 0 the per-address cap is off, so the three connections from one address are bounded by
  // the total cap alone and the fourth is the one closed.
  t.maxConnsPerAddress = 0;
  t.maxConns = 3;
  TestServer s2([](http::ResponseWriter& w, http::Request&) { w.Write("x"); }, t);
  std::vector<HttpConn*> held;
  for (int i = 0; i < 3; i++) held.push_back(new HttpConn(s2.port()));
  for (int i = 0; i < 200 && s2.server().ConnectionCount() < 3; i++) std::this_thread::sleep_for(10ms);
  HttpConn over(s2.port());
  EXPECT_TRUE(over.WaitClosed(5000));
  for (auto* c : held) delete c;
}

TEST(HttpServer, WaitingConnectionsHoldNoThread) {
  http::ServerOptions o;
  o.maxConnsPerAddress = 0;
  std::atomic<int> calls{0};
  TestServer s([&](http::ResponseWriter& w, http::Request&) {
    calls++;
    w.Write("x");
  }, o);
  // Taken once the server exists, so the later difference shows what the connections add and not
  // what the server itself needs.
  int before = threadCount();
  std::vector<std::unique_ptr<HttpConn>> conns;
  for (int i = 0; i < 300; i++) {
    conns.push_back(std::make_unique<HttpConn>(s.port()));
    ASSERT_TRUE(conns.back()->ok());
    // Idle, half a head, or a small body that stalls.
    if (i % 3 == 1) conns.back()->Send("GET / HTTP/1.1\r\nHost");
    if (i % 3 == 2) conns.back()->Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
  }
  for (int i = 0; i < 500 && s.server().ConnectionCount() < 300; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.server().ConnectionCount(), 300u);
  EXPECT_LT(threadCount() - before, 20);
  // Even the requests with a complete head have not reached the handler, because 97 bytes of their
  // bodies are still missing.
  EXPECT_EQ(calls.load(), 0);
  auto r = test::Fetch(s.port(), "GET", "/");
  EXPECT_EQ(r.status, 200);
}

TEST(HttpServer, StreamsLeaveTheWorkerPool) {
  http::ServerOptions o;
  o.maxWorkers = 2;
  std::promise<void> release;
  auto released = release.get_future().share();
  TestServer s([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/stream") {
      w.Write("data: hi\n\n");
      w.Flush();
      released.wait_for(20s);
      return;
    }
    w.Write("plain");
  }, o);
  std::vector<std::unique_ptr<HttpConn>> streams;
  for (int i = 0; i < 5; i++) {
    streams.push_back(std::make_unique<HttpConn>(s.port()));
    streams.back()->Send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n");
    // Reading the head and first chunk before opening the next stream proves that this handler has
    // flushed. If streams kept their pool places, the third one would get no answer while the
    // first two wait.
    ASSERT_TRUE(streams.back()->ReadHead());
    ASSERT_TRUE(streams.back()->ReadChunk());
  }
  // Five streams are open on a pool of two; an ordinary request still runs.
  auto r = test::Fetch(s.port(), "GET", "/plain");
  EXPECT_EQ(r.body, "plain");
  // Lets the five handlers return now instead of after their 20 second waits.
  release.set_value();
}

TEST(HttpServer, StalledWritesAndHandshakesEnd) {
  http::ServerOptions o;
  o.writeTimeout = 300ms;
  std::promise<bool> writeFailed;
  TestServer s([&](http::ResponseWriter& w, http::Request&) {
    std::string chunk(1 << 20, 'x');
    bool failed = false;
    // Write returns 0 once it fails. The loop offers at most 512 MB, so it ends even if no timeout
    // ever strikes.
    for (int i = 0; i < 512 && !failed; i++) failed = w.Write(chunk) == 0;
    writeFailed.set_value(failed);
  }, o);
  HttpConn c(s.port());
  int small = 4096;
  // A small receive buffer limits what the client's kernel takes in, so the server's writes block
  // sooner.
  setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  c.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");  // and never read
  auto f = writeFailed.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(f.get());

  test::TempDir dir;
  std::string cert = dir.str() + "/cert.pem", key = dir.str() + "/key.pem";
  makeSelfSigned(cert, key);
  http::ServerOptions t;
  t.handshakeTimeout = 300ms;
  http::Server srv([](http::ResponseWriter& w, http::Request&) { w.Write("x"); }, t);
  ASSERT_EQ(srv.Listen("127.0.0.1", 0).error(), "");
  http::ServeResult res;
  std::thread th([&] { res = srv.ServeTLS(cert, key); });
  HttpConn silent(srv.Port());  // never starts the handshake
  EXPECT_TRUE(silent.WaitClosed(10000));
  srv.Shutdown(Clock::now() + 2s);
  th.join();
}

TEST(HttpServer, BlockingHandlersDoNotStallTheQueue) {
  http::ServerOptions o;
  o.workers = 2;
  o.maxWorkers = 16;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> blocked{0};
  TestServer s([&](http::ResponseWriter& w, http::Request& r) {
    if (r.path == "/block") {
      blocked++;
      released.wait_for(30s);
    }
    w.Write("done");
  }, o);
  // Measured before the blocking requests, so that the end of the test can check that the extra
  // threads are gone.
  int before = threadCount();
  std::vector<std::unique_ptr<HttpConn>> held;
  for (int i = 0; i < 6; i++) {
    held.push_back(std::make_unique<HttpConn>(s.port()));
    held.back()->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // Six handlers block on two loops: runners are added until all of them
  // run, and a plain request is still answered.
  for (int i = 0; i < 2000 && blocked < 6; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(blocked.load(), 6);
  auto r = test::Fetch(s.port(), "GET", "/plain");
  EXPECT_EQ(r.body, "done");
  // The held handlers must be released before their answers can be read.
  release.set_value();
  for (auto& c : held) {
    auto a = c->ReadResponse();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, "done");
  }
  // The runners added for them end once they returned.
  for (int i = 0; i < 500 && threadCount() - before > 0; i++) std::this_thread::sleep_for(10ms);
  EXPECT_LE(threadCount() - before, 0);
}

// The handler sends large frames to a client that never reads and counts those accepted. The send
// must fail within its time limit, the connection must be closed, and the accepted amount must
// stay bounded.
TEST(HttpServer, PacedSendsHoldBackAndDropAPeerThatReadsNothing) {
  std::promise<std::pair<bool, size_t>> outcome;
  TestServer s([&](http::ResponseWriter& w, http::Request& r) {
    auto ws = w.UpgradeWebSocket(r);
    if (!ws) return;
    const std::string frame(64 * 1024, 'x');
    size_t sent = 0;
    bool ok = true;
    // Bounded: a peer that never reads must make a paced send fail.
    for (int i = 0; i < 20000 && ok; i++) {
      // Each call may wait up to 300 ms for room and returns false if there is none. Up to 20000
      // frames of 65536 bytes are offered, about 1.3 GB.
      ok = ws->SendTextPaced(frame, 300ms);
      if (ok) sent += frame.size();
    }
    // The connection is given up (on its own strand, so soon after).
    for (int i = 0; i < 500 && !ws->Closed(); i++) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(ws->Closed());
    outcome.set_value({ok, sent});
  });
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  asio::io_context ioc;
  beast::websocket::stream<asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.port())});
  ws.handshake("127.0.0.1", "/ws");
  // Never reads: the server's frames pile up in the socket buffers and its queue.
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  auto [ok, sent] = f.get();
  EXPECT_FALSE(ok);
  // What was accepted is what the kernel buffers and the paced budget hold,
  // far below the 1.3 GB the loop would have offered.
  EXPECT_LT(sent, 256u * 1024 * 1024);
}

namespace {

// Plans bodies by path: "/small" takes 10 bytes, read first; "/big" 1 MB,
// read first; "/later" 1,000 bytes that its handler reads (or not) itself.
http::BodyPlan planByPath(http::Request& r) {
  // The first number is the limit for the body, the second how much of it is read before the
  // handler starts. {1000, 0} allows 1000 bytes but runs the handler without waiting for them.
  if (r.path == "/small") return {10, 10};
  if (r.path == "/big") return {1000000, 1000000};
  if (r.path == "/later") return {1000, 0};
  return {};
}

}  // namespace

// The body plan: a body within the route's limit reaches the handler
// whole; one declared over it is not read at all (the handler runs at once
// and its reads fail, even with "100 Continue" expected, which is then never
// sent); a chunked one that grows past it fails once past it. A refused body
// ends the connection after the answer.
TEST(HttpServer, BodyPlanBoundsBodiesBeforeTheHandler) {
  http::ServerOptions o;
  o.planBody = planByPath;
  TestServer s(
      [&](http::ResponseWriter& w, http::Request& r) {
        if (r.path == "/later") {
          w.Write("unread");
          return;
        }
        std::string body;
        // The limit passed here, 1048576 bytes, is far above the 10 of the plan, so a false result
        // comes from the plan and not from this call.
        if (!r.ReadAll(body, 1 << 20)) {
          w.WriteHeader(413);
          w.Write("refused after:" + body);
          return;
        }
        w.Write("got:" + body);
      },
      o);
  struct Case {
    std::string name;
    std::string raw;
    int status;
    std::string body;
  };
  // The two cases declared over the limit send no body at all, so an answer shows the server did
  // not wait for one. The oversized chunked case holds 12 bytes against a limit of 10; the handler
  // sees 11, "hello world", before the read fails.
  std::vector<Case> cases = {
      {"declared over the limit", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n", 413,
       "refused after:"},
      {"declared over the limit, expecting 100",
       "POST /small HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 11\r\n\r\n", 413,
       "refused after:"},
      {"chunked past the limit",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nhello \r\n6\r\nworld!\r\n0\r\n\r\n", 413,
       "refused after:hello world"},
      {"at the limit", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789", 200, "got:0123456789"},
      {"chunked within the limit",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 200, "got:hello"},
      {"expecting 100 within the limit",
       "POST /small HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc", 200, "got:abc"},
  };
  for (const auto& c : cases) {
    HttpConn conn(s.port());
    ASSERT_TRUE(conn.Send(c.raw)) << c.name;
    auto r = conn.ReadResponse();
    // An interim 100 arrives as a response of its own, so it is noted and skipped to reach the
    // final answer. It is forbidden for refused bodies but not demanded for accepted ones.
    bool continued = r && r->status == 100;
    while (r && r->status == 100) r = conn.ReadResponse();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_EQ(r->body, c.body) << c.name;
    if (c.status == 413) {
      EXPECT_FALSE(continued) << c.name;
      EXPECT_EQ(r->Header("Connection"), "close") << c.name;
      EXPECT_TRUE(conn.WaitClosed(5000)) << c.name;
    }
  }

  // A body the handler leaves unread is skipped on the event loop, and the
  // connection carries the next request.
  HttpConn conn(s.port());
  // Both requests go out in one send. Unless exactly 1000 bytes are skipped, the second would be
  // parsed from the wrong place.
  conn.Send("POST /later HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(1000, 'z') +
            "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok");
  auto first = conn.ReadResponse();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "unread");
  auto second = conn.ReadResponse();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, "got:ok");
}

// A client that sends a large body slowly holds no thread: with one runner
// in all, the next request is still answered while the body trickles.
TEST(HttpServer, SlowBodiesHoldNoRunner) {
  http::ServerOptions o;
  o.planBody = planByPath;
  o.workers = 1;
  o.maxWorkers = 1;
  TestServer s([](http::ResponseWriter& w, http::Request& r) {
    std::string body;
    r.ReadAll(body, 1 << 20);
    w.Write(std::to_string(body.size()));
  }, o);
  std::vector<std::unique_ptr<HttpConn>> slow;
  for (int i = 0; i < 4; i++) {
    slow.push_back(std::make_unique<HttpConn>(s.port()));
    // One byte of the declared 1000000 is sent, so the body counts as begun but cannot complete.
    slow.back()->Send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n{");
  }
  auto r = test::Fetch(s.port(), "GET", "/other");
  EXPECT_EQ(r.status, 200);
  // The slow bodies are still waited for, and complete.
  slow[0]->Send(std::string(999999, 'x'));
  auto done = slow[0]->ReadResponse();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->body, "1000000");
}

// Bodies in flight from one address are capped: past the cap a request is
// answered 429 at once; another address has its own.
TEST(HttpServer, BodiesInFlightAreCappedPerAddress) {
  http::ServerOptions o;
  o.planBody = planByPath;
  o.maxBodyReadsPerAddress = 2;
  TestServer s([](http::ResponseWriter& w, http::Request&) { w.Write("ok"); }, o);
  std::vector<std::unique_ptr<HttpConn>> held;
  for (int i = 0; i < 2; i++) {
    // The last argument is the client's source address, which lets one machine act as several
    // clients.
    held.push_back(std::make_unique<HttpConn>(s.port(), "127.0.0.1", "127.0.0.2"));
    held.back()->Send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{");
  }
  // The server counts a body only after it has processed the head, so the third request must wait
  // until both places are taken.
  for (int i = 0; i < 2000 && s.server().BodyReadsInFlight() < 2; i++) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(s.server().BodyReadsInFlight(), 2u);
  HttpConn third(s.port(), "127.0.0.1", "127.0.0.2");
  third.Send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{");
  auto refused = third.ReadResponse();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->body, "{\"error\":\"Too many requests, try again later\",\"code\":429}\n");
  HttpConn other(s.port(), "127.0.0.1", "127.0.0.3");
  other.Send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}");
  auto r = other.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // A finished body gives its place back.
  held[0]->Send(std::string(99, 'x'));
  ASSERT_TRUE(held[0]->ReadResponse());
  // Checked without polling, so the place has to be free by the time the client has the answer.
  EXPECT_EQ(s.server().BodyReadsInFlight(), 1u);
  HttpConn again(s.port(), "127.0.0.1", "127.0.0.2");
  // The second byte is held back to keep the body in flight. The count returning to 2 shows that
  // the freed place was taken, and the last byte then completes the request.
  again.Send("POST /big HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{");
  for (int i = 0; i < 2000 && s.server().BodyReadsInFlight() < 2; i++) std::this_thread::sleep_for(5ms);
  again.Send("}");
  auto a = again.ReadResponse();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
}
