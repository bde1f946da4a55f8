// Remote access against the real binary: port registration, the reverse
// proxy of a target on another loopback address, detection, the SSH help
// and a forward through the SSH tunnel server.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>
#include <vector>
#include <nlohmann/json.hpp>

#include "http/server.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/ssh_client.h"
#include "support/support.h"

using namespace fl;
using namespace fl::test;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

class RemoteE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    sshPort_ = FreePort();
    dir_.Write("config/config.yaml", "password: right-pass\nport_forward:\n  port: " + std::to_string(sshPort_) +
                                         "\n  allowed_ports: \"1024-65535\"\n");
    srv_ = std::make_unique<ServerProcess>(ServerProcess::Options{
        .args = {"--data-dir", (dir_.path() / "data").string(), "--port", std::to_string(port_)}, .cwd = dir_.str()});
    ASSERT_TRUE(srv_->WaitForPort(port_)) << srv_->Stderr();
    ASSERT_TRUE(srv_->WaitForPort(sshPort_)) << srv_->Stderr();
    HttpRequest r;
    r.method = "POST";
    r.url = url("/login");
    r.body = R"({"password":"right-pass"})";
    r.headers = {"Content-Type: application/json"};
    auto res = Http(r);
    ASSERT_EQ(res.status, 200) << res.body;
    cookie_ = "Cookie: " + res.setCookies.at(0).substr(0, res.setCookies.at(0).find(';'));
  }
  std::string url(const std::string& p) { return "http://127.0.0.1:" + std::to_string(port_) + p; }
  HttpResult api(const std::string& method, const std::string& path, const std::string& body = "", bool session = true) {
    HttpRequest r;
    r.method = method;
    r.url = url(path);
    r.body = body;
    r.headers = {"Content-Type: application/json"};
    if (session) r.headers.push_back(cookie_);
    return Http(r);
  }

  TempDir dir_;
  int port_ = 0, sshPort_ = 0;
  std::string cookie_;
  std::unique_ptr<ServerProcess> srv_;
};

// A server of this test program on 127.0.0.2 that answers with the Host it saw.
class RemoteTarget {
 public:
  RemoteTarget()
      : srv_([](http::ResponseWriter& w, http::Request& r) { w.Write("host=" + r.host + " path=" + r.target); }) {
    EXPECT_EQ(srv_.Listen("127.0.0.2", 0).error(), "");
    th_ = std::thread([this] { srv_.Serve(); });
  }
  ~RemoteTarget() {
    srv_.Shutdown(Clock::now() + 2s);
    th_.join();
  }
  int port() { return srv_.Port(); }

 private:
  http::Server srv_;
  std::thread th_;
};

}  // namespace

TEST_F(RemoteE2E, ReverseProxyReachesATargetOnAnotherAddressWithHostRewritten) {
  RemoteTarget target;
  auto reg = api("POST", "/api/proxy/ports",
                 Json{{"port", target.port()}, {"host", "127.0.0.2"}, {"name", "lan box"}}.dump());
  ASSERT_EQ(reg.status, 200) << reg.body;
  int local = Json::parse(reg.body)["localPort"];

  auto list = Json::parse(api("GET", "/api/proxy/ports").body)["ports"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["hasReverseProxy"], true);
  EXPECT_EQ(list[0]["active"], true);

  auto via = Get("http://127.0.0.1:" + std::to_string(local) + "/some/page?q=1");
  EXPECT_EQ(via.status, 200);
  EXPECT_EQ(via.body, "host=127.0.0.2:" + std::to_string(target.port()) + " path=/some/page?q=1");

  // The SSH help is public: the companion app reads the command before it
  // signs in.
  auto info = Json::parse(api("GET", "/api/ssh/info").body);
  EXPECT_EQ(info["enabled"], true);
  EXPECT_EQ(info["port"], sshPort_);
  EXPECT_EQ(info["username"], "fernlathe");
  EXPECT_EQ(info["command"], "ssh -L " + std::to_string(local) + ":127.0.0.1:" + std::to_string(local) +
                                 " fernlathe@127.0.0.1 -p " + std::to_string(sshPort_));
  auto anonRes = api("GET", "/api/ssh/info", "", false);
  ASSERT_EQ(anonRes.status, 200) << anonRes.body;
  auto anon = Json::parse(anonRes.body);
  EXPECT_EQ(anon["enabled"], true);
  EXPECT_EQ(anon["command"], info["command"]);
  EXPECT_EQ(anon["fingerprint"], info["fingerprint"]);

  // Removing the entry stops its proxy.
  EXPECT_EQ(api("DELETE", "/api/proxy/ports?port=" + std::to_string(local)).status, 200);
  EXPECT_FALSE(PortAccepts(local));
}

