/*
 * Checks the shared handler helpers with recorded responses and hand-built requests, with no
 * network in between. The cases follow a request inwards: JSON text in and out, localized error
 * answers, the method, project, session and body guards, then path and agent lookup. A guard
 * either returns its value or writes a refusal and returns false, so the tests look at both the
 * return value and the recorder. Tests that compare translated messages use the HelpersTest
 * fixture, because the catalogues have to be loaded first. The agent list is shared by the whole
 * process, so the test that publishes agents empties the list again at the end.
 */
#include <gtest/gtest.h>

#include "handler/helpers.h"

#include <functional>

#include "middleware/middleware.h"
#include "model/agent.h"
#include "model/settings.h"
#include "support/http_test_env.h"
#include "support/support.h"

using namespace fl;
using namespace fl::handler;

namespace {

class HelpersTest : public ::testing::Test {
 protected:
  // Runs once before the first HelpersTest case. The expected English and Chinese texts come from
  // these catalogues.
  static void SetUpTestSuite() { test::LoadCatalogues(); }
};

}  // namespace

TEST(JsonWriter, EscapesHTMLAndRepairsUTF8) {
  Json v;
  v["b"] = "<script>&</script>";
  // The length 6 covers the four characters of "cut " and the two leftover bytes. Both bytes
  // together become one U+FFFD, written EF BF BD in the expected text.
  v["a"] = std::string("cut \xE4\xB8", 6);  // a UTF-8 sequence cut short
  v["c"] = "line\u2028sep";
  // The members come back as b, a, c, the order they were set in, so the object keeps insertion
  // order rather than sorting. U+2028 is escaped because older JavaScript treats it as a line end
  // inside a string literal.
  EXPECT_EQ(EncodeJSON(v), "{\"b\":\"\\u003cscript\\u003e\\u0026\\u003c/script\\u003e\",\"a\":\"cut \xEF\xBF\xBD\","
                           "\"c\":\"line\\u2028sep\"}");
  EXPECT_EQ(EncodeJSON(Json::array({1, "x"})), "[1,\"x\"]");
}

TEST(JsonWriter, FirstValueAndFoldedKeys) {
  Json j;
  // Parsing stops after the first complete value, so the trailing text is no error. Input with no
  // complete value, empty or cut off after the brace, gives false.
  EXPECT_TRUE(ParseFirstJSON("{\"Password\":\"x\"} trailing", j));
  // The lookup ignores case: "password" finds "Password". This is an ASSERT because the next line
  // dereferences the pointer, and a missing key yields nullptr.
  ASSERT_NE(FieldFold(j, "password"), nullptr);
  EXPECT_EQ(*FieldFold(j, "password"), "x");
  EXPECT_EQ(FieldFold(j, "other"), nullptr);
  EXPECT_FALSE(ParseFirstJSON("", j));
  EXPECT_FALSE(ParseFirstJSON("{", j));
}

