#include "platform/process.h"
#include "platform/child_guard.h"
#include "core/named_thread.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <dirent.h>
#include <sys/ioctl.h>
#include <sys/pidfd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <unordered_map>

#include <fmt/format.h>

#include "core/workers.h"

extern char** environ;

namespace fl::platform {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string errnoText(int e) { return std::strerror(e); }

const char* signalName(int sig) {
  switch (sig) {
    case SIGKILL: return "killed";
    case SIGTERM: return "terminated";
    case SIGINT: return "interrupt";
    case SIGHUP: return "hangup";
    case SIGSEGV: return "segmentation fault";
    case SIGABRT: return "aborted";
    case SIGPIPE: return "broken pipe";
    default: return nullptr;
  }
}

ExitStatus fromSiginfo(const siginfo_t& si) {
  ExitStatus st;
  if (si.si_code == CLD_EXITED) {
    st.Code = si.si_status;
  } else {
    st.Code = -1;
    st.Signal = si.si_status;
  }
  return st;
}

// Reaps exactly the process behind pidfd (never a recycled pid).
bool reapPidfd(int pidfd, bool block, ExitStatus* out) {
  siginfo_t si{};
  int flags = WEXITED | (block ? 0 : WNOHANG);
  for (;;) {
    int r = ::waitid(P_PIDFD, static_cast<id_t>(pidfd), &si, flags);
    if (r == 0) {
      if (si.si_pid == 0) return false;  // WNOHANG: still running
      *out = fromSiginfo(si);
      return true;
    }
    if (errno == EINTR) continue;
    // ECHILD: already reaped elsewhere (the release thread); report a kill.
    *out = ExitStatus{-1, SIGKILL};
    return true;
  }
}

// posix_spawnp's search, done before a guarded start: the guard must be
// given the program's path, and a missing program must fail here, at once.
std::string findProgram(const std::string& name, int& err) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = ::getenv("PATH");
  std::string dirs = path && *path ? path : "/bin:/usr/bin";
  err = ENOENT;
  size_t i = 0;
  while (i <= dirs.size()) {
    size_t j = dirs.find(':', i);
    if (j == std::string::npos) j = dirs.size();
    std::string dir = dirs.substr(i, j - i);
    std::string cand = (dir.empty() ? "." : dir) + "/" + name;
    struct stat st;
    if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(cand.c_str(), X_OK) == 0) return cand;
      err = EACCES;
    }
    i = j + 1;
  }
  return "";
}

}  // namespace

void IgnoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::vector<std::string> DedupEnv(const std::vector<std::string>& env) {
  std::unordered_map<std::string, size_t> last;
  auto keyOf = [](const std::string& kv) { return kv.substr(0, kv.find('=')); };
  for (size_t i = 0; i < env.size(); ++i) last[keyOf(env[i])] = i;
  std::vector<std::string> out;
  out.reserve(last.size());
  for (size_t i = 0; i < env.size(); ++i)
    if (last[keyOf(env[i])] == i) out.push_back(env[i]);
  return out;
}

std::string ExitStatus::String() const {
  if (Signal != 0) {
    if (const char* n = signalName(Signal)) return fmt::format("signal: {}", n);
    return fmt::format("signal: {}", Signal);
  }
  return fmt::format("exit status {}", Code);
}

void BoundedText::Append(std::string_view s) {
  total_ += s.size();
  size_t half = limit_ / 2;
  if (head_.size() < half) {
    size_t take = std::min(half - head_.size(), s.size());
    head_.append(s.substr(0, take));
    s.remove_prefix(take);
  }
  if (s.empty()) return;
  tail_.append(s);
  // Trim in chunks so a stream of small writes stays linear.
  if (tail_.size() > 2 * (limit_ - half) + 4096) tail_.erase(0, tail_.size() - (limit_ - half));
}

std::string BoundedText::Str() const {
  size_t keepTail = limit_ - limit_ / 2;
  std::string_view tail(tail_);
  if (tail.size() > keepTail) tail.remove_prefix(tail.size() - keepTail);
  if (head_.size() + tail.size() >= total_) return head_ + std::string(tail);
  return fmt::format("{}\n[... {} bytes omitted ...]\n{}", head_, total_ - head_.size() - tail.size(), tail);
}

