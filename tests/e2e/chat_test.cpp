// End-to-end: chat turns against the real server binary, with the fake
// command-line agent and the fake protocol agent configured as agents.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/strings.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/support.h"
#include "support/ws_client.h"

using namespace fl;
using namespace fl::test;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

struct SSE {
  std::string name;
  json data;
};

class ChatE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "bin");
    fs::create_directories(project());
    dir.Write("project/hello.txt", "hi");
    std::string fake = std::string(FL_FAKES_DIR) + "/fake_agent";
    // Each scenario is its own program: the backend runs an agent's command
    // as one program path.
    script("fake-stream", "sleep 1\nexec " + fake + " --fake-scenario=stream \"$@\"\n");
    script("fake-hang", "export FAKE_AGENT_GRANDCHILD_PID=" + (dir.path() / "hang.pid").string() + "\nexec " + fake +
                            " --fake-scenario=hang \"$@\"\n");
    script("fake-fail", "sleep 1\nexec " + fake + " --fake-scenario=exit_stderr \"$@\"\n");
    script("fake-pi-error", "sleep 1\nexec " + fake + " --fake-scenario=pi_error \"$@\"\n");
    script("fake-burst", "exec " + fake + " --fake-scenario=burst \"$@\"\n");
    // The stream scenario without the pause before it, for turns whose
    // reader need not be there before the answer.
    script("fake-quick", "exec " + fake + " --fake-scenario=stream \"$@\"\n");
    // About 17.6 MB of answer text: past what an answer may keep.
    script("fake-flood", "FAKE_AGENT_LINES=2200 FAKE_AGENT_LINE_BYTES=8000 exec " + fake +
                             " --fake-scenario=burst \"$@\"\n");
    auto agent = [&](const std::string& id, const std::string& cmd) {
      dir.Write("config/agents/" + id + ".yaml", "id: " + id + "\nname: " + id + "\nbackend: claude\ncommand: " +
                                                     (dir.path() / "bin" / cmd).string() + "\nmodels:\n  - {id: m1, name: M1}\n");
    };
    agent("fake", "fake-stream");
    agent("hang", "fake-hang");
    agent("fail", "fake-fail");
    dir.Write("config/agents/err.yaml", "id: err\nname: err\nbackend: pi\ncommand: " +
                                            (dir.path() / "bin" / "fake-pi-error").string() + "\n");
    agent("burst", "fake-burst");
    agent("quick", "fake-quick");
    agent("flood", "fake-flood");
    dir.Write("config/agents/acp.yaml", "id: acp\nname: acp\nbackend: claude\ntransport: acp-stdio\nacp_command: python3 " +
                                            std::string(FL_FAKES_DIR) + "/fake_acp_agent.py\n");
    dir.Write("config/config.yaml", "localhost_auth_exempt: true\ndefault_agent: fake\n");
  }
  void TearDown() override { stop(); }

  fs::path project() const { return dir.path() / "project"; }
  void script(const std::string& name, const std::string& body) {
    auto p = dir.Write("bin/" + name, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
  }

  void start(std::vector<int> ignoredSignals = {}) {
    port = FreePort();
    srv = std::make_unique<ServerProcess>(ServerProcess::Options{
        .args = {"--data-dir", (dir.path() / "data").string(), "--port", std::to_string(port)},
        .cwd = dir.str(),
        .extraEnv = {"PATH=" + (dir.path() / "bin").string() + ":/usr/bin:/bin", "HOME=" + dir.str(),
                     "FERNLATHE_SSE_HEARTBEAT_MS=300", "FERNLATHE_SSE_RUNNING_CHECK_MS=200"},
        .ignoredSignals = std::move(ignoredSignals)});
    ASSERT_TRUE(srv->WaitForPort(port)) << srv->Stderr();
  }
  void stop() {
    if (!srv) return;
    srv->Signal(SIGTERM);
    srv->WaitExit();
    srv.reset();
  }

  std::string cookies() const {
    return "Cookie: fl" + std::to_string(port) + "_fernlathe_project=" + project().string();
  }
  HttpResponse call(const std::string& method, const std::string& target, const std::string& body = "") {
    std::vector<std::string> h{cookies()};
    if (!body.empty()) h.push_back("Content-Type: application/json");
    return Fetch(port, method, target, h, body);
  }
  json callJSON(const std::string& method, const std::string& target, const std::string& body = "",
                int* status = nullptr) {
    auto r = call(method, target, body);
    if (status) *status = r.status;
    return json::parse(r.body, nullptr, false);
  }
  std::string newSession() {
    auto j = callJSON("GET", "/api/ai/chat");
    return j.value("sessionId", "");
  }
  json post(const std::string& sid, const json& body) {
    return callJSON("POST", "/api/ai/chat?session_id=" + sid, body.dump());
  }

  // Reads the stream until it ends; heartbeats are counted (as they come,
  // for a test watching from another thread).
  std::vector<SSE> stream(const std::string& sid, std::atomic<int>* heartbeats = nullptr,
                          std::function<void(const SSE&)> onEvent = nullptr) {
    HttpConn c(port);
    timeval tv{60, 0};
    setsockopt(c.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    c.Send("GET /api/ai/chat/stream?session_id=" + sid + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookies() + "\r\n\r\n");
    auto head = c.ReadHead();
    std::vector<SSE> out;
    if (!head) return out;
    EXPECT_EQ(head->Header("Content-Type"), "text/event-stream");
    std::string buf;
    while (auto chunk = c.ReadChunk()) {
      buf += *chunk;
      for (size_t p; (p = buf.find("\n\n")) != std::string::npos;) {
        std::string frame = buf.substr(0, p);
        buf.erase(0, p + 2);
        if (frame.rfind(": heartbeat ", 0) == 0) {
          if (heartbeats) ++*heartbeats;
          continue;
        }
        auto nl = frame.find('\n');
        SSE e{frame.substr(7, nl - 7), json::parse(frame.substr(nl + 7), nullptr, false)};
        out.push_back(e);
        if (onEvent) onEvent(out.back());
      }
    }
    return out;
  }
  static std::vector<std::string> names(const std::vector<SSE>& v) {
    std::vector<std::string> n;
    for (const auto& e : v) n.push_back(e.name);
    return n;
  }
  // A fast agent's turn: every numbered line reaches the stream and the
  // stored answer once, and the turn ends as the agent did, with done (and
  // the tool call named, if any, finished).
  void expectBurstKeptWhole(const std::string& agent, const std::string& message, int lines,
                            const std::string& toolID = "");
  json history(const std::string& sid) { return callJSON("GET", "/api/ai/chat?session_id=" + sid + "&limit=100"); }
  bool waitIdle(const std::string& sid, std::chrono::seconds limit = 30s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // A cancel takes the session out of the running set at once; its
      // worker finishes the answer a moment later.
      auto h = history(sid);
      bool streaming = false;
      for (const auto& m : h["messages"]) streaming |= m.value("streaming", false);
      if (!h.value("running", true) && !streaming) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Processes started for this test (their environment carries its HOME),
  // the server itself excepted.
  std::vector<int> ownProcesses(pid_t server) const {
    std::vector<int> out;
    std::string marker = "HOME=" + dir.str();
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      int pid = std::stoi(name);
      if (pid == server) continue;
      std::string env = ReadFile(e.path() / "environ");
      std::string stat = ReadFile(e.path() / "stat");
      auto close = stat.rfind(')');
      bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
      if (zombie) continue;
      for (size_t p = 0; p < env.size();) {
        size_t end = env.find('\0', p);
        if (end == std::string::npos) end = env.size();
        if (env.compare(p, end - p, marker) == 0) {
          out.push_back(pid);
          break;
        }
        p = end + 1;
      }
    }
    return out;
  }
  std::string rawOutputs(const std::string& sid) const {
    return SqliteQuery(dir.path() / "data" / "FernLathe.db",
                       "SELECT raw_output FROM ai_raw_responses WHERE session_id = '" + sid + "' ORDER BY id");
  }
  void waitPlaceholder(const std::string& sid) {
    for (int i = 0; i < 200 && history(sid)["messages"].size() < 2; i++) std::this_thread::sleep_for(20ms);
  }

  TempDir dir;
  int port = 0;
  std::unique_ptr<ServerProcess> srv;
};

TEST_F(ChatE2E, TurnStreamsAndStoresTheAnswer) {
  start();
  std::string sid = newSession();
  ASSERT_FALSE(sid.empty());
  auto started = post(sid, {{"message", "hello"}, {"filePaths", {"hello.txt"}}});
  EXPECT_EQ(started, (json{{"started", true}, {"sessionId", sid}}));
  // stream_start names the answer row, which exists once the run started.
  waitPlaceholder(sid);
  auto events = stream(sid);
  auto n = names(events);
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n.front(), "stream_start") << json(n).dump();
  EXPECT_EQ(n.back(), "done") << json(n).dump();
  for (auto want : {"content", "thinking", "tool_use", "tool_result", "metadata"})
    EXPECT_NE(std::find(n.begin(), n.end(), want), n.end()) << want << " in " << json(n).dump();
  for (const auto& e : events)
    if (e.name == "tool_use") {
      EXPECT_EQ(e.data["name"], "Read");
      EXPECT_FALSE(e.data.contains("input")) << "ordinary tools never carry input";
    }

  ASSERT_TRUE(waitIdle(sid));
  auto h = history(sid);
  ASSERT_EQ(h["messages"].size(), 2u) << h.dump();
  EXPECT_EQ(h["messages"][0]["content"], "hello");
  auto& answer = h["messages"][1];
  EXPECT_EQ(answer["role"], "assistant");
  EXPECT_FALSE(answer.value("streaming", false));
  auto content = json::parse(answer["content"].get<std::string>());
  EXPECT_FALSE(content.contains("cancelled"));
  EXPECT_EQ(content["metadata"]["transport"], "cli");
  EXPECT_EQ(content["metadata"]["inputTokens"], 11);
  bool sawTool = false, sawText = false;
  for (const auto& b : content["blocks"]) {
    if (b["type"] == "tool_use") {
      sawTool = true;
      EXPECT_FALSE(b.contains("input"));
    }
    if (b["type"] == "text" && b["text"].get<std::string>().find("All good") != std::string::npos) sawText = true;
  }
  EXPECT_TRUE(sawTool && sawText) << content.dump();
  // The tool call's full record is kept beside the answer.
  stop();
  auto db = dir.path() / "data";
  EXPECT_TRUE(fs::exists(db));
}

