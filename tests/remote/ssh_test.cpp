// The SSH tunnel server in process, driven by OpenSSH's client.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "handler/auth.h"
#include "http/server.h"
#include "remote/registry.h"
#include "remote/ssh_server.h"
#include "support/http_client.h"
#include "support/ssh_client.h"
#include "support/support.h"

using namespace fl;
using namespace fl::remote;
using namespace std::chrono_literals;

namespace {

// One request through a forward; status 0 when the tunnel closes it.
test::HttpResponse fetch(int port, const std::string& path = "/") {
  try {
    return test::Fetch(port, "GET", path);
  } catch (const std::exception&) {
    return {};
  }
}

class SSHServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auth_->InitPassword("first-pass");
    ProxyRegistry::Options ro;
    ro.selfPort = 1;
    registry_ = std::make_unique<ProxyRegistry>(std::move(ro));
    SSHServer::Options so;
    so.listenHost = "127.0.0.1";
    so.port = test::FreePort();
    so.hostKeyPath = (dir_.path() / "ssh_host_key").string();
    so.checkPassword = [auth = auth_](const std::string& pw) { return auth->VerifyPassword(pw); };
    so.registry = registry_.get();
    ssh_ = std::make_unique<SSHServer>(so);
    ASSERT_EQ(ssh_->Start().error(), "");
  }
  void TearDown() override {
    ssh_->Stop();
    registry_->Stop();
  }
  test::SSHForward::Options fwd(const std::string& pw, int local, int port, const std::string& bind = "") {
    return {.sshPort = ssh_->Port(), .password = pw,
            .forward = std::to_string(local) + ":127.0.0.1:" + std::to_string(port), .bindAddr = bind};
  }

  test::TempDir dir_;
  std::unique_ptr<ProxyRegistry> registry_;
  std::unique_ptr<SSHServer> ssh_;
  handler::AuthStatePtr auth_ = std::make_shared<handler::AuthState>("");
};

}  // namespace

// Polls the client's standard error until it holds text.
bool stderrShows(test::SSHForward& c, const std::string& text, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (c.Stderr().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return c.Stderr().find(text) != std::string::npos;
}

TEST_F(SSHServerTest, ForwardsToAnyHostAtAnAllowedPort) {
  test::TestServer target([](http::ResponseWriter& w, http::Request& r) { w.Write("through the tunnel " + r.path); });
  int f1 = test::FreePort();
  test::SSHForward ok(fwd("first-pass", f1, target.port()));
  ASSERT_TRUE(ok.WaitReady(f1)) << ok.Stderr();
  auto res = fetch(f1, "/hello");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "through the tunnel /hello");
  auto stats = ssh_->ConnectionStats();
  EXPECT_TRUE(stats.Connected);
  EXPECT_EQ(stats.ClientCount, 1);
  EXPECT_TRUE(stats.LastConnectedAt.has_value());

  // Another host, by name or address, at a port nobody registered.
  http::Server other([](http::ResponseWriter& w, http::Request& r) { w.Write("other host " + r.path); });
  ASSERT_EQ(other.Listen("127.0.0.2", 0).error(), "");
  std::thread th([&] { other.Serve(); });
  int f2 = test::FreePort();
  test::SSHForward remote({.sshPort = ssh_->Port(), .password = "first-pass",
                           .forward = std::to_string(f2) + ":127.0.0.2:" + std::to_string(other.Port())});
  ASSERT_TRUE(remote.WaitReady(f2)) << remote.Stderr();
  EXPECT_EQ(fetch(f2, "/x").body, "other host /x");

  // A target that does not answer: the channel opens and closes again.
  int f3 = test::FreePort();
  test::SSHForward dead({.sshPort = ssh_->Port(), .password = "first-pass",
                         .forward = std::to_string(f3) + ":127.0.0.2:" + std::to_string(test::FreePort())});
  ASSERT_TRUE(dead.WaitReady(f3)) << dead.Stderr();
  EXPECT_EQ(fetch(f3).status, 0);
  // The connection's other forwards keep working.
  EXPECT_EQ(fetch(f2, "/y").body, "other host /y");
  other.Shutdown(Clock::now() + 2s);
  th.join();
}

