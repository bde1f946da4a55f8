// The one child-process wrapper of the server.
//
// Children are started with posix_spawn from an argument vector (never
// through a shell), in a process group of their own so that a kill reaches
// every grandchild, with the signal mask and dispositions reset (the server
// blocks SIGTERM/SIGINT for its signal thread; a child must not inherit that)
// and with every descriptor above 2 closed (sockets of the server are not
// opened close-on-exec by every library).
//
// Standard error can be captured into a bounded text and standard input fed
// from a text; both are served by one pump thread owned by the Process, so a
// chatty child never blocks on a full pipe and memory stays bounded.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/result.h"

namespace fl::platform {

// The server never wants SIGPIPE: a write to a closed pipe or socket must
// come back as EPIPE. Call once at start-up, before threads start.
void IgnoreSigpipe();

// The server's current environment as "KEY=VALUE" entries.
std::vector<std::string> CurrentEnvironment();
// Drops earlier entries whose key appears again later (last wins); the kept
// entries stay in the order of their last occurrence.
std::vector<std::string> DedupEnv(const std::vector<std::string>& env);

enum class StdinMode { Null, Inherit, Pipe, Data };
enum class OutMode { Null, Inherit, Pipe, Capture };

// A prepared child: what to run and how its standard streams are wired.
struct Command {
  std::string Program;            // a name without "/" is looked up on PATH
  std::vector<std::string> Args;  // arguments after the program name
  std::string Dir;                // working folder; empty = the server's
  std::vector<std::string> Env;   // the whole environment; de-duplicated at start
  StdinMode Stdin = StdinMode::Null;
  std::string StdinData;          // written then closed when Stdin == Data
  OutMode Stdout = OutMode::Null;
  OutMode Stderr = OutMode::Null;
  size_t CaptureLimit = 256 * 1024;  // per captured stream
  // When set, the program runs under a guard: this executable (the server's
  // own, which answers to kChildGuardArg0) started in the child's place,
  // which starts the program, passes its exit status on as its own, and
  // kills the program's process group (for a Pty child, every group of its
  // session) as soon as the server process is gone, however it ended. Pid()
  // is then the program's, while kills reach the guard's group, which the
  // program shares.
  std::string GuardProgram;
  // With a guard: the guard becomes the child subreaper of the program's
  // tree, so a descendant that detaches (double fork, setsid) is adopted by
  // the guard instead of leaving the tree, and whatever of the tree is still
  // there when the program ends is killed before the guard passes the
  // status on. Checks that walk a peer's ancestors then always meet the
  // guard and the environment it was started with. The program then has a
  // process group of its own and the guard passes the Process's kills on to
  // it, so that a killed program's detached descendants are ended too.
  bool KeepDescendants = false;
  // With a guard: the program and everything it starts run kBackgroundNice
  // steps below the server's CPU priority. What agents do (their own start,
  // a build, many agents at once) then never holds back the server's answers
  // and streams, while on a machine with idle processors it runs as fast as
  // before.
  bool Background = false;
  // Runs the child as the leader of a new session on a new pseudo-terminal,
  // which becomes its standard streams and its controlling terminal (the
  // stream modes above are then ignored). The Process owns the controlling
  // side, PtyFd(), opened close-on-exec and non-blocking.
  bool Pty = false;
};

struct ExitStatus {
  int Code = -1;   // exit code, -1 when killed by a signal
  int Signal = 0;  // terminating signal, 0 when it exited
  bool Success() const { return Code == 0 && Signal == 0; }
  // "exit status 1" / "signal: killed"
  std::string String() const;
};

// Text captured from a stream with a byte limit: the first and the last
// halves are kept, the middle is replaced by a notice of what was dropped.
class BoundedText {
 public:
  explicit BoundedText(size_t limit) : limit_(limit) {}
  void Append(std::string_view s);
  std::string Str() const;
  size_t Total() const { return total_; }

 private:
  size_t limit_;
  size_t total_ = 0;
  std::string head_;
  std::string tail_;  // ring-like: trimmed to limit/2 from the front
};

class Process {
 public:
  // Starts the child. On failure (program not found, not executable, bad
  // folder) the error is a readable reason; a failed exec is reported here
  // at once.
  static Result<std::unique_ptr<Process>> Start(const Command& cmd);