TEST_F(RemoteE2E, DetectionListsATestServerWithItsProcessName) {
  TestServer s([](http::ResponseWriter& w, http::Request&) { w.Write("x"); });
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  auto res = api("GET", "/api/proxy/detect");
  ASSERT_EQ(res.status, 200) << res.body;
  bool found = false;
  Json body = Json::parse(res.body);
  for (const auto& p : body["ports"]) {
    EXPECT_NE(p["port"], port_);
    if (p["port"] == s.port()) {
      found = true;
      EXPECT_EQ(p["processName"], name);
      EXPECT_EQ(p["protocol"], "http");
    }
  }
  EXPECT_TRUE(found) << res.body;
  EXPECT_EQ(api("GET", "/api/proxy/detect", "", false).status, 401);
}

TEST_F(RemoteE2E, SSHForwardReachesARegisteredPortAndTheHostKeyIsKept) {
  TestServer target([](http::ResponseWriter& w, http::Request&) { w.Write("tunnelled"); });
  ASSERT_EQ(api("POST", "/api/proxy/ports", Json{{"port", target.port()}}.dump()).status, 200);
  int fwd = FreePort();
  SSHForward ssh({.sshPort = sshPort_, .password = "right-pass",
                  .forward = std::to_string(fwd) + ":localhost:" + std::to_string(target.port())});
  ASSERT_TRUE(ssh.WaitReady(fwd)) << ssh.Stderr();
  EXPECT_EQ(Get("http://127.0.0.1:" + std::to_string(fwd) + "/").body, "tunnelled");
  auto stats = Json::parse(api("GET", "/api/ssh/info").body)["connectionStats"];
  EXPECT_EQ(stats["connected"], true);
  EXPECT_TRUE(stats.contains("lastConnectedAt"));

  auto key = dir_.path() / "data" / "ssh_host_key";
  EXPECT_EQ(ReadFile(key).rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);
  EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Forwards that end one after another while the client keeps its session:
// the server outlives every one of them (an ended forward's channel is still
// the session's until the client closes it too).
TEST_F(RemoteE2E, SSHSessionOutlivesManyShortForwards) {
  TestServer target([](http::ResponseWriter& w, http::Request&) { w.Write(std::string(64 * 1024, 'x')); });
  ASSERT_EQ(api("POST", "/api/proxy/ports", Json{{"port", target.port()}}.dump()).status, 200);
  int fwd = FreePort();
  SSHForward ssh({.sshPort = sshPort_, .password = "right-pass",
                  .forward = std::to_string(fwd) + ":localhost:" + std::to_string(target.port())});
  ASSERT_TRUE(ssh.WaitReady(fwd)) << ssh.Stderr();
  std::atomic<int> good{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; t++)
    clients.emplace_back([&] {
      HttpRequest r;
      r.url = "http://127.0.0.1:" + std::to_string(fwd) + "/";
      // A loaded machine may take seconds for one answer: the check is that
      // none is lost, not how fast they come.
      r.timeoutMs = 60000;
      for (int i = 0; i < 50 && Http(r).body.size() == 64 * 1024; i++) good++;
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(good.load(), 200);
  EXPECT_EQ(api("GET", "/api/health").status, 200);
  EXPECT_FALSE(srv_->WaitExit(std::chrono::milliseconds(0))) << srv_->Stderr();
}

TEST_F(RemoteE2E, SSHForwardReachesAnUnregisteredPortOnAnotherHostAndRefusesOutsideTheRanges) {
  RemoteTarget target;  // on 127.0.0.2, never registered
  int fwd = FreePort();
  SSHForward in({.sshPort = sshPort_, .password = "right-pass",
                 .forward = std::to_string(fwd) + ":127.0.0.2:" + std::to_string(target.port())});
  ASSERT_TRUE(in.WaitReady(fwd)) << in.Stderr();
  auto res = Get("http://127.0.0.1:" + std::to_string(fwd) + "/dev");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "host=127.0.0.1:" + std::to_string(fwd) + " path=/dev");

  int low = FreePort();
  SSHForward out({.sshPort = sshPort_, .password = "right-pass", .forward = std::to_string(low) + ":127.0.0.2:80",
                  .verbose = true});
  ASSERT_TRUE(out.WaitReady(low)) << out.Stderr();
  EXPECT_EQ(Get("http://127.0.0.1:" + std::to_string(low) + "/").status, 0);
  // The client prints the server's reason and its own verdict as two
  // lines, not always together.
  auto printed = [&] {
    std::string err = out.Stderr();
    return err.find("Remote: port 80 is not allowed") != std::string::npos &&
           err.find("open failed: administratively prohibited") != std::string::npos;
  };
  bool seen = false;
  for (int i = 0; i < 600 && !(seen = printed()); i++) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(seen) << out.Stderr();
}

TEST(RemoteE2EOff, PortRoutesAnswer503WhenForwardingIsOff) {
  TempDir dir;
  int port = FreePort();
  dir.Write("config/config.yaml", "password: right-pass\nport_forward:\n  enabled: false\n");
  ServerProcess srv({.args = {"--data-dir", (dir.path() / "data").string(), "--port", std::to_string(port)},
                     .cwd = dir.str()});
  ASSERT_TRUE(srv.WaitForPort(port)) << srv.Stderr();
  HttpRequest r;
  r.method = "POST";
  r.url = "http://127.0.0.1:" + std::to_string(port) + "/login";
  r.body = R"({"password":"right-pass"})";
  auto login = Http(r);
  ASSERT_EQ(login.status, 200);
  std::string cookie = "Cookie: " + login.setCookies.at(0).substr(0, login.setCookies.at(0).find(';'));
  auto ports = Get("http://127.0.0.1:" + std::to_string(port) + "/api/proxy/ports", {cookie});
  EXPECT_EQ(ports.status, 503);
  EXPECT_NE(ports.body.find("PortForwardingDisabled"), std::string::npos);
  auto info = Json::parse(Get("http://127.0.0.1:" + std::to_string(port) + "/api/ssh/info").body);
  EXPECT_EQ(info["enabled"], false);
  EXPECT_FALSE(PortAccepts(port + 1));
}

TEST_F(RemoteE2E, ForwardedPortsSurviveARestart) {
  TestServer target([](http::ResponseWriter& w, http::Request&) { w.Write("x"); });
  ASSERT_EQ(api("POST", "/api/proxy/ports", Json{{"port", target.port()}, {"name", "kept"}}.dump()).status, 200);
  srv_->Signal(SIGTERM);
  ASSERT_TRUE(srv_->WaitExit());
  srv_ = std::make_unique<ServerProcess>(ServerProcess::Options{
      .args = {"--data-dir", (dir_.path() / "data").string(), "--port", std::to_string(port_)}, .cwd = dir_.str()});
  ASSERT_TRUE(srv_->WaitForPort(port_)) << srv_->Stderr();
  auto ports = Json::parse(api("GET", "/api/proxy/ports").body)["ports"];
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0]["name"], "kept");
  EXPECT_EQ(ports[0]["localPort"], target.port());
}