TEST_F(HelpersTest, LocalizedErrorAnswers) {
  struct Case {
    std::string name;
    std::function<void(http::ResponseWriter&, http::Request&)> call;
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  // Bodies are compared as exact text, so member order, the left-out "detail" and the final
  // newline all count. writeLocalizedError adds a msgKey, while WriteError, which gets no request
  // to take a language from, answers without one.
  std::vector<Case> cases = {
      {"errorf with data",
       [](auto& w, auto& r) { writeLocalizedErrorf(w, r, 409, "SessionLimitReached", Json{{"MaxCount", 10}}); },
       {},
       409,
       "{\"error\":\"Session limit reached (10), please delete old sessions\",\"code\":409,"
       "\"msgKey\":\"SessionLimitReached\",\"detail\":{\"MaxCount\":10}}\n"},
      {"errorf in Chinese", [](auto& w, auto& r) { writeLocalizedErrorf(w, r, 400, "InvalidRequestBody"); },
       {"Accept-Language: zh-CN,zh;q=0.9"},
       400,
       "{\"error\":\"请求体无效\",\"code\":400,\"msgKey\":\"InvalidRequestBody\"}\n"},
      {"wrapped AppError",
       [](auto& w, auto& r) {
         try {
           // The exception that arrives outside is a runtime_error with the AppError nested in it.
           // Getting 403 instead of 500 shows that the helper searches the nested chain. Neither
           // "listing failed" nor "outside root" reaches the client.
           try {
             throw Forbidden("AccessDenied", "outside root");
           } catch (...) {
             // Must be called inside a catch handler, since it attaches the exception currently
             // being handled as the nested one.
             std::throw_with_nested(std::runtime_error("listing failed"));
           }
         } catch (const std::exception& e) {
           writeLocalizedError(w, r, e);
         }
       },
       {},
       403,
       "{\"error\":\"Access denied\",\"code\":403,\"msgKey\":\"AccessDenied\"}\n"},
      {"plain error", [](auto& w, auto& r) { writeLocalizedError(w, r, std::runtime_error("disk on fire")); },
       {},
       500,
       "{\"error\":\"internal server error\",\"code\":500,\"msgKey\":\"InternalError\"}\n"},
      {"no error", [](auto& w, auto& r) { writeLocalizedError(w, r, nullptr); },
       {},
       500,
       "{\"error\":\"internal server error\",\"code\":500,\"msgKey\":\"InternalError\"}\n"},
      {"Unauthorized localized", [](auto& w, auto& r) { writeLocalizedError(w, r, Unauthorized()); },
       {},
       401,
       "{\"error\":\"unauthorized\",\"code\":401,\"msgKey\":\"unauthorized\"}\n"},
      {"WriteError AppError", [](auto& w, auto&) { WriteError(w, Unauthorized()); },
       {},
       401,
       "{\"error\":\"unauthorized\",\"code\":401}\n"},
      {"WriteError plain", [](auto& w, auto&) { WriteError(w, std::runtime_error("x")); },
       {},
       500,
       "{\"error\":\"internal server error\",\"code\":500}\n"},
  };
  for (auto& c : cases) {
    test::Recorder w;
    test::TestRequest tr("GET", "/", c.headers);
    c.call(w, tr.req);
    EXPECT_EQ(w.status, c.status) << c.name;
    EXPECT_EQ(w.body, c.body) << c.name;
    EXPECT_EQ(w.header.Get("Content-Type"), "application/json") << c.name;
  }
}

TEST(AppErrorText, WithAndWithoutCause) {
  EXPECT_EQ(Forbidden("AccessDenied").Error(), "AccessDenied");
  // The cause is joined on with a colon here, but this text is for logs: the error answers leave
  // the cause out.
  EXPECT_EQ(Internal("db closed").Error(), "internal server error: db closed");
  EXPECT_EQ(NewAppError(418, "teapot").Code, 418);
}

TEST_F(HelpersTest, RequireMethod) {
  struct Case {
    std::string method;
    bool ok;
  };
  // Matching is exact. "get" fails because method names are case-sensitive, and allowing GET does
  // not also allow HEAD.
  for (auto& c : std::vector<Case>{{"GET", true}, {"POST", true}, {"HEAD", false}, {"get", false}, {"PUT", false}}) {
    test::Recorder w;
    test::TestRequest tr(c.method, "/");
    EXPECT_EQ(requireMethod(w, tr.req, {"GET", "POST"}), c.ok) << c.method;
    if (!c.ok) {
      EXPECT_EQ(w.status, 405) << c.method;
      EXPECT_NE(w.body.find("\"msgKey\":\"MethodNotAllowed\""), std::string::npos);
    } else {
      // A passing guard leaves the response untouched, so the calling handler can still choose its
      // own status and headers.
      EXPECT_FALSE(w.wrote);
    }
  }
}

TEST_F(HelpersTest, ProjectCookieAndSessionID) {
  struct Case {
    std::string cookie;
    std::string want;
  };
  // The value is query-decoded: %3A becomes ":", %2F becomes "/" and "+" becomes a space. A value
  // that cannot be decoded, such as %zz, is returned as it came instead of being dropped.
  for (auto& c : std::vector<Case>{{"fernlathe_project=C%3A%2Fwork+dir", "C:/work dir"},
                                   {"fernlathe_project=%zz", "%zz"},
                                   {"fernlathe_project=", ""},
                                   {"other=1", ""}}) {
    test::TestRequest tr("GET", "/", {"Cookie: " + c.cookie});
    EXPECT_EQ(GetProjectFromCookie(tr.req), c.want) << c.cookie;
  }
  {
    test::Recorder w;
    test::TestRequest tr("GET", "/");
    EXPECT_FALSE(requireProject(w, tr.req));
    EXPECT_EQ(w.status, 403);
    EXPECT_NE(w.body.find("\"msgKey\":\"NoProjectSelected\""), std::string::npos);
  }
  {
    // The query parameter wins over the cookie: with s1 in the query and s2 in the cookie the
    // answer is s1. The cookie is the fallback.
    test::TestRequest q("GET", "/?session_id=s1", {"Cookie: chat_session_id=s2"});
    EXPECT_EQ(getSessionID(q.req), "s1");
    test::TestRequest c("GET", "/", {"Cookie: chat_session_id=s2"});
    EXPECT_EQ(getSessionID(c.req), "s2");
    test::Recorder w;
    test::TestRequest none("GET", "/");
    EXPECT_FALSE(requireSessionID(w, none.req));
    EXPECT_EQ(w.status, 400);
    EXPECT_NE(w.body.find("\"msgKey\":\"SessionIdRequired\""), std::string::npos);
  }
}

TEST_F(HelpersTest, DecodeJSON) {
  struct Case {
    std::string body;
    bool ok;
  };
  // "[1] {}" passes because decoding takes the first value and ignores what follows, as
  // ParseFirstJSON does. An empty body counts as invalid.
  for (auto& c : std::vector<Case>{{"{\"a\":1}", true}, {"", false}, {"{bad", false}, {"[1] {}", true}}) {
    test::Recorder w;
    test::TestRequest tr("POST", "/", {}, c.body);
    Json j;
    EXPECT_EQ(decodeJSON(w, tr.req, j), c.ok) << c.body;
    if (!c.ok) {
      EXPECT_EQ(w.status, 400);
      EXPECT_NE(w.body.find("\"msgKey\":\"InvalidRequestBody\""), std::string::npos);
    }
  }
}

TEST_F(HelpersTest, ResolveAbsPath) {
  test::TempDir root, outside;
  root.Write("proj/a.txt", "x");
  outside.Write("b.txt", "y");
  auto settings = std::make_shared<model::Settings>(model::ServerPlaces{}, std::vector<std::string>{root.str()});
  std::string project = root.str() + "/proj";
  // The path has to be query-escaped, because reading the project cookie decodes it again.
  std::string cookie = "Cookie: fernlathe_project=" + http::QueryEscape(project);
  struct Case {
    std::string name;
    std::string path;
    bool withProject;
    int status;  // 0: resolved
    std::string key;
  };
  // The file outside the root is asked for with a project selected, which shows that a project
  // does not widen access. From root/proj the first ".." only reaches the root itself; the second
  // one leaves it, hence two of them.
  std::vector<Case> cases = {
      {"absolute inside a root", root.str() + "/proj/a.txt", false, 0, ""},
      {"absolute outside every root", outside.str() + "/b.txt", true, 403, "AccessDenied"},
      {"relative inside the project", "a.txt", true, 0, ""},
      {"relative escaping the project", "../../etc/passwd", true, 403, "AccessDenied"},
      {"relative without a project", "a.txt", false, 403, "NoProjectSelected"},
  };
  for (auto& c : cases) {
    test::Recorder w;
    test::TestRequest tr("GET", "/", c.withProject ? std::vector<std::string>{cookie} : std::vector<std::string>{});
    model::AttachSettings(tr.req, settings);
    auto got = resolveAbsPath(w, tr.req, c.path);
    if (c.status == 0) {
      ASSERT_TRUE(got) << c.name << " " << w.body;
      // On success nothing may be written, because the caller still has to send its own answer.
      EXPECT_FALSE(w.wrote) << c.name;
    } else {
      EXPECT_FALSE(got) << c.name;
      EXPECT_EQ(w.status, c.status) << c.name;
      EXPECT_NE(w.body.find("\"msgKey\":\"" + c.key + "\""), std::string::npos) << c.name << " " << w.body;
    }
  }
}

TEST(AttrChars, RFC5987Set) {
  int n = 0;
  // The counter is an int because an unsigned char could never reach 256 and the loop would not
  // end. The 74 are 52 letters, 10 digits and 12 punctuation marks.
  for (int c = 0; c < 256; c++) n += IsAttrChar(static_cast<unsigned char>(c));
  EXPECT_EQ(n, 74);
  EXPECT_TRUE(IsAttrChar('`'));
  EXPECT_FALSE(IsAttrChar(' '));
  EXPECT_FALSE(IsAttrChar('%'));
}

TEST(ResolveAgentConfig, DefaultsAndModels) {
  auto agent = [](std::string id, std::string preferred, std::vector<model::AgentModel> models) {
    model::Agent a;
    a.ID = id;
    a.Backend = "kind-" + id;
    a.PreferredModel = preferred;
    a.Models = models;
    a.SystemPrompt = "sp-" + id;
    a.Command = "cmd-" + id;
    return a;
  };
  // Three ways to pick a model: "first" has no preference and gets its flagged model b, "second"
  // gets its preferred pm although its list holds only x, and "third" has neither and ends with an
  // empty model. The order matters, since the first agent is the fallback.
  model::PublishAgents({agent("first", "", {{"a", "A", false}, {"b", "B", true}}), agent("second", "pm", {{"x", "X", false}}),
                        agent("third", "", {})});
  struct Case {
    std::string name, id, def;
    bool found;
    std::string backend, model;
  };
  // The default counts only when the id is empty. A default that is no longer published falls back
  // to the first agent, but an unknown given id finds nothing, even with a valid default.
  std::vector<Case> cases = {
      {"empty id, stale default gives the first agent", "", "gone", true, "kind-first", "b"},
      {"empty id, listed default", "", "second", true, "kind-second", "pm"},
      {"given id is never replaced", "third", "second", true, "kind-third", ""},
      {"unknown id", "nope", "second", false, "", ""},
  };
  for (auto& c : cases) {
    auto got = resolveAgentConfig(c.id, c.def);
    EXPECT_EQ(got.has_value(), c.found) << c.name;
    if (got) {
      EXPECT_EQ(got->backend, c.backend) << c.name;
      EXPECT_EQ(got->modelID, c.model) << c.name;
    }
  }
  // Clears the process-wide list for later tests, and shows that with no agents there is no
  // fallback either.
  model::PublishAgents({});
  EXPECT_FALSE(resolveAgentConfig("", ""));
}

TEST(Tables, SettingsValues) { EXPECT_EQ(ValidTTSEngines().count("moss-nano"), 1u); }

// A server fault is answered without its cause, and the cause is logged
// under the request's id; refusals (4xx) are not logged.
TEST_F(HelpersTest, ServerFaultsAreLoggedWithTheRequestID) {
  struct Case {
    std::string name;
    std::function<void(http::ResponseWriter&)> fail;
    std::string cause;  // "" when nothing is logged
  };
  std::vector<Case> cases = {
      {"internal with cause", [](auto& w) { WriteError(w, Internal("write /p/a.txt: No space left on device")); },
       "internal server error: write /p/a.txt: No space left on device"},
      {"plain exception", [](auto& w) { WriteError(w, std::runtime_error("db closed")); }, "db closed"},
      {"refusal", [](auto& w) { WriteError(w, Forbidden("AccessDenied", "outside")); }, ""},
  };
  for (auto& c : cases) {
    test::LogCapture logs;
    // The standard middleware has to wrap the handler, because the request id checked below comes
    // from it.
    auto h = middleware::Chain([&](http::ResponseWriter& w, http::Request&) { c.fail(w); }, middleware::Standard());
    test::Recorder w;
    test::TestRequest tr("POST", "/api/file/write");
    h(w, tr.req);
    EXPECT_EQ(w.body.find("No space"), std::string::npos) << c.name << ": the cause stays out of the answer";
    auto recs = logs.Records("request failed");
    if (c.cause.empty()) {
      EXPECT_TRUE(recs.empty()) << c.name;
      continue;
    }
    // Stops here when the count is wrong, since the next lines index recs[0]. The id in the log
    // equals the one sent to the client, so a reported id leads to its cause.
    ASSERT_EQ(recs.size(), 1u) << c.name;
    EXPECT_EQ(test::LogCapture::Attr(recs[0], "request_id"), w.header.Get("X-Request-ID")) << c.name;
    EXPECT_EQ(test::LogCapture::Attr(recs[0], "err"), c.cause) << c.name;
  }
  EXPECT_EQ(middleware::CurrentRequestID(), "") << "the id does not outlive its request";
}