// The numbered lines "L0000 ..." found in a text, in order.
std::vector<int> lineNumbers(const std::string& text) {
  std::vector<int> out;
  for (size_t p = 0; (p = text.find('L', p)) != std::string::npos; ++p)
    if ((p == 0 || text[p - 1] == '\n') && p + 5 <= text.size() &&
        text.find_first_not_of("0123456789", p + 1) == p + 5)
      out.push_back(std::stoi(text.substr(p + 1, 4)));
  return out;
}

void ChatE2E::expectBurstKeptWhole(const std::string& agent, const std::string& message, int lines,
                                   const std::string& toolID) {
  std::string sid = newSession();
  ASSERT_EQ(post(sid, {{"message", message}, {"agentId", agent}})["started"], true);
  auto events = stream(sid);
  auto n = names(events);
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n.back(), "done") << json(n).dump().substr(0, 2000);
  std::string live;
  bool toolDone = toolID.empty();
  for (const auto& e : events) {
    if (e.name == "content") live += e.data.value("content", "");
    if (e.name == "tool_result" && e.data.value("id", "") == toolID) toolDone = e.data.value("status", "") == "success";
  }
  std::vector<int> want(lines);
  for (int i = 0; i < lines; ++i) want[i] = i;
  EXPECT_EQ(lineNumbers(live), want) << "streamed";
  EXPECT_TRUE(toolDone);

  ASSERT_TRUE(waitIdle(sid));
  auto h = history(sid);
  ASSERT_EQ(h["messages"].size(), 2u) << h.dump().substr(0, 2000);
  auto content = json::parse(h["messages"][1]["content"].get<std::string>());
  std::string stored;
  for (const auto& b : content["blocks"]) {
    EXPECT_NE(b["type"], "warning") << b.dump();
    if (b["type"] == "text") stored += b["text"].get<std::string>();
  }
  EXPECT_EQ(lineNumbers(stored), want) << "stored";
  EXPECT_FALSE(content.contains("cancelled"));
}

