// Attacks on the HTTP layer, the login and the session gate of the real
// binary, each from where an attacker stands: other loopback addresses
// (127.0.0.2 and up) stand for remote clients, 127.0.0.1 for the host itself
// (where a page whose name was rebound to it also arrives). Every test is
// one attack that once hurt the server and the answer it gets now.
#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "client/address_file.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/support.h"

using namespace fl;
using namespace fl::test;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

class HttpHardeningE2E : public ::testing::Test {
 protected:
  // Starts the server with the configuration lines given and waits for
  // the address file it writes once it listens. (The server reads
  // "--port 0" as no port given, so the port is one free a moment ago.)
  void Start(const std::string& extraConfig = "", std::vector<std::string> env = {}) {
    dir_.Write("config/config.yaml",
               "password: right-pass1\nport_forward:\n  enabled: false\n" + extraConfig);
    int want = FreePort();
    srv_ = std::make_unique<ServerProcess>(ServerProcess::Options{
        .args = {"--data-dir", data(), "--port", std::to_string(want)}, .cwd = dir_.str(), .extraEnv = std::move(env)});
    ASSERT_TRUE(srv_->Started());
    auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      if (auto a = client::ReadAddressFile(data()); a && a->port == want && a->pid == srv_->Pid()) {
        port_ = a->port;
        break;
      }
      ASSERT_EQ(::kill(srv_->Pid(), 0), 0) << "server exited: " << srv_->Stderr();
      std::this_thread::sleep_for(10ms);  // polls for the file; bounded by `until`
    }
    ASSERT_GT(port_, 0) << srv_->Stderr();
  }

  std::string data() const { return (dir_.path() / "data").string(); }
  std::string hostHeader() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string cookieName() const { return "fl" + std::to_string(port_) + "_fernlathe_session"; }

  // One request on a new connection from `source`, with the Host header
  // given (this server's own by default).
  HttpResponse From(const std::string& source, const std::string& method, const std::string& target,
                    std::vector<std::string> headers = {}, const std::string& body = "", std::string host = "") {
    HttpConn c(port_, "127.0.0.1", source);
    if (!c.ok()) return {};
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + (host.empty() ? hostHeader() : host) +
                      "\r\nConnection: close\r\n";
    for (auto& h : headers) req += h + "\r\n";
    if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH")
      req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    req += "\r\n" + body;
    if (!c.Send(req)) return {};
    return c.ReadResponse(method == "HEAD").value_or(HttpResponse{});
  }

  // Logs in from `source`; the session cookie header line.
  std::string Login(const std::string& source = "127.0.0.1") {
    auto res = From(source, "POST", "/login", {"Content-Type: application/json"}, R"({"password":"right-pass1"})");
    EXPECT_EQ(res.status, 200) << res.body;
    std::string c = res.Header("Set-Cookie");
    return "Cookie: " + c.substr(0, c.find(';'));
  }

  std::string LogText() const {
    std::string all;
    for (auto& e : std::filesystem::directory_iterator(data() + "/logs"))
      if (e.path().filename().string().rfind("fernlathe-", 0) == 0) all += ReadFile(e.path());
    return all;
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) n++;
    return n;
  }
  // Lines of the log that hold every one of the parts.
  std::vector<std::string> LogLines(std::initializer_list<std::string> parts) const {
    std::vector<std::string> out;
    std::istringstream in(LogText());
    for (std::string line; std::getline(in, line);) {
      bool all = true;
      for (auto& p : parts) all = all && line.find(p) != std::string::npos;
      if (all) out.push_back(line);
    }
    return out;
  }
  // Waits (bounded) until the log holds a line with every part; each round
  // logs a request, which is what writes folded counts whose interval ended.
  bool WaitForLogLine(std::initializer_list<std::string> parts) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      if (!LogLines(parts).empty()) return true;
      From("127.0.0.9", "GET", "/api/health");
    }
    return false;
  }

  TempDir dir_;
  std::unique_ptr<ServerProcess> srv_;
  int port_ = 0;
};

// A connection that sent a request head announcing a large body and one
// byte of it, and then nothing.
struct SlowBody {
  std::unique_ptr<HttpConn> conn;
};

SlowBody StartSlowBody(int port, const std::string& source, const std::string& path, size_t length) {
  SlowBody s{std::make_unique<HttpConn>(port, "127.0.0.1", source)};
  s.conn->Send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
               "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n{");
  return s;
}

}  // namespace

