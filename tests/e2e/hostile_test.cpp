// Hostile clients against the real binary: each test is an attack that once
// hurt the server (a crash, a full disk, a cross-site action, processes left
// behind, names that leave the project, ...) and the answer it gets now.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "http/server.h"
#include "platform/child_guard.h"
#include "platform/process.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/support.h"

using namespace fl;
using namespace fl::test;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

class HostileE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    sshPort_ = port_ + 1;  // FreePort keeps the two after it free
    devPort_ = port_ + 2;
    dir_.Write("config/config.yaml", "password: right-pass\ndefault_agent: hang\ndev_port: " +
                                         std::to_string(devPort_) + "\nport_forward:\n  port: " +
                                         std::to_string(sshPort_) + "\n  allowed_ports: \"1024-65535\"\n");
    // An agent that answers one line, starts a grandchild and then works on
    // for as long as nobody stops it.
    auto agent = dir_.Write("bin/hang-agent", "#!/bin/sh\nexec " + std::string(FL_FAKES_DIR) +
                                                  "/fake_agent --fake-scenario=hang \"$@\"\n");
    std::filesystem::permissions(agent, std::filesystem::perms::owner_all);
    dir_.Write("config/agents/hang.yaml",
               "id: hang\nname: hang\nbackend: claude\ncommand: " + agent.string() + "\nmodels:\n  - {id: m1, name: M1}\n");
    std::filesystem::create_directories(dir_.path() / "project");
    start();
  }
  void start(std::vector<std::string> env = {}) {
    env.push_back("FAKE_AGENT_RECORD=" + (dir_.path() / "agent.json").string());
    env.push_back("FAKE_AGENT_GRANDCHILD_PID=" + (dir_.path() / "grandchild.pid").string());
    srv_ = std::make_unique<ServerProcess>(ServerProcess::Options{
        .args = {"--data-dir", data(), "--port", std::to_string(port_)}, .cwd = dir_.str(), .extraEnv = env});
    ASSERT_TRUE(srv_->WaitForPort(port_)) << srv_->Stderr();
    HttpRequest r;
    r.method = "POST";
    r.url = url("/login");
    r.body = R"({"password":"right-pass"})";
    r.headers = {"Content-Type: application/json"};
    auto res = Http(r);
    ASSERT_EQ(res.status, 200) << res.body;
    cookie_ = "Cookie: " + res.setCookies.at(0).substr(0, res.setCookies.at(0).find(';'));
  }
  void stop() {
    srv_->Signal(SIGTERM);
    ASSERT_TRUE(srv_->WaitExit());
  }
  std::string data() const { return (dir_.path() / "data").string(); }
  std::string url(const std::string& p) const { return "http://127.0.0.1:" + std::to_string(port_) + p; }
  HttpResult api(const std::string& method, const std::string& path, const std::string& body = "",
                 std::vector<std::string> extra = {}) {
    HttpRequest r;
    r.method = method;
    r.url = url(path);
    r.body = body;
    r.headers = {"Content-Type: application/json", cookie_};
    for (auto& h : extra) r.headers.push_back(h);
    return Http(r);
  }
  // The server still answers and its process is alive.
  void expectAlive() {
    EXPECT_EQ(Get(url("/api/health")).status, 200);
    EXPECT_EQ(::kill(srv_->Pid(), 0), 0);
  }

  std::string projectCookie(const std::string& name) const {
    return cookie_ + "; fl" + std::to_string(port_) + "_fernlathe_project=" + (dir_.path() / name).string();
  }
  // A new chat session of the project folder `name`.
  std::string newSession(const std::string& name) {
    std::filesystem::create_directories(dir_.path() / name);
    HttpRequest r;
    r.method = "POST";
    r.url = url("/api/ai/sessions");
    r.body = "{}";
    r.headers = {"Content-Type: application/json", projectCookie(name)};
    auto res = Http(r);
    EXPECT_EQ(res.status, 200) << res.body;
    return Json::parse(res.body, nullptr, false).value("sessionId", "");
  }

  TempDir dir_;
  int port_ = 0, sshPort_ = 0, devPort_ = 0;
  std::string cookie_;
  std::unique_ptr<ServerProcess> srv_;
};

}  // namespace