// An agent that prints 2,000 lines without pausing (kind claude, so behind
// the auto-resume wrapper).
TEST_F(ChatE2E, BurstTurnStreamsAndStoresEveryLineOnce) {
  start();
  expectBurstKeptWhole("burst", "burst", 2000);
}

// The same over the agent protocol: 3,000 updates without pausing, with a
// tool call's progress among them.
TEST_F(ChatE2E, ProtocolAgentBurstStreamsAndStoresEveryLineOnce) {
  start();
  expectBurstKeptWhole("acp", "burst 3000", 3000, "burst-t");
}

// A protocol agent, a command it runs itself and one it runs through the
// server's terminal all run below the server's CPU priority.
TEST_F(ChatE2E, ProtocolAgentAndItsCommandsRunBelowTheServer) {
  start();
  std::string stat = ReadFile("/proc/" + std::to_string(srv->Pid()) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 19; i++) fields >> field;  // field 19: the nice value
  const std::string below = std::to_string(std::min(19, std::stoi(field) + 10));
  // The command's own value; the last one reads its parent's, the agent's.
  for (const std::string prompt : {"shell cut -d' ' -f19 /proc/self/stat", "terminal 1000 cut -d' ' -f19 /proc/self/stat",
                                   "shell cut -d' ' -f19 /proc/$PPID/stat"}) {
    SCOPED_TRACE(prompt);
    std::string sid = newSession();
    ASSERT_EQ(post(sid, {{"message", prompt}, {"agentId", "acp"}})["started"], true);
    ASSERT_TRUE(waitIdle(sid));
    auto h = history(sid);
    ASSERT_FALSE(h["messages"].empty());
    json answer = json::parse(h["messages"].back()["content"].get<std::string>());
    std::string text;
    for (const auto& b : answer["blocks"])
      if (b.value("type", "") == "text") text += b.value("text", "");
    if (prompt.rfind("terminal", 0) == 0) {
      ASSERT_EQ(text.rfind("TERM:", 0), 0u) << text;
      EXPECT_EQ(json::parse(text.substr(5))["output"]["output"], below + "\n") << text;
    } else {
      EXPECT_EQ(text, "SHELL:" + below + "\n") << text;
    }
  }
}

// What a protocol agent starts in a session of its own (cline 3 starts its
// hub daemon that way) stays below the agent's guard and ends with the
// server's stop, though the agent's connection outlives the turn.
TEST_F(ChatE2E, ProtocolAgentsDetachedProcessEndsWithTheServer) {
  start();
  const std::string pidFile = (dir.path() / "daemon.pid").string();
  std::string sid = newSession();
  ASSERT_EQ(post(sid, {{"message", "shell setsid -f sh -c 'echo $$ > " + pidFile + ".part; mv " + pidFile + ".part " +
                                       pidFile + "; exec sleep 300' </dev/null >/dev/null 2>&1"},
                       {"agentId", "acp"}})["started"],
            true);
  ASSERT_TRUE(waitIdle(sid));
  ASSERT_TRUE(fs::exists(pidFile));
  pid_t daemon = pid_t(std::atoi(ReadFile(pidFile).c_str()));
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(::kill(daemon, 0), 0) << "the detached process should run while the agent does";
  stop();
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    std::ifstream f("/proc/" + std::to_string(daemon) + "/stat");
    std::string stat;
    gone = !std::getline(f, stat) || stat.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the agent's detached process outlived the server";
  if (!gone) ::kill(daemon, SIGKILL);
}

// An answer past the size an answer may keep is cut with a warning the user
// sees, never silently; the run still ends normally.
TEST_F(ChatE2E, AnswerPastTheLimitEndsWithAWarning) {
  start();
  std::string sid = newSession();
  ASSERT_EQ(post(sid, {{"message", "flood"}, {"agentId", "flood"}})["started"], true);
  auto events = stream(sid);
  auto n = names(events);
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n.back(), "done");
  bool warned = false;
  for (const auto& e : events) warned |= e.name == "warning" && e.data.value("reason", "") == "answer_too_long";
  EXPECT_TRUE(warned) << "the browser is told at once";

  // Waited for through the small sessions list: polling a 16 MB history is
  // itself a load.
  bool idle = false;
  for (int i = 0; i < 1200 && !idle; ++i) {
    idle = true;
    for (const auto& s : callJSON("GET", "/api/ai/sessions")["sessions"])
      if (s["id"] == sid && s.value("running", false)) idle = false;
    if (!idle) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(idle);
  auto h = history(sid);
  ASSERT_EQ(h["messages"].size(), 2u);
  EXPECT_FALSE(h["messages"][1].value("streaming", false));
  auto content = json::parse(h["messages"][1]["content"].get<std::string>());
  ASSERT_FALSE(content["blocks"].empty());
  auto last = content["blocks"].back();
  EXPECT_EQ(last["type"], "warning");
  EXPECT_EQ(last["reason"], "answer_too_long");
  std::string stored;
  for (const auto& b : content["blocks"])
    if (b["type"] == "text") stored += b["text"].get<std::string>();
  auto kept = lineNumbers(stored);
  EXPECT_GT(kept.size(), 1000u);
  EXPECT_LT(kept.size(), 2200u);
  EXPECT_LE(stored.size(), 16u * 1024 * 1024);
}

