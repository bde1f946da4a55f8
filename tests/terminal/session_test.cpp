#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <regex>
#include <thread>

#include "fake_ws.h"
#include "support/support.h"
#include "terminal/session.h"

using namespace fl::terminal;
using fl::test::FakeWebSocket;
using fl::test::TempDir;
using namespace std::chrono_literals;

namespace {

fl::model::TerminalConfig config(std::string idle = "0") {
  fl::model::TerminalConfig c;
  c.Enabled = true;
  c.IdleTimeout = std::move(idle);
  c.BufferLines = 2000;
  c.MaxLineBytes = 65536;
  c.MaxBufferMB = 4;
  c.MaxSessions = 10;
  return c;
}

struct Started {
  std::shared_ptr<Session> s;
  std::shared_ptr<std::atomic<int>> closes = std::make_shared<std::atomic<int>>(0);
};

// A Status as a gtest assertion, so a failure shows its text.
testing::AssertionResult Succeeded(const fl::Status& st) {
  if (st) return testing::AssertionSuccess();
  return testing::AssertionFailure() << st.error();
}

Started start(const std::string& shell, const std::string& cwd, std::string idle = "0") {
  Started st;
  SessionOptions o;
  o.ProjectPath = cwd;
  o.Cwd = cwd;
  o.Config = config(std::move(idle));
  o.Shell = shell;
  auto closes = st.closes;
  o.OnClose = [closes](const std::string&) { (*closes)++; };
  auto started = Session::Start(std::move(o));
  EXPECT_TRUE(started) << started.error();
  if (started) st.s = std::move(*started);
  return st;
}

// Attaches a browser that has sent its size, so the shell's output reaches
// it live (typeUntil covers what an attach may still hold back).
std::shared_ptr<FakeWebSocket> watch(Session& s) {
  auto c = std::make_shared<FakeWebSocket>();
  EXPECT_TRUE(Succeeded(s.Connect(c)));
  EXPECT_TRUE(Succeeded(s.HandleResize(80, 24)));
  return c;
}

// Types text repeatedly until the live output of conn shows needle (output
// right after an attach may be held back until the browser's resize).
bool typeUntil(Session& s, FakeWebSocket& conn, const std::string& text, const std::string& needle) {
  for (int i = 0; i < 60; i++) {
    if (!s.HandleInput(text)) return false;
    if (conn.WaitOutput(needle, 250ms)) return true;
  }
  return false;
}

// Types numbered probes until the shell answers one (what is typed before
// the shell reads its terminal may be lost), then waits for the answer to
// the last one typed: the shell has read everything typed before it, so
// what the test types next is not queued behind probes.
bool shellReads(Session& s, FakeWebSocket& conn) {
  auto answer = [](int i) { return "probe_" + std::to_string(1000 + i) + "\r\n"; };
  int typed = 0;
  for (bool answered = false; !answered;) {
    if (typed == 60 || !s.HandleInput("echo probe_$((1000+" + std::to_string(++typed) + "))\n")) return false;
    answered = conn.WaitFrames(
        [&](const auto&) {
          std::string out = conn.Output();
          for (int i = 1; i <= typed; i++)
            if (out.find(answer(i)) != std::string::npos) return true;
          return false;
        },
        250ms);
  }
  return conn.WaitOutput(answer(typed), 60s);
}

bool pidAlive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(TerminalSession, AttachReplayReplaceAndDetach) {
  TempDir dir;
  // cat prints nothing of its own, so the scroll-back holds only what the
  // test typed (the terminal echoes it, cat repeats it).
  auto st = start("cat", dir.str());
  Session& s = *st.s;
  EXPECT_TRUE(std::regex_match(s.ID(), std::regex("[0-9a-f]{16}"))) << s.ID();
  EXPECT_TRUE(s.IsRunning());

  auto first = std::make_shared<FakeWebSocket>();
  ASSERT_TRUE(Succeeded(s.Connect(first)));
  auto frames = first->Frames();
  ASSERT_EQ(frames.size(), 1u) << "an empty scroll-back sends only the status";
  EXPECT_EQ(frames[0].dump(), nlohmann::json({{"type", "status"}, {"sessionId", s.ID()}, {"cwd", dir.str()}, {"running", true}}).dump());

  ASSERT_TRUE(Succeeded(s.HandleInput("hello-1\n")));
  ASSERT_TRUE(first->WaitOutput("hello-1\r\nhello-1")) << first->Output();

  auto second = std::make_shared<FakeWebSocket>();
  ASSERT_TRUE(Succeeded(s.Connect(second)));
  EXPECT_TRUE(first->Closed());
  EXPECT_EQ(first->CloseCode(), 4001);
  EXPECT_EQ(first->CloseReason(), "replaced by new client");
  frames = second->Frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0]["type"], "replay");
  EXPECT_NE(frames[0]["data"].get<std::string>().find("hello-1"), std::string::npos);
  EXPECT_EQ(frames[1]["type"], "status");

  // The replaced connection ending changes nothing for the new one.
  s.Disconnect(first);
  EXPECT_FALSE(second->Closed());

  // After the browser's resize, live output flows again.
  ASSERT_TRUE(Succeeded(s.HandleResize(100, 30)));
  EXPECT_TRUE(typeUntil(s, *second, "live\n", "live\r\n"));

  s.Disconnect(second);
  EXPECT_EQ(second->CloseCode(), 1000);
  EXPECT_EQ(second->CloseReason(), "client disconnected");
  EXPECT_TRUE(s.IsRunning());

  s.Close();
  EXPECT_FALSE(s.IsRunning());
  EXPECT_EQ(s.HandleInput("x").error(), "PTY not available");
  EXPECT_FALSE(s.HandleResize(1, 1));
  EXPECT_EQ(s.Connect(std::make_shared<FakeWebSocket>()).error(), "session is closed");
  s.Join();
  EXPECT_EQ(st.closes->load(), 1);
  EXPECT_TRUE(s.Finished());
}