// A forward whose target is the server itself, under any spelling, is
// refused; once refused nothing listens, and the server lives on.
TEST_F(HostileE2E, ProxyTargetsThatLeadBackToTheServerAreRefused) {
  int free = FreePort();
  struct Row {
    const char* name;
    int port;
    std::string host;
  } rows[] = {
      {"its own listener, short form", free, "127.1"},
      {"the HTTP port on another loopback address", port_, "127.0.0.9"},
      {"the SSH port by an upper-case name", sshPort_, "LOCALHOST"},
      {"the development port as a mapped address", devPort_, "::ffff:127.0.0.1"},
      {"the unspecified address", port_, "0.0.0.0"},
  };
  for (const auto& r : rows) {
    auto res = api("POST", "/api/proxy/ports", Json{{"port", r.port}, {"host", r.host}}.dump());
    EXPECT_EQ(res.status, 403) << r.name << ": " << res.body;
    EXPECT_EQ(Json::parse(res.body)["msgKey"], "AccessDenied") << r.name;
  }
  EXPECT_FALSE(PortAccepts(free));
  EXPECT_EQ(Json::parse(api("GET", "/api/proxy/ports").body)["ports"].size(), 0u);

  // A first proxy at a target on another loopback address (its listener on
  // 127.0.0.1 at the same port is no loop), then a second one aimed at the
  // first's listener: a loop of two is refused too.
  int other = FreePort();
  auto first = api("POST", "/api/proxy/ports", Json{{"port", other}, {"host", "127.0.0.2"}}.dump());
  ASSERT_EQ(first.status, 200) << first.body;
  int firstLocal = Json::parse(first.body)["localPort"];
  auto second = api("POST", "/api/proxy/ports", Json{{"port", firstLocal}, {"host", "127.1"}}.dump());
  EXPECT_EQ(second.status, 403) << second.body;
  expectAlive();
}

// An entry that leads back, stored by an earlier version, stays listed but
// gets no proxy; a connection to its port cannot make the server loop.
TEST_F(HostileE2E, AStoredLoopEntryNoLongerCrashesEveryStart) {
  int loop = FreePort();
  stop();
  std::string sql = "INSERT INTO forwarded_ports (local_port, port, host, name, protocol) VALUES (" +
                    std::to_string(loop) + ", " + std::to_string(loop) + ", '127.1', 'loop', 'http');";
  platform::Command c{.Program = "sqlite3", .Args = {data() + "/FernLathe.db", sql}};
  auto ran = platform::RunCapture(c, 10s);
  ASSERT_TRUE(ran && ran->Success()) << (ran ? ran->Stderr : ran.error());
  start();
  auto ports = Json::parse(api("GET", "/api/proxy/ports").body)["ports"];
  ASSERT_EQ(ports.size(), 1u);
  EXPECT_EQ(ports[0]["hasReverseProxy"], false);
  EXPECT_FALSE(PortAccepts(loop));
  expectAlive();
}