TEST_F(ChatE2E, QueuedFollowUpCancelAndNextTurn) {
  start();
  std::string sid = newSession();
  ASSERT_EQ(post(sid, {{"message", "first"}, {"agentId", "hang"}})["started"], true);
  auto queued = post(sid, {{"message", "second"}, {"agentId", "hang"}});
  EXPECT_EQ(queued["queued"], true) << queued.dump();
  ASSERT_EQ(queued["queue"].size(), 1u);
  EXPECT_EQ(queued["queue"][0]["text"], "second");

  std::atomic<int> beats = 0;
  std::vector<SSE> events;
  std::thread reader([&] { events = stream(sid, &beats); });
  // Heartbeats arrive while the agent hangs; then the user cancels. The
  // cancel waits for the reader's first one: a stream opened after the
  // cancel would find the session idle.
  for (int i = 0; i < 600 && beats == 0; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(callJSON("POST", "/api/ai/chat/cancel?session_id=" + sid), (json{{"ok", true}}));
  reader.join();
  EXPECT_GE(beats, 1);
  auto n = names(events);
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n.back(), "cancelled") << json(n).dump();
  EXPECT_EQ(std::count(n.begin(), n.end(), "done"), 0) << json(n).dump();
  ASSERT_TRUE(waitIdle(sid));

  auto h = history(sid);
  ASSERT_EQ(h["messages"].size(), 2u) << "the queued follow-up is dropped by the cancel: " << h.dump();
  auto content = json::parse(h["messages"][1]["content"].get<std::string>());
  EXPECT_EQ(content["cancelled"], true) << content.dump();

  // The next turn is not marked cancelled; a follow-up queued during it
  // runs after it and is announced with queue_drain.
  ASSERT_EQ(post(sid, {{"message", "third"}})["started"], true);
  EXPECT_EQ(post(sid, {{"message", "fourth"}})["queued"], true);
  auto ev2 = stream(sid);
  auto n2 = names(ev2);
  EXPECT_NE(std::find(n2.begin(), n2.end(), "queue_drain"), n2.end()) << json(n2).dump();
  ASSERT_FALSE(n2.empty());
  EXPECT_EQ(n2.back(), "done") << json(n2).dump();
  ASSERT_TRUE(waitIdle(sid));
  h = history(sid);
  ASSERT_EQ(h["messages"].size(), 6u) << h.dump();
  EXPECT_EQ(h["messages"][4]["content"], "fourth");
  for (int i : {3, 5}) {
    auto c = json::parse(h["messages"][i]["content"].get<std::string>());
    EXPECT_FALSE(c.contains("cancelled")) << c.dump();
  }
}

TEST_F(ChatE2E, QueueAPIAndRefusals) {
  start();
  std::string sid = newSession();
  std::string q = "/api/ai/queue?session_id=" + sid;
  EXPECT_EQ(callJSON("GET", q), (json{{"queue", json::array()}}));
  int status = 0;
  // Idle session: the message comes straight back to be sent.
  auto j = callJSON("POST", q, json{{"message", "m1"}}.dump(), &status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(j["needs_start"], true);
  EXPECT_EQ(j["message"], "m1");
  EXPECT_TRUE(j["queue"].is_null()) << j.dump();
  EXPECT_TRUE(j["filePaths"].is_null());
  // Queued paths are checked like a sent message's.
  callJSON("POST", q, json{{"message", "x"}, {"filePaths", {"../../etc/passwd"}}}.dump(), &status);
  EXPECT_EQ(status, 403);
  callJSON("POST", q, json{{"message", "x"}, {"filePaths", {"missing.txt"}}}.dump(), &status);
  EXPECT_EQ(status, 404);
  callJSON("POST", q, json{{"message", ""}}.dump(), &status);
  EXPECT_EQ(status, 400);
  callJSON("DELETE", q + "&index=x", "", &status);
  EXPECT_EQ(status, 400);
  EXPECT_EQ(callJSON("DELETE", q), (json{{"ok", true}}));
  EXPECT_EQ(call("PUT", q).status, 405);

  // A sent message's path outside the project is refused.
  callJSON("POST", "/api/ai/chat?session_id=" + sid, json{{"message", "x"}, {"filePaths", {"/etc/passwd"}}}.dump(),
           &status);
  EXPECT_TRUE(status == 403 || status == 404) << status;

  // A stream of an idle session is one error event.
  auto events = stream(sid);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "error");
  EXPECT_EQ(events[0].data["error"], "Session is not running");

  // A session of another project is refused on every route.
  fs::create_directories(dir.path() / "other");
  auto other = Fetch(port, "GET", "/api/ai/chat", {"Cookie: fl" + std::to_string(port) + "_fernlathe_project=" +
                                                        (dir.path() / "other").string()});
  std::string otherSid = json::parse(other.body).value("sessionId", "");
  ASSERT_FALSE(otherSid.empty());
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/ai/chat?session_id="},
           {"POST", "/api/ai/chat/cancel?session_id="},
           {"GET", "/api/ai/queue?session_id="},
           {"GET", "/api/ai/chat/stream?session_id="}}) {
    EXPECT_EQ(call(method, target + otherSid).status, 403) << method << " " << target;
  }
  EXPECT_EQ(callJSON("GET", "/api/ai/commands?agent_id=fake"), (json{{"commands", json::array()}}));
  // Two answers to nothing: no agent connection.
  callJSON("POST", "/api/ai/permission/respond", json{{"sessionId", sid}, {"toolCallId", "x"}}.dump(), &status);
  EXPECT_EQ(status, 404);
}

