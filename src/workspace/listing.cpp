#include "workspace/listing.h"
#include "core/named_thread.h"
#include "core/workers.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "model/json.h"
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

void put2(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Written by hand: a listing formats one time per entry, and printf-style
// formatting was the largest cost of a tree of 100,000 files.
std::string formatWithOffset(int64_t t, long off) {
  int64_t local = t + off;
  int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  int64_t secs = local - days * 86400;
  // Civil date from days since 1970-01-01 (Howard Hinnant's algorithm).
  int64_t z = days + 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) y++;
  char buf[32];
  if (y < 0 || y > 9999) return "";
  int yy = static_cast<int>(y);
  buf[0] = static_cast<char>('0' + yy / 1000);
  buf[1] = static_cast<char>('0' + yy / 100 % 10);
  buf[2] = static_cast<char>('0' + yy / 10 % 10);
  buf[3] = static_cast<char>('0' + yy % 10);
  buf[4] = '-';
  put2(buf + 5, m);
  buf[7] = '-';
  put2(buf + 8, d);
  buf[10] = 'T';
  put2(buf + 11, static_cast<int>(secs / 3600));
  buf[13] = ':';
  put2(buf + 14, static_cast<int>(secs / 60 % 60));
  buf[16] = ':';
  put2(buf + 17, static_cast<int>(secs % 60));
  size_t len = 19;
  if (off == 0) {
    buf[len++] = 'Z';
  } else {
    long a = off < 0 ? -off : off;
    buf[len++] = off < 0 ? '-' : '+';
    put2(buf + len, static_cast<int>(a / 3600));
    buf[len + 2] = ':';
    put2(buf + len + 3, static_cast<int>(a % 3600 / 60));
    len += 5;
  }
  return std::string(buf, len);
}

std::string quoteGo(const std::string& s) { return model::EncodeJSON(model::Json(s)); }

// Sequential look-ups on a worker; the listing waits for entry i at most the
// limit. When a look-up hangs, that worker is abandoned (it notices its
// generation is stale once the system call returns) and a fresh one carries
// on from the next entry.
struct StatJob {
  std::mutex mu;
  std::condition_variable cv;
  std::string dir;
  std::vector<std::string> names;
  std::vector<std::optional<Result<EntryStat>>> results;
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
    Result<EntryStat> s = job->stat(job->dir, job->names[i]);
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
    out += model::EncodeJSON(model::Json(s));
  }
}

}  // namespace

std::string FormatModTime(int64_t unixSeconds) {
  OffsetCache c;
  return formatWithOffset(unixSeconds, c.get(unixSeconds));
}

std::string FileType(const std::string& name) { return model::IsImageFile(name) ? "image" : "file"; }

