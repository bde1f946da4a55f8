#include "workspace/listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "handler/json.h"
#include "log/log.h"
#include "model/files.h"

namespace fl::workspace {

namespace {

// One offset per hour of time is enough: zones change their offset only on
// whole (or half) hours, and a tree of 100,000 files spans few hours.
struct OffsetCache {
  int64_t hour = INT64_MIN;
  long offset = 0;
  long get(int64_t t) {
    int64_t h = t / 3600;
    if (h != hour) {
      time_t tt = static_cast<time_t>(t);
      struct tm lt;
      localtime_r(&tt, &lt);
      offset = lt.tm_gmtoff;
      hour = h;
    }
    return offset;
  }
};

std::string formatWithOffset(int64_t t, long off) {
  time_t shifted = static_cast<time_t>(t + off);
  struct tm u;
  gmtime_r(&shifted, &u);
  char buf[40];
  int n = snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday,
                   u.tm_hour, u.tm_min, u.tm_sec);
  std::string s(buf, static_cast<size_t>(n));
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  long a = off < 0 ? -off : off;
  snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a % 3600) / 60);
  return s + buf;
}

std::string quoteGo(const std::string& s) { return handler::EncodeJSON(handler::Json(s)); }

// Sequential look-ups on a worker; the listing waits for entry i at most the
// limit. When a look-up hangs, that worker is abandoned (it notices its
// generation is stale once the system call returns) and a fresh one carries
// on from the next entry.
struct StatJob {
  std::mutex mu;
  std::condition_variable cv;
  std::string dir;
  std::vector<std::string> names;
  std::vector<std::optional<EntryStat>> results;
  size_t next = 0;
  int gen = 0;
  StatFn stat;
};

void statWorker(std::shared_ptr<StatJob> job, int gen) {
  for (;;) {
    size_t i;
    {
      std::lock_guard lk(job->mu);
      if (job->gen != gen || job->next >= job->names.size()) return;
      i = job->next++;
    }
    EntryStat s = job->stat(job->dir, job->names[i]);
    std::lock_guard lk(job->mu);
    if (job->gen != gen) return;  // late result of an abandoned look-up: dropped
    job->results[i] = std::move(s);
    job->cv.notify_all();
  }
}

bool plainJSONText(const std::string& s) {
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') return false;
  return true;
}

void appendJSONString(std::string& out, const std::string& s) {
  if (plainJSONText(s)) {
    out += '"';
    out += s;
    out += '"';
  } else {
    out += handler::EncodeJSON(handler::Json(s));
  }
}

}  // namespace

std::string FormatModTime(int64_t unixSeconds) {
  OffsetCache c;
  return formatWithOffset(unixSeconds, c.get(unixSeconds));
}

std::string FileType(const std::string& name) { return model::IsImageFile(name) ? "image" : "file"; }

EntryStat LstatEntry(const std::string& dir, const std::string& name) {
  struct stat st;
  EntryStat r;
  std::string p = dir == "/" ? "/" + name : dir + "/" + name;
  if (::lstat(p.c_str(), &st) != 0) {
    r.err = "lstat " + p + ": " + strerror(errno);
    return r;
  }
  r.ok = true;
  r.isDir = S_ISDIR(st.st_mode);
  r.size = st.st_size;
  r.mtime = st.st_mtim.tv_sec;
  return r;
}

