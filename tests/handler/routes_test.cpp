#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "handler/auth.h"
#include "handler/helpers.h"
#include "handler/routes.h"
#include "http/router.h"
#include "model/config.h"
#include "support/http_client.h"
#include "support/http_test_env.h"
#include "support/support.h"
#include "version/version.h"

using namespace fl;
using fl::test::Fetch;
using fl::test::LogCapture;

namespace {

const std::string kToken(64, 'a');
const std::string kPassword = "correct horse";

// Runs the registered routes on a loopback server inside a fresh working
// folder (the web client tree and "public" are looked up there).
class RoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::LoadCatalogues();
    handler::ProvideHandler("ServeTasks", [](http::ResponseWriter& w, http::Request&) { w.Write("tasks"); });
    handler::ProvideHandler("ServeTaskByID", [](http::ResponseWriter& w, http::Request& r) { w.Write("task " + r.path); });
  }

  void SetUp() override {
    char buf[4096];
    oldCwd_ = getcwd(buf, sizeof buf);
    ASSERT_EQ(chdir(dir_.str().c_str()), 0);
    model::ServerPort = 20000;
    model::LocalhostAuthExempt = false;
    handler::SetPasswordState(handler::DerivePasswordState(kPassword));
    handler::SetCookieToken(kToken);
    handler::getLoginLimiter().reset("127.0.0.1");
  }

  void TearDown() override {
    server_.reset();
    router_.reset();
    handler::getLoginLimiter().reset("127.0.0.1");
    model::ServerPort = 0;
    chdir(oldCwd_.c_str());
  }

  void Start() {
    router_ = std::make_unique<http::Router>();
    handler::RegisterRoutes(*router_);
    server_ = std::make_unique<test::TestServer>(router_->AsHandler());
  }

  test::HttpResponse Get(const std::string& target, std::vector<std::string> headers = {}) {
    return Fetch(server_->port(), "GET", target, headers);
  }
  test::HttpResponse Post(const std::string& target, const std::string& body, std::vector<std::string> headers = {}) {
    return Fetch(server_->port(), "POST", target, headers, body);
  }

  test::TempDir dir_;
  std::string oldCwd_;
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<test::TestServer> server_;
};

bool isRequestID(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{16}")); }

}  // namespace

TEST(RouteTable, PatternsKindsAndOrder) {
  auto table = handler::RouteTable(false);
  ASSERT_EQ(table.size(), 93u);
  EXPECT_EQ(handler::RouteTable(true).size(), 91u);
  std::set<std::string> open, patterns;
  int gated = 0, statics = 0;
  for (auto& r : table) {
    EXPECT_TRUE(patterns.insert(r.pattern).second) << "duplicate " << r.pattern;
    if (r.kind == handler::RouteKind::Open) open.insert(r.pattern);
    if (r.kind == handler::RouteKind::Gated) gated++;
    if (r.kind == handler::RouteKind::Static) statics++;
  }
  EXPECT_EQ(open, (std::set<std::string>{"/", "/login", "/api/health", "/api/me", "/api/android-log", "/api/apk",
                                         "/api/ssh/info"}));
  EXPECT_EQ(gated, 83);
  EXPECT_EQ(statics, 3);
  // Spot checks of the registration order and handler names.
  struct Row {
    size_t index;
    std::string pattern, handler;
  };
  for (auto& row : std::vector<Row>{{0, "/", "ServeIndex"},
                                    {2, "/dialog/project", "ServeProjectDialog"},
                                    {33, "/api/file/", "GetFile"},
                                    {74, "/api/file/watch", "FileWatchSSE"},
                                    {86, "/api/ai/events/ws", "EventsHandler"},
                                    {89, "/api/chat/quick-send/", "ServeChatQuickSendByID"},
                                    {90, "/assets/", ""},
                                    {92, "/js/", ""}}) {
    EXPECT_EQ(table[row.index].pattern, row.pattern) << row.index;
    EXPECT_EQ(table[row.index].handler, row.handler) << row.index;
  }
}

TEST_F(RoutesTest, RegistersTheTableInOrder) {
  Start();
  std::vector<std::string> want;
  for (auto& r : handler::RouteTable(false)) want.push_back(r.pattern);
  EXPECT_EQ(router_->Patterns(), want);
}