// Slow senders of bodies the routes take (the companion app's log, open to
// anyone) hold no thread: with more of them open than the server has
// threads for handlers, a client elsewhere is still answered at once, and
// every slow sender is still being waited for.
TEST_F(HttpHardeningE2E, SlowBodiesFreezeNoAnswer) {
  Start();
  std::vector<SlowBody> slow;
  for (int a = 2; a < 10; a++)
    for (int i = 0; i < 20; i++)
      slow.push_back(StartSlowBody(port_, "127.0.0." + std::to_string(a), "/api/android-log", 1000000));
  for (auto& s : slow) ASSERT_TRUE(s.conn->ok());
  for (int i = 0; i < 3; i++) {
    HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(port_) + "/api/health";
    r.timeoutMs = 3000;
    auto t0 = std::chrono::steady_clock::now();
    auto res = Http(r);
    EXPECT_EQ(res.status, 200) << res.error;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
  int open = 0;
  for (auto& s : slow) open += s.conn->WaitClosed(0) ? 0 : 1;
  EXPECT_EQ(open, int(slow.size()));
}

// A declared body above the route's limit is refused before a byte of it
// is read (each route in its own words), and the connection ends; past the
// bodies one address may have in flight, more are refused at once; a gated
// route without a session answers 401 without waiting for the body.
TEST_F(HttpHardeningE2E, BodiesOverTheRouteLimitAreRefusedAtOnce) {
  Start();
  std::string cookie = Login();
  struct Row {
    const char* name;
    const char* method;
    const char* path;
    size_t length;
    bool withCookie;
    int status;
  } rows[] = {
      {"login over 4 KiB", "POST", "/login", 4097, false, 400},
      {"android log over 1 MiB", "POST", "/api/android-log", (1 << 20) + 1, false, 400},
      {"settings over 1 MiB", "PATCH", "/api/config", (1 << 20) + 1, true, 413},
      {"file rename over 1 MiB", "POST", "/api/file/rename", (1 << 20) + 1, true, 400},
      {"upload without a session", "POST", "/api/upload/file", 50 << 20, false, 401},
  };
  for (const auto& row : rows) {
    HttpConn c(port_, "127.0.0.1", "127.0.0.2");
    std::string req = std::string(row.method) + " " + row.path + " HTTP/1.1\r\nHost: " + hostHeader() +
                      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(row.length) + "\r\n";
    if (row.withCookie) req += cookie + "\r\n";
    ASSERT_TRUE(c.Send(req + "\r\n{")) << row.name;
    auto res = c.ReadResponse();
    ASSERT_TRUE(res) << row.name;
    EXPECT_EQ(res->status, row.status) << row.name << ": " << res->body;
    if (row.status != 401) EXPECT_TRUE(c.WaitClosed(5000)) << row.name;
  }

  // The workspace upload limit (100 MiB) still holds for file content.
  auto big = From("127.0.0.1", "POST", "/api/file/write", {cookie, "Content-Type: application/json"},
                  Json{{"path", "/nowhere/x.txt"}, {"content", std::string(2 << 20, 'a')}}.dump());
  EXPECT_NE(big.status, 413);
  EXPECT_NE(big.status, 0);

  // Bodies in flight from one address are capped; another address is not
  // affected.
  std::vector<SlowBody> held;
  for (int i = 0; i < 40; i++) held.push_back(StartSlowBody(port_, "127.0.0.3", "/api/android-log", 1000));
  // The refused ones are answered 429 at once; the others wait for their
  // bodies and send nothing back.
  std::vector<bool> answered(held.size());
  int refused = 0;
  auto until = std::chrono::steady_clock::now() + 10s;
  while (refused < 8 && std::chrono::steady_clock::now() < until) {
    std::vector<pollfd> pf;
    for (auto& h : held) pf.push_back({h.conn->fd(), POLLIN, 0});
    ASSERT_GE(::poll(pf.data(), pf.size(), 200), 0);
    for (size_t i = 0; i < held.size(); i++) {
      if (answered[i] || !(pf[i].revents & POLLIN)) continue;
      answered[i] = true;
      auto res = held[i].conn->ReadResponse();
      ASSERT_TRUE(res);
      EXPECT_EQ(res->status, 429);
      refused++;
    }
  }
  EXPECT_EQ(refused, 8);
  // Another address still has its own: its login body is read and judged.
  EXPECT_EQ(From("127.0.0.4", "POST", "/login", {"Content-Type: application/json"}, R"({"password":""})").status,
            400);
  for (size_t i = 0; i < held.size(); i++)
    if (!answered[i]) EXPECT_FALSE(held[i].conn->WaitClosed(0)) << i;
}

// Another site's page posting to the login (a no-cors form or fetch) does
// not count towards the user's lock-out, nor does an empty password.
TEST_F(HttpHardeningE2E, CrossSiteAndEmptyLoginsCountNothing) {
  Start();
  struct Row {
    const char* name;
    std::vector<std::string> headers;
    std::string body;
    int status;
  } rows[] = {
      {"foreign page, no-cors",
       {"Origin: https://evil.example", "Sec-Fetch-Site: cross-site", "Content-Type: text/plain"},
       "{}",
       403},
      {"foreign page, wrong password",
       {"Origin: https://evil.example", "Sec-Fetch-Site: cross-site", "Content-Type: text/plain"},
       R"({"password":"guess"})",
       403},
      {"page of another port of the same host",
       {"Origin: http://127.0.0.1:1", "Sec-Fetch-Site: same-site", "Content-Type: application/json"},
       R"({"password":"guess"})",
       403},
      {"foreign origin without fetch metadata", {"Origin: https://evil.example"}, R"({"password":"guess"})", 403},
      {"empty object", {"Content-Type: application/json"}, "{}", 400},
      {"empty password", {"Content-Type: application/json", "Sec-Fetch-Site: same-origin"}, R"({"password":""})", 400},
  };
  for (const auto& row : rows) {
    for (int i = 0; i < 7; i++) {
      auto res = From("127.0.0.2", "POST", "/login", row.headers, row.body);
      ASSERT_EQ(res.status, row.status) << row.name << " attempt " << i << ": " << res.body;
    }
  }
  // The address was never locked out: the right password from the page
  // itself still logs in.
  auto ok = From("127.0.0.2", "POST", "/login",
                 {"Content-Type: application/json", "Origin: http://" + hostHeader(), "Sec-Fetch-Site: same-origin"},
                 R"({"password":"right-pass1"})");
  EXPECT_EQ(ok.status, 200) << ok.body;

  // Wrong passwords still count: the fifth blocks the address.
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(From("127.0.0.3", "POST", "/login", {"Content-Type: application/json"}, R"({"password":"guess"})").status,
              401);
  EXPECT_EQ(From("127.0.0.3", "POST", "/login", {"Content-Type: application/json"}, R"({"password":"right-pass1"})")
                .status,
            429);
}

// With the host's own exemption on, a page whose name was rebound to
// 127.0.0.1 reaches the server from the host itself but under its own name:
// it gets nothing, whatever the route; the host's own tools still pass.
TEST_F(HttpHardeningE2E, RebindingGetsNothingFromTheLocalhostExemption) {
  Start("localhost_auth_exempt: true\n");
  std::string evil = "rebind.evil.example:" + std::to_string(port_);
  std::string evilOrigin = "Origin: http://" + evil;
  struct Row {
    const char* name;
    const char* method;
    const char* path;
    std::string host;
    std::vector<std::string> headers;
    std::string body;
    int status;
  } rows[] = {
      {"settings change under a rebound name", "PATCH", "/api/config", evil,
       {evilOrigin, "Content-Type: application/json"}, R"({"localhost_auth_exempt":true})", 421},
      {"file write under a rebound name", "POST", "/api/file/write", evil,
       {evilOrigin, "Content-Type: application/json"}, R"({"path":"/tmp/x","content":"x"})", 421},
      {"read under a rebound name", "GET", "/api/roots", evil, {}, "", 421},
      {"terminal under a rebound name", "GET", "/api/terminal/ws", evil,
       {evilOrigin, "Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="},
       "", 421},
      {"open route under a rebound name", "GET", "/api/me", evil, {}, "", 421},
      {"loopback Host, foreign Origin", "GET", "/api/roots", "", {"Origin: https://evil.example"}, "", 401},
      {"loopback Host, foreign Origin, change", "PATCH", "/api/config", "",
       {"Origin: https://evil.example", "Content-Type: application/json"}, "{}", 403},
      {"the host's own tool", "GET", "/api/roots", "", {}, "", 200},
      {"the host's own tool by name", "GET", "/api/roots", "localhost:" + std::to_string(port_), {}, "", 200},
      {"the host's own page", "GET", "/api/roots", "",
       {"Origin: http://" + hostHeader(), "Sec-Fetch-Site: same-origin"}, "", 200},
  };
  for (const auto& row : rows) {
    auto res = From("127.0.0.1", row.method, row.path, row.headers, row.body, row.host);
    EXPECT_EQ(res.status, row.status) << row.name << ": " << res.body;
  }
  // A remote client is never exempt, and names this server by its address.
  EXPECT_EQ(From("127.0.0.2", "GET", "/api/roots").status, 401);
  // Nothing changed.
  EXPECT_EQ(ReadFile(dir_.path() / "config/config.yaml").find("rebind"), std::string::npos);
}

// State changes take their own method and come from the server's own page:
// a GET (a link or an image on any page) closes no terminal, and a page of
// another port of the same host changes nothing.
TEST_F(HttpHardeningE2E, StateChangesNeedTheirMethodAndTheServersOwnPage) {
  Start();
  std::string cookie = Login();
  struct Row {
    const char* name;
    const char* method;
    std::vector<std::string> headers;
    int status;
  } rows[] = {
      {"GET", "GET", {}, 405},
      {"image of another port", "GET", {"Sec-Fetch-Site: same-site", "Sec-Fetch-Mode: no-cors"}, 405},
      {"POST from another port", "POST", {"Sec-Fetch-Site: same-site", "Origin: http://127.0.0.1:1"}, 403},
      {"POST marked same-site only", "POST", {"Sec-Fetch-Site: same-site"}, 403},
      {"POST from the server's own page", "POST", {"Sec-Fetch-Site: same-origin", "Origin: http://" + hostHeader()}, 200},
      {"POST typed by the user's tools", "POST", {}, 200},
  };
  for (const auto& row : rows) {
    auto headers = row.headers;
    headers.push_back(cookie);
    auto res = From("127.0.0.1", row.method, "/api/terminal/close", headers);
    EXPECT_EQ(res.status, row.status) << row.name << ": " << res.body;
  }
}

// A flood of refused requests from one address is written as a line per
// interval with its count, and a failed login afterwards is still logged.
TEST_F(HttpHardeningE2E, RefusalFloodsAreFoldedPerAddress) {
  Start("", {"FERNLATHE_LOG_FOLD_MS=300"});
  HttpConn c(port_, "127.0.0.1", "127.0.0.2");
  const int kFlood = 2000;
  std::string batch;
  for (int i = 0; i < 100; i++) batch += "GET /api/roots HTTP/1.1\r\nHost: " + hostHeader() + "\r\n\r\n";
  for (int i = 0; i < kFlood / 100; i++) {
    ASSERT_TRUE(c.Send(batch));
    for (int k = 0; k < 100; k++) ASSERT_EQ(c.ReadResponse().value_or(HttpResponse{}).status, 401);
  }
  EXPECT_EQ(From("127.0.0.3", "POST", "/login", {"Content-Type: application/json"}, R"({"password":"guess"})").status,
            401);
  ASSERT_TRUE(WaitForLogLine({"login failed: wrong password", "ip=127.0.0.3"}));
  // Every refusal is accounted for once the last interval's count is
  // written: first lines plus the counts of their repeats.
  auto counted = [&] {
    size_t n = 0;
    for (auto& l : LogLines({"auth: rejecting request", "remote=127.0.0.2:"})) {
      size_t p = l.find("repeated=");
      n += p == std::string::npos ? 1 : std::stoul(l.substr(p + 9));
    }
    return n;
  };
  auto until = std::chrono::steady_clock::now() + 20s;
  while (counted() < size_t(kFlood) && std::chrono::steady_clock::now() < until) From("127.0.0.9", "GET", "/api/health");
  EXPECT_EQ(counted(), size_t(kFlood));
  // At most a first line and a count per interval: far fewer than requests.
  EXPECT_LT(LogLines({"auth: rejecting request", "remote=127.0.0.2:"}).size(), size_t(kFlood / 10));
  EXPECT_LT(LogLines({"msg=\"http request\"", "status=401", "ip=127.0.0.2:"}).size(), size_t(kFlood / 10));
}

// Once ordinary lines filled the day's cap, warnings (a failed login) still
// have room.
TEST_F(HttpHardeningE2E, WarningsKeepRoomInAFullLog) {
  Start("", {"FERNLATHE_LOG_MAX_FILE_BYTES=65536"});
  HttpConn c(port_, "127.0.0.1", "127.0.0.2");
  std::string batch;
  for (int i = 0; i < 100; i++) batch += "GET /api/health HTTP/1.1\r\nHost: " + hostHeader() + "\r\n\r\n";
  for (int i = 0; i < 10; i++) {
    ASSERT_TRUE(c.Send(batch));
    for (int k = 0; k < 100; k++) ASSERT_EQ(c.ReadResponse().value_or(HttpResponse{}).status, 200);
  }
  ASSERT_TRUE(WaitForLogLine({"log size limit reached"}));
  EXPECT_EQ(From("127.0.0.3", "POST", "/login", {"Content-Type: application/json"}, R"({"password":"guess"})").status,
            401);
  EXPECT_TRUE(WaitForLogLine({"login failed: wrong password", "ip=127.0.0.3"}));
  for (auto& e : std::filesystem::directory_iterator(data() + "/logs"))
    if (e.path().filename().string().rfind("fernlathe-", 0) == 0) EXPECT_LE(e.file_size(), 65536u);
}