  // Kills the group if it still runs and hands reaping to the background.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return programPid_ > 0 ? programPid_ : pid_; }
  // Descriptors of the Pipe-mode streams (-1 otherwise). They stay owned by
  // the Process; Close* releases them early.
  int StdinFd() const { return stdinFd_; }
  int StdoutFd() const { return stdoutFd_; }
  int StderrFd() const { return stderrFd_; }
  void CloseStdin();
  // The controlling side of a Pty child's terminal, -1 otherwise or once
  // ClosePty ran. A read gives EIO once no process holds the terminal open.
  int PtyFd() const { return ptyFd_; }
  void ClosePty();
  // Becomes readable when the child has exited (reap it with WaitFor).
  int PidFd() const { return pidfd_; }

  // Sends sig to the whole process group (SIGKILL by default). Safe to call
  // at any time and from any thread, also after the child was reaped.
  void KillGroup(int sig = 9);
  // Sends sig to every process group of the child's session: for a Pty
  // child whose shell runs jobs in groups of their own, this reaches the
  // jobs too. Also safe after the child was reaped.
  void KillSession(int sig);

  // Blocks until the child has exited and is reaped.
  ExitStatus Wait();
  // Waits at most d (no limit for milliseconds::max()); nullopt when the
  // child still runs.
  std::optional<ExitStatus> WaitFor(std::chrono::milliseconds d);
  bool Exited() const { return reaped_.load(); }

  // Captured stream texts; complete once Wait returned and the pump has seen
  // the end of the streams (Wait joins the pump, bounded by a short grace so
  // an escaped grandchild holding the pipe cannot block it).
  std::string StderrText();
  std::string StdoutText();

  // Gives up on the child: it is reaped by a background thread whenever it
  // ends, and this object no longer waits for it.
  void Release();

 private:
  Process() = default;
  void pump();
  void stopPump(std::chrono::milliseconds grace);
  std::optional<ExitStatus> reapNoHang();

  pid_t pid_ = -1;         // the child started (the guard, when guarded): reaped, leads the group
  pid_t programPid_ = -1;  // the program under a guard
  int pidfd_ = -1;
  int stdinFd_ = -1, stdoutFd_ = -1, stderrFd_ = -1;
  int ptyFd_ = -1;
  bool sessionLeader_ = false;
  // Kills go to the guard, which passes them on (KeepDescendants).
  bool relayKills_ = false;
  // Pump side: stdin data writer and capture readers.
  int pumpIn_ = -1, pumpOut_ = -1, pumpErr_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::string stdinData_;
  std::thread pumpThread_;
  std::mutex pumpStopMu_;
  std::mutex textMu_;
  std::condition_variable pumpCv_;
  bool pumpFinished_ = false;
  BoundedText outText_{0}, errText_{0};

  std::mutex waitMu_;
  std::atomic<bool> reaped_{false};
  std::atomic<bool> released_{false};
  ExitStatus status_;
};

// What a program run to its end left: how it ended and its output.
struct CaptureResult {
  bool TimedOut = false;  // the limit passed (or ctx ended); the group was killed
  ExitStatus Status;
  std::string Stdout;
  std::string Stderr;
  bool Success() const { return !TimedOut && Status.Success(); }
};
// The argv[0] under which the server's executable acts as a child's guard
// (see Command::GuardProgram); main hands such a start to RunChildGuard.
inline constexpr const char* kChildGuardArg0 = "fernlathe-child-guard";
// The guard's whole life; never returns to the caller's main.
[[noreturn]] void RunChildGuard(int argc, char** argv);

// The environment variable that marks every child of a server run (and
// what those children start): "<data folder>:<server pid>".
inline constexpr const char* kChildMarkVar = "FERNLATHE_CHILD_OF";
// The mark of a scheduled run's processes: the server refuses task changes
// from a process that carries it (with the server's child mark) or that
// descends from one that does.
inline constexpr const char* kScheduledMark = "FERNLATHE_SCHEDULED=1";
// Makes cmd a process of a scheduled run: both marks come last in its
// environment (so no earlier entry overrides them) and its descendants stay
// below its guard (KeepDescendants).
void MarkScheduledRun(Command& cmd);

// Ends (SIGKILL, with their process groups) the processes of this user
// whose environment carries the mark of an earlier run on the same data
// folder whose server is gone: what a killed server left running. Returns
// how many were ended.
size_t EndLeftoverChildren(const std::string& dataDir);

// Sets the window size of a pseudo-terminal from its controlling side.
Status SetPtySize(int ptyFd, uint16_t rows, uint16_t cols);

// Runs a program to its end with a time limit and captures its output
// (bounded), for short probes such as "--version", git or model listings.
// Fails only when the program could not be started; a program that ran
// gives its outcome, also when it failed or timed out.
Result<CaptureResult> RunCapture(Command cmd, std::chrono::milliseconds limit, const ContextPtr& ctx = nullptr);

}  // namespace fl::platform
