#include "log/file_handler.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "log/output.h"

namespace fl::log {

namespace fs = std::filesystem;

namespace {

using detail::kNoticeRoom;
using detail::NoticeLine;
using detail::WriteAll;

// One part in this many of the caps is kept for warnings and errors.
constexpr uint64_t kReservedShare = 8;

}  // namespace

struct FileHandler::State {
  std::string dir;
  std::string prefix;
  int maxDays = 7;
  FileLimits limits;
  std::mutex mu;
  int fd = -1;
  bool closed = false;
  std::string currentDate;
  uint64_t fileBytes = 0;   // size of the open day file
  uint64_t otherBytes = 0;  // the other day files of the folder
  uint64_t dropped = 0;
  bool noticeWritten = false;
  AsyncWriterPtr writer;
  int output = -1;  // this file's buffer in the writer
  // Lines of writes that failed on the writer's thread.
  std::shared_ptr<std::atomic<uint64_t>> failed = std::make_shared<std::atomic<uint64_t>>(0);

  // Called with mu held. Writes at once, or queues on the writer.
  std::string put(const std::string& s) {
    return writer ? writer->Append(output, fd, s) : WriteAll(fd, s);
  }
  // Lines lost by the writer join the count of dropped lines.
  uint64_t droppedNow() {
    dropped += failed->exchange(0);
    return dropped;
  }
  // Called with mu held, before the open file is closed: nothing queued for
  // it may be written after.
  void sync() {
    if (writer) writer->Sync();
  }
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

  // The day files other than path, oldest first, with their sizes.
  std::vector<std::pair<std::string, uint64_t>> otherFiles(const std::string& path) {
    std::vector<std::pair<std::string, uint64_t>> out;
    std::string pattern = prefix + "-*.log";
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      if (fnmatch(pattern.c_str(), name.c_str(), 0) != 0 || it->path().string() == path) continue;
      struct stat st;
      if (::stat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      out.emplace_back(it->path().string(), uint64_t(st.st_size));
    }
    std::sort(out.begin(), out.end());  // the date in the name sorts by age
    return out;
  }

  // Writes the count of dropped lines into the open file (within the room
  // kept for it) and starts counting again.
  void recordDropped() {
    if (droppedNow() == 0 || fd < 0) return;
    std::string line = NoticeLine(now(), "log lines dropped", {Attr{"count", dropped}, Attr{"date", currentDate}});
    if (put(line).empty()) fileBytes += line.size();
    dropped = 0;
  }

  // Called with mu held. Names the new file by the clock's date, so a record
  // dated before the open file reopens today's file, never an older one.
  std::string rotate() {
    uint64_t carried = 0;
    if (fd >= 0) {
      recordDropped();
      sync();
      droppedNow();  // what the last writes of the old file lost
      ::close(fd);
      fd = -1;
    } else {
      carried = dropped;
    }
    std::string date = LocalDate(now());
    std::string path = (fs::path(dir) / (prefix + "-" + date + ".log")).string();
    // Oldest day files go while the folder has no room for a full day file.
    auto others = otherFiles(path);
    otherBytes = 0;
    for (auto& o : others) otherBytes += o.second;
    uint64_t keep = limits.maxDirBytes > limits.maxFileBytes ? limits.maxDirBytes - limits.maxFileBytes : 0;
    for (auto& o : others) {
      if (otherBytes <= keep) break;
      if (::unlink(o.first.c_str()) == 0) otherBytes -= o.second;
    }
    int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (f < 0) return std::string("open ") + path + ": " + strerror(errno);
    // Requests, paths and errors are the user's business only; a file made
    // by an earlier version is closed as well.
    ::fchmod(f, 0600);
    fd = f;
    currentDate = date;
    struct stat st;
    fileBytes = ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : 0;
    noticeWritten = false;
    dropped = carried;
    recordDropped();
    return "";
  }