std::vector<DirEntry> ListDirEntries(const std::string& dir, std::error_code& ec, std::chrono::milliseconds limit,
                                     const StatFn& stat) {
  ec.clear();
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    ec = std::error_code(errno, std::generic_category());
    return {};
  }
  auto job = std::make_shared<StatJob>();
  job->dir = dir;
  job->stat = stat;
  std::vector<unsigned char> dtypes;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    job->names.emplace_back(e->d_name);
    dtypes.push_back(e->d_type);
  }
  int readErr = errno;
  ::closedir(d);
  if (readErr != 0) {
    ec = std::error_code(readErr, std::generic_category());
    return {};
  }
  const size_t n = job->names.size();
  job->results.resize(n);
  std::vector<DirEntry> out;
  out.reserve(n);
  if (n > 0) std::thread(statWorker, job, 0).detach();
  OffsetCache offsets;
  for (size_t i = 0; i < n; i++) {
    std::optional<EntryStat> s;
    {
      std::unique_lock lk(job->mu);
      if (job->cv.wait_for(lk, limit, [&] { return job->results[i].has_value(); })) {
        s = std::move(job->results[i]);
      } else {
        // Abandon the hung worker and carry on from the next entry.
        job->gen++;
        job->next = i + 1;
        if (i + 1 < n) std::thread(statWorker, job, job->gen).detach();
      }
    }
    const std::string& name = job->names[i];
    DirEntry de;
    de.name = name;
    if (!s || !s->ok) {
      std::string err = s ? s->err
                          : "timeout getting file info for " + quoteGo(name) + " after " +
                                log::FormatDuration(std::chrono::duration_cast<log::Duration>(limit));
      log::Warn("failed to get file info, using fallback", {{"name", name}, {"err", err}});
      if (dtypes[i] == DT_DIR) {
        de.type = "dir";
      } else {
        de.type = FileType(name);
        de.supported = model::IsSupportedFile(name);
      }
      out.push_back(std::move(de));
      continue;
    }
    de.modified = formatWithOffset(s->mtime, offsets.get(s->mtime));
    if (s->isDir) {
      de.type = "dir";
    } else {
      de.type = FileType(name);
      de.size = s->size;
      de.supported = model::IsSupportedFile(name);
    }
    out.push_back(std::move(de));
  }
  {
    // Any worker still running sees the stale generation and stops.
    std::lock_guard lk(job->mu);
    job->gen++;
  }
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) {
    bool ad = a.type == "dir", bd = b.type == "dir";
    if (ad != bd) return ad;
    return a.name < b.name;
  });
  return out;
}

namespace {

void walk(int dirfd, const std::string& rel, std::vector<FileInfo>& out, OffsetCache& offsets) {
  DIR* d = ::fdopendir(dirfd);
  if (!d) {
    ::close(dirfd);
    return;
  }
  struct Item {
    std::string name;
    unsigned char type;
  };
  std::vector<Item> items;
  while (dirent* e = ::readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    items.push_back({e->d_name, e->d_type});
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  int fd = ::dirfd(d);
  for (auto& it : items) {
    std::string childRel = rel.empty() ? it.name : rel + "/" + it.name;
    struct stat st;
    if (::fstatat(fd, it.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(fd, it.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) walk(sub, childRel, out, offsets);
      continue;
    }
    FileInfo fi;
    fi.name = it.name;
    fi.path = std::move(childRel);
    fi.modified = formatWithOffset(st.st_mtim.tv_sec, offsets.get(st.st_mtim.tv_sec));
    fi.size = st.st_size;
    fi.type = FileType(fi.name);
    fi.supported = model::IsSupportedFile(fi.name);
    out.push_back(std::move(fi));
  }
  ::closedir(d);
}

}  // namespace

std::vector<FileInfo> ListTree(const std::string& root) {
  std::vector<FileInfo> out;
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  OffsetCache offsets;
  walk(fd, "", out, offsets);
  std::stable_sort(out.begin(), out.end(), [](const FileInfo& a, const FileInfo& b) { return a.name < b.name; });
  return out;
}

std::string EncodeFileList(const std::vector<FileInfo>& files) {
  if (files.empty()) return "null";
  std::string out;
  out.reserve(files.size() * 160);
  out += '[';
  bool first = true;
  for (const auto& f : files) {
    if (!first) out += ',';
    first = false;
    out += "{\"name\":";
    appendJSONString(out, f.name);
    out += ",\"path\":";
    appendJSONString(out, f.path);
    out += ",\"modified\":\"";
    out += f.modified;
    out += "\",\"size\":";
    out += std::to_string(f.size);
    out += ",\"type\":\"";
    out += f.type;
    out += "\",\"supported\":";
    out += f.supported ? "true" : "false";
    out += '}';
  }
  out += ']';
  return out;
}

}  // namespace fl::workspace