// A flood of the open companion-app log route: each address gets a share,
// the file is cut and kept once, and another site's page cannot post.
TEST_F(HostileE2E, AndroidLogFloodStaysBoundedAndCrossSitePostsAreRefused) {
  stop();
  // A small log folder cap makes the file's own cap small.
  start({"FERNLATHE_LOG_MAX_DIR_BYTES=" + std::to_string(4 << 20)});
  Json entries = Json::array();
  for (int i = 0; i < 200; i++) entries.push_back({{"level", "I"}, {"tag", "t"}, {"msg", std::string(1000, 'x')}, {"ts", 1}});
  std::string body = Json{{"entries", entries}}.dump();
  auto post = [&](std::vector<std::string> h = {}) {
    HttpRequest r;
    r.method = "POST";
    r.url = url("/api/android-log");
    r.body = body;
    r.headers = {"Content-Type: application/json"};
    for (auto& x : h) r.headers.push_back(x);
    return Http(r);
  };
  int ok = 0, limited = 0;
  for (int i = 0; i < 40; i++) {
    auto res = post();
    if (res.status == 200) ok++;
    if (res.status == 429) {
      limited++;
      EXPECT_EQ(Json::parse(res.body)["msgKey"], "TooManyRequests");
    }
  }
  EXPECT_GE(ok, 1);
  EXPECT_GE(limited, 30) << "one address could write " << ok << " batches at once";

  auto cross = post({"Origin: https://evil.example", "Sec-Fetch-Site: cross-site"});
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(Json::parse(cross.body)["msgKey"], "CrossSiteRequestRefused");

  // Bytes on disk stay within the file's cap, kept once.
  uint64_t total = 0;
  for (auto& e : std::filesystem::directory_iterator(data() + "/logs"))
    if (e.path().filename().string().rfind("android.log", 0) == 0) total += e.file_size();
  EXPECT_LE(total, 2u * (4u << 20) / 16 + 1);
  expectAlive();
}

// A navigation from another site (the cookie rides along on GET) acts on
// nothing under /api/, whatever the method; open routes still answer.
TEST_F(HostileE2E, CrossSiteGETsOfTheAPIAreRefused) {
  struct Row {
    const char* method;
    const char* path;
  } rows[] = {{"GET", "/api/terminal/close"}, {"GET", "/api/proxy/ports"}, {"HEAD", "/api/files"},
              {"GET", "/api/ai/sessions"}};
  for (const auto& r : rows) {
    auto res = api(r.method, r.path, "", {"Sec-Fetch-Site: cross-site"});
    EXPECT_EQ(res.status, 403) << r.method << " " << r.path;
    if (std::string(r.method) != "HEAD") EXPECT_EQ(Json::parse(res.body)["msgKey"], "CrossSiteRequestRefused") << r.path;
  }
  EXPECT_EQ(api("GET", "/api/proxy/ports", "", {"Sec-Fetch-Site: same-origin"}).status, 200);
  EXPECT_EQ(Get(url("/api/health"), {"Sec-Fetch-Site: cross-site"}).status, 200);
}

