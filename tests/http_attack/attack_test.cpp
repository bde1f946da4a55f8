// The HTTP layer under attack, against the real binary: slow and idle
// connections from one address while another address is served, connection
// caps, strict framing, cross-site requests, links out of the public folder,
// a cookie that outlives a password change, and an out-of-range port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "support/server_process.h"
#include "support/support.h"

using namespace fl::test;
using namespace std::chrono_literals;

namespace {

// A connection to 127.0.0.1:port from a chosen loopback source address.
int connectFrom(const std::string& src, int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, src.c_str(), &a.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += size_t(n);
  }
  return true;
}

// True when the peer closed (EOF or reset) within ms.
bool closedWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char c;
  return recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

// Sends raw bytes on a new connection and reads until the server closes or
// 10 s pass. Returns the status code (0 when none) and the whole answer.
std::pair<int, std::string> raw(int port, const std::string& req, const std::string& src = "127.0.0.1") {
  int fd = connectFrom(src, port);
  if (fd < 0) return {0, ""};
  sendAll(fd, req);
  std::string out;
  auto end = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) {
      if (out.find("\r\n\r\n") != std::string::npos) break;
      continue;
    }
    char buf[8192];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  close(fd);
  int status = out.size() >= 12 && out.rfind("HTTP/1.", 0) == 0 ? std::stoi(out.substr(9, 3)) : 0;
  return {status, out};
}

class Attack : public ::testing::Test {
 protected:
  void start(const std::string& password = "right-pass", std::vector<std::string> env = {}) {
    dir_.Write("config/config.yaml", "password: " + password + "\n");
    if (!port_) port_ = FreePort();
    srv_.reset();
    srv_ = std::make_unique<ServerProcess>(ServerProcess::Options{
        .args = {"--data-dir", (dir_.path() / "data").string(), "--port", std::to_string(port_)},
        .cwd = dir_.str(),
        .extraEnv = std::move(env)});
    ASSERT_TRUE(srv_->WaitForPort(port_)) << srv_->Stderr();
  }
  void stop() {
    srv_->Signal(SIGTERM);
    ASSERT_TRUE(srv_->WaitExit());
  }
  std::string url(const std::string& p) { return "http://127.0.0.1:" + std::to_string(port_) + p; }
  std::string origin() { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string cookieName() { return "fl" + std::to_string(port_) + "_fernlathe_session"; }
  // "name=value" of the session cookie, "" when the login failed.
  std::string login(const std::string& pw) {
    HttpRequest r;
    r.method = "POST";
    r.url = url("/login");
    r.body = "{\"password\":\"" + pw + "\"}";
    r.headers = {"Content-Type: application/json"};
    auto res = Http(r);
    if (res.status != 200 || res.setCookies.empty()) return "";
    return res.setCookies[0].substr(0, res.setCookies[0].find(';'));
  }

  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> srv_;
};

}  // namespace

