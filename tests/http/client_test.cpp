// The outgoing HTTP client against a real server on loopback: what a caller
// gets back, and every way an exchange fails without an answer.
#include "http/client.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/context.h"
#include "http/server.h"
#include "support/support.h"
#include "support/tls_cert.h"

using namespace fl;
using namespace std::chrono_literals;

namespace {

// A loopback server running handler until the fixture ends.
class LocalServer {
 public:
  explicit LocalServer(http::Handler h, bool tls = false) : srv_(std::move(h)) {
    if (tls) {
      cert_ = dir_.str() + "/cert.pem";
      std::string key = dir_.str() + "/key.pem";
      EXPECT_TRUE(test::MakeSelfSignedCert(cert_, key));
      EXPECT_EQ(srv_.Listen("127.0.0.1", 0).error(), "");
      th_ = std::thread([this, key] { srv_.ServeTLS(cert_, key); });
    } else {
      EXPECT_EQ(srv_.Listen("127.0.0.1", 0).error(), "");
      th_ = std::thread([this] { srv_.Serve(); });
    }
  }
  ~LocalServer() {
    srv_.Shutdown(Clock::now() + 2s);
    th_.join();
  }
  std::string URL(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(srv_.Port()) + path;
  }
  const std::string& Cert() const { return cert_; }

 private:
  test::TempDir dir_;
  std::string cert_;
  http::Server srv_;
  std::thread th_;
};

void echo(http::ResponseWriter& w, http::Request& r) {
  if (r.path == "/slow") {
    std::this_thread::sleep_for(1500ms);
    w.Write("late");
    return;
  }
  if (r.path == "/stream") {
    for (int i = 0; i < 5; i++) {
      w.Write("piece" + std::to_string(i) + ";");
      w.Flush();
    }
    return;
  }
  std::string body;
  r.ReadAll(body, 1 << 20);
  w.Header().Set("X-Echo-Method", r.method);
  w.Header().Set("X-Echo-Auth", r.header.Get("Authorization"));
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(r.path == "/missing" ? 404 : 200);
  w.Write(body);
}

}  // namespace

TEST(HttpClient, CarriesMethodHeadersAndBodyBothWays) {
  LocalServer s(echo);
  http::HttpClient client;
  struct Case {
    std::string method, path, body;
    int status;
  } cases[] = {
      {"POST", "/v1/embeddings", R"({"input":["a"]})", 200},
      {"PUT", "/x", "put-body", 200},
      {"GET", "/", "", 200},
      {"DELETE", "/missing", "", 404},
  };
  for (const auto& c : cases) {
    http::ClientRequest req;
    req.method = c.method;
    req.url = s.URL(c.path);
    req.body = c.body;
    req.headers = {{"Authorization", "Bearer k"}, {"Content-Type", "application/json"}};
    auto res = client.Do(req);
    ASSERT_TRUE(res) << c.method << ": " << res.error();
    EXPECT_EQ(res->status, c.status) << c.method;
    EXPECT_EQ(res->body, c.body) << c.method;
    EXPECT_EQ(res->Header("x-echo-method"), c.method);
    EXPECT_EQ(res->Header("x-echo-auth"), "Bearer k");
    EXPECT_EQ(res->Header("content-type"), "text/plain");
  }
}

TEST(HttpClient, StreamsTheBodyPieceByPiece) {
  LocalServer s(echo);
  http::HttpClient client;
  std::string seen;
  http::ClientRequest req;
  req.url = s.URL("/stream");
  req.onBody = [&](std::string_view p) {
    seen.append(p);
    return true;
  };
  auto res = client.Do(req);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(seen, "piece0;piece1;piece2;piece3;piece4;");
  EXPECT_EQ(res->body, "");

  // A reader that stops ends the exchange as a failure.
  req.onBody = [](std::string_view) { return false; };
  EXPECT_FALSE(client.Do(req));
}

TEST(HttpClient, FailsWithoutAnAnswer) {
  LocalServer s(echo);
  http::HttpClient client;
  {
    http::ClientRequest req;  // nothing listens on port 1
    req.url = "http://127.0.0.1:1/";
    EXPECT_FALSE(client.Do(req));
  }
  {
    http::ClientRequest req;
    req.url = s.URL("/slow");
    req.timeout = 200ms;
    auto t0 = Clock::now();
    auto res = client.Do(req);
    EXPECT_FALSE(res);
    EXPECT_LT(Clock::now() - t0, 2s);
  }
  {
    http::ClientRequest req;  // the answer is longer than allowed
    req.method = "POST";
    req.url = s.URL("/");
    req.body = std::string(5000, 'x');
    req.maxBody = 100;
    auto res = client.Do(req);
    ASSERT_FALSE(res);
    EXPECT_NE(res.error().find("longer than 100"), std::string::npos) << res.error();
  }
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/", "gopher://x"}) {
    http::ClientRequest req;
    req.url = url;
    EXPECT_FALSE(client.Do(req)) << url;
  }
  {
    http::ClientRequest req;  // a header value cannot smuggle another field
    req.url = s.URL("/");
    req.headers = {{"X-A", "1\r\nX-B: 2"}};
    EXPECT_FALSE(client.Do(req));
  }
}

TEST(HttpClient, CancellationEndsAWaitingExchangeAtOnce) {
  LocalServer s(echo);
  http::HttpClient client;
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(150ms);
    ctx->Cancel("job cancelled");
  });
  http::ClientRequest req;
  req.url = s.URL("/slow");
  req.ctx = ctx;
  auto t0 = Clock::now();
  auto res = client.Do(req);
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().find("job cancelled"), std::string::npos) << res.error();
  EXPECT_LT(Clock::now() - t0, 1s);

  // An already cancelled context never starts the exchange.
  EXPECT_FALSE(client.Do(req));
}

TEST(HttpClient, TrustsOnlyTheNamedCertificate) {
  LocalServer s([](http::ResponseWriter& w, http::Request&) { w.Write("secure"); }, /*tls=*/true);
  http::HttpClient client;
  http::ClientRequest req;
  req.url = s.URL("/", "https");
  auto refused = client.Do(req);  // self-signed: not in the system store
  EXPECT_FALSE(refused);

  req.caFile = s.Cert();
  auto res = client.Do(req);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->body, "secure");
}

TEST(HttpClient, RedactURLDropsCredentialsAndQuery) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:secret@api.example.com/v1/embeddings?key=abc", "https://api.example.com/v1/embeddings"},
      {"http://127.0.0.1:8080/v1#frag", "http://127.0.0.1:8080/v1"},
      {"http://host", "http://host"},
      {"http://a@b@host:1/p", "http://host:1/p"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::RedactURL(c.in), c.out) << c.in;
}
