#include "platform/peer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace fl::platform {

namespace {

// The address as /proc/net/tcp{,6} writes it: the address bytes as 32-bit
// words in host order, upper-case hex, ":" and the port.
struct ProcAddr {
  std::string text;
  bool v6 = false;
};

std::vector<ProcAddr> procForms(const std::string& remoteAddr) {
  std::string host, port;
  if (!remoteAddr.empty() && remoteAddr[0] == '[') {
    size_t close = remoteAddr.find(']');
    if (close == std::string::npos || close + 2 > remoteAddr.size()) return {};
    host = remoteAddr.substr(1, close - 1);
    port = remoteAddr.substr(close + 2);
  } else {
    size_t colon = remoteAddr.rfind(':');
    if (colon == std::string::npos) return {};
    host = remoteAddr.substr(0, colon);
    port = remoteAddr.substr(colon + 1);
  }
  int p = atoi(port.c_str());
  if (p <= 0 || p > 65535) return {};
  char portHex[8];
  snprintf(portHex, sizeof portHex, ":%04X", p);
  auto words = [](const unsigned char* b, size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i += 4) {
      uint32_t w;
      memcpy(&w, b + i, 4);
      char buf[9];
      snprintf(buf, sizeof buf, "%08X", w);
      s += buf;
    }
    return s;
  };
  std::vector<ProcAddr> out;
  unsigned char b[16];
  if (inet_pton(AF_INET, host.c_str(), b) == 1) {
    out.push_back({words(b, 4) + portHex, false});
    // The same peer seen through a dual-stack socket.
    unsigned char m[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    memcpy(m + 12, b, 4);
    out.push_back({words(m, 16) + portHex, true});
  } else if (inet_pton(AF_INET6, host.c_str(), b) == 1) {
    out.push_back({words(b, 16) + portHex, true});
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (memcmp(b, mapped, 12) == 0) out.push_back({words(b + 12, 4) + portHex, false});
  }
  return out;
}

// Inodes of the sockets whose local end is one of the forms.
std::set<std::string> socketInodes(const std::vector<ProcAddr>& forms) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    bool v6 = std::string_view(table).back() == '6';
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);  // the heading
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local, rem, st, queues, timer, retr, uid, timeout, inode;
      if (!(in >> sl >> local >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      for (const auto& form : forms)
        if (form.v6 == v6 && form.text == local && inode != "0") inodes.insert("socket:[" + inode + "]");
    }
  }
  return inodes;
}

// The whole of a small /proc file ("" when it cannot be read).
std::string readProcFile(const std::string& path) {
  std::string out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

bool hasEntries(const std::string& pid, const std::vector<std::string>& entries) {
  // Entries are NUL-terminated; a leading NUL makes every one findable as
  // "\0NAME=value\0".
  std::string env = '\0' + readProcFile("/proc/" + pid + "/environ");
  if (env.size() == 1) return false;
  env.push_back('\0');
  for (const auto& want : entries)
    if (env.find('\0' + want + '\0') == std::string::npos) return false;
  return true;
}

pid_t parentOf(pid_t pid) {
  std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name in parentheses may hold blanks: read after its end.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  int ppid = 0;
  if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return 0;
  return pid_t(ppid);
}

bool holdsSocket(pid_t pid, const std::set<std::string>& inodes) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool held = false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[64];
    ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = 0;
    if (inodes.count(target)) {
      held = true;
      break;
    }
  }
  closedir(d);
  return held;
}

}  // namespace

bool ConnectionFromMarkedProcess(const std::string& remoteAddr, const std::vector<std::string>& entries) {
  if (entries.empty()) return false;
  // The marked processes first: usually there are none, and then neither
  // the process tree nor the socket tables need reading.
  std::vector<pid_t> all;
  std::set<pid_t> marked;
  DIR* d = opendir("/proc");
  if (!d) return false;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    pid_t pid = pid_t(atol(e->d_name));
    all.push_back(pid);
    if (hasEntries(e->d_name, entries)) marked.insert(pid);
  }
  closedir(d);
  if (marked.empty()) return false;
  std::map<pid_t, pid_t> parent;
  for (pid_t pid : all) parent[pid] = parentOf(pid);
  auto inodes = socketInodes(procForms(remoteAddr));
  if (inodes.empty()) return false;
  for (const auto& [pid, ppid] : parent) {
    bool descends = false;
    // Bounded: a chain is never longer than the process table.
    pid_t p = pid;
    for (size_t hops = 0; p > 1 && hops <= parent.size(); hops++) {
      if (marked.count(p)) {
        descends = true;
        break;
      }
      auto it = parent.find(p);
      if (it == parent.end()) break;
      p = it->second;
    }
    if (descends && holdsSocket(pid, inodes)) return true;
  }
  return false;
}

}  // namespace fl::platform