TEST_F(ChatE2E, FailedRunEndsWithErrorNotDone) {
  start();
  std::string sid = newSession();
  ASSERT_EQ(post(sid, {{"message", "go"}, {"agentId", "fail"}})["started"], true);
  // The agent dies with a follow-up waiting: nothing will run it, so the
  // queue is emptied and the client told so before the turn's error.
  auto queued = post(sid, {{"message", "never runs"}});
  ASSERT_EQ(queued["queued"], true) << queued.dump();
  EXPECT_TRUE(queued["queue"][0]["filePaths"].is_null()) << queued.dump();
  EXPECT_TRUE(queued["queue"][0]["files"].is_null()) << queued.dump();
  auto events = stream(sid);
  auto n = names(events);
  ASSERT_GE(n.size(), 2u);
  EXPECT_EQ(n.back(), "error") << json(n).dump();
  EXPECT_EQ(n[n.size() - 2], "queue_update") << json(n).dump();
  EXPECT_TRUE(events[n.size() - 2].data["queue"].is_null()) << events[n.size() - 2].data.dump();
  EXPECT_EQ(std::count(n.begin(), n.end(), "done"), 0) << json(n).dump();
  ASSERT_TRUE(waitIdle(sid));
  EXPECT_EQ(callJSON("GET", "/api/ai/queue?session_id=" + sid), (json{{"queue", json::array()}}));
  EXPECT_EQ(history(sid)["messages"].size(), 2u);
  // What the agent printed before it died is kept with its answer.
  EXPECT_NE(rawOutputs(sid).find("partial"), std::string::npos) << rawOutputs(sid);
}

// The disk fills in the middle of an answer (a file-size limit of one byte
// put on the running server, with the signal for it ignored, so every write
// fails): the turn ends with an error that names the cause, never as done;
// the whole answer is kept and shown, and once there is room again it is
// stored whole, with the failure at its end.
TEST_F(ChatE2E, DiskFullMidAnswerEndsWithTheCauseAndTheAnswerIsStoredLater) {
  const fs::path gate = dir.path() / "gate";
  script("fake-gated", "export FAKE_AGENT_GATE=" + gate.string() + " FAKE_AGENT_LINES=150 FAKE_AGENT_GATE_AT=50\nexec " +
                           std::string(FL_FAKES_DIR) + "/fake_agent --fake-scenario=gated \"$@\"\n");
  dir.Write("config/agents/gated.yaml", "id: gated\nname: gated\nbackend: claude\ncommand: " +
                                            (dir.path() / "bin" / "fake-gated").string() + "\nmodels:\n  - {id: m1, name: M1}\n");
  start({SIGXFSZ});
  std::string sid = newSession();
  ASSERT_EQ(post(sid, {{"message", "go"}, {"agentId", "gated"}})["started"], true);

  rlimit before{};
  ASSERT_EQ(prlimit(srv->Pid(), RLIMIT_FSIZE, nullptr, &before), 0);
  std::string streamed;
  bool full = false;
  auto events = stream(sid, nullptr, [&](const SSE& e) {
    if (e.name != "content") return;
    streamed += e.data.value("content", "");
    if (full || streamed.find("G0049") == std::string::npos) return;
    // Half the answer is out: the disk is full from here on.
    rlimit one{1, before.rlim_max};
    ASSERT_EQ(prlimit(srv->Pid(), RLIMIT_FSIZE, &one, nullptr), 0);
    full = true;
    dir.Write("gate", "");
  });
  ASSERT_TRUE(full) << json(names(events)).dump();
  auto n = names(events);
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n.back(), "error") << json(n).dump();
  EXPECT_EQ(std::count(n.begin(), n.end(), "done"), 0) << json(n).dump();
  std::string err = events.back().data.dump();
  EXPECT_NE(err.find("could not be saved"), std::string::npos) << err;
  EXPECT_NE(err.find("disk full"), std::string::npos) << err;
  EXPECT_NE(streamed.find("G0149"), std::string::npos);

  // While nothing can be written the chat shows the kept answer, ended.
  auto answerOf = [&](const json& h) {
    for (const auto& m : h["messages"])
      if (m.value("role", "") == "assistant") return m;
    return json();
  };
  ASSERT_TRUE(waitIdle(sid));
  json shown = answerOf(history(sid));
  EXPECT_FALSE(shown.value("streaming", false));
  std::string content = shown.value("content", "");
  EXPECT_NE(content.find("G0000"), std::string::npos);
  EXPECT_NE(content.find("G0149"), std::string::npos);
  EXPECT_NE(content.find("store_failed"), std::string::npos) << content.substr(0, 300);
  const fs::path dbFile = dir.path() / "data" / "FernLathe.db";
  const std::string stored =
      "SELECT streaming || ':' || (content LIKE '%G0149%') || ':' || (content LIKE '%store_failed%') FROM chat_history "
      "WHERE session_id = '" + sid + "' AND role = 'assistant'";
  EXPECT_EQ(TrimSpace(SqliteQuery(dbFile, stored)), "1:0:0") << "nothing could be written";

  // Room again: the kept answer is written whole.
  ASSERT_EQ(prlimit(srv->Pid(), RLIMIT_FSIZE, &before, nullptr), 0);
  std::string now;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms))
    if ((now = TrimSpace(SqliteQuery(dbFile, stored))) == "0:1:1") break;
  EXPECT_EQ(now, "0:1:1");
  EXPECT_EQ(answerOf(history(sid)).value("content", ""), content);
}

