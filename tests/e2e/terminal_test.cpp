// End-to-end: terminals of the real server over its WebSocket and HTTP routes.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "support/server_process.h"
#include "support/support.h"
#include "support/ws_client.h"

using namespace fl::test;
using namespace std::chrono_literals;
using Json = nlohmann::json;

namespace {

// These tests open terminals on the real server over its WebSocket and check them together with
// the HTTP routes for status, closing, quick commands and the key bar. Each test calls Start()
// first with its own terminal settings; it writes the configuration, launches the server and logs
// in. The session cookie kept there then goes with the requests of call() and open(). Shell
// behaviour is checked by typing commands with run() and matching their output, and clean-up by
// waiting for the background processes the shells started.
class TerminalE2E : public ::testing::Test {
 protected:
  // Called by each test instead of a SetUp, because the terminal settings differ and must be on
  // disk before the server starts. An empty section leaves the terminal settings at their
  // defaults.
  void Start(const std::string& terminalSection) {
    dir_.Write("config/config.yaml", "password: term-pass\n" + terminalSection);
    project_ = (dir_.path() / "project").string();
    std::filesystem::create_directories(dir_.path() / "project" / "sub");
    port_ = FreePort();
    // HOME points at the test folder so the shell's history and start-up
    // files stay out of the real home.
    srv_ = std::make_unique<ServerProcess>(ServerProcess::Options{
        .args = {"--data-dir", (dir_.path() / "data").string(), "--port", std::to_string(port_)},
        .cwd = dir_.str(),
        .extraEnv = {"HOME=" + dir_.str()}});
    // A failed assertion here or below leaves only Start(); the test that called it goes on.
    ASSERT_TRUE(srv_->WaitForPort(port_)) << srv_->Stderr();
    HttpRequest r;
    r.method = "POST";
    r.url = url("/login");
    r.body = R"({"password":"term-pass"})";
    r.headers = {"Content-Type: application/json"};
    auto res = Http(r);
    ASSERT_EQ(res.status, 200) << res.body;
    // Keeps the name=value part of the first cookie and drops its attributes: "sid=abc; Path=/"
    // becomes "sid=abc". at(0) throws if the login set no cookie.
    session_ = res.setCookies.at(0).substr(0, res.setCookies[0].find(';'));
  }
  std::string url(const std::string& p) const { return "http://127.0.0.1:" + std::to_string(port_) + p; }
  // Without the project the cookie still holds the login, so a refusal can be put down to the
  // missing project alone.
  std::string cookie(bool withProject = true) const {
    std::string c = "Cookie: " + session_;
    if (withProject) c += "; fl" + std::to_string(port_) + "_fernlathe_project=" + project_;
    return c;
  }
  HttpResult call(const std::string& method, const std::string& path, const std::string& body = "") {
    HttpRequest r;
    r.method = method;
    r.url = url(path);
    r.body = body;
    r.headers = {cookie(), "Content-Type: application/json"};
    return Http(r);
  }
  // A wrong status is reported with the body but does not stop the test. A body that is not JSON
  // gives a discarded value instead of throwing in the parse.
  Json callJSON(const std::string& method, const std::string& path, int wantStatus, const std::string& body = "") {
    auto res = call(method, path, body);
    EXPECT_EQ(res.status, wantStatus) << method << " " << path << ": " << res.body;
    return Json::parse(res.body, nullptr, false);
  }
  // Extra headers, such as an Origin, go out together with the cookies. A refused handshake gives
  // a result without a client but with the HTTP status, so callers check client before using it.
  WsClient::Result open(const std::string& query = "", std::vector<std::string> extra = {}) {
    extra.push_back(cookie());
    return WsClient::Connect(port_, "/api/terminal/ws" + query, extra);
  }

