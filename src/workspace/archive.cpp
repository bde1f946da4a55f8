#include "workspace/archive.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "log/log.h"
#include "workspace/zip_writer.h"

namespace fl::workspace {

namespace {

std::string baseName(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The folder part of a client path with "/" separators; "." when none.
std::string dirPart(std::string p) {
  std::replace(p.begin(), p.end(), '\\', '/');
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

struct Writer {
  const ArchiveOptions& opts;
  ArchiveStats& stats;
  ZipWriter zip;
  // Folders entered while archiving one requested path (device, inode): a
  // linked folder among them is not entered again, which cuts link loops
  // and bounds the work.
  std::set<std::pair<dev_t, ino_t>> entered;

  Writer(const ArchiveOptions& o, ArchiveStats& s) : opts(o), stats(s), zip(o.sink) {}

  // A file's content under name, its header from st. Returns "" or the error.
  std::string addFile(const std::string& path, const std::string& name, const struct stat& st) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    int64_t before = zip.Entries();
    Status added = zip.AddFile(name, st, fd);
    ::close(fd);
    stats.entries += int(zip.Entries() - before);
    stats.aborted = zip.Aborted();
    return added ? "" : added.error();
  }

  std::string addDir(const std::string& name) {
    Status st = zip.AddFolder(name);
    stats.aborted = zip.Aborted();
    if (!st) return st.error();
    stats.entries++;
    return "";
  }

  // Walks path (a folder's member, or the folder itself) in lexical
  // pre-order. Links are not walked as links: one inside the allowed roots
  // is archived as its target. Returns "" or the error that ends the walk
  // of the requested folder.
  std::string walk(const std::string& path, const std::string& name, bool top = false) {
    if (stats.aborted) return "client gone";
    struct stat lst;
    // The requested folder itself is entered even when reached via a link.
    if ((top ? ::stat(path.c_str(), &lst) : ::lstat(path.c_str(), &lst)) != 0) return std::strerror(errno);
    if (S_ISLNK(lst.st_mode)) {
      char* real = ::realpath(path.c_str(), nullptr);
      std::string target = real ? real : "";
      free(real);
      struct stat st;
      if (target.empty() || !opts.linkTargetAllowed(target) || ::stat(target.c_str(), &st) != 0) {
        log::Warn("archive: skip symlink escaping watchDir", {{"path", path}});
        return "";
      }
      // A link inside the allowed roots stands for its target's content
      // under the link's name. A linked folder that this walk has entered
      // already (an ancestor, so a loop) is written as an empty folder.
      if (S_ISDIR(st.st_mode)) {
        if (entered.count({st.st_dev, st.st_ino})) {
          log::Warn("archive: skip linked folder already archived", {{"path", path}, {"target", target}});
          return addDir(name);
        }
        auto err = walkDir(target, name, st);
        if (!err.empty() && !stats.aborted) {
          log::Warn("archive: walk error", {{"dir", path}, {"err", err}});
          return "";
        }
        return err;
      }
      if (!S_ISREG(st.st_mode)) return "";
      return addFile(target, name, st);
    }
    if (S_ISDIR(lst.st_mode)) return walkDir(path, name, lst);
    if (!S_ISREG(lst.st_mode)) return "";  // sockets, fifos, devices: nothing to read
    return addFile(path, name, lst);
  }

  // The folder's entry, then its members in name order. A linked folder
  // that an error inside it ends is logged and the walk of its parent goes
  // on; an error in a plain folder ends the walk of the requested folder.
  std::string walkDir(const std::string& path, const std::string& name, const struct stat& st) {
    entered.insert({st.st_dev, st.st_ino});
    if (auto err = addDir(name); !err.empty()) return err;
    DIR* d = ::opendir(path.c_str());
    if (!d) return std::strerror(errno);
    std::vector<std::string> names;
    while (auto* ent = ::readdir(d)) {
      std::string n = ent->d_name;
      if (n != "." && n != "..") names.push_back(std::move(n));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      if (auto err = walk(path + "/" + n, name + "/" + n); !err.empty()) return err;
    }
    return "";
  }
};

}  // namespace

std::string ArchiveDownloadName(const std::vector<std::string>& sentPaths) {
  if (sentPaths.size() == 1) {
    std::string p = sentPaths[0];
    std::replace(p.begin(), p.end(), '\\', '/');
    while (!p.empty() && p.back() == '/') p.pop_back();
    std::string base = baseName(p);
    if (!base.empty() && base != "." && base != "/") return base + ".zip";
  }
  return "archive.zip";
}

Result<ArchiveStats> WriteZipArchive(const std::vector<ArchiveItem>& items, const ArchiveOptions& opts) {
  ArchiveStats stats;
  Writer wr(opts, stats);
  const bool several = items.size() > 1;
  for (const auto& item : items) {
    if (stats.aborted) break;
    struct stat st;
    if (::stat(item.absPath.c_str(), &st) != 0) {
      log::Warn("archive: skip missing path", {{"path", item.absPath}, {"err", std::strerror(errno)}});
      continue;
    }
    stats.pathsWritten++;
    if (S_ISDIR(st.st_mode)) {
      wr.entered.clear();
      if (auto err = wr.walk(item.absPath, baseName(item.absPath), true); !err.empty() && !stats.aborted) {
        log::Warn("archive: walk error", {{"dir", item.absPath}, {"err", err}});
      }
      continue;
    }
    std::string name = baseName(item.absPath);
    if (several) {
      std::string dir = dirPart(item.relPath);
      if (dir != "." && dir != "/") name = dir + "/" + name;
      // An absolute sent path keeps no leading "/" inside the archive.
      while (!name.empty() && name[0] == '/') name.erase(0, 1);
    }
    if (auto err = wr.addFile(item.absPath, name, st); !err.empty() && !stats.aborted) {
      log::Warn("archive: add file error", {{"path", item.absPath}, {"err", err}});
    }
  }
  if (stats.pathsWritten == 0) log::Warn("archive: no files written");
  if (!stats.aborted) {
    Status st = wr.zip.Finish();
    stats.aborted = wr.zip.Aborted();
    if (!st && !stats.aborted) return Err(st.error());
  }
  return stats;
}

}  // namespace fl::workspace
