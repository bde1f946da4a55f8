#include "platform/process.h"
#include "platform/child_guard.h"

#include <signal.h>
#include <sys/resource.h>
#include <cerrno>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/support.h"

namespace fl::platform {
namespace {

using namespace std::chrono_literals;

Command Sh(const std::string& script) {
  Command c;
  c.Program = "/bin/sh";
  c.Args = {"-c", script};
  c.Env = CurrentEnvironment();
  return c;
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(Process, ExitStatuses) {
  struct Case {
    const char* name;
    std::string script;
    int code;
    int signal;
    const char* text;
  };
  const Case cases[] = {
      {"success", "exit 0", 0, 0, "exit status 0"},
      {"failure", "exit 3", 3, 0, "exit status 3"},
      {"killed", "kill -9 $$", -1, SIGKILL, "signal: killed"},
      {"terminated", "kill -15 $$", -1, SIGTERM, "signal: terminated"},
  };
  for (const auto& c : cases) {
    auto started = Process::Start(Sh(c.script));
    ASSERT_TRUE(started) << c.name << ": " << started.error();
    auto p = std::move(*started);
    auto st = p->Wait();
    EXPECT_EQ(st.Code, c.code) << c.name;
    EXPECT_EQ(st.Signal, c.signal) << c.name;
    EXPECT_EQ(st.String(), c.text) << c.name;
    EXPECT_EQ(st.Success(), c.code == 0) << c.name;
  }
}

TEST(Process, FailedExecIsReportedAtStart) {
  struct Case {
    const char* name;
    std::string program;
    std::string dir;
  };
  fl::test::TempDir tmp;
  auto plain = tmp.Write("not-exec", "data");
  const Case cases[] = {
      {"missing on PATH", "fernlathe-no-such-program", ""},
      {"missing path", "/nonexistent/prog", ""},
      {"not executable", plain.string(), ""},
      {"bad working folder", "/bin/true", "/nonexistent-folder"},
  };
  for (const auto& c : cases) {
    Command cmd;
    cmd.Program = c.program;
    cmd.Dir = c.dir;
    auto p = Process::Start(cmd);
    EXPECT_FALSE(p) << c.name;
    EXPECT_FALSE(p.error().empty()) << c.name;
  }
}

TEST(Process, EnvironmentLastWins) {
  EXPECT_EQ(DedupEnv({"A=1", "B=2", "A=3", "C", "C"}), (std::vector<std::string>{"B=2", "A=3", "C"}));

  Command c = Sh("printf '%s|%s' \"$FL_A\" \"$FL_B\"");
  c.Env = {"PATH=/usr/bin:/bin", "FL_A=first", "FL_B=b", "FL_A=second"};
  auto rRes = RunCapture(c, 10s);
  ASSERT_TRUE(rRes) << rRes.error();
  const CaptureResult& r = *rRes;
  ASSERT_TRUE(r.Success()) << r.Stderr;
  EXPECT_EQ(r.Stdout, "second|b");
}

TEST(Process, WorkingFolderAndArgvWithoutShell) {
  fl::test::TempDir tmp;
  std::filesystem::create_directories(tmp.path() / "with blank");
  Command c;
  c.Program = "/bin/sh";
  // Arguments reach the program verbatim: no shell splitting or expansion.
  c.Args = {"-c", "pwd; printf '%s\\n' \"$1\"", "sh", "a b; $(echo no) *"};
  c.Dir = (tmp.path() / "with blank").string();
  auto rRes = RunCapture(c, 10s);
  ASSERT_TRUE(rRes) << rRes.error();
  const CaptureResult& r = *rRes;
  ASSERT_TRUE(r.Success()) << r.Stderr;
  EXPECT_EQ(r.Stdout, c.Dir + "\na b; $(echo no) *\n");
}

TEST(Process, NoLeakedDescriptorsAndCleanSignals) {
  // A descriptor of the parent without close-on-exec must not reach the child.
  int leak = ::dup(0);
  ASSERT_GE(leak, 3);
  // The server blocks SIGTERM for its signal thread; the child must not
  // inherit the mask.
  sigset_t set, old;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, &old);
  Command c = Sh("ls /proc/self/fd | sort -n | tr '\\n' ' '; grep SigBlk /proc/self/status");
  c.Stdin = StdinMode::Data;
  c.StdinData = "x";
  auto rRes = RunCapture(c, 10s);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(leak);
  ASSERT_TRUE(rRes) << rRes.error();
  const CaptureResult& r = *rRes;
  ASSERT_TRUE(r.Success()) << r.Stderr;
  // 0,1,2 plus the descriptor ls opens to read the folder.
  EXPECT_EQ(r.Stdout.substr(0, r.Stdout.find("SigBlk")), "0 1 2 3 ");
  EXPECT_NE(r.Stdout.find("SigBlk:\t0000000000000000"), std::string::npos) << r.Stdout;
}

TEST(Process, GroupKillReachesGrandchildren) {
  fl::test::TempDir tmp;
  auto pidFile = tmp.path() / "grandchild.pid";
  Command c = Sh("sleep 300 & echo $! > '" + pidFile.string() + "'; wait");
  auto started = Process::Start(c);
  ASSERT_TRUE(started) << started.error();
  auto p = std::move(*started);
  pid_t grandchild = 0;
  for (int i = 0; i < 500 && grandchild == 0; ++i) {
    std::ifstream in(pidFile);
    in >> grandchild;
    if (grandchild == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(::getpgid(grandchild), p->Pid());
  p->KillGroup();
  auto st = p->Wait();
  EXPECT_EQ(st.Signal, SIGKILL);
  // The grandchild is re-parented to init (or a subreaper) and reaped there;
  // it is gone once kill(0) fails or it shows as a zombie.
  EXPECT_TRUE(fl::test::WaitProcessesGone({grandchild}));
}

TEST(Process, TimedWaitAndReap) {
  auto started = Process::Start(Sh("sleep 300"));
  ASSERT_TRUE(started) << started.error();
  auto p = std::move(*started);
  EXPECT_FALSE(p->WaitFor(20ms).has_value());
  EXPECT_FALSE(p->Exited());
  pid_t pid = p->Pid();
  p->KillGroup();
  auto st = p->WaitFor(30s);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(p->Exited());
  // Reaped: no zombie left behind.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(pid)));
  // Waiting again answers from the cache.
  EXPECT_EQ(p->Wait().Signal, SIGKILL);
}

TEST(Process, DestructorKillsAndReaps) {
  pid_t pid;
  {
    auto started = Process::Start(Sh("sleep 300"));
    ASSERT_TRUE(started) << started.error();
    auto p = std::move(*started);
    pid = p->Pid();
  }
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = !std::filesystem::exists("/proc/" + std::to_string(pid));
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone);
}

TEST(Process, CaptureIsBoundedAndNeverBlocksTheChild) {
  // 4 MiB on each stream: far more than a pipe holds and than the limit.
  Command c = Sh("head -c 4194304 /dev/zero | tr '\\0' o; head -c 4194304 /dev/zero | tr '\\0' e >&2; echo END >&2");
  c.CaptureLimit = 1000;
  auto rRes = RunCapture(c, 60s);
  ASSERT_TRUE(rRes) << rRes.error();
  const CaptureResult& r = *rRes;
  ASSERT_TRUE(r.Success()) << r.Stderr;
  EXPECT_LT(r.Stdout.size(), 1200u);
  EXPECT_LT(r.Stderr.size(), 1200u);
  EXPECT_EQ(r.Stderr.substr(0, 10), "eeeeeeeeee");
  EXPECT_EQ(r.Stderr.substr(r.Stderr.size() - 4), "END\n");
  EXPECT_NE(r.Stderr.find("bytes omitted"), std::string::npos);
}

TEST(Process, StdinDataIsFedAndClosed) {
  std::string big(300000, 'x');
  Command c = Sh("wc -c");
  c.Stdin = StdinMode::Data;
  c.StdinData = big;
  auto rRes = RunCapture(c, 30s);
  ASSERT_TRUE(rRes) << rRes.error();
  const CaptureResult& r = *rRes;
  ASSERT_TRUE(r.Success()) << r.Stderr;
  EXPECT_EQ(std::stoul(r.Stdout), big.size());

  // A child that never reads its input still ends cleanly.
  Command ignore = Sh("exit 0");
  ignore.Stdin = StdinMode::Data;
  ignore.StdinData = big;
  auto ignored = RunCapture(ignore, 30s);
  EXPECT_TRUE(ignored && ignored->Success());
}

TEST(Process, RunCaptureTimeLimitKillsTheGroup) {
  auto rRes = RunCapture(Sh("sleep 300 & wait"), 100ms);
  ASSERT_TRUE(rRes) << rRes.error();
  const CaptureResult& r = *rRes;
  EXPECT_TRUE(r.TimedOut);
  EXPECT_FALSE(r.Success());

  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(50ms);
    ctx->Cancel();
  });
  auto rcRes = RunCapture(Sh("sleep 300"), 60s, ctx);
  ASSERT_TRUE(rcRes) << rcRes.error();
  const CaptureResult& rc = *rcRes;
  canceller.join();
  EXPECT_TRUE(rc.TimedOut);

