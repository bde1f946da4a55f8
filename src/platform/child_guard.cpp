#include "platform/child_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "platform/process.h"

namespace fl::platform {

void killSessionGroups(pid_t sid, int sig) {
  std::set<pid_t> groups;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
      std::string stat;
      if (!std::getline(f, stat)) continue;
      // pid (comm) state ppid pgrp session ...; comm may hold spaces and ")".
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      long ppid = 0, pgrp = 0, session = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld %ld", &state, &ppid, &pgrp, &session) != 4) continue;
      if (session == sid && pgrp > 0) groups.insert(static_cast<pid_t>(pgrp));
    }
    ::closedir(d);
  }
  for (pid_t g : groups) ::kill(-g, sig);
}

std::string GuardProgramBeside(const std::string& serverExe) {
  size_t slash = serverExe.rfind('/');
  if (slash == std::string::npos) return serverExe;
  std::string guard = serverExe.substr(0, slash + 1) + kGuardExecutable;
  return ::access(guard.c_str(), X_OK) == 0 ? guard : serverExe;
}

namespace {

// The write end of the guard's relay pipe (see RunChildGuard); -1 until set.
int relayWrite = -1;

// A kill the server relays to a guard that keeps descendants: the signal to
// send travels as the signal's value, handed to the main loop.
void onRelay(int, siginfo_t* si, void*) {
  int sig = si->si_value.sival_int;
  if (relayWrite >= 0) {
    ssize_t ignored = ::write(relayWrite, &sig, sizeof sig);
    (void)ignored;
  }
}

// Reaps the adopted descendants that have ended, leaving the program's own
// status for the guard's waitid.
void reapAdopted(pid_t program) {
  for (;;) {
    siginfo_t si{};
    if (::waitid(P_ALL, 0, &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid == 0 || si.si_pid == program) return;
    ::waitpid(si.si_pid, nullptr, WNOHANG);
  }
}

// The guard's own children other than the (reaped) program: what the
// program left and the guard adopted.
std::vector<pid_t> adoptedChildren() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char path[64], buf[512];
    snprintf(path, sizeof path, "/proc/%s/stat", e->d_name);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = 0;
    const char* close = strrchr(buf, ')');
    char state = 0;
    int ppid = 0;
    if (close && sscanf(close + 1, " %c %d", &state, &ppid) == 2 && ppid == self) out.push_back(pid_t(std::atol(e->d_name)));
  }
  ::closedir(d);
  return out;
}

// Kills and reaps everything below the guard once the program has ended.
// A killed process's own children are adopted in turn, so this repeats
// until nothing is left (bounded, for a tree that forks as fast as it is
// killed).
void endAdopted() {
  for (int round = 0; round < 1000; round++) {
    auto kids = adoptedChildren();
    for (pid_t k : kids) {
      ::kill(k, SIGKILL);
      if (::getpgid(k) == k) ::kill(-k, SIGKILL);
    }
    // The program itself was reaped by the guard's waitid already.
    bool any = false;
    for (;;) {
      siginfo_t si{};
      if (::waitid(P_ALL, 0, &si, WEXITED | WNOHANG) != 0 || si.si_pid == 0) break;
      any = true;
    }
    if (kids.empty() && !any) return;
    if (!kids.empty() && !any) ::usleep(1000);
  }
}

}  // namespace