Result<EntryStat> LstatEntry(const std::string& dir, const std::string& name) {
  struct stat st;
  EntryStat r;
  std::string p = dir == "/" ? "/" + name : dir + "/" + name;
  if (::lstat(p.c_str(), &st) != 0) return Err("lstat " + p + ": " + strerror(errno));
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
  if (n > 0) SpawnDetached("dir-stat", [job] { statWorker(job, 0); });
  OffsetCache offsets;
  for (size_t i = 0; i < n; i++) {
    std::optional<Result<EntryStat>> s;
    {
      std::unique_lock lk(job->mu);
      if (job->cv.wait_for(lk, limit, [&] { return job->results[i].has_value(); })) {
        s = std::move(job->results[i]);
      } else {
        // Abandon the hung worker and carry on from the next entry.
        job->gen++;
        job->next = i + 1;
        if (i + 1 < n) SpawnDetached("dir-stat", [job, gen = job->gen] { statWorker(job, gen); });
      }
    }
    const std::string& name = job->names[i];
    DirEntry de;
    de.name = name;
    if (!s || !*s) {
      std::string err = s ? s->error()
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
    const EntryStat& info = **s;
    de.modified = formatWithOffset(info.mtime, offsets.get(info.mtime));
    if (info.isDir) {
      de.type = "dir";
    } else {
      de.type = FileType(name);
      de.size = info.size;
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

// The tree is read by a few threads taking folders from one shared queue:
// most of the time goes into system calls, which overlap well. The order of
// reading does not matter because the result is sorted afterwards.
struct TreeWalk {
  int rootfd = -1;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> queue;  // folders relative to the root ("" is the root)
  int busy = 0;

  void run(std::vector<FileInfo>& out) {
    OffsetCache offsets;
    std::vector<std::string> found;
    for (;;) {
      std::string rel;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return !queue.empty() || busy == 0; });
        if (queue.empty()) return;
        rel = std::move(queue.back());
        queue.pop_back();
        busy++;
      }
      found.clear();
      readOne(rel, out, found, offsets);
      std::lock_guard lk(mu);
      busy--;
      for (auto& f : found) queue.push_back(std::move(f));
      cv.notify_all();
    }
  }

  void readOne(const std::string& rel, std::vector<FileInfo>& out, std::vector<std::string>& subdirs,
               OffsetCache& offsets) {
    int fd = rel.empty() ? ::dup(rootfd)
                         : ::openat(rootfd, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return;
    }
    while (dirent* e = ::readdir(d)) {
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      struct stat st;
      if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string childRel = rel.empty() ? std::string(name) : rel + "/" + name;
      if (S_ISDIR(st.st_mode)) {
        subdirs.push_back(std::move(childRel));
        continue;
      }
      FileInfo fi;
      fi.name = name;
      fi.path = std::move(childRel);
      fi.modified = formatWithOffset(st.st_mtim.tv_sec, offsets.get(st.st_mtim.tv_sec));
      fi.size = st.st_size;
      auto kinds = model::ClassifyFile(fi.name);
      fi.type = kinds.image ? "image" : "file";
      fi.supported = kinds.supported();
      out.push_back(std::move(fi));
    }
    ::closedir(d);
  }
};

constexpr int kWalkThreads = 4;

// A sort key: the first eight bytes of the name as one big-endian number
// settle most comparisons without following the pointer. Names hold no zero
// byte, so the zero padding of a short name orders it before its
// extensions, as a byte comparison does.
struct SortKey {
  uint64_t prefix;
  FileInfo* file;
};

uint64_t namePrefix(const std::string& n) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; i++) v = (v << 8) | (i < n.size() ? static_cast<unsigned char>(n[i]) : 0);
  return v;
}

bool keyLess(const SortKey& a, const SortKey& b) {
  if (a.prefix != b.prefix) return a.prefix < b.prefix;
  return a.file->name < b.file->name;
}

std::vector<SortKey> sortedKeys(std::vector<FileInfo>& part) {
  std::vector<SortKey> keys;
  keys.reserve(part.size());
  for (auto& f : part) keys.push_back({namePrefix(f.name), &f});
  std::sort(keys.begin(), keys.end(), keyLess);
  return keys;
}

}  // namespace

std::vector<FileInfo> ListTree(const std::string& root) {
  TreeWalk walk;
  walk.rootfd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (walk.rootfd < 0) return {};
  walk.queue.push_back("");
  // Each thread walks, then sorts what it found; the sorted runs are merged.
  std::vector<std::vector<FileInfo>> parts(kWalkThreads);
  std::vector<std::vector<SortKey>> runs(kWalkThreads);
  std::vector<std::thread> threads;
  for (int i = 1; i < kWalkThreads; i++)
    threads.emplace_back([&, i] {
      NameThisThread("dir-walk");
      walk.run(parts[i]);
      runs[i] = sortedKeys(parts[i]);
    });
  walk.run(parts[0]);
  runs[0] = sortedKeys(parts[0]);
  for (auto& t : threads) t.join();
  ::close(walk.rootfd);
  size_t total = 0;
  for (auto& r : runs) total += r.size();
  std::vector<FileInfo> out;
  out.reserve(total);
  std::vector<size_t> at(runs.size(), 0);
  for (size_t n = 0; n < total; n++) {
    int best = -1;
    for (int r = 0; r < static_cast<int>(runs.size()); r++) {
      if (at[r] >= runs[r].size()) continue;
      if (best < 0 || keyLess(runs[r][at[r]], runs[best][at[best]])) best = r;
    }
    out.push_back(std::move(*runs[best][at[best]++].file));
  }
  return out;
}

void EncodeFileList(const std::vector<FileInfo>& files, size_t chunkBytes,
                    const std::function<void(std::string_view)>& emit) {
  if (files.empty()) {
    emit("null");
    return;
  }
  std::string out;
  out.reserve(std::min(chunkBytes, files.size() * 160) + 256);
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
    if (out.size() >= chunkBytes) {
      emit(out);
      out.clear();
    }
  }
  out += ']';
  emit(out);
}

std::string EncodeFileList(const std::vector<FileInfo>& files) {
  std::string out;
  EncodeFileList(files, SIZE_MAX, [&](std::string_view piece) {
    if (out.empty()) out = piece;
    else out += piece;
  });
  return out;
}

}  // namespace fl::workspace
