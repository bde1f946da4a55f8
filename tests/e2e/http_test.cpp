// End-to-end checks of the HTTP surface against the real binary.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "support/server_process.h"
#include "support/support.h"

using namespace fl::test;

namespace {

// Runs the server binary in a temporary directory and checks what it answers over HTTP: status
// codes, headers, bodies and log records. A fixture test gets its own process, because SetUp
// writes the configuration, picks a port and waits for it before the test body runs. The url and
// login helpers build on that port, so they work only after SetUp. The package test at the end
// starts a server of its own with debug logging, and adds a file to the served tree while that
// server runs.
class HttpSurface : public ::testing::Test {
 protected:
  void SetUp() override {
    // Written before the process starts. The command line names only the data directory and the
    // port, so the working directory is what leads the server to this file.
    dir_.Write("config/config.yaml", "password: right-pass\n");
    port_ = FreePort();
    srv_ = std::make_unique<ServerProcess>(ServerProcess::Options{
        .args = {"--data-dir", (dir_.path() / "data").string(), "--port", std::to_string(port_)}, .cwd = dir_.str()});
    // A fatal failure in SetUp makes gtest skip the test body, so no test talks to a server that
    // did not come up.
    ASSERT_TRUE(srv_->WaitForPort(port_)) << srv_->Stderr();
  }
  std::string url(const std::string& p) { return "http://127.0.0.1:" + std::to_string(port_) + p; }
  // The password is pasted into the JSON text as it is, so it must not contain quotes or
  // backslashes.
  HttpResult login(const std::string& pw) {
    HttpRequest r;
    r.method = "POST";
    r.url = url("/login");
    r.body = "{\"password\":\"" + pw + "\"}";
    r.headers = {"Content-Type: application/json"};
    return Http(r);
  }

  // Members are destroyed in reverse order: the process object goes first, then the directory it
  // works in.
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> srv_;
};

}  // namespace

TEST_F(HttpSurface, HealthGateAndLogin) {
  auto h = Get(url("/api/health"));
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.headers["content-type"], "application/json");
  // regex_match has to cover the whole value, so exactly 16 lower-case hex digits pass.
  EXPECT_TRUE(std::regex_match(h.headers["x-request-id"], std::regex("[0-9a-f]{16}")));
  EXPECT_TRUE(std::regex_match(h.body, std::regex(R"(\{"app":"fernlathe","version":"[^"]+"\}\s*)"))) << h.body;

  auto gated = Get(url("/api/roots"));
  EXPECT_EQ(gated.status, 401);
  // Trailing newlines are cut before comparing. For an empty body find_last_not_of gives npos, and
  // npos + 1 wraps to 0, so the check fails on an empty string instead of throwing.
  EXPECT_EQ(gated.body.substr(0, gated.body.find_last_not_of("\n") + 1), R"({"error":"unauthorized","code":401})");
  EXPECT_EQ(gated.headers["x-request-id"].size(), 16u);

  auto bad = login("wrong");
  EXPECT_EQ(bad.status, 401);
  auto ok = login("right-pass");
  ASSERT_EQ(ok.status, 200) << ok.body;
  ASSERT_FALSE(ok.setCookies.empty());
  std::string cookie = ok.setCookies[0];
  // The port is part of the cookie name: on port 8080 it starts with fl8080_fernlathe_session=.
  std::string name = "fl" + std::to_string(port_) + "_fernlathe_session=";
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(cookie.rfind(name, 0), 0u) << cookie;
  // 604800 seconds are seven days (7 * 24 * 3600).
  EXPECT_NE(cookie.find("Max-Age=604800"), std::string::npos);
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos);
  // A client sends back only name=value, so everything from the first semicolon on, the
  // attributes, is cut off.
  auto me = Get(url("/api/me"), {"Cookie: " + cookie.substr(0, cookie.find(';'))});
  EXPECT_EQ(me.status, 200) << me.body;

  // One log record per request, with its status.
  auto err = srv_->Stderr();
  EXPECT_NE(err.find("msg=\"http request\" method=GET path=/api/roots status=401"), std::string::npos) << err;
}

TEST_F(HttpSurface, RepeatedBadLoginsAreThrottled) {
  HttpResult last;
  // Stops at the first 429. The exact threshold is left open; it only has to be reached within 12
  // attempts.
  for (int i = 0; i < 12 && last.status != 429; i++) last = login("nope");
  EXPECT_EQ(last.status, 429);
  EXPECT_NE(last.body.find("TooManyLoginAttempts"), std::string::npos) << last.body;
  // Even the right password is refused while blocked.
  EXPECT_EQ(login("right-pass").status, 429);
}

