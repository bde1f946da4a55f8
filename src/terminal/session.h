// One browser terminal: a shell on a pseudo-terminal of the host, kept alive
// between browser visits.
//
// Threads. Each session runs exactly two threads of its own:
//  - the reader reads the terminal's output into the scroll-back ring and
//    forwards it to the one attached WebSocket;
//  - the waiter waits for the shell to end and also runs the session's
//    timers (idle closing, the end of replay suppression, the escalation
//    from SIGTERM to SIGKILL while closing), so a timer never needs a thread.
// Everything else (attach, input, resize, close) runs on the caller's thread.
// The waiter joins the reader; whoever owns the session joins the waiter
// with Join (the manager does, never from inside onClose).
//
// Locks, in this order: the manager's, then the session's mu_, then wsMu_
// (every write to and close of the attached connection) or the ring's own.
// onClose is called with no session lock held.
//
// Output while a replay is fresh is kept in the ring but not forwarded: the
// browser's first resize after a replay makes the shell redraw, and the
// suppression ends 50 ms after that resize, or 500 ms after the replay at the
// latest.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/oneshot.h"
#include "http/types.h"
#include "model/config.h"
#include "platform/process.h"
#include "terminal/protocol.h"
#include "terminal/ring.h"

namespace fl::terminal {

// The shell a new terminal runs: SHELL when set, else the login shell.
std::string ResolveShell();

struct SessionOptions {
  std::string ProjectPath;  // for log records only
  std::string Cwd;          // the folder the shell starts in
  model::TerminalConfig Config;
  std::string Shell;  // empty: ResolveShell()
  std::string GuardProgram;  // the server's program, so the shell dies with it; empty: unguarded
  // Called once, from the waiter thread, after the shell has ended (also
  // after a Close), with the session's id.
  std::function<void(const std::string& id)> OnClose;
};

class Session {
 public:
  // Starts the shell; fails when it cannot start.
  static Result<std::shared_ptr<Session>> Start(SessionOptions opts);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Attaches a connection (a previous one is closed with 4001), replays the
  // scroll-back and reports the status. Fails ("session is closed") for a
  // closed session.
  Status Connect(std::shared_ptr<http::WebSocket> conn);
  // Detaches conn if it is still the attached one and restarts the idle
  // timer; a connection that was already replaced changes nothing.
  void Disconnect(const std::shared_ptr<http::WebSocket>& conn);
  Status HandleInput(std::string_view data);
  Status HandleResize(uint16_t cols, uint16_t rows);
  // Stops the shell (SIGHUP and SIGTERM to every process group of its
  // session, SIGKILL after 3 seconds), waits for it at most about 4
  // seconds, closes the attached connection with 1000 "session closed" and
  // empties the scroll-back. Returns at once for a closed session.
  void Close();

  const std::string& ID() const { return id_; }
  const std::string& Cwd() const { return cwd_; }
  const std::string& ProjectPath() const { return projectPath_; }
  bool IsRunning() const;
  std::optional<int> ExitCode() const;
  pid_t Pid() const { return pid_; }
  // Waits for the session's threads to end (they end once the shell has
  // ended, or been given up on, after a Close). Not from onClose.
  void Join();
  // True once the waiter thread has done its last step.
  bool Finished() const;

 private:
  struct Fd;
  Session() = default;

  void readLoop(std::shared_ptr<Fd> pty);
  void deliver(std::string_view data);
  void waitLoop();
  // Fires what is due; true when the session gives up on its shell.
  bool runTimers();
  // Marks the session closed and starts the stop sequence without waiting;
  // false when it was closed already.
  bool beginClose();
  void wake();
  void cancelReader();
  void sendUnlocked(const ServerMessage& m);
  void closeConnUnlocked(uint16_t code, const std::string& reason);

  std::string id_, projectPath_, cwd_;
  std::chrono::nanoseconds idleTimeout_{0};
  std::unique_ptr<platform::Process> proc_;
  pid_t pid_ = -1;
  std::unique_ptr<RingBuffer> ring_;
  int cancelFd_ = -1;  // eventfd: wakes the reader to stop
  std::atomic<bool> cancelRead_{false};
  int wakeFd_ = -1;    // eventfd: the waiter re-reads its deadlines
  std::function<void(const std::string&)> onClose_;

  mutable std::mutex mu_;
  std::shared_ptr<Fd> pty_;  // empty once the shell ended or the session closed
  std::shared_ptr<http::WebSocket> conn_;
  std::mutex wsMu_;
  bool running_ = true;
  bool closed_ = false;
  bool stopping_ = false;  // closed by Close or the idle timer, not by the shell's end
  std::optional<int> exitCode_;
  bool suppressOutput_ = false;
  std::optional<Clock::time_point> idleAt_, safetyAt_, clearAt_, killAt_, giveUpAt_;

  OneShot<bool> done_;
  std::thread reader_, waiter_;
  std::mutex joinMu_;
  std::atomic<bool> finished_{false};
};

}  // namespace fl::terminal