namespace {

void chmodRecursively(const std::filesystem::path& p) {
  for (auto& e : std::filesystem::recursive_directory_iterator(p))
    std::filesystem::permissions(e.path(), std::filesystem::perms(0755), std::filesystem::perm_options::replace);
}

int modeOf(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

}  // namespace

// The data folder, the database files and the logs are the user's alone,
// and a start repairs an installation made with open modes.
TEST_F(HostileE2E, DataFolderDatabaseAndLogsAreClosedToOthers) {
  auto check = [&] {
    EXPECT_EQ(modeOf(data()), 0700);
    for (auto f : {"FernLathe.db", "FernLathe.db-wal", "FernLathe.db-shm"})
      if (std::filesystem::exists(data() + "/" + f)) EXPECT_EQ(modeOf(data() + "/" + f), 0600) << f;
    EXPECT_TRUE(std::filesystem::exists(data() + "/FernLathe.db-wal"));
    int logs = 0;
    for (auto& e : std::filesystem::directory_iterator(data() + "/logs")) {
      EXPECT_EQ(modeOf(e.path()), 0600) << e.path();
      logs++;
    }
    EXPECT_GE(logs, 1);
  };
  check();
  stop();
  std::filesystem::permissions(data(), std::filesystem::perms(0755), std::filesystem::perm_options::replace);
  chmodRecursively(data());
  start();
  check();
}

// Names of new or renamed entries are one path component; NUL bytes and
// over-long names get a 400 that says why, and nothing leaves the project.
TEST_F(HostileE2E, NamesStayInsideTheProjectAndBadPathTextIsA400) {
  std::string proj = (dir_.path() / "project").string();
  dir_.Write("project/a.txt", "a");
  dir_.Write("project/sub/keep.txt", "k");
  std::filesystem::create_directories(dir_.path() / "outside");
  std::string pc = "Cookie: fl" + std::to_string(port_) + "_fernlathe_project=" + proj;
  auto call = [&](const std::string& path, const Json& body) {
    HttpRequest r;
    r.method = "POST";
    r.url = url(path);
    r.body = body.dump();
    r.headers = {"Content-Type: application/json", cookie_ + "; " + pc.substr(8)};
    return Http(r);
  };
  std::string longName(300, 'n');
  struct Row {
    const char* name;
    std::string path;
    Json body;
    int status;
    std::string key;
  } rows[] = {
      {"rename up", "/api/file/rename", {{"path", "a.txt"}, {"name", "../outside/x"}}, 400, "InvalidName"},
      {"rename dotdot", "/api/file/rename", {{"path", "a.txt"}, {"name", ".."}}, 400, "InvalidName"},
      {"rename slash", "/api/file/rename", {{"path", "a.txt"}, {"name", "sub/x"}}, 400, "InvalidName"},
      {"rename NUL", "/api/file/rename", {{"path", "a.txt"}, {"name", std::string("b\0c", 3)}}, 400, "InvalidName"},
      {"rename long", "/api/file/rename", {{"path", "a.txt"}, {"name", longName}}, 400, "NameTooLong"},
      {"create up", "/api/file/create", {{"path", ""}, {"name", "../outside/new.txt"}}, 400, "InvalidName"},
      {"dir create up", "/api/dir/create", {{"path", ""}, {"name", "../outside/d"}}, 400, "InvalidName"},
      {"create long", "/api/file/create", {{"path", ""}, {"name", longName}}, 400, "NameTooLong"},
      {"write NUL", "/api/file/write", {{"path", std::string("a.txt\0.png", 10)}, {"content", "x"}}, 400, "InvalidPath"},
      {"write long", "/api/file/write", {{"path", longName + ".txt"}, {"content", "x"}}, 400, "NameTooLong"},
      {"delete NUL", "/api/file/delete", {{"path", std::string("a.txt\0", 6)}}, 400, "InvalidPath"},
  };
  for (const auto& r : rows) {
    auto res = call(r.path, r.body);
    EXPECT_EQ(res.status, r.status) << r.name << ": " << res.body;
    auto j = Json::parse(res.body, nullptr, false);
    EXPECT_EQ(j.value("msgKey", ""), r.key) << r.name << ": " << res.body;
    if (r.key == "NameTooLong") EXPECT_TRUE(j.contains("detail") && j["detail"].contains("Max")) << r.name;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path() / "outside"));
  EXPECT_EQ(ReadFile(dir_.path() / "project/a.txt"), "a");
  // A plain new name still works.
  EXPECT_EQ(call("/api/file/rename", {{"path", "a.txt"}, {"name", "b.txt"}}).status, 200);
  EXPECT_EQ(call("/api/dir/create", {{"path", ""}, {"name", "..d"}}).status, 200);

  // A NUL in the URL path never reaches a route.
  dir_.Write("project/pic.txt", "text");
  auto nul = Get(url("/api/local-file/" + proj + "/pic.txt%00.png"), {cookie_});
  EXPECT_EQ(nul.status, 400);

  // An upload with an over-long name says the limit.
  HttpRequest up;
  up.method = "POST";
  up.url = url("/api/upload/file");
  std::string boundary = "XyZ";
  up.headers = {"Content-Type: multipart/form-data; boundary=" + boundary, cookie_ + "; " + pc.substr(8)};
  up.body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + std::string(300, 'u') +
            ".txt\"\r\nContent-Type: text/plain\r\n\r\nhello\r\n--" + boundary + "--\r\n";
  auto upRes = Http(up);
  EXPECT_EQ(upRes.status, 400) << upRes.body;
  EXPECT_EQ(Json::parse(upRes.body, nullptr, false).value("msgKey", ""), "NameTooLong");
}