TEST_F(Attack, SlowAndIdleConnectionsFromOneAddressDoNotStarveAnother) {
  start();
  std::atomic<bool> done{false};
  std::atomic<int> probes{0}, failures{0};
  std::atomic<long> worstMs{0};
  std::thread probe([&] {
    while (!done) {
      auto t0 = std::chrono::steady_clock::now();
      auto [status, body] = raw(port_, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
                                "127.0.0.2");
      long ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      probes++;
      if (status != 200 || body.find("\"app\":\"fernlathe\"") == std::string::npos) failures++;
      worstMs = std::max(worstMs.load(), ms);
      std::this_thread::sleep_for(200ms);
    }
  });

  // Several hundred connections from 127.0.0.1: half start a head and
  // trickle header lines (slowloris), half never send anything.
  constexpr int kConns = 700;
  std::vector<int> slow, idle;
  for (int i = 0; i < kConns; i++) {
    int fd = connectFrom("127.0.0.1", port_);
    if (fd < 0) continue;
    if (i % 2 == 0) {
      sendAll(fd, "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
      slow.push_back(fd);
    } else {
      idle.push_back(fd);
    }
  }
  // Those over the per-address cap are closed at once.
  std::this_thread::sleep_for(1s);
  int refusedNow = 0;
  for (int fd : slow)
    if (closedWithin(fd, 0)) refusedNow++;
  for (int fd : idle)
    if (closedWithin(fd, 0)) refusedNow++;
  EXPECT_GE(refusedNow, kConns - 256 - 10);

  // Trickling does not extend the head limit: within a few seconds after
  // it every connection of the attack is closed.
  auto until = std::chrono::steady_clock::now() + 14s;
  while (std::chrono::steady_clock::now() < until) {
    for (int fd : slow) send(fd, "X-a: b\r\n", 8, MSG_NOSIGNAL | MSG_DONTWAIT);
    std::this_thread::sleep_for(1s);
  }
  int open = 0;
  for (int fd : slow)
    if (!closedWithin(fd, 2000)) open++;
  for (int fd : idle)
    if (!closedWithin(fd, 2000)) open++;
  EXPECT_EQ(open, 0);
  for (int fd : slow) close(fd);
  for (int fd : idle) close(fd);
  done = true;
  probe.join();

  EXPECT_GT(probes.load(), 20);
  EXPECT_EQ(failures.load(), 0);
  // Generous: the machine may be loaded. The tight figure is the benchmark's.
  EXPECT_LT(worstMs.load(), 5000);
  std::string err = srv_->Stderr();
  EXPECT_NE(err.find("msg=\"http: connections refused\""), std::string::npos);
}

TEST_F(Attack, FramingAnsweredAsTheStandardSays) {
  start();
  std::string big(65535, 'v');
  struct Case {
    std::string name;
    std::string req;
    std::vector<int> want;
  };
  std::vector<Case> cases = {
      {"huge header value", "GET /api/health HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", {431}},
      {"huge trailer on login",
       "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: " + big +
           "\r\n\r\n",
       {431, 400}},
      {"gzip coding",
       "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /api/health HTTP/1.1\r\nHost: x\r\n\r\n",
       {400}},
      {"chunked then gzip", "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", {400}},
      {"xchunked", "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n", {400}},
      {"identity", "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", {400}},
      {"no host", "GET /api/health HTTP/1.1\r\n\r\n", {400}},
      {"two hosts", "GET /api/health HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", {400}},
  };
  for (auto& c : cases) {
    auto [status, body] = raw(port_, c.req);
    EXPECT_NE(std::find(c.want.begin(), c.want.end(), status), c.want.end()) << c.name << ": " << body.substr(0, 200);
    // One answer only, then the connection closes: a smuggled request gets none.
    EXPECT_EQ(body.find("HTTP/1.1", 1), std::string::npos) << c.name;
  }
  std::string err = srv_->Stderr();
  EXPECT_EQ(err.find("panic recovered"), std::string::npos);
  EXPECT_EQ(err.find("field value too large"), std::string::npos);
}

TEST_F(Attack, CrossSiteRequestsAreRefused) {
  start();
  std::string cookie = login("right-pass");
  ASSERT_FALSE(cookie.empty());
  auto post = [&](std::vector<std::string> headers) {
    HttpRequest r;
    r.method = "POST";
    r.url = url("/api/config");
    r.body = "{}";
    headers.push_back("Cookie: " + cookie);
    headers.push_back("Content-Type: application/json");
    r.headers = headers;
    return Http(r);
  };
  auto evil = post({"Origin: https://evil.example"});
  EXPECT_EQ(evil.status, 403);
  EXPECT_NE(evil.body.find("\"msgKey\":\"CrossSiteRequestRefused\""), std::string::npos) << evil.body;
  EXPECT_EQ(post({"Origin: http://127.0.0.1:1"}).status, 403);  // another port of the host
  EXPECT_EQ(post({"Sec-Fetch-Site: cross-site"}).status, 403);
  EXPECT_NE(post({"Origin: " + origin()}).status, 403);
  EXPECT_NE(post({}).status, 403);

  auto ws = [&](const std::string& originLine) {
    std::string req = "GET /api/terminal/ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                      "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nCookie: " +
                      cookie + "\r\n" + originLine + "\r\n";
    return raw(port_, req);
  };
  // The terminal route itself may refuse (terminals are off here); only the
  // cross-site gate's refusal counts.
  auto crossSite = [](const std::pair<int, std::string>& res) {
    return res.first == 403 && res.second.find("CrossSiteRequestRefused") != std::string::npos;
  };
  EXPECT_TRUE(crossSite(ws("Origin: https://evil.example\r\n")));
  EXPECT_FALSE(crossSite(ws("Origin: " + origin() + "\r\n")));
  EXPECT_FALSE(crossSite(ws("")));
}

TEST_F(Attack, LinksOutOfThePublicFolderAreRefused) {
  dir_.Write("public/index.html", "<!doctype html><title>p</title>");
  dir_.Write("outside.txt", "not for the web");
  std::filesystem::create_symlink(dir_.path() / "outside.txt", dir_.path() / "public/leak.txt");
  std::filesystem::create_symlink("/etc", dir_.path() / "public/etc");
  start();
  EXPECT_EQ(Get(url("/index.html")).status, 200);
  auto leak = Get(url("/leak.txt"));
  EXPECT_EQ(leak.status, 404);
  EXPECT_EQ(leak.body.find("not for the web"), std::string::npos);
  EXPECT_EQ(Get(url("/etc/passwd")).status, 404);
}

TEST_F(Attack, OldCookieRefusedAfterAPasswordChange) {
  start("first-pass");
  std::string old = login("first-pass");
  ASSERT_FALSE(old.empty());
  EXPECT_EQ(Get(url("/api/me"), {"Cookie: " + old}).status, 200);
  stop();
  // A restart with the same password keeps the cookie valid.
  start("first-pass");
  EXPECT_EQ(Get(url("/api/me"), {"Cookie: " + old}).status, 200);
  stop();
  start("second-pass");
  EXPECT_EQ(Get(url("/api/me"), {"Cookie: " + old}).status, 401);
  std::string fresh = login("second-pass");
  ASSERT_FALSE(fresh.empty());
  EXPECT_NE(fresh, old);
  EXPECT_EQ(Get(url("/api/me"), {"Cookie: " + fresh}).status, 200);
}

TEST_F(Attack, OutOfRangePortIsAConfigurationError) {
  dir_.Write("config/config.yaml", "port: 70000\n");
  ServerProcess srv({.args = {"--data-dir", (dir_.path() / "data").string()}, .cwd = dir_.str()});
  auto st = srv.WaitExit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Code, 1);
  EXPECT_NE(srv.Stderr().find("70000"), std::string::npos) << srv.Stderr();
}

