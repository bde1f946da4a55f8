// Listening-port detection from the kernel's own tables: /proc/net/tcp and
// tcp6 give the listening sockets with their inodes, the fd links under
// /proc/<pid>/fd name the process holding each inode, /proc/<pid>/comm its
// name. Processes of other users are not readable without privileges; their
// ports are listed without a name.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>

#include "core/strings.h"
#include "log/log.h"
#include "remote/registry.h"

namespace fl::remote {

namespace {

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// inode -> pid, for the wanted inodes only.
std::map<unsigned long, int> socketOwners(const std::string& procRoot, const std::map<unsigned long, int>& wanted) {
  std::map<unsigned long, int> owners;
  DIR* d = opendir(procRoot.c_str());
  if (!d) return owners;
  while (dirent* e = readdir(d)) {
    if (!std::all_of(e->d_name, e->d_name + strlen(e->d_name), ::isdigit) || !e->d_name[0]) continue;
    std::string fdDir = procRoot + "/" + e->d_name + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (!fds) continue;
    while (dirent* f = readdir(fds)) {
      char link[128];
      ssize_t n = readlink((fdDir + "/" + f->d_name).c_str(), link, sizeof link - 1);
      if (n <= 0) continue;
      link[n] = 0;
      unsigned long inode = 0;
      if (sscanf(link, "socket:[%lu]", &inode) != 1) continue;
      if (wanted.count(inode) && !owners.count(inode)) owners[inode] = atoi(e->d_name);
    }
    closedir(fds);
  }
  closedir(d);
  return owners;
}

}  // namespace

std::vector<ListeningSocket> ParseProcNetTCP(const std::string& text) {
  std::vector<ListeningSocket> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    std::string tok;
    while (fields >> tok) f.push_back(tok);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    if (f.size() < 10 || f[0].back() != ':') continue;
    if (f[3] != "0A") continue;  // TCP_LISTEN
    auto colon = f[1].rfind(':');
    if (colon == std::string::npos) continue;
    char* end = nullptr;
    long port = strtol(f[1].c_str() + colon + 1, &end, 16);
    if (*end || port <= 0 || port > 65535) continue;
    unsigned long inode = strtoul(f[9].c_str(), &end, 10);
    if (*end) continue;
    out.push_back({int(port), inode});
  }
  return out;
}

std::string classifyPort(int port, const std::string& processName, const std::function<bool(int)>& tlsProbe) {
  static const int kOther[] = {21, 22, 25, 465, 587, 2222, 3306, 5432, 6379, 27017};
  if (std::find(std::begin(kOther), std::end(kOther), port) != std::end(kOther)) return "other";
  std::string lower = processName;
  for (auto& c : lower) c = char(tolower(static_cast<unsigned char>(c)));
  for (const char* s : {"ssh", "sshd", "mysql", "mysqld", "postgres", "redis", "mongod"})
    if (lower.find(s) != std::string::npos) return "other";
  if (tlsProbe && tlsProbe(port)) return "https";
  return "http";
}

bool detectTLS(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd pf{fd, POLLOUT, 0};
    if (::poll(&pf, 1, 1000) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      connected = err == 0;
    }
  }
  if (!connected) {
    ::close(fd);
    return false;
  }
  // Blocking from here on, bounded by socket time-outs: the handshake as a
  // whole gets about 2 seconds.
  int flags = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  // OpenSSL writes with write(): a peer that hangs up mid-handshake would
  // raise SIGPIPE. Hold it blocked on this thread and drop any that came.
  sigset_t pipeSet, oldSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
  bool ok = false;
  if (SSL_CTX* ctx = SSL_CTX_new(TLS_client_method())) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    if (SSL* ssl = SSL_new(ctx)) {
      SSL_set_fd(ssl, fd);
      ok = SSL_connect(ssl) == 1;
      SSL_free(ssl);
    }
    SSL_CTX_free(ctx);
  }
  ::close(fd);
  timespec zero{};
  while (sigtimedwait(&pipeSet, nullptr, &zero) == SIGPIPE) {
  }
  pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);
  return ok;
}

std::vector<DetectedPort> DetectListeningPorts(int selfPort, const std::string& procRoot) {
  // port -> inode; the first socket seen for a port wins (IPv4 before IPv6).
  std::map<int, unsigned long> byPort;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    for (const auto& s : ParseProcNetTCP(readFile(procRoot + table)))
      if (s.port != selfPort && !byPort.count(s.port)) byPort[s.port] = s.inode;
  }
  std::map<unsigned long, int> wanted;
  for (const auto& [port, inode] : byPort) wanted[inode] = port;
  auto owners = socketOwners(procRoot, wanted);

  std::vector<DetectedPort> out;
  for (const auto& [port, inode] : byPort) {
    DetectedPort d;
    d.Port = port;
    if (auto it = owners.find(inode); it != owners.end())
      d.ProcessName = TrimSpace(readFile(procRoot + "/" + std::to_string(it->second) + "/comm"));
    d.Protocol = classifyPort(port, d.ProcessName, detectTLS);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace fl::remote