  // Declared before srv_ and so destroyed after it; the folder is still there while the server
  // goes away.
  TempDir dir_;
  std::string project_;
  int port_ = 0;
  std::string session_;
  std::unique_ptr<ServerProcess> srv_;
};

// Types a command until its output shows the pattern (output right after an
// attach is held back until the browser's resize has been handled); returns
// the first match's first group, or "" on time-out.
std::string run(WsClient& c, const std::string& command, const std::string& pattern) {
  // Sent before any input, since the server holds back output until it has seen a size.
  c.SendText(R"({"type":"resize","cols":120,"rows":40})");
  std::string seen;
  std::regex re(pattern);
  // Up to 40 rounds of 500 ms, about 20 seconds. The command is typed again in each round, so a
  // slow shell may run it more than once; callers must use commands that bear repeating.
  for (int i = 0; i < 40; i++) {
    c.SendText(Json{{"type", "input"}, {"data", command + "\n"}}.dump());
    auto deadline = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = c.Read(100ms);
      if (!m) continue;
      // Output is gathered over frames and rounds, because one line may arrive split over several
      // messages.
      seen += Json::parse(*m).value("data", "");
      std::smatch sm;
      if (std::regex_search(seen, sm, re)) return sm.size() > 1 ? sm[1].str() : sm[0].str();
    }
  }
  return "";
}

}  // namespace

