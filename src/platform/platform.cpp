/*
 * Reads facts about the host from the environment, the password database, /proc and the
 * filesystem, and can start the running executable again. CleanPath edits path text without
 * touching the disk, while realPath asks the kernel; IsPathUnderRoot joins the two and leans on
 * ResolveExistingPath for a path that does not exist yet. A failed lookup, as in LookPath or
 * GetOutboundIP, gives an empty string rather than an error. SetLoginShell changes the environment
 * of the whole process, so call it before other threads may be reading variables.
 */
#include "platform/platform.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "log/log.h"

namespace fl::platform {

namespace fs = std::filesystem;

std::string UserHomeDir() {
  // An empty HOME counts as unset and falls through to the password database.
  if (const char* h = getenv("HOME"); h && *h) return h;
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

// Works on the text alone: "/a/../../b" gives "/b" and "../x/.." gives "..". Where a cancelled
// name is a symbolic link, the kernel may resolve the original path to a different place.
std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool abs = path[0] == '/';
  std::vector<std::string> parts;
  std::stringstream ss(path);
  std::string item;
  while (std::getline(ss, item, '/')) {
    if (item.empty() || item == ".") continue;
    if (item == "..") {
      // A ".." cancels the name before it. With nothing to cancel, a relative path keeps it and an
      // absolute one drops it, as the parent of "/" is "/".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!abs) parts.push_back("..");
      continue;
    }
    parts.push_back(item);
  }
  std::string out = abs ? "/" : "";
  for (size_t i = 0; i < parts.size(); i++) {
    if (i) out += "/";
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

static std::string joinClean(const std::string& a, const std::string& b) {
  // Without this case an empty a would turn the relative "x" into "/x".
  if (a.empty()) return CleanPath(b);
  return CleanPath(a + "/" + b);
}

// Only "~" alone or before a separator is expanded; "~name" comes back unchanged.
std::string ExpandTilde(const std::string& path) {
  if (path.empty()) return path;
  if (path == "~") return UserHomeDir();
  if (path.size() >= 2 && path[0] == '~' && (path[1] == '/' || path[1] == '\\')) {
    return joinClean(UserHomeDir(), path.substr(2));
  }
  return path;
}

std::string ClaudeConfigDir() { return joinClean(UserHomeDir(), ".claude"); }

std::string ManglePathForOS(const std::string& path, const std::string& os) {
  std::string s = path;
  for (auto& c : s)
    if (c == '\\' || c == '/') c = '-';
  // The separators are dashes by now, so "C:\a" arrives as "C:-a" and leaves as "C--a". The
  // mapping cannot be reversed: "/a-b" and "/a/b" both give "-a-b".
  if (os == "windows" && s.size() >= 2 && s[1] == ':') s = s.substr(0, 1) + "-" + s.substr(2);
  return s;
}

std::string ManglePath(const std::string& path) { return ManglePathForOS(path, "linux"); }

// realpath(3) of an existing path; empty with errno set otherwise.
static std::string realPath(const std::string& p, int* err) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf)) {
    *err = 0;
    return buf;
  }
  *err = errno;
  return "";
}

// Climbs to the nearest parent that exists, resolves it, then puts the missing names back. If only
// /data exists and links to /mnt/d, "/data/new/x" collects "x", then "new", and returns
// "/mnt/d/new/x".
std::string ResolveExistingPath(const std::string& path) {
  std::string cur = CleanPath(path);
  std::vector<std::string> rest;
  for (;;) {
    auto slash = cur.find_last_of('/');
    std::string parent, last;
    if (slash == std::string::npos) {
      parent = ".";
      last = cur;
    } else {
      parent = slash == 0 ? "/" : cur.substr(0, slash);
      last = cur.substr(slash + 1);
    }
    if (last.empty()) return "";  // reached "/" without resolving
    rest.insert(rest.begin(), last);
    int err = 0;
    std::string resolved = realPath(parent, &err);
    if (!resolved.empty()) {
      for (auto& r : rest) resolved = joinClean(resolved, r);
      return resolved;
    }
    // Only a missing component justifies climbing further. Another error, such as a denied
    // permission, says nothing about what exists, so the search gives up.
    if (err != ENOENT && err != ENOTDIR) return "";
    if (parent == cur || parent == "/" || parent == ".") return "";
    cur = parent;
  }
}