TEST_F(RoutesTest, HealthAnswersWithRequestIDAndOneLogRecord) {
  Start();
  LogCapture logs;
  auto r = Get("/api/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"app\":\"fernlathe\",\"version\":\"" + version::Get() + "\"}\n");
  std::string id = r.Header("X-Request-ID");
  EXPECT_TRUE(isRequestID(id)) << id;
  auto recs = logs.Records("http request");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(LogCapture::Attr(recs[0], "trace_id"), id);
  EXPECT_EQ(LogCapture::Attr(recs[0], "status"), "200");
  EXPECT_EQ(LogCapture::Attr(recs[0], "method"), "GET");
  EXPECT_EQ(LogCapture::Attr(recs[0], "path"), "/api/health");
  EXPECT_EQ(LogCapture::Attr(recs[0], "ip").rfind("127.0.0.1:", 0), 0u);
  std::vector<std::string> keys;
  for (auto& a : recs[0].attrs) keys.push_back(a.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"method", "path", "status", "duration", "ip", "trace_id"}));
}

TEST_F(RoutesTest, GateRefusesWithoutTheRightCookie) {
  Start();
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    int status;
    std::string hasCookie;  // "" when the gate lets the request through
  };
  std::vector<Case> cases = {
      {"no cookie", {}, 401, "false"},
      {"wrong cookie", {"Cookie: fernlathe_session=" + std::string(64, 'b')}, 401, "true"},
      {"short cookie", {"Cookie: fernlathe_session=aaa"}, 401, "true"},
      {"right cookie", {"Cookie: other=1; fernlathe_session=" + kToken}, 501, ""},
  };
  for (auto& c : cases) {
    LogCapture logs;
    auto r = Get("/api/roots", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(isRequestID(r.Header("X-Request-ID"))) << c.name;
    auto http = logs.Records("http request");
    ASSERT_EQ(http.size(), 1u) << c.name;
    EXPECT_EQ(LogCapture::Attr(http[0], "status"), std::to_string(c.status)) << c.name;
    auto rejects = logs.Records("auth: rejecting request");
    if (c.status == 401) {
      EXPECT_EQ(r.body, "{\"error\":\"unauthorized\",\"code\":401}\n") << c.name;
      ASSERT_EQ(rejects.size(), 1u) << c.name;
      EXPECT_EQ(LogCapture::Attr(rejects[0], "has_cookie"), c.hasCookie) << c.name;
      EXPECT_EQ(LogCapture::Attr(rejects[0], "path"), "/api/roots") << c.name;
    } else {
      EXPECT_TRUE(rejects.empty()) << c.name;
      EXPECT_NE(r.body.find("\"msgKey\":\"NotImplemented\""), std::string::npos) << r.body;
    }
  }
  // The project dialog page is gated like the API.
  EXPECT_EQ(Get("/dialog/project").status, 401);
}

TEST_F(RoutesTest, LocalhostExemptionOnlyWhenEnabled) {
  Start();
  EXPECT_EQ(Get("/api/roots").status, 401);
  EXPECT_EQ(Get("/api/me").status, 401);
  model::LocalhostAuthExempt = true;
  EXPECT_EQ(Get("/api/roots").status, 501);
  auto me = Get("/api/me");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, "");
}

TEST_F(RoutesTest, LoginSetsTheSessionCookie) {
  Start();
  auto bad = Post("/login", "{\"password\":\"nope\"}");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, "{\"ok\":false}\n");
  EXPECT_FALSE(bad.HasHeader("Set-Cookie"));

  auto ok = Post("/login", "{\"PASSWORD\":\"" + kPassword + "\"}");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  EXPECT_EQ(ok.Header("Set-Cookie"), "fernlathe_session=" + kToken + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax");
  EXPECT_EQ(handler::getLoginLimiter().failCount("127.0.0.1"), 0);

  auto me = Get("/api/me", {"Cookie: fernlathe_session=" + kToken});
  EXPECT_EQ(me.status, 200);
  auto noMe = Get("/api/me");
  EXPECT_EQ(noMe.status, 401);
  EXPECT_EQ(noMe.body, "{\"error\":\"unauthorized\",\"code\":401,\"msgKey\":\"unauthorized\"}\n");
}

TEST_F(RoutesTest, CookieNameIsScopedToThePort) {
  model::ServerPort = 20001;
  Start();
  auto ok = Post("/login", "{\"password\":\"" + kPassword + "\"}");
  EXPECT_EQ(ok.Header("Set-Cookie").rfind("fl20001_fernlathe_session=" + kToken + ";", 0), 0u) << ok.Header("Set-Cookie");
  EXPECT_EQ(Get("/api/roots", {"Cookie: fernlathe_session=" + kToken}).status, 401);
  EXPECT_EQ(Get("/api/roots", {"Cookie: fl20001_fernlathe_session=" + kToken}).status, 501);
}

