#include "log/file_handler.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

namespace fl::log {

namespace fs = std::filesystem;

struct FileHandler::State {
  std::string dir;
  std::string prefix;
  int maxDays = 7;
  std::mutex mu;
  int fd = -1;
  bool closed = false;
  std::string currentDate;
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

  // Called with mu held. Names the new file by the clock's date, so a record
  // dated before the open file reopens today's file, never an older one.
  std::string rotate() {
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
    std::string date = LocalDate(now());
    std::string path = (fs::path(dir) / (prefix + "-" + date + ".log")).string();
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (f < 0) return std::string("open ") + path + ": " + strerror(errno);
    fd = f;
    currentDate = date;
    return "";
  }

  std::string writeLocked(const std::string& s) {
    if (fd < 0) return "log file is closed";
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::write(fd, s.data() + off, s.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return strerror(errno);
      }
      off += size_t(n);
    }
    return "";
  }
};

std::string LocalDate(std::chrono::system_clock::time_point t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  struct tm lt;
  localtime_r(&tt, &lt);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &lt);
  return buf;
}

static void cleanup(const std::string& dir, const std::string& prefix, int maxDays) {
  // Same clock time maxDays calendar days ago (mktime normalises the day).
  time_t now = time(nullptr);
  struct tm lt;
  localtime_r(&now, &lt);
  lt.tm_mday -= maxDays;
  lt.tm_isdst = -1;
  time_t cutoff = mktime(&lt);
  std::string pattern = prefix + "-*.log";
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (fnmatch(pattern.c_str(), name.c_str(), 0) != 0) continue;
    struct stat st;
    if (stat(it->path().c_str(), &st) != 0) continue;
    if (st.st_mtime < cutoff) ::unlink(it->path().c_str());
  }
}

FileHandlerPtr NewFileHandler(const std::string& dir, const std::string& prefix, int maxDays, std::string& err) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec || !fs::is_directory(dir)) {
    err = "create log dir: mkdir " + dir + ": " + (ec ? ec.message() : std::string("not a directory"));
    return nullptr;
  }
  auto st = std::make_shared<FileHandler::State>();
  st->dir = dir;
  st->prefix = prefix;
  st->maxDays = maxDays;
  cleanup(dir, prefix, maxDays);
  if (auto e = st->rotate(); !e.empty()) {
    err = "open initial log file: " + e;
    return nullptr;
  }
  return std::make_shared<FileHandler>(st, "", std::vector<Attr>{});
}

FileHandler::FileHandler(std::shared_ptr<State> st, std::string group, std::vector<Attr> attrs)
    : st_(std::move(st)), group_(std::move(group)), attrs_(std::move(attrs)) {}

FileHandler::~FileHandler() = default;

bool FileHandler::Enabled(Level l) const { return int(l) >= int(Level::Info); }

std::string FileHandler::Handle(const Record& r) {
  std::lock_guard lk(st_->mu);
  if (st_->closed) return "log file is closed";
  if (LocalDate(r.time) != st_->currentDate) {
    if (auto e = st_->rotate(); !e.empty()) return e;
  }
  return st_->writeLocked(FormatRecord(r, group_, attrs_));
}

HandlerPtr FileHandler::WithAttrs(std::vector<Attr> attrs) {
  auto all = attrs_;
  for (auto& a : attrs) all.push_back(Attr{group_ + a.key, a.value});
  return std::make_shared<FileHandler>(st_, group_, std::move(all));
}

HandlerPtr FileHandler::WithGroup(std::string name) {
  return std::make_shared<FileHandler>(st_, group_ + name + ".", attrs_);
}

std::string FileHandler::Write(const std::string& bytes) {
  std::lock_guard lk(st_->mu);
  if (st_->closed) return "log file is closed";
  if (LocalDate(st_->now()) != st_->currentDate) st_->rotate();
  return st_->writeLocked(bytes);
}

std::string FileHandler::Close() {
  std::lock_guard lk(st_->mu);
  st_->closed = true;
  if (st_->fd < 0) return "";
  int rc = ::close(st_->fd);
  st_->fd = -1;
  return rc == 0 ? "" : strerror(errno);
}

void FileHandler::SetClockForTest(std::function<std::chrono::system_clock::time_point()> now) {
  std::lock_guard lk(st_->mu);
  st_->now = std::move(now);
}

std::string FileHandler::CurrentDate() const {
  std::lock_guard lk(st_->mu);
  return st_->currentDate;
}

}  // namespace fl::log