TEST_F(TerminalE2E, ShellOverWebSocketWithReplayLimitAndClose) {
  Start("terminal:\n  max_sessions: 2\n");
  auto a = open();
  ASSERT_TRUE(a.client) << a.error << " " << a.status;
  auto status = ReadFrameOfType(*a.client, "status");
  ASSERT_TRUE(status);
  std::string id = status->value("sessionId", "");
  EXPECT_EQ(status->value("cwd", ""), project_);
  // The terminal echoes what is typed, so the pattern must not match the command itself. The echo
  // shows fl_$((6*7)), and only the shell's own output contains fl_42.
  EXPECT_EQ(run(*a.client, "echo fl_$((6*7)) in=$(pwd)", "fl_42 in=(\\S+)"), project_);

  // Reload: the same session replays its scroll-back, then reports itself.
  auto again = open("?session=" + id);
  ASSERT_TRUE(again.client);
  // The very first frame is read without filtering by type, to show that the replay comes before
  // the status.
  auto first = again.client->Read(20s);
  ASSERT_TRUE(first);
  Json replay = Json::parse(*first);
  EXPECT_EQ(replay["type"], "replay");
  EXPECT_NE(replay.value("data", "").find("fl_42"), std::string::npos);
  auto st2 = ReadFrameOfType(*again.client, "status");
  ASSERT_TRUE(st2);
  EXPECT_EQ(st2->value("sessionId", ""), id);
  // Attaching a second time takes the session over: the first socket is closed with 4001, while
  // the shell and its id live on.
  ASSERT_TRUE(a.client->WaitClosed());
  EXPECT_EQ(a.client->CloseCode(), 4001);

  // A second session in a sub-folder; a third is over the limit.
  auto b = open("?cwd=sub");
  ASSERT_TRUE(b.client);
  auto stB = ReadFrameOfType(*b.client, "status");
  ASSERT_TRUE(stB);
  EXPECT_EQ(stB->value("cwd", ""), project_ + "/sub");
  // The handshake itself succeeds; the limit is reported afterwards, as an error frame followed by
  // a close with code 1008.
  auto c = open();
  ASSERT_TRUE(c.client);
  auto err = ReadFrameOfType(*c.client, "error");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->value("errcode", ""), "session_limit");
  EXPECT_EQ(err->value("message", ""), "max sessions (2) reached");
  ASSERT_TRUE(c.client->WaitClosed());
  EXPECT_EQ(c.client->CloseCode(), 1008);
  EXPECT_EQ(c.client->CloseReason(), "session limit");

  Json all = callJSON("GET", "/api/terminal/status", 200);
  EXPECT_EQ(all["enabled"], true);
  // Two sessions, not four: the second attach to the first shell and the refused third one add
  // nothing.
  EXPECT_EQ(all["session_count"], 2);
  ASSERT_TRUE(all["sessions"].is_array());
  EXPECT_EQ(all["sessions"].size(), 2u);
  auto one = call("GET", "/api/terminal/status?session=" + id);
  // Compared as text, so the order of the fields and the final newline are checked too.
  EXPECT_EQ(one.body, "{\"enabled\":true,\"hasSession\":true,\"sessionId\":\"" + id + "\",\"cwd\":\"" + project_ +
                          "\",\"running\":true}\n");

  // The close frame ends the shell together with its jobs.
  std::string job = run(*again.client, "sleep 300 & echo bg=$!", "bg=(\\d+)");
  // The pattern asks for digits after bg=, so the echoed "bg=$!" cannot match and the result is
  // the number of the background process. Empty means a time-out, and std::stoi below would throw
  // on it.
  ASSERT_FALSE(job.empty());
  ASSERT_TRUE(again.client->SendText(R"({"type":"close"})"));
  ASSERT_TRUE(again.client->WaitClosed());
  EXPECT_EQ(again.client->CloseCode(), 1000);
  EXPECT_EQ(again.client->CloseReason(), "session closed");
  EXPECT_TRUE(WaitProcessesGone({std::stoi(job)}));
  // Asking for a session that has ended is not an error: the answer is 200 with empty fields.
  Json gone = callJSON("GET", "/api/terminal/status?session=" + id, 200);
  EXPECT_EQ(gone["hasSession"], false);
  EXPECT_EQ(gone["cwd"], "");
  EXPECT_EQ(gone["running"], false);

  // The close route without an id closes every session.
  std::string jobB = run(*b.client, "sleep 301 & echo bg=$!", "bg=(\\d+)");
  ASSERT_FALSE(jobB.empty());
  // No session id in the request, so the call closes all of them; only the shell in the sub-folder
  // is left at this point.
  EXPECT_EQ(callJSON("POST", "/api/terminal/close", 200).dump(), R"({"success":true})");
  EXPECT_TRUE(WaitProcessesGone({std::stoi(jobB)}));
  ASSERT_TRUE(b.client->WaitClosed());
  EXPECT_EQ(b.client->CloseReason(), "session closed");
  auto none = call("GET", "/api/terminal/status");
  // With no sessions left the list is null, not an empty array.
  EXPECT_EQ(none.body, "{\"enabled\":true,\"sessions\":null,\"session_count\":0}\n");

  // Shut-down stops the terminals that still run.
  auto d = open();
  ASSERT_TRUE(d.client);
  std::string jobD = run(*d.client, "sleep 302 & echo bg=$!", "bg=(\\d+)");
  ASSERT_FALSE(jobD.empty());
  // Detached first: an open WebSocket would hold the drain to its limit.
  d.client->Close();
  // The shell is detached but still running, so ending it and its sleeping job is left to the
  // server's own shutdown.
  srv_->Signal(SIGTERM);
  auto exit = srv_->WaitExit();
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->Code, 0) << srv_->Stderr();
  EXPECT_TRUE(WaitProcessesGone({std::stoi(jobD)}));
  EXPECT_NE(srv_->Stderr().find("terminal: manager closed"), std::string::npos);
}