  auto missing = RunCapture(Command{.Program = "fernlathe-no-such-program"}, 1s);
  EXPECT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
}

std::string ReadAll(int fd) {
  std::string s;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return s;
    s.append(buf, static_cast<size_t>(n));
  }
}

TEST(Process, LivePipes) {
  Command c = Sh("cat; echo err >&2");
  c.Stdin = StdinMode::Pipe;
  c.Stdout = OutMode::Pipe;
  c.Stderr = OutMode::Pipe;
  auto started = Process::Start(c);
  ASSERT_TRUE(started) << started.error();
  auto p = std::move(*started);
  ASSERT_EQ(::write(p->StdinFd(), "abc", 3), 3);
  p->CloseStdin();
  EXPECT_EQ(ReadAll(p->StdoutFd()), "abc");
  EXPECT_EQ(ReadAll(p->StderrFd()), "err\n");
  EXPECT_TRUE(p->Wait().Success());
}

// Reads a pseudo-terminal's controlling side until EIO (nobody holds the
// terminal any more) or the limit.
std::string readPty(int fd, std::chrono::milliseconds limit) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.append(buf, static_cast<size_t>(n));
    else if (n < 0 && errno == EAGAIN) std::this_thread::sleep_for(10ms);
    else break;
  }
  return out;
}