TEST_F(RoutesTest, RepeatedBadLoginsAreBlocked) {
  Start();
  // Malformed bodies are refused without counting.
  for (std::string body : std::vector<std::string>{"not json", "{\"password\":" + std::string(5000, '1') + "}"}) {
    auto r = Post("/login", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("\"msgKey\":\"InvalidRequestBody\""), std::string::npos);
  }
  EXPECT_EQ(handler::getLoginLimiter().failCount("127.0.0.1"), 0);
  for (int i = 1; i <= 5; i++) {
    auto r = Post("/login", "{\"password\":\"wrong\"}");
    EXPECT_EQ(r.status, 401) << i;
  }
  LogCapture logs;
  auto blocked = Post("/login", "{\"password\":\"" + kPassword + "\"}");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.body,
            "{\"error\":\"TooManyLoginAttempts\",\"code\":429,\"msgKey\":\"TooManyLoginAttempts\"}\n");
  EXPECT_EQ(logs.Records("login blocked: too many failures").size(), 1u);
}

TEST_F(RoutesTest, UnknownPathsAndMethods) {
  Start();
  auto get = Get("/api/nothing-here");
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(get.body, "404 page not found\n");
  EXPECT_EQ(get.Header("Content-Type"), "text/plain; charset=utf-8");
  auto post = Post("/api/nothing-here", "");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("Content-Type"), "application/json");
  EXPECT_EQ(post.body, "{\"error\":\"Method not allowed\",\"code\":405,\"msgKey\":\"MethodNotAllowed\"}\n");
  auto zh = Post("/api/nothing-here", "", {"X-Locale: zh", "Accept-Language: en-US"});
  EXPECT_EQ(zh.body, "{\"error\":\"不允许的请求方法\",\"code\":405,\"msgKey\":\"MethodNotAllowed\"}\n");
}

TEST_F(RoutesTest, RedirectsAndLongestMatch) {
  Start();
  struct Case {
    std::string target;
    int status;
    std::string location;
    std::string body;
  };
  std::vector<Case> cases = {
      {"/api/file", 301, "/api/file/", ""},
      {"/api/file?path=a%20b", 301, "/api/file/?path=a%20b", ""},
      {"/api/local-file", 301, "/api/local-file/", ""},
      {"/assets", 301, "/assets/", ""},
      {"/api//health", 301, "/api/health", ""},
      {"/api/./x/../health?q=1", 301, "/api/health?q=1", ""},
      {"/api/tasks", 200, "", "tasks"},
      {"/api/tasks/42", 200, "", "task /api/tasks/42"},
  };
  for (auto& c : cases) {
    auto r = Get(c.target, {"Cookie: fernlathe_session=" + kToken});
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.Header("Location"), c.location) << c.target;
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST_F(RoutesTest, StaticFoldersHaveNoChainAndNoListing) {
  dir_.Write("web/css/site.css", "body{}");
  dir_.Write("public/assets/logo.png", "\x89PNG....");
  Start();
  // "public" existed at registration: /css/ is not a route of its own.
  EXPECT_FALSE(router_->Has("/css/"));
  LogCapture logs;
  auto logo = Get("/assets/logo.png");
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.Header("Content-Type"), "image/png");
  EXPECT_FALSE(logo.HasHeader("X-Request-ID"));
  EXPECT_TRUE(logs.Records("http request").empty());
  EXPECT_EQ(Get("/assets/").status, 404);
  // Reaches ServeIndex, which looks under web/ as a last resort for /css/.
  auto css = Get("/css/site.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body{}");
  EXPECT_TRUE(css.HasHeader("X-Request-ID"));
}

TEST_F(RoutesTest, CssAndJsFoldersWithoutPublic) {
  dir_.Write("web/css/site.css", "body{}");
  dir_.Write("web/js/app.js", "x=1");
  Start();
  EXPECT_TRUE(router_->Has("/css/"));
  auto js = Get("/js/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_FALSE(js.HasHeader("X-Request-ID"));
  EXPECT_EQ(Get("/js/").status, 404);
  EXPECT_EQ(Get("/css/missing.css").status, 404);
}