void RunChildGuard(int argc, char** argv) {
  // argv: marker, server pid, flags ("1" first for a terminal's session,
  // "r" to keep the program's descendants below the guard, "b" to run it at
  // background priority), program path, then the program's own argv.
  if (argc < 5) ::_exit(126);
  pid_t server = pid_t(std::atol(argv[1]));
  bool session = argv[2][0] == '1';
  bool keep = std::strchr(argv[2], 'r') != nullptr;
  bool background = std::strchr(argv[2], 'b') != nullptr;
  const char* program = argv[3];
  int serverFd = int(::syscall(SYS_pidfd_open, server, 0));
  // Reparented already: the server is gone before the program started.
  if (serverFd < 0 || ::getppid() != server) ::_exit(126);
  if (keep && ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) ::_exit(126);
  // Lowered here, before the program exists, so that all it starts inherits
  // it (the guard itself only waits). Clamped at the lowest priority; should
  // it fail, the program runs at the server's.
  if (background) (void)::nice(kBackgroundNice);
  // A guard that keeps descendants must outlive its program to end them, so
  // it is not in the program's group: the server's kills come as
  // kGuardRelaySignal and the guard passes them on to the program's group.
  // Set up before the 'P' record, which is when the server may kill.
  int relay[2] = {-1, -1};
  if (keep) {
    if (::pipe2(relay, O_CLOEXEC | O_NONBLOCK) != 0) ::_exit(126);
    relayWrite = relay[1];
    struct sigaction sa {};
    sa.sa_sigaction = onRelay;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    ::sigaction(kGuardRelaySignal, &sa, nullptr);
  }
  pid_t child = ::fork();
  if (child == 0) {
    if (keep) {
      ::setpgid(0, 0);
      ::signal(kGuardRelaySignal, SIG_DFL);
    }
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    ::execv(program, argv + 4);
    GuardRecord r{'E', errno};
    ssize_t ignored = ::write(3, &r, sizeof r);
    (void)ignored;
    ::_exit(127);
  }
  if (child < 0) ::_exit(126);
  // Both sides set the group, so it exists whichever runs first.
  if (keep) ::setpgid(child, child);
  GuardRecord r{'P', child};
  ssize_t ignored = ::write(3, &r, sizeof r);
  (void)ignored;
  ::close(3);
  // The program alone holds its streams: their ends come with its exit.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  for (int fd = 0; fd <= 2; fd++) ::dup2(null, fd);
  // Signals meant for the program's group (a terminal's hang-up, a kill of
  // the group by TERM) must not end the guard first; SIGKILL still does.
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) ::signal(sig, SIG_IGN);
  int childFd = int(::syscall(SYS_pidfd_open, child, 0));
  for (;;) {
    pollfd pf[3] = {{serverFd, POLLIN, 0}, {relay[0], POLLIN, 0}, {childFd, POLLIN, 0}};
    // Adopted descendants are reaped as they end, at least once a second.
    int n = ::poll(pf, childFd >= 0 ? 3 : 2, keep ? 1000 : childFd >= 0 ? -1 : 200);
    if (n < 0 && errno != EINTR) break;
    if (keep) {
      // The program is not reaped before the relayed kills are passed on, so
      // its group id still names its own group.
      int sig = 0;
      while (::read(relay[0], &sig, sizeof sig) == sizeof sig)
        if (sig > 0) ::kill(-child, sig);
      reapAdopted(child);
    }
    siginfo_t si{};
    if (::waitid(P_PID, id_t(child), &si, WEXITED | WNOHANG) == 0 && si.si_pid == child) {
      if (keep) endAdopted();
      if (si.si_code == CLD_EXITED) ::_exit(si.si_status);
      // Ended by a signal: end by the same one, without a core of our own.
      rlimit none{0, 0};
      ::setrlimit(RLIMIT_CORE, &none);
      ::signal(si.si_status, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, si.si_status);
      ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(si.si_status);
      ::_exit(128 + si.si_status);
    }
    if (n > 0 && (pf[0].revents & (POLLIN | POLLHUP | POLLERR))) break;
  }
  // The server is gone: nobody watches the program any more.
  if (session) killSessionGroups(::getsid(0), SIGKILL);
  // What detached from the group but was kept below the guard goes too.
  if (keep) {
    ::kill(-child, SIGKILL);
    endAdopted();
  }
  ::kill(-::getpgrp(), SIGKILL);
  ::_exit(137);
}

}  // namespace fl::platform