TEST(Process, PtyChildLeadsASessionOnItsOwnTerminal) {
  Command c;
  c.Program = "/bin/sh";
  // "tty" names the terminal; ps-less check of the session: the shell's own
  // /proc stat gives session == pid.
  c.Args = {"-c", "tty; read -r _ _ _ _ _ sid _ < /proc/$$/stat; echo pid=$$ sid=$sid; read -r go; stty size"};
  c.Pty = true;
  auto started = Process::Start(c);
  ASSERT_TRUE(started) << started.error();
  auto p = std::move(*started);
  ASSERT_GE(p->PtyFd(), 0);
  auto sized = SetPtySize(p->PtyFd(), 33, 101);
  ASSERT_TRUE(sized) << sized.error();
  ASSERT_EQ(::write(p->PtyFd(), "go\n", 3), 3);
  std::string out = readPty(p->PtyFd(), 10s);
  auto st = p->WaitFor(10s);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
  EXPECT_NE(out.find("/dev/pts/"), std::string::npos) << out;
  std::string pid = std::to_string(p->Pid());
  EXPECT_NE(out.find("pid=" + pid + " sid=" + pid), std::string::npos) << out;
  EXPECT_NE(out.find("33 101"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\n"), std::string::npos) << "the terminal turns line feeds into CR LF";
}

TEST(Process, KillSessionReachesJobsInOtherGroups) {
  Command c;
  c.Program = "/bin/sh";
  // set -m gives each background job a process group of its own, as an
  // interactive shell does.
  c.Args = {"-c", "set -m; sleep 300 & echo job=$!; wait"};
  c.Pty = true;
  auto started = Process::Start(c);
  ASSERT_TRUE(started) << started.error();
  auto p = std::move(*started);
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (out.find('\n', out.find("job=")) == std::string::npos && std::chrono::steady_clock::now() < deadline)
    out += readPty(p->PtyFd(), 100ms);
  auto at = out.find("job=");
  ASSERT_NE(at, std::string::npos) << out;
  int job = std::stoi(out.substr(at + 4));
  EXPECT_NE(getpgid(job), p->Pid()) << "the job should lead its own group";
  p->KillSession(SIGKILL);
  EXPECT_TRUE(p->WaitFor(10s));
  EXPECT_TRUE(fl::test::WaitProcessesGone({job}));
}

}  // namespace
}  // namespace fl::platform