  std::string writeLocked(const std::string& s, Level level) {
    if (fd < 0) {
      dropped++;
      return "log file is closed";
    }
    uint64_t fileCap = limits.maxFileBytes > kNoticeRoom ? limits.maxFileBytes - kNoticeRoom : 0;
    uint64_t dirCap = limits.maxDirBytes > kNoticeRoom ? limits.maxDirBytes - kNoticeRoom : 0;
    // Warnings and errors (refused logins, failures) keep a share of the
    // caps that ordinary lines cannot take, so a day filled by a flood of
    // requests still records them.
    if (int(level) < int(Level::Warn)) {
      fileCap -= fileCap / kReservedShare;
      dirCap -= dirCap / kReservedShare;
    }
    if (fileBytes + s.size() > fileCap || otherBytes + fileBytes + s.size() > dirCap) {
      dropped++;
      if (!noticeWritten) {
        noticeWritten = true;
        std::string line = NoticeLine(now(), "log size limit reached, dropping lines",
                                      {Attr{"max_file_bytes", limits.maxFileBytes}, Attr{"max_dir_bytes", limits.maxDirBytes},
                                       Attr{"kept_for_warnings", "1/" + std::to_string(kReservedShare)}});
        if (put(line).empty()) fileBytes += line.size();
      }
      return "log size limit reached";
    }
    // A failed write (disk full, a file-size limit) is a dropped line. The
    // writer counts the lines of its failed writes in `failed` instead, and
    // the size stays counted: the caps then apply a little early, never late.
    if (auto e = put(s); !e.empty()) {
      dropped++;
      struct stat st;
      if (::fstat(fd, &st) == 0) fileBytes = uint64_t(st.st_size);
      return e;
    }
    fileBytes += s.size();
    return "";
  }
};

std::string LocalDate(std::chrono::system_clock::time_point t) {
  time_t tt = std::chrono::system_clock::to_time_t(t);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &detail::LocalTm(tt));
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

FileHandlerPtr NewFileHandler(const std::string& dir, const std::string& prefix, int maxDays, std::string& err,
                              FileLimits limits, AsyncWriterPtr writer) {
  std::error_code ec;
  bool existed = fs::exists(dir, ec);
  fs::create_directories(dir, ec);
  // A folder made here is the user's alone; one given by the configuration
  // that already exists keeps its mode.
  if (!ec && !existed) ::chmod(dir.c_str(), 0700);
  if (ec || !fs::is_directory(dir)) {
    err = "create log dir: mkdir " + dir + ": " + (ec ? ec.message() : std::string("not a directory"));
    return nullptr;
  }
  auto st = std::make_shared<FileHandler::State>();
  st->dir = dir;
  st->prefix = prefix;
  st->maxDays = maxDays;
  st->limits = limits;
  if (writer) {
    st->writer = std::move(writer);
    st->output = st->writer->AddOutput(st->failed);
  }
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

std::string FileHandler::Handle(const Record& r) { return HandleLine(r, FormatRecord(r, group_, attrs_)); }

bool FileHandler::Plain() const { return group_.empty() && attrs_.empty(); }

std::string FileHandler::HandleLine(const Record& r, const std::string& line) {
  std::string date = LocalDate(r.time);
  std::unique_lock lk(st_->mu, std::defer_lock);
  detail::LockBriefly(lk);
  if (st_->closed) return "log file is closed";
  if (date != st_->currentDate) {
    if (auto e = st_->rotate(); !e.empty()) return e;
  }
  return st_->writeLocked(line, r.level);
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
  return st_->writeLocked(bytes, Level::Info);
}

std::string FileHandler::Close() {
  std::lock_guard lk(st_->mu);
  st_->closed = true;
  if (st_->fd < 0) return "";
  st_->recordDropped();
  st_->sync();
  int rc = ::close(st_->fd);
  st_->fd = -1;
  return rc == 0 ? "" : strerror(errno);
}

void FileHandler::SetClockForTest(std::function<std::chrono::system_clock::time_point()> now) {
  std::lock_guard lk(st_->mu);
  st_->now = std::move(now);
}

uint64_t FileHandler::Dropped() const {
  std::lock_guard lk(st_->mu);
  return st_->droppedNow();
}

std::string FileHandler::CurrentDate() const {
  std::lock_guard lk(st_->mu);
  return st_->currentDate;
}

}  // namespace fl::log