TEST_F(HttpSurface, UnknownPathsRedirectsAndLocale) {
  auto nf = Get(url("/definitely/not/here"));
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "404 page not found\n");
  HttpRequest post;
  post.method = "POST";
  post.url = url("/definitely/not/here");
  auto na = Http(post);
  EXPECT_EQ(na.status, 405);
  EXPECT_NE(na.body.find("\"msgKey\":\"MethodNotAllowed\""), std::string::npos) << na.body;

  auto redir = Get(url("/api/file?x=1"));
  EXPECT_EQ(redir.status, 301);
  // The query string has to survive the redirect to the path with the slash.
  EXPECT_EQ(redir.headers["location"], "/api/file/?x=1");

  HttpRequest zh;
  zh.method = "POST";
  zh.url = url("/definitely/not/here");
  zh.headers = {"X-Locale: zh"};
  auto z = Http(zh);
  EXPECT_EQ(z.status, 405);
  EXPECT_EQ(z.body.find("Method not allowed"), std::string::npos) << "Chinese text expected: " << z.body;
}

TEST_F(HttpSurface, EmbeddedClientFiles) {
  auto index = Get(url("/"));
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("<html"), std::string::npos);
  auto sw = Get(url("/sw.js"));
  EXPECT_EQ(sw.status, 200);
  auto logo = Get(url("/assets/logo-180.png"));
  ASSERT_EQ(logo.status, 200);
  // A PNG file starts with one non-letter byte, so the letters sit at offsets 1 to 3.
  EXPECT_EQ(logo.body.substr(1, 3), "PNG");
  // Range ends are inclusive: 0-9 asks for ten bytes.
  auto part = Get(url("/assets/logo-180.png"), {"Range: bytes=0-9"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, logo.body.substr(0, 10));
  EXPECT_EQ(part.headers["content-range"], "bytes 0-9/" + std::to_string(logo.body.size()));
  EXPECT_EQ(Get(url("/api/apk")).status, 404);
}

TEST(CompanionPackage, AttachmentHeadersWhenPresentAnd404Without) {
  TempDir dir;
  dir.Write("config/config.yaml", "password: right-pass\nlog_level: debug\n");
  int port = FreePort();
  ServerProcess srv({.args = {"--data-dir", (dir.path() / "data").string(), "--port", std::to_string(port)},
                     .cwd = dir.str()});
  ASSERT_TRUE(srv.WaitForPort(port)) << srv.Stderr();
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/apk";

  auto missing = Get(url);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.headers.count("content-disposition"), 0u);
  bool logged = false;
  // The record may reach stderr after the answer reached the client, so it is polled for up to 50
  // * 50 ms = 2.5 s.
  for (int i = 0; i < 50 && !logged; i++) {
    logged = srv.Stderr().find("apk: not found in embed") != std::string::npos;
    if (!logged) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(logged) << srv.Stderr();

  // A package of the user's own, placed in the served tree: no login needed.
  std::string pkg = "PK\x03\x04";
  // Runs through the alphabet again and again (i = 26 gives 'a' once more), which makes a shifted
  // range visible. With the four leading bytes the package is 304 bytes long.
  for (int i = 0; i < 300; i++) pkg += char('a' + i % 26);
  // The server is not restarted: the address that just answered 404 has to find the new file.
  dir.Write("public/assets/fernlathe-android.apk", pkg);
  auto full = Get(url);
  ASSERT_EQ(full.status, 200) << full.body;
  EXPECT_EQ(full.body, pkg);
  EXPECT_EQ(full.headers["content-type"], "application/vnd.android.package-archive");
  EXPECT_EQ(full.headers["content-disposition"], "attachment; filename=\"fernlathe-android.apk\"");
  EXPECT_EQ(full.headers["cache-control"], "public, max-age=3600");
  EXPECT_EQ(full.headers.count("last-modified"), 0u);
  EXPECT_EQ(full.headers["content-length"], std::to_string(pkg.size()));

  auto part = Get(url, {"Range: bytes=0-99"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, pkg.substr(0, 100));
  // For the 304-byte package this reads "bytes 0-99/304".
  EXPECT_EQ(part.headers["content-range"], "bytes 0-99/" + std::to_string(pkg.size()));

  HttpRequest head;
  head.method = "HEAD";
  head.url = url;
  auto h = Http(head);
  EXPECT_EQ(h.status, 200);
  // HEAD gives the status and headers of the GET above, but no body.
  EXPECT_EQ(h.body, "");
  EXPECT_EQ(h.headers["content-disposition"], "attachment; filename=\"fernlathe-android.apk\"");
}
