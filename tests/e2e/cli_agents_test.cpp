// End-to-end: command-line agents driven the way the web client drives them
// (the transport chosen once through the session update, then messages
// without a transport), against the real server with the fake agent
// programs in place of codex, opencode, qodercli and cline.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/server_process.h"
#include "support/support.h"

using namespace fl;
using namespace fl::test;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

class CLIAgentsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "bin");
    fs::create_directories(project());
    dir.Write("project/README.md", "# readme");
    std::string dialects = std::string(FL_FAKES_DIR) + "/fake_dialects.py";
    std::string acp = "python3 " + std::string(FL_FAKES_DIR) + "/fake_acp_agent.py";
    // Each agent's own transport is the protocol one; the user switches the
    // session to the command line.
    for (const char* kind : {"codex", "opencode", "cline", "pi"})
      dir.Write(std::string("config/agents/") + kind + ".yaml",
                std::string("id: ") + kind + "\nname: " + kind + "\nbackend: " + kind + "\ncommand: " + dialects +
                    "\ntransport: acp-stdio\nacp_command: " + acp + "\nmodels:\n  - {id: listed/first, name: First}\n");
    std::string agent = std::string(FL_FAKES_DIR) + "/fake_agent";
    script("qoder-logged-out", "exec " + agent + " --fake-scenario=logged_out \"$@\"\n");
    script("qoder-stream", "exec " + agent + " --fake-scenario=stream \"$@\"\n");
    dir.Write("config/agents/qoder.yaml", "id: qoder\nname: qoder\nbackend: qoder\ncommand: " +
                                              (dir.path() / "bin" / "qoder").string() + "\n");
  }
  void TearDown() override {
    if (!srv) return;
    srv->Signal(SIGTERM);
    srv->WaitExit();
  }

  fs::path project() const { return dir.path() / "project"; }
  void script(const std::string& name, const std::string& body) {
    auto p = dir.Write("bin/" + name, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
  }
  // The program the qoder agent runs from now on.
  void qoderIs(const std::string& name) {
    fs::remove(dir.path() / "bin" / "qoder");
    fs::create_symlink(dir.path() / "bin" / name, dir.path() / "bin" / "qoder");
  }

  void start(const std::string& agent, std::vector<std::string> env = {}) {
    dir.Write("config/config.yaml", "localhost_auth_exempt: true\ndefault_agent: " + agent + "\n");
    port = FreePort();
    env.push_back("PATH=" + (dir.path() / "bin").string() + ":/usr/bin:/bin");
    env.push_back("HOME=" + dir.str());
    srv = std::make_unique<ServerProcess>(ServerProcess::Options{
        .args = {"--data-dir", (dir.path() / "data").string(), "--port", std::to_string(port)},
        .cwd = dir.str(),
        .extraEnv = env});
    ASSERT_TRUE(srv->WaitForPort(port)) << srv->Stderr();
  }

  json call(const std::string& method, const std::string& target, const json& body = nullptr) {
    std::vector<std::string> h{"Cookie: fl" + std::to_string(port) + "_fernlathe_project=" + project().string()};
    if (!body.is_null()) h.push_back("Content-Type: application/json");
    auto r = Fetch(port, method, target, h, body.is_null() ? "" : body.dump());
    return json::parse(r.body, nullptr, false);
  }
  std::string newSession() { return call("GET", "/api/ai/chat").value("sessionId", ""); }
  json history(const std::string& sid) { return call("GET", "/api/ai/chat?session_id=" + sid + "&limit=100"); }
  bool waitIdle(const std::string& sid) {
    for (int i = 0; i < 600; ++i) {
      auto h = history(sid);
      bool streaming = false;
      for (const auto& m : h["messages"]) streaming |= m.value("streaming", false);
      if (!h.value("running", true) && !streaming) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Sends a message the way the web client does (no transport) and returns
  // the stored answer once the turn is over.
  json turn(const std::string& sid, const std::string& message) {
    auto started = call("POST", "/api/ai/chat?session_id=" + sid, json{{"message", message}});
    EXPECT_EQ(started.value("started", false), true) << started.dump();
    EXPECT_TRUE(waitIdle(sid));
    auto msgs = history(sid)["messages"];
    if (msgs.empty()) return json();
    auto answer = json::parse(msgs.back()["content"].get<std::string>(), nullptr, false);
    EXPECT_TRUE(answer.is_object()) << msgs.back().dump();
    return answer.is_object() ? answer : json{{"blocks", json::array()}};
  }
  static std::string texts(const json& answer, const char* type) {
    std::string out;
    for (const auto& b : answer["blocks"])
      if (b["type"] == type) out += b.value("text", "") + "|";
    return out;
  }
  json record() const { return json::parse(ReadFile(project() / "fake-record.json"), nullptr, false); }
  std::vector<std::string> argv() const { return record()["argv"].get<std::vector<std::string>>(); }
  static bool has(const std::vector<std::string>& v, const std::string& s) {
    return std::find(v.begin(), v.end(), s) != v.end();
  }

  TempDir dir;
  int port = 0;
  std::unique_ptr<ServerProcess> srv;
};

// The session's stored transport decides: after the session update to the
// command line, follow-ups resume codex's own thread (not the chat session
// id, which codex answers with "no rollout found").
TEST_F(CLIAgentsE2E, CodexFollowUpsResumeItsOwnThread) {
  start("codex");
  std::string sid = newSession();
  ASSERT_FALSE(sid.empty());
  EXPECT_EQ(call("PATCH", "/api/ai/session/update?session_id=" + sid, json{{"transport", "cli"}}), (json{{"ok", true}}));
  const char* messages[] = {"hello", "and then?", "--version"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(messages[i]);
    json answer = turn(sid, messages[i]);
    EXPECT_EQ(texts(answer, "warning"), "") << answer.dump();
    EXPECT_NE(texts(answer, "text"), "") << answer.dump();
    auto args = argv();
    // No model was chosen: the agent's listed model is not passed.
    EXPECT_FALSE(has(args, "listed/first"));
    if (i == 0) {
      EXPECT_FALSE(has(args, "resume"));
      continue;
    }
    EXPECT_TRUE(has(args, "resume"));
    EXPECT_TRUE(has(args, "thr-123")) << json(args).dump();
    EXPECT_FALSE(has(args, sid));
    // The codex footer is no part of the answer.
    EXPECT_EQ(texts(answer, "text").find("tokens used"), std::string::npos) << answer.dump();
    EXPECT_EQ(args.back(), messages[i]);
  }
}

// codex on a follow-up turn whose model calls fail: the retry notice is a
// warning, the failure ends the turn as failed (never an empty "done").
TEST_F(CLIAgentsE2E, CodexFollowUpModelFailureFailsTheTurn) {
  start("codex");
  std::string sid = newSession();
  call("PATCH", "/api/ai/session/update?session_id=" + sid, json{{"transport", "cli"}});
  json answer = turn(sid, "hello");
  EXPECT_NE(texts(answer, "text"), "") << answer.dump();
  answer = turn(sid, "variant:overload");
  EXPECT_TRUE(has(argv(), "resume"));
  EXPECT_EQ(texts(answer, "text"), "") << answer.dump();
  EXPECT_EQ(texts(answer, "warning"),
            "Reconnecting... 1/1| We're currently experiencing high demand, which may cause temporary errors.|")
      << answer.dump();
  ASSERT_FALSE(answer["blocks"].empty());
  EXPECT_EQ(answer["blocks"].back()["reason"], "request_failed") << answer.dump();
}

// pi 0.73.1 takes its message from standard input (it refuses "--"): a turn
// runs, also for a message that looks like one of its options.
TEST_F(CLIAgentsE2E, PiRunsTurnsWithItsMessageOnStandardInput) {
  start("pi");
  std::string sid = newSession();
  call("PATCH", "/api/ai/session/update?session_id=" + sid, json{{"transport", "cli"}});
  for (const char* message : {"hello", "--version"}) {
    SCOPED_TRACE(message);
    json answer = turn(sid, message);
    EXPECT_EQ(texts(answer, "warning"), "") << answer.dump();
    EXPECT_EQ(texts(answer, "text"), "Reading.|") << answer.dump();
    EXPECT_FALSE(has(argv(), "--"));
    std::string got = record().value("message", "");
    ASSERT_GE(got.size(), std::string(message).size());
    EXPECT_EQ(got.substr(got.size() - std::string(message).size()), message);
  }
  // The second turn resumed pi's own session.
  EXPECT_TRUE(has(argv(), "pi-sess-9")) << json(argv()).dump();
}

// The same for opencode, whose message goes on standard input: it reaches
// the model as typed (never quoted) and a message that looks like an option
// is a message.
TEST_F(CLIAgentsE2E, OpenCodeFollowUpsResumeItsOwnSession) {
  start("opencode");
  std::string sid = newSession();
  ASSERT_FALSE(sid.empty());
  call("PATCH", "/api/ai/session/update?session_id=" + sid, json{{"transport", "cli"}});
  const char* messages[] = {"please read the readme with a tool", "--version", "-h"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(messages[i]);
    json answer = turn(sid, messages[i]);
    EXPECT_EQ(texts(answer, "warning"), "") << answer.dump();
    EXPECT_EQ(texts(answer, "text"), "Hello|") << answer.dump();
    auto args = argv();
    EXPECT_FALSE(has(args, "listed/first"));
    EXPECT_EQ(has(args, "ses_oc1"), i > 0) << json(args).dump();
    EXPECT_FALSE(has(args, sid));
    std::string message = record().value("message", "");
    ASSERT_GE(message.size(), std::string(messages[i]).size());
    EXPECT_EQ(message.substr(message.size() - std::string(messages[i]).size()), messages[i]);
    EXPECT_EQ(message.find('"' + std::string(messages[i])), std::string::npos) << message;
  }
}

// A failed model call of opencode ends the turn at once with its message.
TEST_F(CLIAgentsE2E, OpenCodeModelFailureIsTheTurnsError) {
  start("opencode");
  std::string sid = newSession();
  call("PATCH", "/api/ai/session/update?session_id=" + sid, json{{"transport", "cli"}});
  // The fake keeps running for a minute after the line; the turn ends at
  // the line, long before.
  json answer = turn(sid, "variant:apierror");
  EXPECT_NE(texts(answer, "warning").find("fake upstream failure 500"), std::string::npos) << answer.dump();
}

// qodercli without a login: the failure is the turn's error (not an answer)
// and its session id is not kept; a later resume of an id the program no
// longer knows starts a new session once, with a warning, and keeps it.
TEST_F(CLIAgentsE2E, QoderLoginFailureAndRefusedResume) {
  qoderIs("qoder-logged-out");
  // The program knows no earlier session: every resume is refused.
  start("qoder", {"FAKE_AGENT_KNOWN_SESSIONS=", "FAKE_AGENT_RECORD=" + (project() / "fake-record.json").string()});
  std::string sid = newSession();
  json answer = turn(sid, "hello");
  EXPECT_EQ(texts(answer, "text"), "") << answer.dump();
  EXPECT_NE(texts(answer, "warning").find("Not logged in"), std::string::npos) << answer.dump();

  // Logged in now; the earlier failure left no session id behind, so the
  // next turn does not resume "9bdda47e-…".
  qoderIs("qoder-stream");
  answer = turn(sid, "again");
  EXPECT_NE(texts(answer, "text").find("All good"), std::string::npos) << answer.dump();
  EXPECT_EQ(texts(answer, "warning"), "") << answer.dump();
  EXPECT_FALSE(has(argv(), "--resume"));

  // The session it saved is gone again (refused as unknown): one fresh
  // start, said in a warning.
  answer = turn(sid, "once more");
  EXPECT_NE(texts(answer, "text").find("All good"), std::string::npos) << answer.dump();
  EXPECT_NE(texts(answer, "warning").find("could not resume"), std::string::npos) << answer.dump();
  EXPECT_FALSE(has(argv(), "--resume"));
}

// cline 3 on the command line: the message as an argument after "--", its
// agent_event lines shown as thinking, text, a tool card and usage; its
// own settings are left alone.
TEST_F(CLIAgentsE2E, Cline3CompletesATurn) {
  start("cline");
  std::string sid = newSession();
  call("PATCH", "/api/ai/session/update?session_id=" + sid, json{{"transport", "cli"}});
  for (const char* message : {"hello", "next"}) {
    SCOPED_TRACE(message);
    json answer = turn(sid, message);
    EXPECT_EQ(texts(answer, "warning"), "") << answer.dump();
    EXPECT_EQ(texts(answer, "text"), "Hello world| Done.|") << answer.dump();
    EXPECT_EQ(texts(answer, "thinking"), "Let me look|") << answer.dump();
    bool tool = false;
    for (const auto& b : answer["blocks"])
      if (b["type"] == "tool_use") tool = b.value("name", "") == "read_files" && b.value("status", "") == "success";
    EXPECT_TRUE(tool) << answer.dump();
    EXPECT_EQ(answer["metadata"]["inputTokens"], 260);
    EXPECT_FALSE(fs::exists(dir.path() / ".cline"));
  }
  // Nothing to resume: the second turn carries the conversation itself.
  std::string message = record().value("message", "");
  EXPECT_NE(message.find("Assistant: Hello world"), std::string::npos) << message;
  EXPECT_EQ(message.substr(message.size() - 4), "next");
}

// cline 3 on a failed model call: the user sees the provider's reason, not
// "AI request failed: error".
TEST_F(CLIAgentsE2E, Cline3ModelFailureShowsItsReason) {
  start("cline");
  std::string sid = newSession();
  call("PATCH", "/api/ai/session/update?session_id=" + sid, json{{"transport", "cli"}});
  json answer = turn(sid, "variant:apierror");
  EXPECT_NE(texts(answer, "warning").find("fake upstream failure 500"), std::string::npos) << answer.dump();
  EXPECT_EQ(texts(answer, "warning").find("AI request failed"), std::string::npos) << answer.dump();
}

// What an agent leaves running ends with its run: cline 3 starts its hub
// daemon in a session of its own, which is ended when the turn's program
// ends, and when the server stops during a turn.
TEST_F(CLIAgentsE2E, AgentDaemonsEndWithTheirRunAndWithTheServer) {
  const fs::path pidFile = project() / "fake-cline-daemon.pid";
  auto daemon = [&] {
    for (int i = 0; i < 600 && !fs::exists(pidFile); ++i) std::this_thread::sleep_for(20ms);
    return pid_t(std::atoi(ReadFile(pidFile).c_str()));
  };
  // Gone, or a zombie nobody has reaped yet.
  auto ended = [](pid_t pid) {
    for (int i = 0; i < 500; ++i) {
      std::string stat;
      std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
      if (!std::getline(f, stat) || stat.find(") Z") != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  start("cline");
  std::string sid = newSession();
  call("PATCH", "/api/ai/session/update?session_id=" + sid, json{{"transport", "cli"}});
  json answer = turn(sid, "hello");
  EXPECT_EQ(texts(answer, "text"), "Hello world| Done.|") << answer.dump();
  pid_t first = daemon();
  ASSERT_GT(first, 0);
  EXPECT_TRUE(ended(first)) << "the daemon outlived its turn";
  fs::remove(pidFile);

  auto started = call("POST", "/api/ai/chat?session_id=" + sid, json{{"message", "variant:hang"}});
  ASSERT_EQ(started.value("started", false), true) << started.dump();
  pid_t second = daemon();
  ASSERT_GT(second, 0);
  srv->Signal(SIGTERM);
  srv->WaitExit();
  srv.reset();
  EXPECT_TRUE(ended(second)) << "the daemon outlived the server";
}

}  // namespace