TEST(TerminalSession, ShellEndingSendsExitFrame) {
  struct Case {
    const char* name;
    std::string command;
    std::string frame;
  };
  const std::vector<Case> cases = {
      {"exit status 0 leaves the code out", "exit\n", R"({"type":"exit"})"},
      {"exit status 2", "exit 2\n", R"({"code":2,"type":"exit"})"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto st = start("/bin/sh", dir.str());
    auto conn = std::make_shared<FakeWebSocket>();
    ASSERT_TRUE(Succeeded(st.s->Connect(conn)));
    ASSERT_TRUE(Succeeded(st.s->HandleInput(c.command)));
    ASSERT_TRUE(conn->WaitFrames([](const auto& fs) { return !fs.empty() && fs.back()["type"] == "exit"; })) << c.name;
    EXPECT_EQ(conn->Frames().back().dump(), c.frame) << c.name;
    st.s->Join();
    EXPECT_FALSE(st.s->IsRunning()) << c.name;
    EXPECT_FALSE(conn->Closed()) << c.name << ": the connection stays open after an exit";
    EXPECT_EQ(st.closes->load(), 1) << c.name;
    EXPECT_EQ(st.s->HandleInput("x").error(), "PTY not available") << c.name;
  }
}

TEST(TerminalSession, ResizeSetsTheTerminalSize) {
  TempDir dir;
  auto st = start("/bin/sh", dir.str());
  auto conn = watch(*st.s);
  ASSERT_TRUE(Succeeded(st.s->HandleResize(123, 45)));
  EXPECT_TRUE(typeUntil(*st.s, *conn, "stty size\n", "45 123")) << conn->Output();
  st.s->Close();
  st.s->Join();
}

TEST(TerminalSession, StartsInTheFolderWithTerminalVariables) {
  TempDir dir;
  auto st = start("/bin/sh", dir.str());
  auto conn = watch(*st.s);
  EXPECT_TRUE(typeUntil(*st.s, *conn, "echo \"at=$(pwd) t=$TERM c=$COLORTERM\"\n",
                        "at=" + dir.str() + " t=xterm-256color c=truecolor"))
      << conn->Output();
  st.s->Close();
  st.s->Join();
}

TEST(TerminalSession, CloseStopsTheShellAndItsJobs) {
  TempDir dir;
  // An interactive bash runs each job in a process group of its own.
  std::string shell = access("/bin/bash", X_OK) == 0 ? "/bin/bash" : "/bin/sh";
  auto st = start(shell, dir.str());
  auto conn = watch(*st.s);
  ASSERT_TRUE(shellReads(*st.s, *conn)) << conn->Output();
  ASSERT_TRUE(Succeeded(st.s->HandleInput("sleep 300 & echo bg=$!; sleep 301 | cat & echo bg2=$!; echo fl_$((40+2))\n")));
  ASSERT_TRUE(conn->WaitOutput("fl_42", 60s)) << conn->Output();
  std::smatch m1, m2;
  std::string text = conn->Output();
  ASSERT_TRUE(std::regex_search(text, m1, std::regex("bg=(\\d+)"))) << text;
  ASSERT_TRUE(std::regex_search(text, m2, std::regex("bg2=(\\d+)"))) << text;
  pid_t job1 = std::stoi(m1[1]), job2 = std::stoi(m2[1]);
  ASSERT_TRUE(pidAlive(job1));
  ASSERT_TRUE(Succeeded(st.s->HandleInput("sleep 302\n")));  // a foreground job too

  st.s->Close();
  EXPECT_TRUE(conn->Closed());
  EXPECT_EQ(conn->CloseCode(), 1000);
  EXPECT_EQ(conn->CloseReason(), "session closed");
  EXPECT_TRUE(fl::test::WaitProcessesGone({st.s->Pid(), job1, job2}));
  st.s->Join();
  EXPECT_EQ(st.closes->load(), 1);
  // A second Close returns at once.
  st.s->Close();
}

TEST(TerminalSession, IdleTimeoutClosesOnlyWithoutBrowser) {
  TempDir dir;
  auto idle = start("cat", dir.str(), "300ms");
  auto conn = std::make_shared<FakeWebSocket>();
  ASSERT_TRUE(Succeeded(idle.s->Connect(conn)));
  std::this_thread::sleep_for(800ms);
  EXPECT_TRUE(idle.s->IsRunning()) << "an attached browser stops the idle timer";
  idle.s->Disconnect(conn);
  idle.s->Join();  // ends once the idle timer closed it
  EXPECT_FALSE(idle.s->IsRunning());
  EXPECT_EQ(idle.closes->load(), 1);

  // Never attached: the timer runs from creation.
  auto never = start("cat", dir.str(), "200ms");
  never.s->Join();
  EXPECT_EQ(never.closes->load(), 1);
}

TEST(TerminalSession, NoIdleClosingForZeroOrUnparsableTimeouts) {
  TempDir dir;
  std::vector<Started> sessions;
  for (const char* t : {"0", "", "-5m", "soon"}) sessions.push_back(start("cat", dir.str(), t));
  std::this_thread::sleep_for(500ms);
  for (auto& st : sessions) {
    EXPECT_TRUE(st.s->IsRunning());
    st.s->Close();
    st.s->Join();
  }
}

TEST(TerminalSession, StartFailures) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string shell, cwd, errPrefix;
  };
  const std::vector<Case> cases = {
      {"unknown shell", "no-such-shell-here", dir.str(), "shell not found: "},
      {"missing folder", "/bin/sh", (dir.path() / "missing").string(), "failed to start PTY: "},
  };
  for (const auto& c : cases) {
    SessionOptions o;
    o.Cwd = c.cwd;
    o.Config = config();
    o.Shell = c.shell;
    auto started = Session::Start(o);
    EXPECT_FALSE(started) << c.name;
    EXPECT_EQ(started.error().rfind(c.errPrefix, 0), 0u) << c.name << ": " << started.error();
  }
}

}  // namespace
