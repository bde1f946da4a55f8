#include "support/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <random>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace fl::test {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "fltest-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path TempDir::Write(const std::string& rel, const std::string& content) const {
  auto p = path_ / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
  return p;
}

namespace {

bool canBind(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(uint16_t(port));
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// Ports handed out to tests are claimed with a lock file each in one folder
// that every test program of this machine uses (the browser tests' harness
// too), so two tests running at once, from this clone or another, never get
// the same port. The lock is held by an open file, so it goes with the
// process even when that crashes.
std::filesystem::path claimsDir() {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() / "fernlathe-test-ports";
    std::error_code ec;
    std::filesystem::create_directories(d, ec);
    // Shared by every user's tests, like the temp folder itself.
    ::chmod(d.c_str(), 01777);
    return d;
  }();
  return dir;
}

// The descriptor that holds the claim on a port, or -1 when another process
// (or this one) holds it already.
int claim(int port) {
  auto path = claimsDir() / (std::to_string(port) + ".lock");
  int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// Chosen below the kernel's ephemeral range (32768 and up here), so no
// outgoing connection of any program takes it between this check and the
// server's bind, at random, and claimed for the rest of this process (see
// claim above). The server also listens on the next two ports (the SSH
// tunnel and the development listener), which are claimed and checked too.
int FreePort() {
  static std::mt19937 gen(std::random_device{}() ^ unsigned(getpid()));
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::uniform_int_distribution<int> pick(21000, 32700);
  for (int i = 0; i < 1000; ++i) {
    int p = pick(gen);
    int fds[3] = {-1, -1, -1};
    bool ok = true;
    for (int k = 0; k < 3 && ok; ++k) ok = (fds[k] = claim(p + k)) >= 0 && canBind(p + k);
    if (ok) return p;  // the descriptors stay open: the claims last as long as the process
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  throw std::runtime_error("no free port found");
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

int FileMode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return int(st.st_mode & 0777);
}

std::string SqliteQuery(const std::filesystem::path& db, const std::string& sql) {
  std::string cmd = "sqlite3 " + db.string() + " \"" + sql + "\" 2>&1";
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

static bool processGone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  return line.empty() || line.find(") Z") != std::string::npos;
}

bool WaitProcessesGone(std::initializer_list<int> pids, std::chrono::milliseconds limit) {
  std::vector<int> list(pids);
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool all = true;
    for (int p : list) all = all && processGone(p);
    if (all) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace fl::test