namespace fl::platform {
namespace {

Command Guarded(Command c, const char* guard = FL_GUARD) {
  c.GuardProgram = guard;
  return c;
}

// The pid a child writes to a file once it runs (waits up to 5 s); 0 when
// none came.
pid_t pidWrittenTo(const std::string& path) {
  for (int i = 0; i < 250; i++) {
    std::ifstream f(path);
    std::string text;
    if (std::getline(f, text) && !text.empty()) return pid_t(std::stol(text));
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

// The server starts its children under the small guard beside it, and
// under itself when that is missing or cannot be run.
TEST(GuardedProcess, GuardBesideTheServerIsPreferred) {
  EXPECT_EQ(GuardProgramBeside(FL_BINARY), FL_GUARD);
  fl::test::TempDir tmp;
  std::string exe = tmp.str() + "/fernlathe";
  EXPECT_EQ(GuardProgramBeside(exe), exe) << "no guard beside it";
  std::ofstream(tmp.str() + "/" + kGuardExecutable) << "#!/bin/sh\n";
  EXPECT_EQ(GuardProgramBeside(exe), exe) << "a guard that cannot be run";
}

// Under a guard the program's status, pid and start failures look as they
// do without one; the server's own executable guards the same way as the
// small guard beside it.
TEST(GuardedProcess, BehavesLikeTheProgramItself) {
  for (const char* guard : {FL_GUARD, FL_BINARY}) {
    SCOPED_TRACE(guard);
    const struct {
      const char* name;
      std::string script;
      int code, signal;
    } cases[] = {
        {"success", "exit 0", 0, 0},
        {"failure", "exit 3", 3, 0},
        {"killed", "kill -9 $$", -1, SIGKILL},
        {"terminated", "kill -15 $$", -1, SIGTERM},
    };
    for (const auto& c : cases) {
      auto started = Process::Start(Guarded(Sh(c.script), guard));
      ASSERT_TRUE(started) << c.name << ": " << started.error();
      auto st = (*started)->Wait();
      EXPECT_EQ(st.Code, c.code) << c.name;
      EXPECT_EQ(st.Signal, c.signal) << c.name;
    }
    for (std::string missing :
         {"fernlathe-no-such-program", "/nonexistent/prog"}) {
      Command cmd;
      cmd.Program = missing;
      auto p = Process::Start(Guarded(cmd, guard));
      ASSERT_FALSE(p) << missing;
      EXPECT_NE(p.error().find(missing), std::string::npos) << p.error();
    }
    // The shell stays (its last command is not the sleep, so it does not
    // exec it): the pid reported must be the program's, not the guard's.
    auto started = Process::Start(Guarded(Sh("echo $$; sleep 30; :"), guard));
    ASSERT_TRUE(started);
    auto& p = *started;
    std::ifstream cmdline("/proc/" + std::to_string(p->Pid()) + "/cmdline");
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    EXPECT_EQ(argv0, "/bin/sh");
    p->KillGroup(SIGKILL);
    EXPECT_EQ(p->Wait().Signal, SIGKILL);
  }
}

// A background program and what it starts run kBackgroundNice steps below
// the server (clamped at 19); any other program runs at the server's own
// priority. Field 19 of /proc/<pid>/stat is the nice value.
TEST(GuardedProcess, BackgroundProgramsRunBelowTheServersPriority) {
  errno = 0;
  const int server = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  const std::string niceOf = "cut -d' ' -f19 /proc/$1/stat";
  for (const char* guard : {FL_GUARD, FL_BINARY}) {
    for (bool background : {true, false}) {
      SCOPED_TRACE(std::string(guard) + (background ? " background" : " normal"));
      // The program's own value, then its child's.
      Command c = Guarded(Sh("n() { " + niceOf + "; }; n $$; sh -c 'cut -d\" \" -f19 /proc/$$/stat'"), guard);
      c.Background = background;
      c.Stdout = OutMode::Capture;
      auto started = Process::Start(c);
      ASSERT_TRUE(started) << started.error();
      ASSERT_EQ((*started)->Wait().Code, 0);
      const int want = background ? std::min(19, server + kBackgroundNice) : server;
      EXPECT_EQ((*started)->StdoutText(), std::to_string(want) + "\n" + std::to_string(want) + "\n");
    }
  }
}

// A process that leaves the program's tree (its own session, its parent
// gone) stays below a guard told to keep descendants, and is ended with the
// program; without that, it is left running outside the tree.
TEST(GuardedProcess, KeptDescendantsStayBelowTheGuardAndEndWithTheProgram) {
  fl::test::TempDir tmp;
  for (bool keep : {true, false}) {
    SCOPED_TRACE(keep ? "kept" : "not kept");
    std::string pidFile = tmp.str() + (keep ? "/kept" : "/free");
    // The detached sleeper writes its pid; the program waits for it, then
    // reports the sleeper's parent as it sees it and exits 7.
    Command c = Guarded(Sh("setsid -f sh -c 'echo $$ > " + pidFile + ".part; mv " + pidFile + ".part " + pidFile +
                           "; exec sleep 300'; while [ ! -e " + pidFile + " ]; do sleep 0.02; done; sleep 0.1; exit 7"));
    c.KeepDescendants = keep;
    auto started = Process::Start(c);
    ASSERT_TRUE(started) << started.error();
    auto& p = *started;
    pid_t sleeper = pidWrittenTo(pidFile);
    ASSERT_GT(sleeper, 0);
    auto parentOf = [](pid_t pid) {
      std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
      std::string s;
      std::getline(st, s);
      int ppid = 0;
      char state = 0;
      if (auto close = s.rfind(')'); close != std::string::npos) sscanf(s.c_str() + close + 1, " %c %d", &state, &ppid);
      return pid_t(ppid);
    };
    // The guard is the program's parent.
    pid_t guard = parentOf(p->Pid());
    if (keep) EXPECT_EQ(parentOf(sleeper), guard);
    EXPECT_EQ(p->Wait().Code, 7);
    // The guard ends what it kept before it exits: no waiting needed.
    if (keep) {
      EXPECT_FALSE(Alive(sleeper)) << "a kept descendant outlived the program";
    } else {
      EXPECT_TRUE(Alive(sleeper));
      EXPECT_NE(parentOf(sleeper), guard);
      ::kill(sleeper, SIGKILL);
    }
  }
}

// A kept program that is killed (a cancelled turn, the server's stop) takes
// what it detached with it: the guard lives on to end it, then passes the
// program's end on. Kills of any signal reach the program's group.
TEST(GuardedProcess, KillingAKeptProgramEndsItsDetachedDescendants) {
  fl::test::TempDir tmp;
  struct Row {
    const char* name;
    int sig;
    std::string via;  // "group" (KillGroup) or "session" (KillSession)
  };
  const Row rows[] = {{"kill", SIGKILL, "group"}, {"term", SIGTERM, "group"}, {"kill through KillSession", SIGKILL, "session"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string pidFile = tmp.str() + "/" + std::to_string(row.sig) + row.via;
    Command c = Guarded(Sh("setsid -f sh -c 'echo $$ > " + pidFile + ".part; mv " + pidFile + ".part " + pidFile +
                           "; exec sleep 300'; exec sleep 300"));
    c.KeepDescendants = true;
    auto started = Process::Start(c);
    ASSERT_TRUE(started) << started.error();
    auto& p = *started;
    pid_t sleeper = pidWrittenTo(pidFile);
    ASSERT_GT(sleeper, 0);
    ASSERT_TRUE(Alive(sleeper));
    if (row.via == "group")
      p->KillGroup(row.sig);
    else
      p->KillSession(row.sig);
    EXPECT_EQ(p->Wait().Signal, row.sig);
    EXPECT_FALSE(Alive(sleeper)) << "the killed program's detached descendant lives on";
  }
}

// The guard's whole point: when the process that started it is gone, by
// kill -9 or otherwise, the program and its group go too; a guard that keeps
// descendants also ends those that left the group.
TEST(GuardedProcess, ProgramDiesWithTheProcessThatStartedIt) {
  auto gone = [](pid_t pid) {
    for (int i = 0; i < 250; i++) {
      std::ifstream st("/proc/" + std::to_string(pid) + "/stat");
      std::string s;
      if (!std::getline(st, s) || s.find(") Z") != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  };
  for (std::string flags : {"0", "0r"}) {
    SCOPED_TRACE(flags);
    fl::test::TempDir tmp;
    std::string rec = tmp.str() + "/rec", detached = tmp.str() + "/detached";
    // The program: a sleep, or (kept) a shell that first starts a sleeper
    // in a session of its own.
    std::string program = flags == "0" ? "/bin/sleep sleep 300"
                                       : "/bin/sh sh -c 'setsid -f sh -c \"echo \\$\\$ > " + detached +
                                             "; exec sleep 300\"; exec sleep 300'";
    // A bash plays the server: it starts a guard (argv[0] is the marker, as
    // the server's own spawn sets it) whose status pipe is a file.
    Command c;
    c.Program = "/bin/bash";
    c.Args = {"-c", std::string("(exec -a ") + kChildGuardArg0 + " '" FL_GUARD "' $$ " + flags + " " + program + " 3>'" +
                        rec + "') & wait"};
    c.Env = CurrentEnvironment();
    auto started = Process::Start(c);
    ASSERT_TRUE(started) << started.error();
    int32_t rc[2] = {0, 0};
    for (int i = 0; i < 200; i++) {
      std::ifstream f(rec, std::ios::binary);
      if (f.read(reinterpret_cast<char*>(rc), sizeof rc) && rc[1] > 0) break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(rc[0], 'P');
    pid_t prog = rc[1];
    ASSERT_TRUE(Alive(prog));
    pid_t sleeper = 0;
    if (flags != "0") {
      sleeper = pidWrittenTo(detached);
      ASSERT_GT(sleeper, 0);
      ASSERT_TRUE(Alive(sleeper));
    }
    ::kill((*started)->Pid(), SIGKILL);  // the "server" alone
    (*started)->Wait();
    EXPECT_TRUE(gone(prog)) << "the program outlived the process that started it";
    if (sleeper) EXPECT_TRUE(gone(sleeper)) << "a kept descendant outlived the process that started the guard";
  }
}

}  // namespace
}  // namespace fl::platform