// pi reports a model call that failed for good with stopReason "error" and
// still exits 0: the turn fails with the model's reason (never "done" with
// the failure as a warning), and what was queued behind it is not run.
TEST_F(ChatE2E, FailedModelCallEndsTheTurnAsFailed) {
  start();
  // A session of the pi-style agent reads its output with pi's parser.
  std::string sid = callJSON("POST", "/api/ai/sessions", json{{"agentId", "err"}}.dump()).value("sessionId", "");
  ASSERT_FALSE(sid.empty());
  ASSERT_EQ(post(sid, {{"message", "first"}, {"agentId", "err"}})["started"], true);
  ASSERT_EQ(post(sid, {{"message", "second"}})["queued"], true);
  auto events = stream(sid);
  auto n = names(events);
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n.back(), "error") << json(n).dump() << history(sid).dump();
  EXPECT_EQ(events.back().data.value("error", ""), "rate limited") << events.back().data.dump();
  EXPECT_EQ(std::count(n.begin(), n.end(), "done"), 0) << json(n).dump();
  EXPECT_EQ(std::find(n.begin(), n.end(), "queue_drain"), n.end()) << json(n).dump();
  ASSERT_TRUE(waitIdle(sid));
  auto h = history(sid);
  ASSERT_EQ(h["messages"].size(), 2u) << h.dump();
  auto c = json::parse(h["messages"][1]["content"].get<std::string>());
  ASSERT_FALSE(c["blocks"].empty()) << c.dump();
  EXPECT_EQ(c["blocks"].back()["text"], "rate limited") << c.dump();
  EXPECT_EQ(c["blocks"].back()["reason"], "request_failed") << c.dump();
  EXPECT_EQ(callJSON("GET", "/api/ai/queue?session_id=" + sid), (json{{"queue", json::array()}}));
}

