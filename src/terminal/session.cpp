/*
 * Runs a shell on a pseudo-terminal, stores its output for replay and exchanges data with one
 * attached WebSocket. Start creates the shell, then the reader thread, then the waiter thread. The
 * reader passes output through deliver to the ring and the connection. Connect, Disconnect,
 * HandleResize and beginClose set deadlines under mu_, and the waiter acts on them. Whether the
 * shell ends by itself or is closed, waitLoop does the final clean-up: it stops the reader, tells
 * or closes the connection, empties the ring and reports the end.
 */
#include "model/config.h"
#include "terminal/session.h"
#include "core/named_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/duration.h"
#include "core/workers.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/random.h"

namespace fl::terminal {

using namespace std::chrono_literals;

namespace {

constexpr auto kSendLimit = 5s;
constexpr auto kTermGrace = 3s;
constexpr auto kKillGrace = 1s;
constexpr auto kSuppressSafety = 500ms;
constexpr auto kSuppressAfterResize = 50ms;
// How much output a shell that just ended may still have waiting; more than
// this (an escaped background job that keeps printing) is not waited for.
constexpr int kDrainReads = 64;

// Eight random bytes give 16 hex digits. If no random bytes can be had, the wall clock in
// nanoseconds serves as the id.
std::string newSessionID() {
  unsigned char b[8];
  if (platform::RandomBytes(b, sizeof b)) return platform::HexEncode(b, sizeof b);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return fmt::format("{:x}", ns.count());
}

// The written 1 stays in the eventfd until it is read, so a signal sent before the other side
// reaches poll is not lost.
void signalFd(int fd) {
  if (fd >= 0) ::eventfd_write(fd, 1);
}

}  // namespace

std::string ResolveShell() {
  if (const char* s = ::getenv("SHELL"); s && *s) return s;
  return platform::ResolveLoginShell();
}

// Shared by the session, the reader and writes in progress. The descriptor closes when the last
// holder lets go, so its number cannot be reused under a thread that still works with it.
struct Session::Fd {
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

Result<std::shared_ptr<Session>> Session::Start(SessionOptions opts) {
  auto fail = [](std::string why) -> Result<std::shared_ptr<Session>> { return Err(std::move(why)); };
  // An unparsable, zero or negative time-out means no idle closing.
  auto idle = ParseDuration(opts.Config.IdleTimeout).value_or(std::chrono::nanoseconds(0));
  if (idle.count() < 0) idle = std::chrono::nanoseconds(0);

  std::string shell = opts.Shell.empty() ? ResolveShell() : opts.Shell;
  log::Info("terminal: starting PTY", {{"shell", shell}, {"cwd", opts.Cwd}});
  std::string path = platform::LookPath(shell);
  if (path.empty()) return fail(fmt::format("shell not found: exec: \"{}\": executable file not found in $PATH", shell));

  platform::Command cmd;
  cmd.Program = path;
  cmd.Dir = opts.Cwd;
  cmd.Env = platform::CurrentEnvironment();
  cmd.Env.push_back("TERM=xterm-256color");
  cmd.Env.push_back("COLORTERM=truecolor");
  cmd.Pty = true;
  cmd.GuardProgram = opts.GuardProgram;  // dies with the server
  auto started = platform::Process::Start(cmd);
  if (!started) return fail("failed to start PTY: " + started.error());
  std::unique_ptr<platform::Process> proc = std::move(*started);

  std::shared_ptr<Session> s(new Session());
  s->id_ = newSessionID();
  s->projectPath_ = std::move(opts.ProjectPath);
  s->cwd_ = std::move(opts.Cwd);
  s->idleTimeout_ = idle;
  s->onClose_ = std::move(opts.OnClose);
  s->ring_ = std::make_unique<RingBuffer>(opts.Config.BufferLines, opts.Config.MaxLineBytes, opts.Config.MaxBufferMB);
  s->pid_ = proc->Pid();
  // The session owns its own descriptor of the terminal so that a write in
  // progress keeps it open while the waiter lets go of it.
  int fd = ::fcntl(proc->PtyFd(), F_DUPFD_CLOEXEC, 0);
  proc->ClosePty();
  s->cancelFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s->wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s->proc_ = std::move(proc);
  if (fd < 0 || s->cancelFd_ < 0 || s->wakeFd_ < 0) {
    // Saved before the clean-up calls, which may overwrite errno.
    int e = errno;
    if (fd >= 0) ::close(fd);
    // The shell is already running at this point and has no waiter thread yet, so it is killed and
    // waited for here. The destructor closes whichever eventfds were opened.
    s->proc_->KillSession(SIGKILL);
    s->proc_->WaitFor(1s);
    return fail(std::string("failed to start PTY: ") + std::strerror(e));
  }
  s->pty_ = std::make_shared<Fd>(fd);
  // A new session has no client yet, so it counts as idle until the first Connect.
  if (idle.count() > 0) s->idleAt_ = Clock::now() + idle;

  // A raw pointer is enough for the reader: the waiter holds a shared reference and joins the
  // reader before it lets go. The reader must be started first, because waitLoop expects to find
  // reader_ assigned.
  Session* raw = s.get();
  s->reader_ = std::thread([raw, pty = s->pty_] { RunNamed("term-reader", [&] { raw->readLoop(pty); }); });
  // The waiter keeps the session alive until it has done its last step.
  s->waiter_ = std::thread([s] { RunNamed("term-waiter", [&] { s->waitLoop(); }); });
  return s;
}

Session::~Session() {
  // The waiter's closure holds a reference to the session, so this destructor can run on the
  // waiter thread itself, where a plain join would fail.
  JoinOrRelease(waiter_);
  if (reader_.joinable()) {
    cancelReader();
    reader_.join();
  }
  if (cancelFd_ >= 0) ::close(cancelFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool Session::IsRunning() const {
  std::lock_guard lk(mu_);
  return running_ && !closed_;
}

std::optional<int> Session::ExitCode() const {
  std::lock_guard lk(mu_);
  return exitCode_;
}

bool Session::Finished() const { return finished_.load(); }

void Session::Join() {
  // Serialises concurrent callers: the first joins, and a later one waits here and then finds
  // nothing left to join.
  std::lock_guard lk(joinMu_);
  if (waiter_.joinable() && waiter_.get_id() != std::this_thread::get_id()) waiter_.join();
}

void Session::wake() { signalFd(wakeFd_); }

void Session::cancelReader() {
  // The flag is set before the signal so that a reader woken by it sees the flag. Nothing reads
  // cancelFd_ empty, so it stays readable and later polls return at once too.
  cancelRead_.store(true);
  signalFd(cancelFd_);
}

// ---- Output ---------------------------------------------------------------

void Session::readLoop(std::shared_ptr<Fd> pty) {
  char buf[4096];
  const int fd = pty->fd;
  // Read first and wait only when the terminal has nothing: a busy shell
  // then costs one system call per read instead of two.
  bool wait = false;
  for (;;) {
    // Checked before every read, so a shell that prints without pause, and never lets the loop
    // reach poll, can still be cancelled.
    bool cancelled = cancelRead_.load();
    if (wait && !cancelled) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {cancelFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        log::Debug("terminal: PTY read error", {{"error", std::strerror(errno)}});
        return;
      }
      cancelled = cancelRead_.load();
    }
    if (cancelled) {
      // The shell ended: what it printed last is still waiting here and goes
      // out before the "exit" frame. A closed session forwards nothing more.
      bool drain;
      {
        std::lock_guard lk(mu_);
        drain = !stopping_;
      }
      // At most 64 reads of 4096 bytes, that is 256 KiB. It stops earlier when the terminal has
      // nothing more or reports an error.
      for (int i = 0; drain && i < kDrainReads; i++) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        deliver(std::string_view(buf, static_cast<size_t>(n)));
      }
      return;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      deliver(std::string_view(buf, static_cast<size_t>(n)));
      wait = false;
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      wait = true;
      continue;
    }
    // EIO: no process holds the terminal open any more (the shell ended).
    if (n < 0 && errno != EIO) log::Debug("terminal: PTY read error", {{"error", std::strerror(errno)}});
    return;
  }
}

void Session::deliver(std::string_view data) {
  // Under mu_, so an attach sees each piece either in its replay or live.
  std::lock_guard lk(mu_);
  // Stored before the test below, so output held back during suppression, or printed with no
  // client attached, still shows up in the next replay.
  ring_->Write(data);
  if (suppressOutput_ || !conn_) return;
  ServerMessage m;
  m.Type = "output";
  m.Data.assign(data);
  sendUnlocked(m);
}

// The caller holds mu_, which keeps conn_ from changing. A failed send is logged and conn_ stays
// set; Disconnect, a new Connect or the session's end detaches it.
void Session::sendUnlocked(const ServerMessage& m) {
  if (!conn_) return;
  std::string text = EncodeServerMessage(m);
  std::lock_guard wl(wsMu_);
  if (!conn_->SendTextPaced(std::move(text), kSendLimit))
    log::Debug("terminal: failed to send to client", {{"error", "connection closed or not reading"}});
}

// The caller holds mu_. Close and the waiter may both get here at the end of a session; the second
// finds conn_ empty and does nothing.
void Session::closeConnUnlocked(uint16_t code, const std::string& reason) {
  if (!conn_) return;
  std::lock_guard wl(wsMu_);
  conn_->Close(code, reason);
  conn_.reset();
}

// ---- Attach, input, resize --------------------------------------------------

Status Session::Connect(std::shared_ptr<http::WebSocket> conn) {
  std::lock_guard lk(mu_);
  if (closed_) return Err("session is closed");
  if (conn_) {
    log::Info("terminal: kicking existing client for new connection", {{"session", id_}});
    closeConnUnlocked(4001, "replaced by new client");
  }
  idleAt_.reset();
  conn_ = std::move(conn);
  std::string replay = ring_->Replay();
  if (!replay.empty()) {
    suppressOutput_ = true;
    ServerMessage r;
    r.Type = "replay";
    r.Data = std::move(replay);
    sendUnlocked(r);
    // A deadline left from an earlier client's resize would otherwise end the new suppression too
    // soon.
    clearAt_.reset();
    safetyAt_ = Clock::now() + kSuppressSafety;
    wake();
  }
  ServerMessage st;
  st.Type = "status";
  st.SessionID = id_;
  st.Cwd = cwd_;
  // Certain here: closed_ was tested under this same lock, and the places that clear running_ also
  // set closed_.
  st.Running = true;
  sendUnlocked(st);
  return Ok();
}

void Session::Disconnect(const std::shared_ptr<http::WebSocket>& conn) {
  std::lock_guard lk(mu_);
  if (!conn || conn_ != conn) return;
  closeConnUnlocked(1000, "client disconnected");
  if (!closed_ && idleTimeout_.count() > 0) {
    idleAt_ = Clock::now() + idleTimeout_;
    // The waiter may be in a poll without a time limit, computed when no deadline was set.
    wake();
  }
}

// Takes its own reference to the terminal under mu_ and writes without the lock, so a full input
// queue does not hold up output or closing. A short write goes on with the rest: if 4 of 10 bytes
// are taken, the next round offers 6.
Status Session::HandleInput(std::string_view data) {
  std::shared_ptr<Fd> pty;
  {
    std::lock_guard lk(mu_);
    pty = pty_;
  }
  if (!pty) return Err("PTY not available");
  while (!data.empty()) {
    ssize_t n = ::write(pty->fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      // The terminal's input queue is full (the program is not reading):
      // wait for room, as a keyboard would, unless the session ends.
      {
        std::lock_guard lk(mu_);
        if (!pty_) return Err("PTY not available");
      }
      // Waits at most 100 ms at a time, so the check of pty_ above is repeated and the end of the
      // session is noticed.
      pollfd p{pty->fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    return Err(std::string("write: ") + std::strerror(errno));
  }
  return Ok();
}

Status Session::HandleResize(uint16_t cols, uint16_t rows) {
  std::shared_ptr<Fd> pty;
  bool suppressed;
  {
    std::lock_guard lk(mu_);
    pty = pty_;
    suppressed = suppressOutput_;
  }
  if (!pty) return Err("PTY not available");
  Status sized = platform::SetPtySize(pty->fd, rows, cols);
  if (suppressed) {
    std::lock_guard lk(mu_);
    // The resize replaces the 500 ms limit with a shorter one: for a replay at 0 ms and a resize
    // at 200 ms, forwarding resumes at about 250 ms. Another resize at 240 ms moves that to about
    // 290 ms.
    safetyAt_.reset();
    clearAt_ = Clock::now() + kSuppressAfterResize;
    wake();
  }
  return sized;
}

// ---- Ending ---------------------------------------------------------------

bool Session::beginClose() {
  {
    std::lock_guard lk(mu_);
    // Test and set happen under one lock, so when Close and the idle timer meet, one of them runs
    // the stop sequence and the other gets false.
    if (closed_) return false;
    closed_ = true;
    running_ = false;
    stopping_ = true;
    log::Info("terminal: closing session", {{"project", projectPath_}, {"session", id_}});
    idleAt_.reset();
    safetyAt_.reset();
    clearAt_.reset();
    killAt_ = Clock::now() + kTermGrace;
  }
  cancelReader();
  // An interactive shell ignores SIGTERM but ends on a hang-up, which it
  // passes on to its jobs; the jobs run in process groups of their own.
  proc_->KillSession(SIGHUP);
  proc_->KillSession(SIGTERM);
  wake();
  return true;
}

// The wait for done_ is bounded by 3 + 1 + 1 = 5 seconds, one more than the waiter's own schedule
// needs. It is made without mu_, which the waiter needs to finish.
void Session::Close() {
  if (!beginClose()) return;
  // The waiter escalates to SIGKILL after 3 s and gives up 1 s later, and
  // fires done_ either way.
  done_.WaitFor(kTermGrace + kKillGrace + 1s);
  {
    std::lock_guard lk(mu_);
    closeConnUnlocked(1000, "session closed");
  }
  ring_->Reset();
}

// Collects what is due under mu_ and acts after releasing it, because beginClose locks mu_ itself
// and would deadlock.
bool Session::runTimers() {
  bool idle = false, safety = false, escalate = false, giveUp = false;
  auto now = Clock::now();
  {
    std::lock_guard lk(mu_);
    if (idleAt_ && now >= *idleAt_) {
      idleAt_.reset();
      idle = !closed_;
    }
    if (safetyAt_ && now >= *safetyAt_) {
      safetyAt_.reset();
      if (suppressOutput_) {
        suppressOutput_ = false;
        safety = true;
      }
    }
    if (clearAt_ && now >= *clearAt_) {
      clearAt_.reset();
      suppressOutput_ = false;
    }
    // Tested before killAt_, so a give-up deadline set below waits for a later round. For a close
    // at 0 s, SIGKILL follows at 3 s and the give-up at about 4 s.
    if (giveUpAt_ && now >= *giveUpAt_) {
      giveUpAt_.reset();
      giveUp = true;
    }
    if (killAt_ && now >= *killAt_) {
      killAt_.reset();
      escalate = true;
      giveUpAt_ = now + kKillGrace;
    }
  }
  if (safety) log::Warn("terminal: suppressOutput safety timeout", {{"session", id_}});
  if (idle) {
    log::Info("terminal: session idle timeout", {{"project", projectPath_}, {"session", id_}});
    beginClose();
  }
  if (escalate) proc_->KillSession(SIGKILL);
  if (giveUp) {
    log::Warn("terminal: process did not exit after SIGKILL", {{"project", projectPath_}, {"session", id_}});
    proc_->Release();
  }
  return giveUp;
}

void Session::waitLoop() {
  std::optional<platform::ExitStatus> status;
  for (;;) {
    int timeoutMs = -1;
    {
      std::lock_guard lk(mu_);
      std::optional<Clock::time_point> next;
      for (const auto* t : {&idleAt_, &safetyAt_, &clearAt_, &killAt_, &giveUpAt_})
        if (*t && (!next || **t < *next)) next = **t;
      if (next) {
        // Rounded up: with 0.4 ms left, a time-out of 0 would make the loop spin until the
        // deadline passes.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
        // A deadline already past must give 0, since poll takes a negative time-out as endless.
        // The upper bound of one day fits an int; a longer wait simply wakes up and computes
        // again.
        timeoutMs = static_cast<int>(std::clamp<int64_t>(left, 0, 24 * 3600 * 1000));
      }
    }
    pollfd fds[2] = {{proc_->PidFd(), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int r = ::poll(fds, 2, timeoutMs);
    if (r < 0 && errno != EINTR) {
      // Cannot wait on the descriptors: fall back to a blocking reap.
      status = proc_->Wait();
      break;
    }
    // The counter has to be read back to zero, or the next poll would return at once, over and
    // over.
    if (fds[1].revents) {
      eventfd_t v;
      ::eventfd_read(wakeFd_, &v);
    }
    if (fds[0].revents) {
      status = proc_->WaitFor(0ms);
      if (status) break;
    }
    if (runTimers()) break;
  }

  // Without an exit status, as after giving up on the shell, the code is -1.
  int code = status ? status->Code : -1;
  bool wasClosed;
  std::shared_ptr<Fd> pty;
  {
    std::lock_guard lk(mu_);
    // Read before closed_ is set below: it tells a requested close from a shell that ended by
    // itself.
    wasClosed = closed_;
    running_ = false;
    closed_ = true;
    exitCode_ = code;
    idleAt_.reset();
    safetyAt_.reset();
    clearAt_.reset();
    killAt_.reset();
    giveUpAt_.reset();
    // Emptying pty_ makes later input and resize calls fail and ends a write that is waiting for
    // room.
    pty = std::move(pty_);
  }
  cancelReader();
  // Joined without mu_, because deliver takes it. Joining before the "exit" frame keeps that frame
  // behind the last output.
  if (reader_.joinable()) reader_.join();
  if (!wasClosed) {
    std::lock_guard lk(mu_);
    ServerMessage m;
    m.Type = "exit";
    m.Code = code;
    sendUnlocked(m);
  }
  pty.reset();
  // The reader is gone, so nothing can write to the ring after this.
  ring_->Reset();
  if (wasClosed) {
    std::lock_guard lk(mu_);
    closeConnUnlocked(1000, "session closed");
  }
  // Set before onClose_ runs, so a caller waiting in Close is released even if the callback has to
  // wait for a lock.
  done_.Set(true);
  log::Info("terminal: process exited", {{"project", projectPath_}, {"session", id_}, {"exit_code", code}});
  if (onClose_) onClose_(id_);
  // Comes after the callback, so an owner that sees true can Join with hardly any wait.
  finished_.store(true);
}

}  // namespace fl::terminal