TEST_F(TerminalE2E, RequestChecksAndForeignOrigin) {
  Start("");
  EXPECT_EQ(callJSON("GET", "/api/terminal/config", 200).dump(), R"({"enabled":true})");

  struct Case {
    const char* name;
    std::string query;
    bool withProject;
    int status;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"no project cookie", "", false, 403, "NoProjectSelected"},
      {"start folder outside the project", "?cwd=../..", true, 403, "TerminalCwdInvalid"},
  };
  // These are plain HTTP requests without upgrade headers. The checks come before the upgrade, so
  // the refusal arrives as an ordinary answer whose body can be read.
  for (const auto& c : cases) {
    HttpRequest r;
    r.url = url("/api/terminal/ws" + c.query);
    r.headers = {cookie(c.withProject)};
    auto res = Http(r);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_NE(res.body.find("\"msgKey\":\"" + c.key + "\""), std::string::npos) << c.name << ": " << res.body;
  }

  // A page served from another local port cannot open a shell.
  auto foreign = open("", {"Origin: http://127.0.0.1:" + std::to_string(port_ + 1)});
  // Only the port differs from the server's own address, and that is enough to make the origin
  // foreign.
  EXPECT_FALSE(foreign.client);
  EXPECT_EQ(foreign.status, 403);
  HttpRequest raw;
  raw.url = url("/api/terminal/ws");
  raw.headers = {cookie(), "Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", "Origin: http://localhost:" + std::to_string(port_)};
  auto refused = Http(raw);
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("\"msgKey\":\"CrossSiteRequestRefused\""), std::string::npos) << refused.body;
  // Host and port both match the address used, so this handshake goes through.
  auto own = open("", {"Origin: http://127.0.0.1:" + std::to_string(port_)});
  ASSERT_TRUE(own.client) << own.error;
  EXPECT_TRUE(ReadFrameOfType(*own.client, "status"));
  // One session, the last one: none of the refused requests above started a shell.
  EXPECT_EQ(callJSON("GET", "/api/terminal/status", 200)["session_count"], 1);
}

TEST_F(TerminalE2E, DisabledTerminals) {
  Start("terminal:\n  enabled: false\n");
  EXPECT_EQ(callJSON("GET", "/api/terminal/status", 200).dump(), R"({"enabled":false})");
  EXPECT_EQ(callJSON("GET", "/api/terminal/config", 200).dump(), R"({"enabled":false})");
  for (auto [method, path] : {std::pair{"GET", "/api/terminal/ws"}, {"POST", "/api/terminal/close"}}) {
    // Both routes answer 503 with the same key, the WebSocket route even to a plain GET.
    Json e = callJSON(method, path, 503);
    EXPECT_EQ(e.value("msgKey", ""), "TerminalDisabled") << path;
    EXPECT_EQ(e.value("error", ""), "Terminal feature is disabled") << path;
  }
  // A real handshake is turned down in the same way, before any socket is opened.
  auto ws = open();
  EXPECT_FALSE(ws.client);
  EXPECT_EQ(ws.status, 503);
  // Quick commands and the key bar are stored whatever the switch says.
  EXPECT_EQ(callJSON("GET", "/api/terminal/quick-commands", 200).dump(), "[]");
}

