// Two servers in one process, each on its own port and data folder: what
// one App owns (settings, database, password) is never seen by the other.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "model/config.h"
#include "server/app.h"
#include "support/server_process.h"
#include "support/support.h"

namespace fl::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct RunningApp {
  RunningApp(const fs::path& root, const std::string& password, int64_t uploadMB) {
    port = FreePort();
    std::string dataDir = (root / "data").string();
    server::AppOptions o;
    EXPECT_TRUE(model::ApplyDefaults(o.cfg, nullptr, dataDir).ok());
    o.cfg.Password = password;
    o.cfg.Host = "127.0.0.1";
    o.cfg.Port = port;
    o.cfg.DevPort = 0;
    o.cfg.Upload.MaxSizeMB = uploadMB;
    o.cfg.PortForward.Enabled = false;
    o.cfg.Terminal.Enabled = false;
    o.exePath = FL_BINARY;
    o.guardProgram = FL_GUARD;
    o.binaryDir = root.string();
    o.dataDir = dataDir;
    o.allowedRoots = {"/"};
    sigemptyset(&o.stopSignals);
    o.watchSignals = false;
    o.startTime = std::chrono::steady_clock::now();
    app = std::make_unique<server::App>(std::move(o));
    th = std::thread([this] { rc = app->Run(); });
  }
  ~RunningApp() {
    app->RequestStop();
    th.join();
  }
  bool WaitReady() {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms))
      if (Http({.url = url("/api/health")}).status == 200) return true;
    return false;
  }
  std::string url(const std::string& p) const { return "http://127.0.0.1:" + std::to_string(port) + p; }
  // The session cookie of a login with pw; "" when refused.
  std::string Login(const std::string& pw) const {
    auto res = Http({.method = "POST", .url = url("/login"), .body = R"({"password":")" + pw + R"("})"});
    if (res.status != 200 || res.setCookies.empty()) return "";
    return res.setCookies[0].substr(0, res.setCookies[0].find(';'));
  }
  HttpResult Call(const std::string& cookie, const std::string& method, const std::string& path,
                  const std::string& body = "") const {
    return Http({.method = method, .url = url(path), .body = body, .headers = {"Cookie: " + cookie}});
  }

  int port = 0;
  int rc = -1;
  std::unique_ptr<server::App> app;
  std::thread th;
};

TEST(TwoApps, EachSeesOnlyItsOwnSettingsDatabaseAndPassword) {
  TempDir dirA, dirB;
  RunningApp a(dirA.path(), "pass-a", 7);
  ASSERT_TRUE(a.WaitReady());
  RunningApp b(dirB.path(), "pass-b", 9);
  ASSERT_TRUE(b.WaitReady());

  // Password: each answers only to its own.
  std::string ca = a.Login("pass-a"), cb = b.Login("pass-b");
  ASSERT_FALSE(ca.empty());
  ASSERT_FALSE(cb.empty());
  EXPECT_EQ(a.Login("pass-b"), "");
  EXPECT_EQ(b.Login("pass-a"), "");
  // A session of one is no session of the other (same cookie text sent).
  EXPECT_EQ(b.Call(ca, "GET", "/api/chat/quick-send").status, 401);
  EXPECT_EQ(a.Call(cb, "GET", "/api/chat/quick-send").status, 401);

  // Database: a row stored through one is not in the other.
  auto added = a.Call(ca, "POST", "/api/chat/quick-send", R"({"label":"only-a","command":"echo a"})");
  ASSERT_EQ(added.status, 201) << added.body;
  EXPECT_NE(a.Call(ca, "GET", "/api/chat/quick-send").body.find("only-a"), std::string::npos);
  auto listB = b.Call(cb, "GET", "/api/chat/quick-send");
  ASSERT_EQ(listB.status, 200);
  EXPECT_EQ(listB.body.find("only-a"), std::string::npos) << listB.body;
  EXPECT_EQ(SqliteQuery(dirB.path() / "data" / "FernLathe.db", "SELECT COUNT(*) FROM chat_quick_send").substr(0, 2), "0\n");

  // Settings: each answers with its own configured upload limit.
  std::string body = R"({"path":")" + dirA.str() + R"("})";
  auto pa = a.Call(ca, "POST", "/api/project", body);
  auto pb = b.Call(cb, "POST", "/api/project", body);
  EXPECT_NE(pa.body.find("\"uploadMaxSizeMB\":7"), std::string::npos) << pa.body;
  EXPECT_NE(pb.body.find("\"uploadMaxSizeMB\":9"), std::string::npos) << pb.body;
}

}  // namespace
}  // namespace fl::test