Result<std::unique_ptr<Process>> Process::Start(const Command& cmd) {
  auto fail = [](std::string why) -> Result<std::unique_ptr<Process>> { return Err(std::move(why)); };
  if (cmd.Program.empty()) return fail("empty program name");

  std::unique_ptr<Process> p(new Process());
  p->outText_ = BoundedText(cmd.CaptureLimit);
  p->errText_ = BoundedText(cmd.CaptureLimit);

  // Parent ends are close-on-exec so that no other child inherits them.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, errp[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* f : {&in[0], &in[1], &out[0], &out[1], &errp[0], &errp[1]}) closeFd(*f);
  };
  bool needIn = cmd.Stdin == StdinMode::Pipe || cmd.Stdin == StdinMode::Data;
  bool needOut = cmd.Stdout == OutMode::Pipe || cmd.Stdout == OutMode::Capture;
  bool needErr = cmd.Stderr == OutMode::Pipe || cmd.Stderr == OutMode::Capture;
  if ((needIn && ::pipe2(in, O_CLOEXEC) != 0) || (needOut && ::pipe2(out, O_CLOEXEC) != 0) ||
      (needErr && ::pipe2(errp, O_CLOEXEC) != 0)) {
    int e = errno;
    closeAll();
    return fail("pipe: " + errnoText(e));
  }

  // The terminal's controlling side stays with the server; the child opens
  // the other side by name after setsid, which makes it the child's
  // controlling terminal.
  int pty = -1;
  std::string ptyName;
  if (cmd.Pty) {
    closeAll();
    needIn = needOut = needErr = false;
    pty = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char name[128];
    if (pty < 0 || ::grantpt(pty) != 0 || ::unlockpt(pty) != 0 || ::ptsname_r(pty, name, sizeof name) != 0) {
      int e = errno;
      closeFd(pty);
      return fail("pseudo-terminal: " + errnoText(e));
    }
    ptyName = name;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  auto wire = [&](int childFd, bool piped, int pipeEnd, bool inherit, int openFlags) {
    if (piped)
      posix_spawn_file_actions_adddup2(&fa, pipeEnd, childFd);
    else if (!inherit)
      posix_spawn_file_actions_addopen(&fa, childFd, "/dev/null", openFlags, 0);
  };
  if (cmd.Pty) {
    posix_spawn_file_actions_addopen(&fa, 0, ptyName.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
  } else {
    wire(0, needIn, in[0], cmd.Stdin == StdinMode::Inherit, O_RDONLY);
    wire(1, needOut, out[1], cmd.Stdout == OutMode::Inherit, O_WRONLY);
    wire(2, needErr, errp[1], cmd.Stderr == OutMode::Inherit, O_WRONLY);
  }
  if (!cmd.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.Dir.c_str());
  const bool guarded = !cmd.GuardProgram.empty();
  int status[2] = {-1, -1};
  std::string program = cmd.Program;
  if (guarded) {
    int why = 0;
    program = findProgram(cmd.Program, why);
    if (program.empty() || ::pipe2(status, O_CLOEXEC) != 0) {
      if (!program.empty()) why = errno;
      posix_spawn_file_actions_destroy(&fa);
      closeAll();
      closeFd(pty);
      return fail(fmt::format("exec: \"{}\": {}", cmd.Program, errnoText(why)));
    }
    posix_spawn_file_actions_adddup2(&fa, status[1], 3);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, guarded ? 4 : 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  // A session leader also leads its own process group.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      (cmd.Pty ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP));

  std::vector<std::string> args;
  args.reserve(cmd.Args.size() + 5);
  if (guarded) {
    std::string flags = cmd.Pty ? "1" : "0";
    if (cmd.KeepDescendants) flags += "r";
    if (cmd.Background) flags += "b";
    args = {kChildGuardArg0, std::to_string(::getpid()), flags, program};
  }
  args.push_back(cmd.Program);
  args.insert(args.end(), cmd.Args.begin(), cmd.Args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = DedupEnv(cmd.Env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  // posix_spawnp searches the server's PATH; a name with "/" is used as is
  // (relative to the child's working folder, which is set before exec).
  int rc = guarded ? ::posix_spawn(&pid, cmd.GuardProgram.c_str(), &fa, &attr, argv.data(), envp.data())
                   : ::posix_spawnp(&pid, cmd.Program.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  closeFd(status[1]);
  if (rc != 0) {
    closeAll();
    closeFd(pty);
    closeFd(status[0]);
    return fail(fmt::format("exec: \"{}\": {}", guarded ? cmd.GuardProgram : cmd.Program, errnoText(rc)));
  }
  p->pid_ = pid;
  if (guarded) {
    // The guard reports the program's pid, or why its exec failed; the pipe
    // ends when the program runs (or the guard gave up).
    int execErr = 0;
    std::string got;
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now()).count());
      pollfd pf{status[0], POLLIN, 0};
      if (left <= 0 || ::poll(&pf, 1, left) == 0) break;
      char buf[64];
      ssize_t n = ::read(status[0], buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    closeFd(status[0]);
    for (size_t off = 0; off + sizeof(GuardRecord) <= got.size(); off += sizeof(GuardRecord)) {
      GuardRecord r;
      memcpy(&r, got.data() + off, sizeof r);
      if (r.tag == 'P') p->programPid_ = r.value;
      if (r.tag == 'E') execErr = r.value;
    }
    if (execErr != 0 || p->programPid_ <= 0) {
      ::kill(-pid, SIGKILL);
      int st;
      ::waitpid(pid, &st, 0);
      p->pid_ = -1;
      p->reaped_ = true;
      closeAll();
      closeFd(pty);
      return fail(fmt::format("exec: \"{}\": {}", cmd.Program,
                              execErr ? errnoText(execErr) : std::string("the child guard did not start it")));
    }
  }
  p->sessionLeader_ = cmd.Pty;
  p->relayKills_ = guarded && cmd.KeepDescendants;
  if (pty >= 0) {
    ::fcntl(pty, F_SETFL, ::fcntl(pty, F_GETFL) | O_NONBLOCK);
    std::swap(p->ptyFd_, pty);
  }
  p->pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (p->pidfd_ < 0) {
    // Without a pidfd we cannot reap safely; kill and reap by pid at once.
    int e = errno;
    ::kill(-pid, SIGKILL);
    int st;
    ::waitpid(pid, &st, 0);
    p->pid_ = -1;
    p->reaped_ = true;
    closeAll();
    errno = e;
    return fail("pidfd_open: " + errnoText(errno));
  }
  ::fcntl(p->pidfd_, F_SETFD, FD_CLOEXEC);

  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(errp[1]);
  if (cmd.Stdin == StdinMode::Pipe) std::swap(p->stdinFd_, in[1]);
  if (cmd.Stdin == StdinMode::Data) {
    std::swap(p->pumpIn_, in[1]);
    p->stdinData_ = cmd.StdinData;
  }
  if (cmd.Stdout == OutMode::Pipe) std::swap(p->stdoutFd_, out[0]);
  if (cmd.Stdout == OutMode::Capture) std::swap(p->pumpOut_, out[0]);
  if (cmd.Stderr == OutMode::Capture) std::swap(p->pumpErr_, errp[0]);
  if (cmd.Stderr == OutMode::Pipe) std::swap(p->stderrFd_, errp[0]);
  closeAll();

  if (p->pumpIn_ >= 0 || p->pumpOut_ >= 0 || p->pumpErr_ >= 0) {
    if (::pipe2(p->stopPipe_, O_CLOEXEC) != 0) {
      p->KillGroup(SIGKILL);
      return fail("pipe: " + errnoText(errno));
    }
    if (p->pumpIn_ >= 0) ::fcntl(p->pumpIn_, F_SETFL, ::fcntl(p->pumpIn_, F_GETFL) | O_NONBLOCK);
    Process* self = p.get();
    p->pumpThread_ = std::thread([self] { RunNamed("process-pump", [self] { self->pump(); }); });
  }
  return p;
}

// Serves the Data-mode stdin and the captured streams until all have ended or
// a stop is requested.
void Process::pump() {
  // A child that stops reading its input must give EPIPE here, never a
  // process-wide SIGPIPE.
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
  size_t written = 0;
  if (pumpIn_ >= 0 && stdinData_.empty()) closeFd(pumpIn_);
  char buf[16384];
  while (pumpIn_ >= 0 || pumpOut_ >= 0 || pumpErr_ >= 0) {
    pollfd fds[4];
    int n = 0;
    fds[n++] = {stopPipe_[0], POLLIN, 0};
    int iIn = -1, iOut = -1, iErr = -1;
    if (pumpIn_ >= 0) { iIn = n; fds[n++] = {pumpIn_, POLLOUT, 0}; }
    if (pumpOut_ >= 0) { iOut = n; fds[n++] = {pumpOut_, POLLIN, 0}; }
    if (pumpErr_ >= 0) { iErr = n; fds[n++] = {pumpErr_, POLLIN, 0}; }
    int r = ::poll(fds, n, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (iIn >= 0 && fds[iIn].revents) {
      ssize_t w = ::write(pumpIn_, stdinData_.data() + written, stdinData_.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == stdinData_.size()) {
        closeFd(pumpIn_);  // EOF for the child (or it stopped reading)
        std::string().swap(stdinData_);
      }
    }
    auto drain = [&](int idx, int& fd, BoundedText& text) {
      if (idx < 0 || !fds[idx].revents) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) {
        std::lock_guard lk(textMu_);
        text.Append(std::string_view(buf, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        closeFd(fd);
      }
    };
    drain(iOut, pumpOut_, outText_);
    drain(iErr, pumpErr_, errText_);
  }
  closeFd(pumpIn_);
  closeFd(pumpOut_);
  closeFd(pumpErr_);
  std::lock_guard lk(textMu_);
  pumpFinished_ = true;
  pumpCv_.notify_all();
}

void Process::stopPump(std::chrono::milliseconds grace) {
  // Several waiters may get here; the pump is joined exactly once.
  std::lock_guard stopLk(pumpStopMu_);
  if (!pumpThread_.joinable()) return;
  {
    // Give the pump the chance to read the streams to their end; an escaped
    // grandchild that keeps a pipe open must not hold us longer than that.
    std::unique_lock lk(textMu_);
    pumpCv_.wait_for(lk, grace, [&] { return pumpFinished_; });
  }
  char c = 1;
  ssize_t ignored = ::write(stopPipe_[1], &c, 1);
  (void)ignored;
  pumpThread_.join();
}

void Process::CloseStdin() { closeFd(stdinFd_); }
void Process::ClosePty() { closeFd(ptyFd_); }

void Process::KillGroup(int sig) {
  if (pid_ <= 0) return;
  // While the leader is unreaped its pid (the group id) cannot be recycled,
  // so the group kill reaches only our own child and its descendants. After
  // reaping, the id may already belong to a stranger: leave it alone.
  std::lock_guard lk(waitMu_);
  if (reaped_.load() || released_.load()) return;
  if (relayKills_) {
    // The guard is alone in its group and must live on to end what the
    // program left behind; it sends sig to the program's group.
    sigval v{};
    v.sival_int = sig;
    ::sigqueue(pid_, kGuardRelaySignal, v);
    return;
  }
  ::kill(-pid_, sig);
}

void Process::KillSession(int sig) {
  if (pid_ <= 0) return;
  if (relayKills_) return KillGroup(sig);
  {
    std::lock_guard lk(waitMu_);
    if (released_.load()) return;
    if (!reaped_.load()) ::kill(-pid_, sig);
  }
  if (!sessionLeader_) return;
  // The session id stays allocated while any member lives, even after the
  // leader was reaped, so these groups can only be members of that session.
  killSessionGroups(pid_, sig);
}

ExitStatus Process::Wait() {
  for (;;) {
    if (auto st = WaitFor(std::chrono::milliseconds::max())) return *st;
  }
}

std::optional<ExitStatus> Process::WaitFor(std::chrono::milliseconds d) {
  if (reaped_.load()) return status_;
  const bool forever = d == std::chrono::milliseconds::max();
  auto deadline = forever ? std::chrono::steady_clock::time_point::max() : std::chrono::steady_clock::now() + d;
  for (;;) {
    auto left = forever ? d : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd pfd{pidfd_, POLLIN, 0};
    int r = ::poll(&pfd, 1, forever ? -1 : static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left.count(), INT32_MAX))));
    if (r < 0 && errno == EINTR) continue;
    if (auto st = reapNoHang()) {
      stopPump(std::chrono::milliseconds(1000));
      return st;
    }
    if (left.count() <= 0) return std::nullopt;
  }
}

std::optional<ExitStatus> Process::reapNoHang() {
  std::lock_guard lk(waitMu_);
  if (reaped_.load()) return status_;
  if (released_.load()) return std::nullopt;
  ExitStatus st;
  if (!reapPidfd(pidfd_, false, &st)) return std::nullopt;
  status_ = st;
  reaped_.store(true);
  return st;
}

std::string Process::StderrText() {
  std::lock_guard lk(textMu_);
  return errText_.Str();
}

std::string Process::StdoutText() {
  std::lock_guard lk(textMu_);
  return outText_.Str();
}

void Process::Release() {
  std::lock_guard lk(waitMu_);
  if (reaped_.load() || released_.exchange(true)) return;
  // The background thread owns a duplicate of the pidfd, so it reaps exactly
  // this child even after this object is gone.
  int fd = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return;
  SpawnDetached("process reaper", [fd] {
    ExitStatus st;
    reapPidfd(fd, true, &st);
    ::close(fd);
  });
}

Process::~Process() {
  if (!reaped_.load() && !released_.load()) {
    KillGroup(SIGKILL);
    if (!reapNoHang()) Release();
  }
  stopPump(std::chrono::milliseconds(0));
  closeFd(stdinFd_);
  closeFd(stdoutFd_);
  closeFd(stderrFd_);
  closeFd(ptyFd_);
  closeFd(pumpIn_);
  closeFd(pumpOut_);
  closeFd(pumpErr_);
  closeFd(stopPipe_[0]);
  closeFd(stopPipe_[1]);
  closeFd(pidfd_);
}

void MarkScheduledRun(Command& cmd) {
  cmd.Env.push_back(kScheduledMark);
  if (const char* mark = std::getenv(kChildMarkVar)) cmd.Env.push_back(std::string(kChildMarkVar) + "=" + mark);
  cmd.KeepDescendants = true;
}

size_t EndLeftoverChildren(const std::string& dataDir) {
  const std::string prefix = std::string(kChildMarkVar) + "=" + dataDir + ":";
  const pid_t self = ::getpid();
  size_t ended = 0;
  DIR* d = ::opendir("/proc");
  if (!d) return 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    pid_t pid = pid_t(std::atol(e->d_name));
    if (pid == self) continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/environ", std::ios::binary);
    if (!f) continue;  // another user's, or gone
    std::string entry;
    pid_t owner = 0;
    while (std::getline(f, entry, '\0')) {
      if (entry.rfind(prefix, 0) == 0) {
        owner = pid_t(std::atol(entry.c_str() + prefix.size()));
        break;
      }
    }
    if (owner <= 0 || owner == self) continue;
    // The run that started it may still be stopping (a restart's overlap):
    // while that process exists, its children are its own business.
    if (::kill(owner, 0) == 0 || errno == EPERM) continue;
    pid_t pgid = ::getpgid(pid);
    if (pgid > 0 && pgid != ::getpgrp()) ::kill(-pgid, SIGKILL);
    ::kill(pid, SIGKILL);
    ended++;
  }
  ::closedir(d);
  return ended;
}

Status SetPtySize(int ptyFd, uint16_t rows, uint16_t cols) {
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(ptyFd, TIOCSWINSZ, &ws) == 0) return Ok();
  return Err(errnoText(errno));
}

Result<CaptureResult> RunCapture(Command cmd, std::chrono::milliseconds limit, const ContextPtr& ctx) {
  CaptureResult res;
  if (cmd.Stdout == OutMode::Null || cmd.Stdout == OutMode::Pipe) cmd.Stdout = OutMode::Capture;
  if (cmd.Stderr == OutMode::Null || cmd.Stderr == OutMode::Pipe) cmd.Stderr = OutMode::Capture;
  if (cmd.Stdin == StdinMode::Pipe) cmd.Stdin = StdinMode::Null;
  auto started = Process::Start(cmd);
  if (!started) return Err(started.error());
  std::unique_ptr<Process> p = std::move(*started);
  CancelCallback onCancel;
  if (ctx) {
    Process* raw = p.get();
    onCancel.Set(ctx, [raw] { raw->KillGroup(SIGKILL); });
  }
  auto st = p->WaitFor(limit);
  if (!st || (ctx && ctx->Done())) {
    res.TimedOut = true;
    p->KillGroup(SIGKILL);
    st = p->Wait();
  }
  onCancel.reset();
  res.Status = *st;
  res.Stdout = p->StdoutText();
  res.Stderr = p->StderrText();
  return res;
}

}  // namespace fl::platform