// A save cut short leaves its temporary file; the next save in that folder
// removes those older than an hour and leaves younger ones alone.
TEST_F(HostileE2E, StaleSaveTemporariesAreRemovedOnTheNextWrite) {
  std::string proj = (dir_.path() / "project").string();
  auto old = dir_.Write("project/.fernlathe-write-12345", "half");
  auto young = dir_.Write("project/.fernlathe-write-67890", "in progress");
  auto twoHoursAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
  std::filesystem::last_write_time(old, twoHoursAgo);
  HttpRequest r;
  r.method = "POST";
  r.url = url("/api/file/write");
  r.body = Json{{"path", "saved.txt"}, {"content", "whole"}}.dump();
  r.headers = {"Content-Type: application/json",
               cookie_ + "; fl" + std::to_string(port_) + "_fernlathe_project=" + proj};
  EXPECT_EQ(Http(r).status, 200);
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_TRUE(std::filesystem::exists(young));
  EXPECT_EQ(ReadFile(dir_.path() / "project/saved.txt"), "whole");
}

// Through the real binary's reverse proxy: smuggling gets 400 and the
// target sees the proxy's own forwarding headers.
TEST_F(HostileE2E, ReverseProxyRefusesSmugglingAndReplacesForwardingHeaders) {
  std::mutex mu;
  std::string seenFor, seenHost;
  http::Server target([&](http::ResponseWriter& w, http::Request& r) {
    std::lock_guard lk(mu);
    seenFor = r.header.Get("X-Forwarded-For");
    seenHost = r.header.Get("X-Forwarded-Host");
    w.Write("ok");
  });
  ASSERT_EQ(target.Listen("127.0.0.2", 0).error(), "");
  std::thread th([&] { target.Serve(); });
  struct Stop {
    http::Server& s;
    std::thread& t;
    ~Stop() {
      s.Shutdown(Clock::now() + 2s);
      t.join();
    }
  } stopTarget{target, th};
  auto reg = api("POST", "/api/proxy/ports", Json{{"port", target.Port()}, {"host", "127.0.0.2"}}.dump());
  ASSERT_EQ(reg.status, 200) << reg.body;
  int local = Json::parse(reg.body)["localPort"];
  {
    HttpConn c(local);
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: phone.example\r\nX-Forwarded-For: 1.2.3.4\r\n"
                       "X-Forwarded-Host: evil\r\n\r\n"));
    auto res = c.ReadResponse();
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
  }
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(seenFor, "127.0.0.1");
    EXPECT_EQ(seenHost, "phone.example");
  }
  HttpConn c(local);
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"));
  auto bad = c.ReadResponse();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400);
}