TEST_F(SSHServerTest, RefusalsNameTheirReason) {
  // A port outside the ranges: the forward opens locally, the channel is
  // refused and the reason reaches a verbose client.
  int f1 = test::FreePort();
  test::SSHForward low({.sshPort = ssh_->Port(), .password = "first-pass",
                        .forward = std::to_string(f1) + ":127.0.0.1:22", .verbose = true});
  ASSERT_TRUE(low.WaitReady(f1)) << low.Stderr();
  EXPECT_EQ(fetch(f1).status, 0);
  EXPECT_TRUE(stderrShows(low, "Remote: port 22 is not allowed")) << low.Stderr();
  EXPECT_TRUE(stderrShows(low, "open failed: administratively prohibited")) << low.Stderr();

  // A shell asks for a session channel, which the tunnel never opens.
  test::SSHForward shell({.sshPort = ssh_->Port(), .password = "first-pass", .command = "true", .verbose = true});
  auto st = shell.WaitExit();
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Success());
  EXPECT_NE(shell.Stderr().find("Remote: unknown channel type: session"), std::string::npos) << shell.Stderr();
}

TEST_F(SSHServerTest, PasswordChangeAppliesAtOnceAndWrongPasswordsLockTheAddressOut) {
  test::TestServer target([](http::ResponseWriter& w, http::Request&) { w.Write("ok"); });

  auth_->InitPassword("second-pass");
  {
    test::SSHForward old(fwd("first-pass", test::FreePort(), target.port(), "127.0.0.4"));
    auto st = old.WaitExit();
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->Success());
  }
  int f1 = test::FreePort();
  {
    test::SSHForward fresh(fwd("second-pass", f1, target.port(), "127.0.0.4"));
    ASSERT_TRUE(fresh.WaitReady(f1)) << fresh.Stderr();
    EXPECT_EQ(fetch(f1).body, "ok");
  }

  // Two clients with three wrong attempts each pass the limit of five; then
  // even the right password is refused from that address, not from others.
  for (int i = 0; i < 2; i++) {
    test::SSHForward bad(fwd("wrong", test::FreePort(), target.port(), "127.0.0.5"));
    auto st = bad.WaitExit();
    ASSERT_TRUE(st);
    EXPECT_FALSE(st->Success());
  }
  {
    test::SSHForward blocked(fwd("second-pass", test::FreePort(), target.port(), "127.0.0.5"));
    auto st = blocked.WaitExit();
    ASSERT_TRUE(st) << "a locked-out address logged in";
    EXPECT_FALSE(st->Success());
  }
  int f2 = test::FreePort();
  test::SSHForward elsewhere(fwd("second-pass", f2, target.port(), "127.0.0.6"));
  EXPECT_TRUE(elsewhere.WaitReady(f2)) << elsewhere.Stderr();
}

TEST(SSHHostKey, CreatedOnceWithPrivateModeAndFixedWhenTooOpen) {
  test::TempDir dir;
  std::string path = (dir.path() / "ssh_host_key").string();
  std::string err;
  auto pem = LoadOrCreateHostKey(path, err);
  ASSERT_FALSE(pem.empty()) << err;
  EXPECT_EQ(pem.rfind("-----BEGIN EC PRIVATE KEY-----", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ::chmod(path.c_str(), 0644);
  auto again = LoadOrCreateHostKey(path, err);
  EXPECT_EQ(again, pem);
  ::stat(path.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  dir.Write("bad_key", "not a key");
  err.clear();
  EXPECT_EQ(LoadOrCreateHostKey((dir.path() / "bad_key").string(), err), "");
  EXPECT_NE(err.find("failed to parse host key from"), std::string::npos) << err;
}

TEST(SSHServerFingerprint, IsTheOpenSSHSha256Form) {
  test::TempDir dir;
  SSHServer::Options so;
  so.listenHost = "127.0.0.1";
  so.port = test::FreePort();
  so.hostKeyPath = (dir.path() / "k").string();
  SSHServer s(so);
  ASSERT_EQ(s.Start().error(), "");
  std::string fp = s.Fingerprint();
  EXPECT_EQ(fp.rfind("SHA256:", 0), 0u);
  EXPECT_EQ(fp.size(), 7u + 43u);  // unpadded Base64 of 32 bytes
  s.Stop();
  s.Stop();
}
