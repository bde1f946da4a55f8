/*
 * Checks the HTTP surface as a whole, first as a table and then through a running server. The
 * RouteTable tests compare patterns, kinds and order with a handwritten list, and check that
 * faulty contributions are refused with nothing registered. The RoutesTest fixture moves into a
 * temporary folder, registers the routes and sends real requests over loopback, checking answers,
 * headers and captured log records together. Files, and a replacement settings object, must be in
 * place before Start(), because registration looks at the folder and takes the settings pointer.
 * The last test runs two servers side by side to show that they share no state.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <set>

#include "embed/embedded.h"
#include "frontend/serve.h"
#include "handler/auth.h"
#include "handler/helpers.h"
#include "handler/agents.h"
#include "handler/chat.h"
#include "handler/config.h"
#include "handler/hub.h"
#include "handler/sessions.h"
#include "handler/files.h"
#include "handler/files_extras.h"
#include "handler/git.h"
#include "handler/routes.h"
#include "handler/search.h"
#include "handler/tasks.h"
#include "handler/tts.h"
#include "handler/terminal.h"
#include "remote/routes.h"
#include "http/router.h"
#include "model/settings.h"
#include "support/http_client.h"
#include "support/http_test_env.h"
#include "support/support.h"
#include "version/version.h"

using namespace fl;
using fl::test::Fetch;
using fl::test::LogCapture;

namespace {

// A fixed token lets tests build a valid cookie themselves without logging in first. The wrong
// cookie used later has the same length of 64, so it is refused for its content and not for its
// size.
const std::string kToken(64, 'a');
const std::string kPassword = "correct horse";

// Runs the registered routes on a loopback server inside a fresh working
// folder (the web client tree and "public" are looked up there).
// Every area's rows, built with empty dependencies: only their patterns and
// kinds matter here.
handler::Routes areaRows(handler::ConfigDeps config = {}) {
  // The config rows are the exception to the empty dependencies: the fixture passes real settings
  // and auth state for them, because its tests call /api/config and read the answer.
  handler::Routes rows;
  auto add = [&](handler::Routes more) {
    for (auto& r : more) rows.push_back(std::move(r));
  };
  add(handler::FileRoutes());
  add(handler::FileExtrasRoutes(handler::FileExtrasDeps{}));
  add(handler::GitRoutes(handler::GitDeps{}));
  add(handler::AgentRoutes(handler::AgentDeps{}));
  add(handler::ChatRoutes(handler::ChatDeps{}));
  add(handler::HubRoutes(handler::HubDeps{}));
  add(handler::SessionRoutes(handler::SessionDeps{}));
  add(handler::TerminalRoutes(handler::TerminalDeps{}));
  add(remote::RemoteRoutes(remote::RemoteDeps{}));
  add(handler::TaskRoutes(handler::TaskDeps{}));
  add(handler::TTSRoutes(handler::TTSDeps{}));
  add(handler::ConfigRoutes(std::move(config)));
  add(handler::SearchRoutes(handler::SearchRouteDeps{}));
  return rows;
}

// Holds one server with the state behind it. SetUp prepares the folder and login, the test may
// then add files or swap settings_, and Start() builds the router and server from what it finds.
// Get and Post need a started server, as they use its port. The working directory belongs to the
// whole process, so these tests must not run side by side in threads.
class RoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::LoadCatalogues();
  }

  void SetUp() override {
    char buf[4096];
    // Remembers the old folder so that TearDown can leave the temporary one before dir_ is
    // destroyed.
    oldCwd_ = getcwd(buf, sizeof buf);
    ASSERT_EQ(chdir(dir_.str().c_str()), 0);
    auth_->InitPassword(kPassword);
    // Sets a known token instead of a generated one, so that the expected Set-Cookie text can be
    // written out in full.
    auth_->UseCookieToken(kToken);
  }

  void TearDown() override {
    // The server goes first because it runs the handler taken from the router; the other order
    // could leave a request running on a destroyed router.
    server_.reset();
    router_.reset();
    chdir(oldCwd_.c_str());
  }

  // Not part of SetUp, because what gets registered depends on the folder: with a "public" folder
  // present the /css/ and /js/ rows are absent. Tests therefore write their files first and then
  // call this.
  void Start() {
    router_ = std::make_unique<http::Router>();
    handler::Routes rows = frontend::Routes();
    for (auto& r : handler::AuthRoutes(auth_, limiter_, frontend::ServeStartPage)) rows.push_back(r);
    handler::ConfigDeps config;
    config.settings = settings_;
    config.auth = auth_;
    for (auto& r : areaRows(std::move(config))) rows.push_back(r);
    // An empty error text means success. A fault fails the test here, but an ASSERT in a helper
    // returns from the helper alone, so the test body goes on.
    ASSERT_EQ(handler::RegisterRoutes(*router_, rows, settings_, auth_, &db_).error(), "");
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
  handler::LoginLimiter limiter_;
  // With port 20000 the session cookie is plain "fernlathe_session". Another port such as 20001
  // puts a prefix on the name, so changing this number breaks the cookie headers in the tests
  // below.
  model::SettingsPtr settings_ = std::make_shared<model::Settings>(model::ServerPlaces{.port = 20000});
  handler::AuthStatePtr auth_ = std::make_shared<handler::AuthState>("");
  db::Database db_;  // never opened: these routes do not reach a store
  std::unique_ptr<http::Router> router_;
  std::unique_ptr<test::TestServer> server_;
};

// regex_match has to cover the whole string, so this means exactly 16 lower-case hex digits.
bool isRequestID(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{16}")); }

}  // namespace

// The HTTP surface as specified, in registration order. Written out here
// rather than derived from the table, so a change to the table shows up as a
// difference from this list.
const std::vector<std::pair<std::string, handler::RouteKind>>& specifiedRoutes() {
  // Gated rows refuse a request without a valid session cookie. Open rows skip that gate but may
  // still answer 401 themselves, as /api/me does. Static rows also run outside the middleware, so
  // they get no request id and no log record.
  constexpr auto O = handler::RouteKind::Open, G = handler::RouteKind::Gated, S = handler::RouteKind::Static;
  // Static, because the function returns a reference that has to outlive the call.
  static const std::vector<std::pair<std::string, handler::RouteKind>> want = {
      {"/", O},
      {"/login", O},
      {"/dialog/project", G},
      {"/api/health", O},
      {"/api/me", O},
      {"/api/roots", G},
      {"/api/config", G},
      {"/api/config/restart", G},
      {"/api/config/password", G},
      {"/api/projects", G},
      {"/api/project", G},
      {"/api/ai/chat", G},
      {"/api/ai/chat/stream", G},
      {"/api/ai/chat/cancel", G},
      {"/api/ai/queue", G},
      {"/api/ai/history", G},
      {"/api/ai/session", G},
      {"/api/ai/session/update", G},
      {"/api/ai/sessions", G},
      {"/api/ai/session/delete", G},
      {"/api/ai/session/resume", G},
      {"/api/ai/session/acp-load", G},
      {"/api/ai/session/fork", G},
      {"/api/ai/commands", G},
      {"/api/ai/chat/count", G},
      {"/api/ai/chat/user-messages", G},
      {"/api/ai/chat/message", G},
      {"/api/ai/chat/tool-call", G},
      {"/api/ai/permission/respond", G},
      {"/api/upload/file", G},
      {"/api/dir", G},
      {"/api/files", G},
      {"/api/file/thumb", G},
      {"/api/file/", G},
      {"/api/git/branch", G},
      {"/api/git/branches", G},
      {"/api/git/project-history", G},
      {"/api/git/file-diff", G},
      {"/api/git/commit-files", G},
      {"/api/git/history", G},
      {"/api/git/diff", G},
      {"/api/git/status", G},
      {"/api/git/working-tree", G},
      {"/api/git/verify-commits", G},
      {"/api/git/verify-worktrees", G},
      {"/api/git/worktrees", G},
      {"/api/git/checkout", G},
      {"/api/git/tags", G},
      {"/api/file/rename", G},
      {"/api/file/write", G},
      {"/api/file/delete", G},
      {"/api/file/batch-delete", G},
      {"/api/file/batch-exists", G},
      {"/api/file/batch-base64", G},
      {"/api/file/create", G},
      {"/api/file/copy", G},
      {"/api/dir/create", G},
      {"/api/file/move", G},
      {"/api/file/archive", G},
      {"/api/file/symbols", G},
      {"/api/recent-projects", G},
      {"/api/local-file/", G},
      {"/api/agents", G},
      {"/api/agents/", G},
      {"/api/backends", G},
      {"/api/tts/generate", G},
      {"/api/tts/stream/", G},
      {"/api/tasks", G},
      {"/api/tasks/", G},
      {"/api/rag/search", G},
      {"/api/rag/message", G},
      {"/api/rag/session", G},
      // Beyond the fixed table: what search can do without vectors.
      {"/api/rag/status", G},
      {"/api/android-log", O},
      {"/api/apk", O},
      {"/api/file/watch", G},
      {"/api/file/watch/update", G},
      {"/api/proxy/ports", G},
      {"/api/proxy/detect", G},
      {"/api/ssh/info", O},
      {"/api/terminal/ws", G},
      {"/api/terminal/status", G},
      {"/api/terminal/close", G},
      {"/api/terminal/config", G},
      {"/api/terminal/quick-commands", G},
      {"/api/terminal/quick-commands/", G},
      {"/api/terminal/key-config", G},
      {"/api/ai/events/ws", G},
      {"/api/ai/events/pending", G},
      {"/api/chat/quick-send", G},
      {"/api/chat/quick-send/", G},
      {"/assets/", S},
      {"/css/", S},
      {"/js/", S},
  };
  return want;
}

TEST(RouteTable, MatchesTheSpecifiedPatternsKindsAndOrder) {
  // Guards the list itself: a row added or dropped here by accident is noticed before it is
  // compared with the table.
  ASSERT_EQ(specifiedRoutes().size(), 94u);
  for (bool publicExists : {false, true}) {
    auto table = handler::RouteTable(publicExists);
    auto want = specifiedRoutes();
    // Cutting from 94 to 92 removes the right rows only because "/css/" and "/js/" stand last. A
    // new row must go above them, and both numbers must grow with it.
    if (publicExists) want.resize(92);  // no "/css/" and "/js/"
    // Must stop the test on a mismatch, since the loop below indexes table by the length of want.
    ASSERT_EQ(table.size(), want.size()) << publicExists;
    for (size_t i = 0; i < want.size(); i++) {
      EXPECT_EQ(table[i].pattern, want[i].first) << i;
      EXPECT_EQ(table[i].kind, want[i].second) << want[i].first;
    }
  }
}

TEST(RouteTable, EveryPatternIsServedOrListedAsNotYetBuilt) {
  handler::LoginLimiter limiter;
  handler::Routes rows = frontend::Routes();
  for (auto& r : handler::AuthRoutes(std::make_shared<handler::AuthState>(""), limiter, frontend::ServeStartPage))
    rows.push_back(r);
  // The rows are gathered in the same way as in the fixture's Start(): frontend, auth, then the
  // areas. A new area has to be added to areaRows, or its patterns count as unserved here.
  for (auto& r : areaRows()) rows.push_back(r);
  std::set<std::string> served, pending(handler::NotYetBuilt().begin(), handler::NotYetBuilt().end());
  for (auto& r : rows) served.insert(r.pattern);
  // The set drops duplicates, so it is smaller than the list when a pattern is written twice.
  EXPECT_EQ(pending.size(), handler::NotYetBuilt().size()) << "a pattern listed twice";
  for (auto& [pattern, kind] : specifiedRoutes()) {
    // Static folders have to be served; being listed as not yet built is no excuse for them.
    if (kind == handler::RouteKind::Static) {
      EXPECT_TRUE(served.count(pattern)) << pattern;
      continue;
    }
    // Comparing two booleans for inequality means exactly one must hold. Once a pending pattern
    // gets a handler, it must leave the NotYetBuilt list, or this fails.
    EXPECT_NE(served.count(pattern) > 0, pending.count(pattern) > 0) << pattern << ": served and listed, or neither";
  }
  http::Router router;
  db::Database database;
  // Registration applies its own checks to the same rows, so the full set has to pass there as
  // well.
  EXPECT_EQ(handler::RegisterRoutes(router, rows, std::make_shared<model::Settings>(),
                                    std::make_shared<handler::AuthState>(""), &database).error(), "");
}

TEST(RouteTable, WiringFaultsAreRefused) {
  auto h = [](http::ResponseWriter&, http::Request&) {};
  struct Case {
    std::string name;
    handler::Routes rows;
    std::string wantErr;
  };
  // The cases with rows also leave "/" unserved, yet they report their own fault, so contributed
  // rows are judged before gaps in the table. With no rows at all the first gap, "/", is the one
  // named.
  std::vector<Case> cases = {
      {"pattern not in the table", {{"/api/nope", handler::RouteKind::Gated, h}}, "route /api/nope is not in the route table"},
      {"wrong kind", {{"/api/health", handler::RouteKind::Gated, h}}, "route /api/health is contributed with the wrong kind"},
      {"contributed twice",
       {{"/api/roots", handler::RouteKind::Gated, h}, {"/api/roots", handler::RouteKind::Gated, h}},
       "route /api/roots is contributed twice"},
      {"no handler", {{"/api/roots", handler::RouteKind::Gated, nullptr}}, "route /api/roots has no handler"},
      {"served pattern missing", {}, "route / has no handler and is not listed as not yet built"},
  };
  for (auto& c : cases) {
    http::Router router;
    db::Database database;
    EXPECT_EQ(handler::RegisterRoutes(router, c.rows, std::make_shared<model::Settings>(),
                                    std::make_shared<handler::AuthState>(""), &database).error(), c.wantErr) << c.name;
    // Checks must be finished before the first pattern is added, otherwise a fault would leave a
    // half-filled router.
    EXPECT_TRUE(router.Patterns().empty()) << c.name << ": nothing registered on a fault";
  }
}

TEST_F(RoutesTest, RegistersTheTableInOrder) {
  Start();
  std::vector<std::string> want;
  // The argument is false because the fresh folder has no "public" in it. Order is compared too,
  // not just membership.
  for (auto& r : handler::RouteTable(false)) want.push_back(r.pattern);
  EXPECT_EQ(router_->Patterns(), want);
}

TEST_F(RoutesTest, HealthAnswersWithRequestIDAndOneLogRecord) {
  Start();
  // Capturing starts after Start(), so records from start-up do not count.
  LogCapture logs;
  auto r = Get("/api/health");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"app\":\"fernlathe\",\"version\":\"" + version::Get() + "\"}\n");
  // The same id must appear in the response header and as trace_id in the log record; that is what
  // ties an answer to its log line.
  std::string id = r.Header("X-Request-ID");
  EXPECT_TRUE(isRequestID(id)) << id;
  auto recs = logs.Records("http request");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(LogCapture::Attr(recs[0], "trace_id"), id);
  EXPECT_EQ(LogCapture::Attr(recs[0], "status"), "200");
  EXPECT_EQ(LogCapture::Attr(recs[0], "method"), "GET");
  EXPECT_EQ(LogCapture::Attr(recs[0], "path"), "/api/health");
  // rfind with position 0 is a prefix test. The client's port differs from run to run, so only the
  // address and the colon are compared.
  EXPECT_EQ(LogCapture::Attr(recs[0], "ip").rfind("127.0.0.1:", 0), 0u);
  std::vector<std::string> keys;
  // Pins the names and the order of the attributes. The duration varies, so its value is not
  // compared.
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
  // has_cookie tells a client that sent nothing from one that sent a wrong or cut-off value; the
  // answer is the same 401 for both. In the last case another cookie comes first, so the session
  // cookie must be found by name and not by position.
  std::vector<Case> cases = {
      {"no cookie", {}, 401, "false"},
      {"wrong cookie", {"Cookie: fernlathe_session=" + std::string(64, 'b')}, 401, "true"},
      {"short cookie", {"Cookie: fernlathe_session=aaa"}, 401, "true"},
      {"right cookie", {"Cookie: other=1; fernlathe_session=" + kToken}, 200, ""},
  };
  for (auto& c : cases) {
    LogCapture logs;
    auto r = Get("/api/config", c.headers);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(isRequestID(r.Header("X-Request-ID"))) << c.name;
    auto http = logs.Records("http request");
    // A refused request is still logged once as an HTTP request, so logging sits outside the gate.
    ASSERT_EQ(http.size(), 1u) << c.name;
    EXPECT_EQ(LogCapture::Attr(http[0], "status"), std::to_string(c.status)) << c.name;
    auto rejects = logs.Records("auth: rejecting request");
    if (c.status == 401) {
      EXPECT_EQ(r.body, "{\"error\":\"unauthorized\",\"code\":401}\n") << c.name;
      ASSERT_EQ(rejects.size(), 1u) << c.name;
      EXPECT_EQ(LogCapture::Attr(rejects[0], "has_cookie"), c.hasCookie) << c.name;
      EXPECT_EQ(LogCapture::Attr(rejects[0], "path"), "/api/config") << c.name;
    } else {
      EXPECT_TRUE(rejects.empty()) << c.name;
      EXPECT_NE(r.body.find("\"has_password\":true"), std::string::npos) << r.body;
    }
  }
  // The project dialog page is gated like the API.
  EXPECT_EQ(Get("/dialog/project").status, 401);
}

TEST_F(RoutesTest, LocalhostExemptionOnlyWhenEnabled) {
  Start();
  // Both are refused first, although the requests already come from loopback: being local is not
  // enough until the setting is on.
  EXPECT_EQ(Get("/api/config").status, 401);
  EXPECT_EQ(Get("/api/me").status, 401);
  model::Config exempt;
  exempt.LocalhostAuthExempt = true;
  // Replaced while the server is running. The next request is let through, so the gate reads the
  // settings per request and not once at registration.
  settings_->Replace(exempt);
  EXPECT_EQ(Get("/api/config").status, 200);
  auto me = Get("/api/me");
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, "");
}

TEST_F(RoutesTest, LoginSetsTheSessionCookie) {
  Start();
  auto bad = Post("/login", "{\"password\":\"nope\"}");
  EXPECT_EQ(bad.status, 401);
  EXPECT_EQ(bad.body, "{\"ok\":false}\n");
  // A failed login must not hand out the token.
  EXPECT_FALSE(bad.HasHeader("Set-Cookie"));

  // The upper-case key shows that the field name is matched without regard to case.
  auto ok = Post("/login", "{\"PASSWORD\":\"" + kPassword + "\"}");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  // Max-Age is 604800 seconds, which is 7 days. HttpOnly keeps the token away from page scripts.
  EXPECT_EQ(ok.Header("Set-Cookie"), "fernlathe_session=" + kToken + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax");
  // The wrong password above had been counted for this address; the successful login sets the
  // count back to zero.
  EXPECT_EQ(limiter_.failCount("127.0.0.1"), 0);

  auto me = Get("/api/me", {"Cookie: fernlathe_session=" + kToken});
  EXPECT_EQ(me.status, 200);
  auto noMe = Get("/api/me");
  EXPECT_EQ(noMe.status, 401);
  // /api/me writes its own localized 401 with a msgKey, unlike the gate, whose answer has none.
  EXPECT_EQ(noMe.body, "{\"error\":\"unauthorized\",\"code\":401,\"msgKey\":\"unauthorized\"}\n");
}

TEST_F(RoutesTest, CookieNameIsScopedToThePort) {
  // Has to happen before Start(), which hands the pointer to the routes; a swap made later would
  // not reach them. Browsers do not separate cookies by port, so two servers on one host need
  // different names.
  settings_ = std::make_shared<model::Settings>(model::ServerPlaces{.port = 20001});
  Start();
  auto ok = Post("/login", "{\"password\":\"" + kPassword + "\"}");
  EXPECT_EQ(ok.Header("Set-Cookie").rfind("fl20001_fernlathe_session=" + kToken + ";", 0), 0u) << ok.Header("Set-Cookie");
  // The token is right but the name is not, so this port's gate does not accept it.
  EXPECT_EQ(Get("/api/config", {"Cookie: fernlathe_session=" + kToken}).status, 401);
  EXPECT_EQ(Get("/api/config", {"Cookie: fl20001_fernlathe_session=" + kToken}).status, 200);
}

TEST_F(RoutesTest, RepeatedBadLoginsAreBlocked) {
  Start();
  // Malformed bodies are refused without counting.
  for (std::string body : std::vector<std::string>{"not json", "{\"password\":" + std::string(5000, '1') + "}"}) {
    // The second body is well-formed JSON, but its password is a number of 5000 digits instead of
    // a string. Both give 400, and the count checked after the loop stays at 0.
    auto r = Post("/login", body);
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("\"msgKey\":\"InvalidRequestBody\""), std::string::npos);
  }
  EXPECT_EQ(limiter_.failCount("127.0.0.1"), 0);
  // Five wrong passwords still get 401 each. The sixth attempt is blocked even though its password
  // is right, so a block cannot be ended by guessing correctly.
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
  // Sent without a cookie, yet the answer is 404 and not 401: unknown paths end at the open "/"
  // row. A GET gets the plain-text 404, while a POST to the same path gets a JSON 405.
  auto get = Get("/api/nothing-here");
  EXPECT_EQ(get.status, 404);
  EXPECT_EQ(get.body, "404 page not found\n");
  EXPECT_EQ(get.Header("Content-Type"), "text/plain; charset=utf-8");
  auto post = Post("/api/nothing-here", "");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.Header("Content-Type"), "application/json");
  EXPECT_EQ(post.body, "{\"error\":\"Method not allowed\",\"code\":405,\"msgKey\":\"MethodNotAllowed\"}\n");
  // X-Locale takes precedence over Accept-Language: zh against en-US gives the Chinese text.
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
  // A path registered only with a final slash redirects to that form, and the query stays escaped
  // as sent. Paths are also cleaned: in /api/./x/../health the dot vanishes and x is undone by the
  // "..", leaving /api/health. Both task patterns are registered, so neither redirects to the
  // other.
  std::vector<Case> cases = {
      {"/api/file", 301, "/api/file/", ""},
      {"/api/file?path=a%20b", 301, "/api/file/?path=a%20b", ""},
      {"/api/local-file", 301, "/api/local-file/", ""},
      {"/assets", 301, "/assets/", ""},
      {"/api//health", 301, "/api/health", ""},
      {"/api/./x/../health?q=1", 301, "/api/health?q=1", ""},
      // The task routes answer themselves (no redirect between the two).
      {"/api/tasks", 403, "", "{\"error\":\"no project selected\",\"code\":403,\"msgKey\":\"NoProjectSelected\"}\n"},
      {"/api/tasks/42", 403, "", "{\"error\":\"no project selected\",\"code\":403,\"msgKey\":\"NoProjectSelected\"}\n"},
  };
  for (auto& c : cases) {
    // The cookie is needed to reach the task handlers behind the gate. Their 403 then comes from
    // the missing project, not from the login.
    auto r = Get(c.target, {"Cookie: fernlathe_session=" + kToken});
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.Header("Location"), c.location) << c.target;
    // Redirect rows leave the body empty in the table, meaning it is not compared.
    if (!c.body.empty()) EXPECT_EQ(r.body, c.body) << c.target;
  }
}

TEST_F(RoutesTest, StaticFoldersHaveNoChainAndNoListing) {
  dir_.Write("web/css/site.css", "body{}");
  // Writing this file also creates the "public" folder, which changes the route table. It has to
  // exist before Start().
  dir_.Write("public/assets/logo.png", "\x89PNG....");
  Start();
  // "public" existed at registration: /css/ is not a route of its own.
  EXPECT_FALSE(router_->Has("/css/"));
  LogCapture logs;
  auto logo = Get("/assets/logo.png");
  EXPECT_EQ(logo.status, 200);
  EXPECT_EQ(logo.Header("Content-Type"), "image/png");
  // No request id and no log record show that static folders bypass the middleware chain.
  EXPECT_FALSE(logo.HasHeader("X-Request-ID"));
  EXPECT_TRUE(logs.Records("http request").empty());
  // The folder exists, but asking for it gives 404 rather than a list of its files.
  EXPECT_EQ(Get("/assets/").status, 404);
  // Reaches ServeIndex, which looks under web/ as a last resort for /css/.
  auto css = Get("/css/site.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body{}");
  // Without a /css/ row the request falls to "/", an open route inside the chain, so this time the
  // answer carries a request id.
  EXPECT_TRUE(css.HasHeader("X-Request-ID"));
}

TEST_F(RoutesTest, CssAndJsFoldersWithoutPublic) {
  dir_.Write("web/css/site.css", "body{}");
  dir_.Write("web/js/app.js", "x=1");
  Start();
  // Without "public" the two folders have rows of their own, served from web/. The same kind of
  // file therefore comes without a request id here, unlike in the test above.
  EXPECT_TRUE(router_->Has("/css/"));
  auto js = Get("/js/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.Header("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_FALSE(js.HasHeader("X-Request-ID"));
  EXPECT_EQ(Get("/js/").status, 404);
  EXPECT_EQ(Get("/css/missing.css").status, 404);
}

TEST_F(RoutesTest, EmbeddedTreeAssetsAndRevalidation) {
  // Some builds carry no web client, and there is then nothing to compare with. The working folder
  // is empty in this test, so what is served must come from the embedded tree.
  if (!embed::FindEmbedded("dist/assets/favicon.png")) GTEST_SKIP() << "web client not embedded in this build";
  Start();
  LogCapture logs;
  auto icon = Get("/assets/favicon.png");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.Header("Content-Type"), "image/png");
  EXPECT_EQ(icon.body, std::string(*embed::FindEmbedded("dist/assets/favicon.png")));
  EXPECT_FALSE(icon.HasHeader("X-Request-ID"));
  EXPECT_TRUE(logs.Records("http request").empty());
  std::string etag = icon.Header("ETag");
  ASSERT_FALSE(etag.empty());
  // Sending the tag back asks whether the copy is still current. The 304 must have no body, as the
  // client keeps using what it has.
  auto again = Get("/assets/favicon.png", {"If-None-Match: " + etag});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  auto index = Get("/");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.Header("Content-Type"), "text/html; charset=utf-8");
  // The login page and the start page are the same document; the web client decides what to show.
  EXPECT_EQ(Get("/login").body, index.body);
  EXPECT_EQ(Get("/assets").status, 301);
  EXPECT_EQ(Get("/assets/").status, 404);  // folders are never listed
}

// Two servers in one process, each with its own settings, data folder and
// login state: nothing one of them holds is seen by the other.
TEST(RouteTable, TwoServersInOneProcessKeepTheirOwnSettingsAndLogin) {
  // This is a plain TEST without the fixture, so it loads the catalogues itself.
  test::LoadCatalogues();
  // A complete server with its own folders, settings, login state, limiter, database and router.
  // It does not change the working directory, since two instances live at once and the directory
  // is shared by the process.
  struct Server {
    Server(int port, const std::string& password, int64_t uploadMB) {
      settings = std::make_shared<model::Settings>(model::ServerPlaces{.dataDir = data.str(), .port = port},
                                                   std::vector<std::string>{root.str()});
      model::Config cfg;
      cfg.Upload.MaxSizeMB = uploadMB;
      settings->Replace(cfg);
      auth = std::make_shared<handler::AuthState>(data.str());
      auth->InitPassword(password);
      // EXPECT and not ASSERT, because a fatal assertion returns from the function and cannot be
      // used in a constructor.
      EXPECT_TRUE(auth->LoadOrCreateCookieToken().ok());
      handler::Routes rows = frontend::Routes();
      for (auto& r : handler::AuthRoutes(auth, limiter, frontend::ServeStartPage)) rows.push_back(r);
      // The areas get no dependencies here, so the limits and roots seen below reach the handlers
      // through the settings given to RegisterRoutes.
      for (auto& r : areaRows()) rows.push_back(r);
      EXPECT_EQ(handler::RegisterRoutes(router, rows, settings, auth, &database).error(), "");
      server = std::make_unique<test::TestServer>(router.AsHandler());
    }
    test::HttpResponse Get(const std::string& target, std::vector<std::string> headers = {}) {
      return Fetch(server->port(), "GET", target, headers);
    }
    test::HttpResponse Login(const std::string& password) {
      return Fetch(server->port(), "POST", "/login", {}, "{\"password\":\"" + password + "\"}");
    }
    test::TempDir data, root;
    model::SettingsPtr settings;
    handler::AuthStatePtr auth;
    handler::LoginLimiter limiter;
    db::Database database;
    http::Router router;
    // Declared last and so destroyed first, while the router, database and limiter its requests
    // use still exist. Keep it at the end.
    std::unique_ptr<test::TestServer> server;
  };
  // 21001 and 21002 decide the cookie names. The test servers are not told these numbers; requests
  // go to server->port().
  Server a(21001, "alpha pass", 1), b(21002, "beta pass", 2);

  // Each has its own token, kept in its own data folder.
  ASSERT_NE(a.auth->CookieToken(), b.auth->CookieToken());
  // The file holds the bare token: the comparison is exact, so a final newline would fail it.
  EXPECT_EQ(test::ReadFile(a.data.path() / "cookie-token"), a.auth->CookieToken());
  EXPECT_EQ(test::ReadFile(b.data.path() / "cookie-token"), b.auth->CookieToken());

  // One's password opens only its own door.
  EXPECT_EQ(a.Login("alpha pass").status, 200);
  EXPECT_EQ(b.Login("alpha pass").status, 401);
  auto okB = b.Login("beta pass");
  EXPECT_EQ(okB.Header("Set-Cookie").rfind("fl21002_fernlathe_session=" + b.auth->CookieToken() + ";", 0), 0u);

  // Each answers with its own settings, and a change to one stays there.
  const std::string cookieA = "Cookie: fl21001_fernlathe_session=" + a.auth->CookieToken();
  const std::string cookieB = "Cookie: fl21002_fernlathe_session=" + b.auth->CookieToken();
  // Changes A from 1 to 7 while both servers run. A must answer 7 at once, and B must keep its 2.
  a.settings->Update([](model::Settings::Snapshot& s) { s.upload.MaxSizeMB = 7; });
  auto rootsA = a.Get("/api/roots", {cookieA});
  auto rootsB = b.Get("/api/roots", {cookieB});
  ASSERT_EQ(rootsA.status, 200) << rootsA.body;
  ASSERT_EQ(rootsB.status, 200) << rootsB.body;
  EXPECT_NE(rootsA.body.find(a.root.str()), std::string::npos) << rootsA.body;
  // Looks for the other server's root as well, because a shared list would contain both and pass
  // the check above.
  EXPECT_EQ(rootsA.body.find(b.root.str()), std::string::npos) << rootsA.body;
  EXPECT_NE(rootsA.body.find("\"uploadMaxSizeMB\":7"), std::string::npos) << rootsA.body;
  EXPECT_NE(rootsB.body.find("\"uploadMaxSizeMB\":2"), std::string::npos) << rootsB.body;

  // A's token under B's cookie name is still refused by B.
  EXPECT_EQ(b.Get("/api/roots", {"Cookie: fl21002_fernlathe_session=" + a.auth->CookieToken()}).status, 401);
}