bool IsPathUnderRoot(const std::string& path, const std::string& root) {
  int err = 0;
  std::string r = realPath(root, &err);
  r = r.empty() ? CleanPath(root) : CleanPath(r);
  // The closing slash keeps "/database" from passing as a child of "/data". A root of "/" already
  // ends in one and must not become "//", which no cleaned path starts with.
  std::string prefix = (!r.empty() && r.back() == '/') ? r : r + "/";
  std::string p = realPath(path, &err);
  if (!p.empty()) {
    p = CleanPath(p);
  } else if (err == ENOENT || err == ENOTDIR) {
    // A file about to be created has no real path yet, but the root was resolved above, so links
    // in the existing part must be followed too or the two would not compare.
    p = ResolveExistingPath(path);
    if (p.empty()) p = CleanPath(path);
  } else {
    p = CleanPath(path);
  }
  return p == r || p.rfind(prefix, 0) == 0;
}

bool IsPathUnderAnyRoot(const std::string& path, const std::vector<std::string>& roots) {
  for (const auto& r : roots)
    if (IsPathUnderRoot(path, r)) return true;
  return false;
}

std::vector<std::string> ListRootPaths() {
  // One filesystem tree on Linux; fixed at first use for the process' life.
  static const std::vector<std::string> roots{"/"};
  return roots;
}

std::string ResolveLoginShell() {
  // The account's own shell comes before SHELL, which may merely be inherited from whatever
  // started the process.
  if (passwd* pw = getpwuid(getuid()); pw && pw->pw_shell && *pw->pw_shell) {
    if (access(pw->pw_shell, X_OK) == 0) return pw->pw_shell;
  }
  if (const char* s = getenv("SHELL"); s && *s) return s;
  return "/bin/sh";
}

void SetLoginShell() {
  std::string resolved = ResolveLoginShell();
  const char* cur = getenv("SHELL");
  std::string old = cur ? cur : "";
  if (resolved != old) {
    log::Info("correcting SHELL to user's login shell", {{"old", old}, {"new", resolved}});
    setenv("SHELL", resolved.c_str(), 1);
  }
}

std::string LookPath(const std::string& name) {
  auto isExec = [](const std::string& p) {
    struct stat st;
    // Directories usually carry execute permission as well, so access alone would accept them.
    return stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(p.c_str(), X_OK) == 0;
  };
  // A name with a slash is a path already and is never searched for in PATH.
  if (name.find('/') != std::string::npos) return isExec(name) ? name : "";
  const char* path = getenv("PATH");
  std::stringstream ss(path ? path : "");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // An empty PATH entry stands for the current directory.
    if (dir.empty()) dir = ".";
    std::string cand = dir + "/" + name;
    if (isExec(cand)) return cand;
  }
  return "";
}

std::string ResolveCLIPath(const std::string& name) {
  std::string found = LookPath(name);
  if (found.empty()) return "";
  // npm installs a program as a symbolic link to the package's script, so
  // resolving links yields the script to inspect.
  int err = 0;
  std::string resolved = realPath(found, &err);
  return resolved.empty() ? found : resolved;
}

std::vector<std::string> ExtractStringsFromReader(std::istream& in, int minLen) {
  if (minLen < 1) minLen = 4;
  std::vector<std::string> out;
  // Lives outside the read loop, so a string that straddles two 65536-byte chunks stays whole.
  std::string run;
  std::vector<char> buf(65536);
  auto endRun = [&] {
    if (int(run.size()) >= minLen) out.push_back(run);
    run.clear();
  };
  for (;;) {
    in.read(buf.data(), std::streamsize(buf.size()));
    std::streamsize n = in.gcount();
    for (std::streamsize i = 0; i < n; i++) {
      unsigned char b = static_cast<unsigned char>(buf[size_t(i)]);
      if (b >= 32 && b <= 126) run.push_back(char(b));
      else endRun();
    }
    // Tested after the bytes are used, because the last, short read sets the fail state and still
    // delivers data.
    if (!in) {
      if (in.bad()) log::Debug("extractStrings: read error, returning partial results", {{"error", "stream read failed"}});
      break;
    }
  }
  // The input may end in the middle of a run.
  endRun();
  return out;
}