// Deeply nested text cannot make an outline take the server's memory or
// time, and more outlines than a few at once get a clear busy answer.
TEST_F(HostileE2E, OutlinesAreBoundedAndBusyIsSaid) {
  std::string proj = (dir_.path() / "project").string();
  dir_.Write("project/nested.js", std::string(490000, '[') + std::string(490000, ']'));
  dir_.Write("project/ok.py", "def hello():\n    return 1\n\nclass A:\n    def m(self):\n        pass\n");
  std::string pc = cookie_ + "; fl" + std::to_string(port_) + "_fernlathe_project=" + proj;
  auto t0 = std::chrono::steady_clock::now();
  auto deep = Get(url("/api/file/symbols?path=nested.js"), {pc});
  EXPECT_EQ(deep.status, 200) << deep.body;
  EXPECT_TRUE(Json::parse(deep.body)["symbols"].is_null()) << deep.body;
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  auto fine = Get(url("/api/file/symbols?path=ok.py"), {pc});
  EXPECT_EQ(Json::parse(fine.body)["symbols"].size(), 3u) << fine.body;

  // Many at once: every answer is either an outline or a busy 503.
  std::vector<std::thread> ts;
  std::atomic<int> ok{0}, busy{0}, other{0};
  for (int i = 0; i < 12; i++)
    ts.emplace_back([&] {
      auto r = Get(url("/api/file/symbols?path=ok.py"), {pc});
      if (r.status == 200) ok++;
      else if (r.status == 503 && Json::parse(r.body).value("msgKey", "") == "ServerBusy") busy++;
      else other++;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(other.load(), 0);
  EXPECT_GE(ok.load(), 1);
  expectAlive();
}

// Long-lived streams are capped in all: one over the cap gets a 503 at
// once, and ordinary requests go on.
TEST_F(HostileE2E, StreamsOverTheTotalCapAreAnswered503) {
  stop();
  start({"FERNLATHE_MAX_STREAMS=4"});
  std::string proj = (dir_.path() / "project").string();
  std::string pc = cookie_ + "; fl" + std::to_string(port_) + "_fernlathe_project=" + proj;
  std::vector<std::unique_ptr<HttpConn>> held;
  for (int i = 0; i < 4; i++) {
    held.push_back(std::make_unique<HttpConn>(port_));
    ASSERT_TRUE(held.back()->Send("GET /api/file/watch HTTP/1.1\r\nHost: 127.0.0.1\r\n" + pc + "\r\n\r\n"));
    auto head = held.back()->ReadHead();
    ASSERT_TRUE(head);
    ASSERT_EQ(head->status, 200);
  }
  auto extra = Get(url("/api/file/watch"), {pc});
  EXPECT_EQ(extra.status, 503) << extra.body;
  EXPECT_EQ(extra.headers["retry-after"], "5");
  expectAlive();
  held.pop_back();
  // The place freed by a closed stream is taken again.
  bool again = false;
  for (int i = 0; i < 50 && !again; i++) {
    HttpConn c(port_);
    c.Send("GET /api/file/watch HTTP/1.1\r\nHost: 127.0.0.1\r\n" + pc + "\r\n\r\n");
    auto h = c.ReadHead();
    again = h && h->status == 200;
    if (!again) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(again);
}

TEST_F(HostileE2E, DeletingAnotherProjectsSessionIsRefused) {
  std::string sid = newSession("project");
  ASSERT_FALSE(sid.empty());
  auto del = [&](const std::string& project) {
    HttpRequest r;
    r.method = "DELETE";
    r.url = url("/api/ai/session/delete?session_id=" + sid);
    r.headers = {projectCookie(project)};
    return Http(r);
  };
  std::filesystem::create_directories(dir_.path() / "other");
  auto refused = del("other");
  EXPECT_EQ(refused.status, 403) << refused.body;
  EXPECT_EQ(Json::parse(refused.body)["msgKey"], "AccessDenied");
  HttpRequest list;
  list.url = url("/api/ai/sessions");
  list.headers = {projectCookie("project")};
  EXPECT_EQ(Json::parse(Http(list).body)["sessions"].size(), 1u);
  EXPECT_EQ(del("project").status, 200);
  EXPECT_EQ(Json::parse(Http(list).body)["sessions"].size(), 0u);
}

namespace {

int readPid(const std::filesystem::path& p, const char* key = nullptr) {
  for (int i = 0; i < 300 && !std::filesystem::exists(p); i++) std::this_thread::sleep_for(50ms);
  std::string text = ReadFile(p);
  if (text.empty()) return 0;
  if (!key) return std::atoi(text.c_str());
  return Json::parse(text, nullptr, false).value(key, 0);
}

}  // namespace

// The agent and what it starts run below the server's CPU priority; kill -9
// of the server takes them along: nothing keeps working with nobody watching.
TEST_F(HostileE2E, AKilledServersAgentDiesWithIt) {
  std::string sid = newSession("project");
  HttpRequest chat;
  chat.method = "POST";
  chat.url = url("/api/ai/chat?session_id=" + sid);
  chat.body = Json{{"message", "work"}}.dump();
  chat.headers = {"Content-Type: application/json", projectCookie("project")};
  ASSERT_EQ(Http(chat).status, 200);
  int agent = readPid(dir_.path() / "agent.json", "pid");
  int grandchild = readPid(dir_.path() / "grandchild.pid");
  ASSERT_GT(agent, 0);
  ASSERT_GT(grandchild, 0);
  ASSERT_EQ(::kill(agent, 0), 0);
  auto niceOf = [](int pid) {
    std::string stat = fl::test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 19 && rest >> field; i++) {
    }
    return std::stoi(field);  // field 19: the nice value
  };
  const int below = std::min(19, niceOf(srv_->Pid()) + fl::platform::kBackgroundNice);
  EXPECT_EQ(niceOf(agent), below);
  EXPECT_EQ(niceOf(grandchild), below);
  srv_->Signal(SIGKILL);
  ASSERT_TRUE(srv_->WaitExit());
  EXPECT_TRUE(WaitProcessesGone({agent, grandchild}, 10s)) << "the agent outlived the server";
}

// What a killed server's children left behind (their guard gone too) is
// ended by the next start on the same data folder.
TEST_F(HostileE2E, AStartEndsWhatThePreviousRunLeftRunning) {
  stop();
  platform::Command c{.Program = "sleep", .Args = {"300"}};
  // 999999999 is above any pid: that run's server is gone.
  c.Env = {"PATH=/usr/bin:/bin", std::string(platform::kChildMarkVar) + "=" + data() + ":999999999"};
  auto left = platform::Process::Start(c);
  ASSERT_TRUE(left);
  int pid = (*left)->Pid();
  // Another data folder's leftovers are not ours to end.
  platform::Command o{.Program = "sleep", .Args = {"300"}};
  o.Env = {"PATH=/usr/bin:/bin", std::string(platform::kChildMarkVar) + "=/elsewhere:999999999"};
  auto foreign = platform::Process::Start(o);
  ASSERT_TRUE(foreign);
  start();
  EXPECT_TRUE(WaitProcessesGone({pid}, 10s));
  EXPECT_EQ(::kill((*foreign)->Pid(), 0), 0);
}

// Every SSH connection is a thread: one address gets a bounded number of
// them (more are closed at accept, another address still gets in), and a
// connection that does not log in in time is ended, whatever it sends.
TEST_F(HostileE2E, SSHConnectionsAreCappedAndMustLogInInTime) {
  stop();
  start({"FERNLATHE_SSH_PREAUTH_MS=1500"});
  // The server speaks first: an admitted connection reads its banner, a
  // refused one reads the end.
  auto banner = [&](const std::string& from) -> std::pair<std::unique_ptr<HttpConn>, std::string> {
    auto c = std::make_unique<HttpConn>(sshPort_, "127.0.0.1", from);
    if (!c->ok()) return {std::move(c), "connect failed"};
    pollfd p{c->fd(), POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return {std::move(c), "silence"};
    char buf[64];
    ssize_t n = ::recv(c->fd(), buf, sizeof buf, 0);
    return {std::move(c), n <= 0 ? "closed" : std::string(buf, size_t(n)).substr(0, 4)};
  };
  std::vector<std::unique_ptr<HttpConn>> open;
  int admitted = 0, refused = 0;
  for (int i = 0; i < 20; i++) {
    auto [c, got] = banner("127.0.0.2");
    if (got == "SSH-") admitted++;
    else if (got == "closed") refused++;
    else ADD_FAILURE() << got;
    open.push_back(std::move(c));
  }
  EXPECT_EQ(admitted, 16);
  EXPECT_EQ(refused, 4);
  auto [other, got] = banner("127.0.0.3");
  EXPECT_EQ(got, "SSH-");
  // Silent after the banner: ended once the login time is over (whatever
  // else the server sent first is read and dropped).
  auto endsWithin = [](HttpConn& c, int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{c.fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      if (::recv(c.fd(), buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
  };
  EXPECT_TRUE(endsWithin(*other, 10000));
  for (auto& c : open) EXPECT_TRUE(endsWithin(*c, 10000));
  // Their places are free again.
  EXPECT_EQ(banner("127.0.0.2").second, "SSH-");
  expectAlive();
}