namespace {

uint64_t folderBytes(const std::filesystem::path& dir) {
  uint64_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) n += e.file_size();
  return n;
}

size_t countOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// The "count" of the "log lines dropped" records of a log text, in all.
uint64_t droppedCounts(const std::string& text) {
  uint64_t n = 0;
  for (size_t at = text.find("msg=\"log lines dropped\""); at != std::string::npos;
       at = text.find("msg=\"log lines dropped\"", at + 1)) {
    size_t c = text.find("count=", at);
    if (c != std::string::npos && c < text.find('\n', at)) n += std::stoull(text.substr(c + 6));
  }
  return n;
}

}  // namespace

// A flood of unauthenticated requests, each logged, cannot fill the disk or
// the captured standard error: the day file, the log folder and standard
// error stop growing at their caps, and what was dropped is counted.
TEST_F(Attack, RequestFloodStopsTheLogsAtTheirCaps) {
  // The folder's cap less the companion app's log share (two files of at
  // least 4096 bytes) still holds the older day file and a full day file.
  constexpr uint64_t kFileCap = 16384, kDirCap = 48000;
  auto logs = dir_.path() / "data" / "logs";
  // An older day file already takes part of the folder's room.
  dir_.Write("data/logs/fernlathe-2020-01-01.log", std::string(20000, 'o'));
  start("right-pass", {"FERNLATHE_LOG_MAX_FILE_BYTES=" + std::to_string(kFileCap),
                       "FERNLATHE_LOG_MAX_DIR_BYTES=" + std::to_string(kDirCap)});
  auto today = [&] {
    for (auto& e : std::filesystem::directory_iterator(logs))
      if (e.path().filename() != "fernlathe-2020-01-01.log") return e.path();
    return std::filesystem::path();
  };

  // Each request's record is about 200 bytes: 300 of them pass the cap.
  // (Answered requests: refusals repeated by one address are folded into
  // one line per interval and would not reach it.)
  int sent = 0;
  for (; sent < 300; sent++) ASSERT_EQ(Get(url("/api/health")).status, 200) << "request " << sent;
  uint64_t full = folderBytes(logs);
  size_t stderrFull = srv_->Stderr().size();
  for (int i = 0; i < 100; i++, sent++) ASSERT_EQ(Get(url("/api/health")).status, 200);
  EXPECT_EQ(folderBytes(logs), full) << "the folder grew after its cap";
  EXPECT_LE(full, kDirCap);
  EXPECT_LE(std::filesystem::file_size(today()), kFileCap);
  EXPECT_TRUE(std::filesystem::exists(logs / "fernlathe-2020-01-01.log"));
  EXPECT_EQ(srv_->Stderr().size(), stderrFull) << "standard error grew after its budget";

  stop();
  struct Output {
    const char* name;
    std::string text;
  };
  for (const auto& o : {Output{"day file", ReadFile(today())}, Output{"standard error", srv_->Stderr()}}) {
    SCOPED_TRACE(o.name);
    EXPECT_EQ(countOf(o.text, "msg=\"log size limit reached, dropping lines\""), 1u);
    // Every request is either written or counted among the dropped lines.
    size_t kept = countOf(o.text, "msg=\"http request\"");
    uint64_t dropped = droppedCounts(o.text);
    EXPECT_GT(kept, 0u);
    EXPECT_GT(dropped, 0u);
    EXPECT_GE(kept + dropped, uint64_t(sent));
  }
  EXPECT_LE(std::filesystem::file_size(today()), kFileCap);
  EXPECT_LE(folderBytes(logs), kDirCap);
}
