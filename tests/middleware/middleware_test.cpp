/*
 * Runs handlers through middleware and compares what the client receives with what the log
 * records. Several tests wrap a small lambda with the standard set, call it with an in-memory
 * recorder and a test request, then read the recorder beside the captured log records. The wrapper
 * test drives the response writer directly, and the last test uses a test server and a client
 * connection to look at the chunks on the wire. A log capture has to exist before the handler
 * runs, or there is nothing to read the records from.
 */
#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

#include "middleware/middleware.h"
#include "support/http_client.h"
#include "support/http_test_env.h"

using namespace fl;
using fl::test::LogCapture;

namespace {

http::Handler chained(http::Handler h) { return middleware::Chain(std::move(h), middleware::Standard()); }

}  // namespace

TEST(Middleware, ChainOrderIsOutermostFirst) {
  std::string trace;
  // The returned lambdas outlive this call, so they copy name and next; only trace is shared by
  // reference, since it must collect the text of both middlewares.
  auto mw = [&](std::string name) -> middleware::Middleware {
    return [&trace, name](http::Handler next) {
      return [&trace, name, next](http::ResponseWriter& w, http::Request& r) {
        trace += name + ">";
        next(w, r);
        trace += "<" + name;
      };
    };
  };
  // The first entry wraps the second, which wraps the handler, so "a" is first on the way in and
  // last on the way out.
  auto h = middleware::Chain([&](http::ResponseWriter&, http::Request&) { trace += "h"; }, {mw("a"), mw("b")});
  test::Recorder w;
  test::TestRequest tr("GET", "/");
  h(w, tr.req);
  EXPECT_EQ(trace, "a>b>h<b<a");
}

TEST(Middleware, RequestIDsAreFreshAndLogged) {
  LogCapture logs;
  std::vector<std::string> seen;
  auto h = chained([&](http::ResponseWriter& w, http::Request& r) {
    seen.push_back(middleware::GetRequestID(r));
    w.Write("x");
  });
  std::vector<std::string> ids;
  for (int i = 0; i < 2; i++) {
    test::Recorder w;
    // The client sends its own id. "client-chosen" cannot match the 16 hex digits required below,
    // so echoing it back would fail the test.
    test::TestRequest tr("GET", "/p?q=1", {"X-Request-ID: client-chosen"});
    h(w, tr.req);
    ids.push_back(w.header.Get("X-Request-ID"));
    EXPECT_TRUE(std::regex_match(ids.back(), std::regex("[0-9a-f]{16}")));
    // The id the handler reads from the request must equal the one in the response header.
    EXPECT_EQ(seen.back(), ids.back());
  }
  EXPECT_NE(ids[0], ids[1]);
  auto recs = logs.Records("http request");
  ASSERT_EQ(recs.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(LogCapture::Attr(recs[i], "trace_id"), ids[i]);
    // The query is dropped from the logged path: "/p?q=1" becomes "/p".
    EXPECT_EQ(LogCapture::Attr(recs[i], "path"), "/p");
    EXPECT_EQ(LogCapture::Attr(recs[i], "ip"), "203.0.113.5:51234");
  }
}

TEST(Middleware, LoggedStatus) {
  struct Case {
    std::string name;
    http::Handler h;
    std::string status;
  };
  // A handler that never calls WriteHeader is logged as 200, whether it wrote a body or not.
  std::vector<Case> cases = {
      {"body only", [](http::ResponseWriter& w, http::Request&) { w.Write("hi"); }, "200"},
      {"nothing", [](http::ResponseWriter&, http::Request&) {}, "200"},
      {"404", [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(404); }, "404"},
  };
  for (auto& c : cases) {
    LogCapture logs;
    test::Recorder w;
    test::TestRequest tr("GET", "/");
    chained(c.h)(w, tr.req);
    auto recs = logs.Records("http request");
    ASSERT_EQ(recs.size(), 1u) << c.name;
    EXPECT_EQ(LogCapture::Attr(recs[0], "status"), c.status) << c.name;
  }
}

TEST(Middleware, PanicAnswers500WithoutRequestLog) {
  struct Case {
    std::string name;
    http::Handler h;
    std::string body;
    int status;
  };
  // The thrown 42 shows that recovery does not depend on std::exception. In the last case 202 has
  // already gone out, so the status stays 202 and the error JSON is appended to "partial".
  std::vector<Case> cases = {
      {"before writing", [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); },
       "{\"error\":\"internal server error\"}\n", 500},
      {"non-standard exception", [](http::ResponseWriter&, http::Request&) { throw 42; },
       "{\"error\":\"internal server error\"}\n", 500},
      {"after writing",
       [](http::ResponseWriter& w, http::Request&) {
         w.WriteHeader(202);
         w.Write("partial");
         throw std::logic_error("late");
       },
       "partial{\"error\":\"internal server error\"}\n", 202},
  };
  for (auto& c : cases) {
    LogCapture logs;
    test::Recorder w;
    test::TestRequest tr("GET", "/");
    chained(c.h)(w, tr.req);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    EXPECT_EQ(w.header.Get("Content-Type"), "application/json") << c.name;
    EXPECT_FALSE(w.header.Get("X-Request-ID").empty()) << c.name;
    auto panics = logs.Records("panic recovered");
    ASSERT_EQ(panics.size(), 1u) << c.name;
    EXPECT_FALSE(LogCapture::Attr(panics[0], "stack").empty());
    // A handler that throws leaves one "panic recovered" record and no "http request" record, so a
    // count of the latter misses such requests.
    EXPECT_TRUE(logs.Records("http request").empty()) << c.name;
  }
}

TEST(Middleware, RecorderPassesFlushAndTakeOverThrough) {
  test::Recorder inner;
  middleware::ResponseWriter rec(inner);
  rec.WriteHeader(201);
  EXPECT_EQ(rec.Write("abc"), 3u);
  EXPECT_TRUE(rec.Flush());
  test::TestRequest tr("GET", "/");
  rec.UpgradeWebSocket(tr.req);
  EXPECT_EQ(inner.flushes, 1);
  EXPECT_EQ(inner.upgradeCalls, 1);
  EXPECT_EQ(rec.status(), 201);
  EXPECT_EQ(rec.bytes(), 3u);
  // Compares addresses: Unwrap must give back the wrapped writer itself, not a copy.
  EXPECT_EQ(rec.Unwrap(), &inner);
}

TEST(Middleware, EventStreamBehindTheChainFlushesOverTheWire) {
  test::TestServer s(chained([](http::ResponseWriter& w, http::Request&) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Write("data: a\n\n");
    w.Flush();
    w.Write("data: b\n\n");
    w.Flush();
  }));
  test::HttpConn c(s.port());
  c.Send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  // Each Write and Flush pair must arrive as its own chunk. If the chain swallowed the flush, both
  // events could arrive together.
  EXPECT_EQ(r->chunks, (std::vector<std::string>{"data: a\n\n", "data: b\n\n"}));
  EXPECT_FALSE(r->Header("X-Request-ID").empty());
}