TEST_F(TerminalE2E, QuickCommandsAndKeyBar) {
  Start("");
  // The longest command accepted, stored and returned in full by the steps below.
  const std::string cmd4096(4096, 'c');
  // A want that begins with "key:" is compared with the msgKey of the answer; anything else must
  // equal the whole body.
  struct Step {
    const char* name;
    std::string method, path, body;
    int status;
    std::string want;  // exact body, or "key:<msgKey>"
  };
  // The order matters, since each step works on what the earlier ones stored. The second command
  // is added with auto_execute on, so the first loses it. The reorder to [2,1] gives command 1 the
  // sort order 1, and it keeps that number after command 2 is deleted.
  const std::vector<Step> steps = {
      {"empty list", "GET", "/api/terminal/quick-commands", "", 200, "[]"},
      {"add trims", "POST", "/api/terminal/quick-commands", R"({"label":"  ls ","command":" ls -la ","hidden":false,"auto_execute":true})",
       201, R"({"id":1,"label":"ls","command":"ls -la","hidden":false,"auto_execute":true})"},
      {"4096-byte command accepted", "POST", "/api/terminal/quick-commands",
       R"({"label":"long","command":")" + cmd4096 + R"(","hidden":true,"auto_execute":true})", 201,
       R"({"id":2,"label":"long","command":")" + cmd4096 + R"(","hidden":true,"auto_execute":true})"},
      {"101-byte label", "POST", "/api/terminal/quick-commands",
       R"({"label":")" + std::string(101, 'l') + R"(","command":"x"})", 400, "key:InvalidRequestBody"},
      {"blank command", "POST", "/api/terminal/quick-commands", R"({"label":"x","command":"   "})", 400,
       "key:InvalidRequestBody"},
      {"undecodable body", "POST", "/api/terminal/quick-commands", "{", 400, "key:InvalidRequestBody"},
      {"auto-execute moved to the newest", "GET", "/api/terminal/quick-commands", "", 200,
       R"([{"id":1,"label":"ls","command":"ls -la","hidden":false,"auto_execute":false,"sort_order":0},)"
       R"({"id":2,"label":"long","command":")" + cmd4096 + R"(","hidden":true,"auto_execute":true,"sort_order":1}])"},
      {"update", "PUT", "/api/terminal/quick-commands/1", R"({"label":"pwd","command":"pwd"})", 200, R"({"success":true})"},
      {"update of a missing id", "PUT", "/api/terminal/quick-commands/99", R"({"label":"a","command":"b"})", 200,
       R"({"success":true})"},
      {"id not a number", "PUT", "/api/terminal/quick-commands/abc", R"({"label":"a","command":"b"})", 400,
       "key:InvalidRequestBody"},
      {"empty reorder changes nothing", "PUT", "/api/terminal/quick-commands/reorder", R"({"ids":[]})", 200,
       R"({"success":true})"},
      {"reorder", "PUT", "/api/terminal/quick-commands/reorder/", R"({"ids":[2,1]})", 200, R"({"success":true})"},
      {"delete", "DELETE", "/api/terminal/quick-commands/2/", "", 200, R"({"success":true})"},
      {"delete of a missing id", "DELETE", "/api/terminal/quick-commands/2", "", 200, R"({"success":true})"},
      {"after reorder and delete", "GET", "/api/terminal/quick-commands", "", 200,
       R"([{"id":1,"label":"pwd","command":"pwd","hidden":false,"auto_execute":false,"sort_order":1}])"},
      {"PUT on the list", "PUT", "/api/terminal/quick-commands", "{}", 405, "key:MethodNotAllowed"},
      {"PATCH on an id", "PATCH", "/api/terminal/quick-commands/1", "{}", 405, "key:MethodNotAllowed"},
      {"key layout empty", "GET", "/api/terminal/key-config?type=key", "", 200, "[]"},
      {"unknown layout", "GET", "/api/terminal/key-config?type=mouse", "", 400, "key:InvalidType"},
      {"replace layout", "PUT", "/api/terminal/key-config", R"({"type":"symbol","items":["pipe","tilde"]})", 200,
       R"({"success":true})"},
      {"replace unknown layout", "PUT", "/api/terminal/key-config", R"({"type":"mouse","items":[]})", 400,
       "key:InvalidType"},
      {"layout in order", "GET", "/api/terminal/key-config?type=symbol", "", 200,
       R"([{"id":1,"type":"symbol","key_id":"pipe","sort_order":0},{"id":2,"type":"symbol","key_id":"tilde","sort_order":1}])"},
      {"POST on the key bar", "POST", "/api/terminal/key-config", "{}", 405, "key:MethodNotAllowed"},
  };
  for (const auto& s : steps) {
    auto res = call(s.method, s.path, s.body);
    EXPECT_EQ(res.status, s.status) << s.name << ": " << res.body;
    // Cuts the newlines off the end. For a body of nothing but newlines the search gives npos, and
    // adding 1 wraps it to 0, which leaves an empty string.
    std::string body = res.body.substr(0, res.body.find_last_not_of('\n') + 1);
    // rfind from position 0 can match only at the start, so this tests for the prefix; substr(4)
    // then skips the four characters of "key:".
    if (s.want.rfind("key:", 0) == 0) {
      Json j = Json::parse(body, nullptr, false);
      EXPECT_EQ(j.value("msgKey", ""), s.want.substr(4)) << s.name << ": " << body;
    } else {
      EXPECT_EQ(body, s.want) << s.name;
    }
  }
  // The text of a key without a catalogue entry is the key itself.
  auto bad = call("GET", "/api/terminal/key-config");
  EXPECT_EQ(Json::parse(bad.body).value("error", ""), "InvalidType");
}