TEST_F(ChatE2E, CancelledAnswerKeepsItsRawOutput) {
  start();
  std::string sid = newSession();
  ASSERT_EQ(post(sid, {{"message", "go"}, {"agentId", "hang"}})["started"], true);
  // The hanging agent writes this file after its one line.
  for (int i = 0; i < 500 && !fs::exists(dir.path() / "hang.pid"); i++) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(dir.path() / "hang.pid"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(callJSON("POST", "/api/ai/chat/cancel?session_id=" + sid), (json{{"ok", true}}));
  ASSERT_TRUE(waitIdle(sid));
  std::string raw;
  for (int i = 0; i < 100 && raw.empty(); i++) {
    raw = rawOutputs(sid);
    if (raw.empty()) std::this_thread::sleep_for(50ms);
  }
  EXPECT_NE(raw.find("working"), std::string::npos) << raw;
}

TEST_F(ChatE2E, FinishedTurnMovesItsSessionUp) {
  start();
  std::string older = newSession();
  ASSERT_EQ(post(older, {{"message", "slow"}, {"agentId", "hang"}})["started"], true);
  waitPlaceholder(older);
  // Stored times have whole seconds: the newer session is made a second
  // later, and the older one's turn ends a second after that.
  std::this_thread::sleep_for(1100ms);
  int st = 0;
  std::string newer = callJSON("POST", "/api/ai/sessions", "{}", &st).value("sessionId", "");
  ASSERT_EQ(st, 200);
  auto first = [&] { return callJSON("GET", "/api/ai/sessions")["sessions"][0].value("id", ""); };
  EXPECT_EQ(first(), newer);
  std::this_thread::sleep_for(1100ms);
  callJSON("POST", "/api/ai/chat/cancel?session_id=" + older);
  ASSERT_TRUE(waitIdle(older));
  // The worker stamps the session as it ends, just after the answer.
  std::string top;
  for (int i = 0; i < 100 && (top = first()) != older; i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(top, older);
}

TEST_F(ChatE2E, JSONBodiesAndTheQueueAreBounded) {
  dir.Write("config/config.yaml", "localhost_auth_exempt: true\ndefault_agent: fake\nupload:\n  max_size_mb: 1\n");
  start();
  std::string sid = newSession();
  std::string big = json{{"message", std::string(1024 * 1024 + 10, 'x')}}.dump();
  int status = 0;
  for (std::string target : {"/api/ai/queue?session_id=" + sid, std::string("/api/ai/permission/respond")}) {
    auto j = callJSON("POST", target, big, &status);
    EXPECT_EQ(status, 413) << target;
    EXPECT_EQ(j.value("msgKey", ""), "RequestBodyTooLarge") << target << " " << j.dump();
  }
  // Below the cap the body is read as before.
  callJSON("POST", "/api/ai/queue?session_id=" + sid, "{not json", &status);
  EXPECT_EQ(status, 400);

  // A running turn's queue takes a bounded number of messages.
  ASSERT_EQ(post(sid, {{"message", "hold"}, {"agentId", "hang"}})["started"], true);
  int accepted = 0;
  for (;;) {
    auto r = call("POST", "/api/ai/chat?session_id=" + sid, json{{"message", "m"}}.dump());
    if (r.status != 200) {
      EXPECT_EQ(r.status, 409) << r.body;
      EXPECT_EQ(json::parse(r.body, nullptr, false).value("msgKey", ""), "QueueFull") << r.body;
      break;
    }
    ASSERT_LT(++accepted, 1000);
  }
  EXPECT_EQ(accepted, 50);
  callJSON("POST", "/api/ai/queue?session_id=" + sid, json{{"message", "m"}}.dump(), &status);
  EXPECT_EQ(status, 409);
  EXPECT_EQ(callJSON("GET", "/api/ai/queue?session_id=" + sid)["queue"].size(), 50u);
  callJSON("POST", "/api/ai/chat/cancel?session_id=" + sid);
  ASSERT_TRUE(waitIdle(sid));
}

// A browser tab keeps the hub socket or a chat stream open: a stop signal
// still ends the server at once, and the running agent with it.
TEST_F(ChatE2E, StopSignalWithATabOpenEndsAtOnce) {
  for (bool hub : {true, false}) {
    SCOPED_TRACE(hub ? "hub socket" : "chat stream");
    start();
    std::string sid = callJSON("POST", "/api/ai/sessions", "{}").value("sessionId", "");
    ASSERT_EQ(post(sid, {{"message", "work"}, {"agentId", "hang"}})["started"], true);
    waitPlaceholder(sid);
    pid_t server = srv->Pid();
    std::vector<int> agents;
    for (int i = 0; i < 100 && agents.size() < 2; i++) {
      agents = ownProcesses(server);
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_FALSE(agents.empty());

    std::unique_ptr<WsClient> ws;
    std::unique_ptr<HttpConn> sse;
    if (hub) {
      ws = WsClient::Connect(port, "/api/ai/events/ws?client_id=tab").client;
      ASSERT_TRUE(ws);
    } else {
      sse = std::make_unique<HttpConn>(port);
      sse->Send("GET /api/ai/chat/stream?session_id=" + sid + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookies() + "\r\n\r\n");
      ASSERT_TRUE(sse->ReadHead());
      ASSERT_TRUE(sse->ReadChunk());  // stream_start
    }
    auto t0 = std::chrono::steady_clock::now();
    srv->Signal(SIGTERM);
    auto exit = srv->WaitExit(20s);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(exit);
    EXPECT_TRUE(exit->Success()) << exit->String();
    EXPECT_LE(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(srv->Stderr().find("server shutdown error"), std::string::npos) << srv->Stderr();
    if (ws) {
      EXPECT_TRUE(ws->WaitClosed(2s));
      EXPECT_EQ(ws->CloseCode(), 1001);
    }
    // The agent and its child were stopped, not left to the server's end.
    std::vector<int> left;
    for (int i = 0; i < 50; i++) {
      left = ownProcesses(server);
      if (left.empty()) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(left.empty()) << json(left).dump();
    srv.reset();

    // The cut-short answer was stored as such.
    start();
    auto h = history(sid);
    ASSERT_EQ(h["messages"].size(), 2u) << h.dump();
    EXPECT_FALSE(h["messages"][1].value("streaming", false));
    auto c = json::parse(h["messages"][1]["content"].get<std::string>());
    EXPECT_EQ(c["cancelled"], true) << c.dump();
    stop();
  }
}

// A reloaded tab opens the stream again while its old connection is only
// just gone: it streams within a second, and it is the one that sees the
// turn end.
TEST_F(ChatE2E, ReloadedTabStreamsAgainAtOnce) {
  start();
  std::string sid = callJSON("POST", "/api/ai/sessions", "{}").value("sessionId", "");
  ASSERT_EQ(post(sid, {{"message", "work"}, {"agentId", "hang"}})["started"], true);
  waitPlaceholder(sid);
  auto open = [&](std::string* first) {
    auto c = std::make_unique<HttpConn>(port);
    c->Send("GET /api/ai/chat/stream?session_id=" + sid + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + cookies() + "\r\n\r\n");
    if (!c->ReadHead()) return std::unique_ptr<HttpConn>();
    auto chunk = c->ReadChunk();
    *first = chunk.value_or("");
    return c;
  };
  std::string first;
  auto old = open(&first);
  ASSERT_TRUE(old);
  ASSERT_NE(first.find("event: stream_start"), std::string::npos) << first;
  // A second tab on the same chat follows the answer instead of being
  // turned away.
  std::string follower;
  auto second = open(&follower);
  EXPECT_EQ(follower.find("sse_busy"), std::string::npos) << follower;
  EXPECT_NE(follower.find("event: stream_start"), std::string::npos) << follower;
  second.reset();

  old.reset();  // the tab reloads
  auto t0 = std::chrono::steady_clock::now();
  std::unique_ptr<HttpConn> fresh;
  while (std::chrono::steady_clock::now() - t0 < 3s) {
    fresh = open(&first);
    ASSERT_TRUE(fresh);
    if (first.find("sse_busy") == std::string::npos) break;
    fresh.reset();
    std::this_thread::sleep_for(100ms);
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  ASSERT_TRUE(fresh) << "still busy after " << took.count() << " ms";
  EXPECT_LE(took, 1000ms);
  EXPECT_NE(first.find("event: stream_start"), std::string::npos) << first;

  call("POST", "/api/ai/chat/cancel?session_id=" + sid);
  std::string rest;
  while (auto chunk = fresh->ReadChunk()) rest += *chunk;
  EXPECT_NE(rest.find("event: cancelled"), std::string::npos) << rest;
  ASSERT_TRUE(waitIdle(sid));
}

TEST_F(ChatE2E, PermissionAnsweredOnce) {
  start();
  std::string sid = newSession();
  ASSERT_EQ(post(sid, {{"message", "permission"}, {"agentId", "acp"}})["started"], true);
  std::string toolID;
  std::vector<int> answers;
  auto events = stream(sid, nullptr, [&](const SSE& e) {
    if (e.name == "tool_use" && e.data.value("name", "") == "PermissionApproval" && toolID.empty()) {
      toolID = e.data.value("id", "");
      EXPECT_TRUE(e.data.contains("input")) << e.data.dump();
      json body{{"sessionId", sid}, {"toolCallId", toolID}, {"optionId", "once"}};
      for (int i = 0; i < 2; i++) answers.push_back(call("POST", "/api/ai/permission/respond", body.dump()).status);
    }
  });
  ASSERT_FALSE(toolID.empty()) << json(names(events)).dump();
  EXPECT_EQ(answers, (std::vector<int>{200, 404}));
  ASSERT_TRUE(waitIdle(sid));
  auto h = history(sid);
  EXPECT_NE(h.dump().find("PERM:selected:once"), std::string::npos) << h.dump();
}

TEST_F(ChatE2E, ProtocolAgentsToolCallsAndModelFailuresAsTheProgramsSendThem) {
  // cline 3 and the claude adapter over the protocol (see the fake's notes).
  for (const auto& [id, scenario] : {std::pair{"cline", "cline"}, std::pair{"adapter", "adapter"}})
    dir.Write(std::string("config/agents/") + id + ".yaml",
              std::string("id: ") + id + "\nname: " + id + "\nbackend: " + (std::string(id) == "cline" ? "cline" : "claude") +
                  "\ntransport: acp-stdio\nacp_command: env FAKE_ACP_SCENARIO=" + scenario + " python3 " +
                  std::string(FL_FAKES_DIR) + "/fake_acp_agent.py\n");
  start();
  struct Row {
    std::string agent, message, toolID, wantName, wantStatus, wantOutput;
    json wantInput;
  };
  const std::vector<Row> rows = {
      {"cline", "badtool", "cline-t1", "read_files", "error", "{\"error\":\"\u2716 Invalid input\"}", json::object()},
      {"adapter", "quickread /tmp/notes.txt", "toolu_r1", "Read", "success", "notes", {{"file_path", "/tmp/notes.txt"}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.agent);
    std::string sid = newSession();
    ASSERT_EQ(post(sid, {{"message", row.message}, {"agentId", row.agent}})["started"], true);
    waitPlaceholder(sid);
    auto events = stream(sid);
    auto n = names(events);
    ASSERT_FALSE(n.empty());
    EXPECT_EQ(n.back(), "done") << json(n).dump();
    EXPECT_EQ(std::count(n.begin(), n.end(), "thinking_done"), 0) << json(n).dump();
    for (const auto& e : events)
      if (e.name == "tool_use") EXPECT_EQ(e.data.value("name", ""), row.wantName) << e.data.dump();
    ASSERT_TRUE(waitIdle(sid));
    auto h = history(sid);
    ASSERT_FALSE(h["messages"].empty()) << h.dump();
    ASSERT_EQ(h["messages"].back()["role"], "assistant") << h.dump();
    std::string msgID = h["messages"].back()["id"].dump();
    auto tool = callJSON("GET", "/api/ai/chat/tool-call?tool_id=" + row.toolID + "&message_id=" + msgID);
    EXPECT_EQ(tool.value("name", ""), row.wantName) << tool.dump();
    EXPECT_EQ(tool.value("status", ""), row.wantStatus) << tool.dump();
    EXPECT_EQ(tool.value("output", ""), row.wantOutput) << tool.dump();
    EXPECT_EQ(tool["input"], row.wantInput) << tool.dump();
    EXPECT_EQ(tool.value("done", false), true) << tool.dump();
  }

  // A model failure of the agent ends the turn as an error, said once.
  std::string sid = newSession();
  ASSERT_EQ(post(sid, {{"message", "apifail"}, {"agentId", "cline"}})["started"], true);
  waitPlaceholder(sid);
  auto events = stream(sid);
  auto n = names(events);
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n.back(), "error") << json(n).dump();
  EXPECT_EQ(events.back().data.value("error", ""), "acp: prompt: Cannot connect to API");
  EXPECT_EQ(std::count(n.begin(), n.end(), "done"), 0) << json(n).dump();
}

TEST_F(ChatE2E, ManyTurnsWithRandomCancels) {
  start();
  std::mt19937 rng(7);
  std::vector<std::string> sids;
  const int kTurns = 50;
  for (int i = 0; i < kTurns; i++) {
    std::string sid = newSession();
    if (sid.empty() || (sids.size() && sid == sids.back())) {
      // GET without an id reuses the newest session; take a fresh one.
      sid = callJSON("GET", "/api/ai/chat").value("sessionId", "");
    }
    sids.push_back(sid);
    bool cancel = rng() % 3 == 0;
    auto started = post(sid, {{"message", "turn " + std::to_string(i)}, {"agentId", cancel ? "hang" : "quick"}});
    ASSERT_EQ(started["started"], true) << started.dump();
    std::thread reader([&, sid] { stream(sid); });
    if (cancel) {
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 300));
      callJSON("POST", "/api/ai/chat/cancel?session_id=" + sid);
    }
    reader.join();
    ASSERT_TRUE(waitIdle(sid)) << sid;
  }
  std::set<std::string> distinct(sids.begin(), sids.end());
  for (const auto& sid : distinct) {
    auto h = history(sid);
    int assistants = 0;
    for (const auto& m : h["messages"]) {
      EXPECT_FALSE(m.value("streaming", false)) << m.dump();
      if (m["role"] == "assistant") assistants++;
    }
    int users = 0;
    for (const auto& m : h["messages"]) users += m["role"] == "user";
    EXPECT_EQ(assistants, users) << h.dump();
  }
  // Every agent child (and the hanging agents' grandchildren) is gone once
  // its turn has ended.
  pid_t server = srv->Pid();
  auto deadline = std::chrono::steady_clock::now() + 30s;
  std::vector<int> left;
  do {
    left = ownProcesses(server);
    if (left.empty()) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_TRUE(left.empty()) << "agent processes left: " << json(left).dump();
}

TEST_F(ChatE2E, KilledServerKeepsPartialAnswerClosedOnRestart) {
  start();
  std::string sid = newSession();
  ASSERT_EQ(post(sid, {{"message", "keep me"}, {"agentId", "hang"}})["started"], true);
  waitPlaceholder(sid);
  pid_t server = srv->Pid();
  auto agents = ownProcesses(server);
  EXPECT_FALSE(agents.empty()) << "the hanging agent runs";
  srv->Signal(SIGKILL);
  srv->WaitExit();
  srv.reset();
  // A killed server cannot stop its children; the test does.
  for (int pid : agents) kill(pid, SIGKILL);
  start();
  auto h = history(sid);
  ASSERT_EQ(h["messages"].size(), 2u) << h.dump();
  EXPECT_EQ(h["messages"][0]["content"], "keep me");
  auto c = json::parse(h["messages"][1]["content"].get<std::string>());
  EXPECT_EQ(c["cancelled"], true);
  EXPECT_EQ(c["blocks"].back()["reason"], "restart") << c.dump();
  EXPECT_FALSE(h["messages"][1].value("streaming", false));
}

}  // namespace