Result<std::vector<std::string>> ExtractStrings(const std::string& path, int minLen) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Err("cannot open " + path);
  return ExtractStringsFromReader(f, minLen);
}

std::string DefaultRouteInterface(const std::string& table) {
  std::stringstream ss(table);
  std::string line;
  std::getline(ss, line);  // header
  while (std::getline(ss, line)) {
    std::stringstream ls(line);
    std::string iface, dest, gw, flags;
    if (!(ls >> iface >> dest >> gw >> flags)) continue;
    // The flags column is hexadecimal: "0003" has the up bit set. The first matching line wins;
    // metrics are not compared.
    unsigned long f = strtoul(flags.c_str(), nullptr, 16);
    if (dest == "00000000" && (f & 0x1 /* RTF_UP */)) return iface;
  }
  return "";
}

std::string GetOutboundIP() {
  std::ifstream f("/proc/net/route");
  if (!f) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  std::string iface = DefaultRouteInterface(ss.str());
  if (iface.empty()) return "";
  ifaddrs* ifs = nullptr;
  if (getifaddrs(&ifs) != 0) return "";
  std::string ip;
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    // An interface without an address is listed with a null ifa_addr, so that test must come
    // first.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || iface != i->ifa_name) continue;
    auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
    if ((ntohl(sin->sin_addr.s_addr) >> 24) == 127) continue;
    char buf[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) {
      ip = buf;
      break;
    }
  }
  freeifaddrs(ifs);
  return ip;
}

std::string ConfigPathBeside(const std::string& binDir) {
  return (fs::path(binDir) / "config" / "config.yaml").string();
}

std::string FindConfigPath(const std::string& binDir) {
  std::string p = ConfigPathBeside(binDir);
  struct stat st;
  // Only a file that is surely absent leads to the working directory's copy; after any other stat
  // error the path beside the executable stands.
  if (stat(p.c_str(), &st) == 0 || errno != ENOENT) return p;
  return (fs::path("config") / "config.yaml").string();
}

bool IsRunningUnderSupervisor() {
  // The presence of these variables decides, not their values, and this one overrides every other
  // sign.
  if (getenv("FERNLATHE_NO_SUPERVISOR")) return false;
  // A relaunched server is adopted by init (parent pid 1), so the parent pid
  // says nothing about supervision here and is not consulted.
  if (getenv("INVOCATION_ID") || getenv("container")) return true;
  return access("/.dockerenv", F_OK) == 0;
}

Result<int> LaunchSentinelProcess(const std::vector<std::string>& args) {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) {
    return Err(std::string("failed to get executable path: ") + strerror(errno));
  }
  // readlink does not terminate its result; the byte held back above leaves room for this.
  exe[n] = 0;
  // Everything the child needs is prepared before fork: after fork in a
  // threaded process only async-signal-safe calls are allowed.
  std::vector<std::string> copy = args;
  std::vector<char*> argv;
  // These pointers refer into copy, which must stay unchanged until the exec.
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t parent = getpid();
  sigset_t none;
  sigemptyset(&none);
  pid_t pid = fork();
  if (pid < 0) {
    return Err(std::string("failed to start sentinel process: ") + strerror(errno));
  }
  if (pid == 0) {
    // Drop inherited descriptors at once: a copy of the listening socket
    // would keep the port busy for the new server.
    syscall(SYS_close_range, 3U, ~0U, 0U);
    // A session of its own detaches the child from the parent's terminal and its hang-up.
    setsid();
    // A signal mask survives exec, so signals blocked in the calling thread would stay blocked in
    // the new program.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The parent id changes once the parent has ended, whoever adopts the child, so it is compared
    // with the recorded pid and not with 1. If the parent is already gone, the wait ends at once.
    struct timespec tick{0, 100 * 1000 * 1000};
    while (getppid() == parent) nanosleep(&tick, nullptr);
    struct timespec pause{2, 0};
    nanosleep(&pause, nullptr);
    execv(exe, argv.data());
    // Leaves without running the exit handlers copied from the parent.
    _exit(127);
  }
  log::Info("sentinel process started", {{"pid", int64_t(pid)}, {"parent_pid", int64_t(parent)}});
  return pid;
}

}  // namespace fl::platform
