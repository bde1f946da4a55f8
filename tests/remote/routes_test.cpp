// The remote-access routes through their handler functions, no socket.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "remote/routes.h"
#include "support/http_test_env.h"
#include "support/support.h"

using namespace fl;
using namespace fl::remote;
using Json = nlohmann::json;

namespace {

class RemoteRoutesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::LoadCatalogues(); }

  handler::Routes routes(bool forwarding) {
    RemoteDeps d;
    d.logDir = (dir_.path() / "logs").string();
    if (forwarding) {
      ProxyRegistry::Options o;
      o.selfPort = 1;
      o.probe = [](int, const std::string&) { return false; };
      registry_ = std::make_shared<ProxyRegistry>(std::move(o));
      d.registry = registry_;
    }
    return RemoteRoutes(std::move(d));
  }
  static const http::Handler& find(const handler::Routes& rs, const std::string& pattern) {
    for (const auto& r : rs)
      if (r.pattern == pattern) return r.handler;
    throw std::runtime_error("no route " + pattern);
  }
  struct Answer {
    int status;
    Json body;
  };
  Answer call(const handler::Routes& rs, const std::string& pattern, const std::string& method,
              const std::string& target, const std::string& body = "", std::vector<std::string> headers = {}) {
    test::Recorder w;
    test::TestRequest tr(method, target, headers, body);
    find(rs, pattern)(w, tr.req);
    Json j = Json::parse(w.body, nullptr, false);
    return {w.status, j};
  }

  test::TempDir dir_;
  std::shared_ptr<ProxyRegistry> registry_;
};

}  // namespace

TEST_F(RemoteRoutesTest, PortRoutesAnswerServiceUnavailableWhenForwardingIsOff) {
  auto rs = routes(false);
  for (auto [pattern, method] : {std::pair{"/api/proxy/ports", "GET"}, {"/api/proxy/ports", "POST"},
                                 {"/api/proxy/detect", "GET"}}) {
    auto a = call(rs, pattern, method, pattern, "{}");
    EXPECT_EQ(a.status, 503) << pattern << " " << method;
    EXPECT_EQ(a.body["msgKey"], "PortForwardingDisabled");
  }
  auto info = call(rs, "/api/ssh/info", "GET", "/api/ssh/info");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body, Json::parse(R"({"enabled":false,"host":"","port":0,"username":"","fingerprint":"",)"
                                   R"("command":"","connectionStats":null})"));
}

TEST_F(RemoteRoutesTest, PortActionsTable) {
  auto rs = routes(true);
  struct Row {
    const char* name;
    std::string method, target, body;
    int status;
    std::string msgKey;
  } rows[] = {
      {"register", "POST", "/api/proxy/ports", R"({"port":3000,"name":"web"})", 200, ""},
      {"port zero", "POST", "/api/proxy/ports", R"({"port":0})", 400, "InvalidPortNumber"},
      {"refused by range", "POST", "/api/proxy/ports", R"({"port":80})", 403, "AccessDenied"},
      {"duplicate", "POST", "/api/proxy/ports", R"({"port":3000})", 403, "AccessDenied"},
      {"not json", "POST", "/api/proxy/ports", "nope", 400, "InvalidRequestBody"},
      {"wrong type", "POST", "/api/proxy/ports", R"({"port":"3000"})", 400, "InvalidRequestBody"},
      {"update", "PUT", "/api/proxy/ports", R"({"localPort":3000,"port":3000,"name":"renamed"})", 200, ""},
      {"update bad local", "PUT", "/api/proxy/ports", R"({"localPort":0,"port":3000})", 400, "InvalidPortNumber"},
      {"update unknown", "PUT", "/api/proxy/ports", R"({"localPort":4000,"port":4000})", 403, "AccessDenied"},
      {"delete no port", "DELETE", "/api/proxy/ports", "", 400, "InvalidPortInQuery"},
      {"delete too big", "DELETE", "/api/proxy/ports?port=70000", "", 400, "InvalidPortInQuery"},
      {"delete unknown", "DELETE", "/api/proxy/ports?port=4000", "", 404, "FileNotFoundShort"},
      {"method", "PATCH", "/api/proxy/ports", "", 405, "MethodNotAllowed"},
  };
  for (const auto& r : rows) {
    auto a = call(rs, "/api/proxy/ports", r.method, r.target, r.body);
    EXPECT_EQ(a.status, r.status) << r.name << ": " << a.body.dump();
    if (!r.msgKey.empty()) EXPECT_EQ(a.body["msgKey"], r.msgKey) << r.name;
  }
  auto zero = call(rs, "/api/proxy/ports", "POST", "/api/proxy/ports", R"({"port":0})");
  EXPECT_EQ(zero.body["detail"], Json::parse(R"({"Port":0})"));

  auto list = call(rs, "/api/proxy/ports", "GET", "/api/proxy/ports");
  ASSERT_EQ(list.body["ports"].size(), 1u);
  EXPECT_EQ(list.body["ports"][0],
            Json::parse(R"({"port":3000,"localPort":3000,"host":"","name":"renamed","protocol":"http",)"
                        R"("autoDetect":false,"active":false,"hasReverseProxy":false})"));
  EXPECT_EQ(call(rs, "/api/proxy/ports", "DELETE", "/api/proxy/ports?port=3000").status, 200);
  EXPECT_EQ(call(rs, "/api/proxy/ports", "GET", "/api/proxy/ports").body["ports"], Json::array());
}

TEST(SSHCommand, BuildsForwardsInLocalPortOrder) {
  std::vector<ForwardedPort> ports = {
      {3000, 3000, "", "a", "http", false, true, false},
      {5173, 5174, "localhost", "b", "http", false, true, false},
      {8080, 8080, "192.168.1.20", "c", "http", false, true, true},
  };
  EXPECT_EQ(BuildSSHCommand(ports, "phone.lan", 20001),
            "ssh -L 3000:localhost:3000 -L 5174:localhost:5173 -L 8080:127.0.0.1:8080 fernlathe@phone.lan -p 20001");
  EXPECT_EQ(BuildSSHCommand({}, "h", 1), "");
}

TEST_F(RemoteRoutesTest, AndroidLogIsCappedAndCleaned) {
  auto rs = routes(false);
  Json entries = Json::array();
  for (int i = 0; i < 250; i++)
    entries.push_back({{"level", "I"}, {"tag", "App\x1b[31m"}, {"msg", "line " + std::to_string(i) + "\nnext\r\x07"},
                       {"ts", 1700000000123LL}});
  auto a = call(rs, "/api/android-log", "POST", "/api/android-log", Json{{"entries", entries}}.dump());
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["written"], 200);
  std::string text = test::ReadFile(dir_.path() / "logs" / "android.log");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 200);
  EXPECT_EQ(text.find('\x1b'), std::string::npos);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  std::string first = text.substr(0, text.find('\n'));
  EXPECT_TRUE(first.find(".123 I/App[31m: line 0\\nnext") != std::string::npos) << first;

  EXPECT_EQ(call(rs, "/api/android-log", "POST", "/api/android-log", R"({"entries":[]})").status, 400);
  EXPECT_EQ(call(rs, "/api/android-log", "GET", "/api/android-log").status, 405);
  std::string huge = R"({"entries":[{"msg":")" + std::string(2 << 20, 'x') + R"("}]})";
  EXPECT_EQ(call(rs, "/api/android-log", "POST", "/api/android-log", huge).status, 400);
}
