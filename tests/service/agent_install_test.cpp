// The installer of agent programs without a socket: events in order, the
// environment without secrets, heartbeats, overlong lines, failures, the
// one-at-a-time slot, and that every child is gone when it ends.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "service/agent_install.h"
#include "support/support.h"

using namespace fl;
using namespace std::chrono_literals;
using service::AgentInstaller;

namespace {

// Each test writes a small shell script into a temporary folder, installs it through an
// AgentInstaller and checks what a recording sink was told. Control goes from TryAcquire, which
// hands out the slot, to Run, which reports each step by calling the sink. Run returns only when
// the installation has ended, so events are mostly read afterwards without the lock. The stop test
// is the exception: it runs the installer on a second thread and polls the sink under its mutex.
// The environment filter is checked separately, as a plain function over a list of strings.
struct Recorded {
  std::string name;
  nlohmann::ordered_json data;
};

// Plays the client's side of the connection. Both callbacks lock, because the stop test reads the
// events while the installer's thread is still adding to them.
class RecordingSink : public service::InstallSink {
 public:
  bool Event(const std::string& name, const nlohmann::ordered_json& data) override {
    std::lock_guard lk(mu);
    events.push_back({name, data});
    // The event is stored before the answer is given, so the one that reaches the limit is still
    // recorded: with goneAfter 5 the fifth event is kept and answered with false.
    return int(events.size()) < goneAfter;
  }
  // Answers true even after goneAfter is reached, so a test learns about a leaving client through
  // Event alone.
  bool Heartbeat() override {
    std::lock_guard lk(mu);
    heartbeats++;
    return true;
  }
  // Takes no lock, so call it only after Run has returned. An unterminated or overlong line shows
  // up here exactly as the installer passed it on.
  std::vector<std::string> lines(const std::string& stream) {
    std::vector<std::string> out;
    // The name is compared first because only log events are known to carry "stream", and indexing
    // a const JSON object with an absent key is undefined.
    for (const auto& e : events)
      if (e.name == "install_log" && e.data["stream"] == stream) out.push_back(e.data["line"]);
    return out;
  }
  std::mutex mu;
  std::vector<Recorded> events;
  int heartbeats = 0;
  int goneAfter = 1 << 30;  // the client "leaves" once this many events were sent
};

class InstallerTest : public ::testing::Test {
 protected:
  // The program is started by its path, so it needs both the interpreter line and the execute bit.
  // The returned path doubles as the first word of a command.
  std::string script(const std::string& name, const std::string& body) {
    auto p = dir.Write(name, "#!/bin/sh\n" + body);
    chmod(p.c_str(), 0755);
    return p.string();
  }
  // Holds the slot for exactly one installation: it is a local, released on return. The ASSERT
  // leaves only this helper, not the calling test. The default context is built anew for each
  // call, so no cancellation carries over.
  void run(AgentInstaller& inst, const std::string& command, RecordingSink& sink,
           ContextPtr ctx = Context::WithCancel(Context::Background())) {
    auto slot = inst.TryAcquire();
    ASSERT_TRUE(slot);
    inst.Run(*slot, "kind", command, ctx, sink);
  }
  test::TempDir dir;
};

TEST_F(InstallerTest, LinesOfBothStreamsInOrderThenSuccess) {
  AgentInstaller inst({});
  RecordingSink sink;
  // The script alternates between the streams, but the checks compare each stream by itself, since
  // two pipes give no order between them. The final printf lacks a line feed and must still arrive
  // as a line.
  std::string prog = script("p", "for i in 1 2 3; do echo o$i; echo e$i >&2; done\nprintf 'no newline'\n");
  // The two blanks between a and b must survive in the reported command, although splitting into
  // words drops them.
  run(inst, prog + " a  b", sink);
  ASSERT_GE(sink.events.size(), 2u);
  EXPECT_EQ(sink.events.front().name, "install_start");
  EXPECT_EQ(sink.events.front().data["command"], prog + " a  b");
  EXPECT_EQ(sink.events.back().name, "install_success");
  EXPECT_EQ(sink.lines("stdout"), (std::vector<std::string>{"o1", "o2", "o3", "no newline"}));
  EXPECT_EQ(sink.lines("stderr"), (std::vector<std::string>{"e1", "e2", "e3"}));
}

TEST_F(InstallerTest, ShellSyntaxReachesTheProgramAsPlainWords) {
  AgentInstaller inst({});
  RecordingSink sink;
  std::string marker = (dir.path() / "second-program-ran").string();
  // Quoted "$@" prints one bracketed line per argument, which makes the word boundaries visible.
  std::string prog = script("args", "for a in \"$@\"; do echo \"[$a]\"; done\n");
  // Had a shell read this command, touch would create the marker and $(id) would be replaced.
  // Split at blanks, it is six literal arguments instead.
  run(inst, prog + " x | touch " + marker + " ; $(id)", sink);
  EXPECT_EQ(sink.lines("stdout"), (std::vector<std::string>{"[x]", "[|]", "[touch]", "[" + marker + "]", "[;]", "[$(id)]"}));
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(InstallerTest, FailuresAreReportedWithTheCommand) {
  struct Case {
    const char* name;
    std::string command;
    std::string wantError;  // a part of the error text
  };
  std::string failing = script("fail", "echo bad >&2\nexit 3\n");
  std::vector<Case> cases = {
      {"exit status", failing, "exit status 3"},
      {"missing program", (dir.path() / "nope").string() + " install", "nope"},
      {"blank command", "   ", "empty install command"},
  };
  // A fresh installer and sink per case, so the last event belongs to that case alone. Even a
  // command that cannot start must end in install_error, not in silence.
  for (const auto& c : cases) {
    AgentInstaller inst({});
    RecordingSink sink;
    run(inst, c.command, sink);
    ASSERT_FALSE(sink.events.empty()) << c.name;
    const auto& last = sink.events.back();
    EXPECT_EQ(last.name, "install_error") << c.name;
    EXPECT_NE(last.data["error"].get<std::string>().find(c.wantError), std::string::npos) << c.name << last.data.dump();
    EXPECT_EQ(last.data["command"], c.command) << c.name;
  }
}

TEST_F(InstallerTest, HeartbeatsWhileSilentAndDeadlineKills) {
  AgentInstaller::Options o;
  o.heartbeat = 50ms;
  // The script would sleep for 30 s, so only the deadline can end it early. 600 ms hold about
  // twelve heartbeats of 50 ms; asking for three leaves room for a slow machine.
  o.deadline = 600ms;
  AgentInstaller inst(o);
  RecordingSink sink;
  run(inst, script("slow", "sleep 30\n"), sink);
  EXPECT_GE(sink.heartbeats, 3);
  ASSERT_FALSE(sink.events.empty());
  EXPECT_EQ(sink.events.back().name, "install_error");
  EXPECT_NE(sink.events.back().data["error"].get<std::string>().find("timed out"), std::string::npos);
}

TEST_F(InstallerTest, OverlongLineEndsThatStreamWithoutBlockingTheProgram) {
  AgentInstaller::Options o;
  o.maxLine = 100;
  AgentInstaller inst(o);
  RecordingSink sink;
  // 200 KiB on one line would fill the pipe if nobody kept reading.
  run(inst, script("long", "echo before\nhead -c 204800 /dev/zero | tr '\\0' x\necho\necho after\necho err >&2\n"), sink);
  // "after" is missing although the script prints it: once a line exceeds 100 bytes, nothing more
  // of that stream is reported. The other stream goes on, and the exit status still decides the
  // outcome.
  EXPECT_EQ(sink.lines("stdout"), (std::vector<std::string>{"before"}));
  EXPECT_EQ(sink.lines("stderr"), (std::vector<std::string>{"err"}));
  EXPECT_EQ(sink.events.back().name, "install_success");
}

TEST_F(InstallerTest, OneAtATimeAndClientLeavingKillsTheGroup) {
  AgentInstaller::Options o;
  o.lineQueue = 2;  // the chatty child fills the queue at once
  AgentInstaller inst(o);
  // The shell writes its own process id before its first line of output, so the file is complete
  // by the time any line was reported.
  std::string pidFile = (dir.path() / "pid").string();
  std::string prog = script("chatty", "echo $$ > " + pidFile + "\nwhile true; do echo line; done\n");
  RecordingSink sink;
  sink.goneAfter = 5;
  // Acquired here rather than through run(), because the slot must stay held while a second
  // attempt is made and be released at a chosen moment.
  auto slot = inst.TryAcquire();
  ASSERT_TRUE(slot);
  EXPECT_FALSE(inst.TryAcquire()) << "a second installation is refused while one runs";
  inst.Run(*slot, "kind", prog, Context::WithCancel(Context::Background()), sink);
  // The fifth event is answered with false, and not even a closing install_error may follow it.
  EXPECT_EQ(sink.events.size(), 5u) << "nothing is sent once the client is gone";
  slot.reset();
  EXPECT_TRUE(inst.TryAcquire()) << "the slot is free again";
  int pid = std::stoi(test::ReadFile(pidFile));
  EXPECT_TRUE(test::WaitProcessesGone({pid}));
}

TEST_F(InstallerTest, StopKillsARunningInstallationAndRefusesNewOnes) {
  AgentInstaller inst({});
  RecordingSink sink;
  std::thread t([&] { run(inst, script("hang", "echo started\nsleep 30\n"), sink); });
  // Waits up to 4 s (200 times 20 ms) for two events, the start and the line "started", so that
  // Stop meets a child that is really running.
  for (int i = 0; i < 200; i++) {
    {
      std::lock_guard lk(sink.mu);
      if (sink.events.size() >= 2) break;
    }
    std::this_thread::sleep_for(20ms);
  }
  inst.Stop();
  // Joining first makes the unlocked read of the events below valid.
  t.join();
  EXPECT_EQ(sink.events.back().name, "install_error");
  // The slot was given back when run() returned, so this refusal comes from Stop itself and is
  // permanent for this installer.
  EXPECT_FALSE(inst.TryAcquire());
  inst.Stop();
}

TEST(InstallEnvironment, OnlyWhatInstallersNeedPassesAndNoSecretsAmongIt) {
  // GLM_BASE holds nothing secret and is still dropped, so a variable must be wanted to pass.
  // Being wanted is not enough either: NPM_CONFIG_PREFIX passes, npm_config__authToken does not.
  // LANG_EXTRA carries the value given as the second argument.
  std::vector<std::string> env = {
      "PATH=/usr/bin",        "HOME=/home/u",         "FERNLATHE_KEY_SECRET=s1",
      "OPENAI_API_KEY=s2",    "GITHUB_TOKEN=s3",      "my_secret_thing=s4",
      "DB_PASSWORD=s5",       "GLM_BASE=x",           "LC_ALL=C.UTF-8",
      "NPM_CONFIG_PREFIX=/p", "ZHIPU_API_KEY=s6",     "DATABASE_URL=postgres://admin:pw@db/x",
      "GH_PAT=ghp_x",         "MY_SERVICE_AUTH=abc",  "https_proxy=http://proxy:3128",
      "NO_PROXY=localhost",   "NODE_OPTIONS=--max-old-space-size=4096",
      "NODE_AUTH_TOKEN=npm_x", "npm_config__authToken=npm_y", "TERM=xterm", "TMPDIR=/tmp/u",
      "USER=u",               "LOGNAME=u",            "SHELL=/bin/bash",
      "LANG=en_US.UTF-8",     "LANG_EXTRA=the-password"};
  auto out = service::InstallEnvironment(env, {"the-password"});
  // Compared as a whole list, so the input order has to be kept as well.
  EXPECT_EQ(out, (std::vector<std::string>{"PATH=/usr/bin", "HOME=/home/u", "LC_ALL=C.UTF-8", "NPM_CONFIG_PREFIX=/p",
                                           "https_proxy=http://proxy:3128", "NO_PROXY=localhost",
                                           "NODE_OPTIONS=--max-old-space-size=4096", "TERM=xterm", "TMPDIR=/tmp/u",
                                           "USER=u", "LOGNAME=u", "SHELL=/bin/bash", "LANG=en_US.UTF-8"}));
}

}  // namespace
