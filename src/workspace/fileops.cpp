/*
 * Saves, creates, renames, copies and removes files through direct system calls, and turns errno
 * into the text of the returned error. A save goes through a temporary file in the target's folder
 * and a rename. CheckCopyDir and CopyDir walk a source tree by the same link rules, the first only
 * to find a refusal, the second to write. Both recognise a loop by the device and inode of the
 * folders on the current branch. Removal lists the tree first and deletes from the list backwards.
 */
#include "workspace/fileops.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <filesystem>
#include <utility>

#include "log/log.h"
#include "platform/platform.h"
#include "platform/random.h"

namespace fl::workspace {

namespace {

std::string errnoText(int e) { return strerror(e); }

// "/a/b" gives "/a", "/a" gives "/" and a bare "a" gives ".", so the result can be opened as a
// folder in each case.
std::string dirOf(const std::string& p) {
  size_t s = p.find_last_of('/');
  if (s == std::string::npos) return ".";
  return s == 0 ? "/" : p.substr(0, s);
}

// The root is a case of its own, as "/" and "b" would otherwise join to "//b".
std::string joinPath(const std::string& a, const std::string& b) { return a == "/" ? "/" + b : a + "/" + b; }

// A single write may take fewer bytes than it was given, so the loop drops what was taken and goes
// on with the rest. After false, errno still holds the cause, which callers put into their error
// text.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

mode_t currentUmask() {
  // Read from /proc: setting the mask to learn it would race every other
  // thread that creates a file at that moment.
  static const mode_t m = [] {
    FILE* f = ::fopen("/proc/self/status", "re");
    if (f) {
      char line[256];
      while (::fgets(line, sizeof line, f)) {
        unsigned v;
        if (::sscanf(line, "Umask: %o", &v) == 1) {
          ::fclose(f);
          return static_cast<mode_t>(v);
        }
      }
      ::fclose(f);
    }
    // Used when the status file cannot be opened or has no such line. Either way the value is
    // kept, so a later change of the mask is not noticed.
    return static_cast<mode_t>(022);
  }();
  return m;
}

// A link that cannot be resolved, such as a dangling one, counts as escaping. In that case *target
// is left as it was.
bool targetEscapesRoots(const std::string& link, const std::vector<std::string>& roots, std::string* target) {
  char buf[PATH_MAX];
  if (!::realpath(link.c_str(), buf)) return true;
  if (target) *target = buf;
  return !platform::IsPathUnderAnyRoot(buf, roots);
}

// A save cut short (the server killed between creating its temporary file
// and renaming it) leaves the file behind. Such files older than an hour are
// removed when their folder is next written; younger ones may belong to a
// save in progress.
constexpr time_t kStaleTempAge = 3600;
constexpr const char* kTempPrefix = ".fernlathe-write-";

void removeStaleTemps(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  time_t now = ::time(nullptr);
  size_t prefixLen = strlen(kTempPrefix);
  while (dirent* e = ::readdir(d)) {
    if (strncmp(e->d_name, kTempPrefix, prefixLen) != 0) continue;
    struct stat st;
    // The link itself is examined, so a link or folder that happens to carry the prefix is left
    // alone.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (now - st.st_mtime > kStaleTempAge) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

Status AtomicWrite(const std::string& requested, std::string_view content) {
  std::string path = requested;
  struct stat lst;
  // The link is resolved before the folder is derived from path. The temporary file then lies
  // beside the real file, where the rename stays on one file system and replaces that file instead
  // of the link.
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf)) path = buf;
  }
  // With a umask of 022 a new file gets 0644; an existing target's own bits take over below.
  mode_t mode = 0666 & ~currentUmask();
  struct stat st;
  bool existed = ::stat(path.c_str(), &st) == 0;
  if (existed) mode = st.st_mode & 07777;

  std::string dir = dirOf(path);
  removeStaleTemps(dir);
  std::string tmp;
  int fd = -1;
  // Only a name that is already taken is worth another number. Other errors, such as a missing
  // folder, would come back for each name and end the loop at once.
  for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
    uint32_t r = 0;
    (void)platform::RandomBytes(&r, sizeof r);  // a failing source leaves 0; O_EXCL still guards the name
    tmp = joinPath(dir, kTempPrefix + std::to_string(r));
    // Owner-only until fchmod sets the final bits, which happens before content is written.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Err("cannot create temp file: " + errnoText(errno));
  // Set explicitly: the creation mode passes through the umask, the target's
  // bits must not.
  if (::fchmod(fd, mode) != 0) {
    // Saved first, because close and unlink may overwrite errno before the message is built.
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Err("cannot create temp file: " + errnoText(e));
  }
  if (!writeAll(fd, content)) {
    int e = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return Err("cannot write file: " + errnoText(e));
  }
  // Some file systems report a failed write only at close. Checking it before the rename leaves
  // the old content in place in that case.
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Err("cannot close temp file: " + errnoText(e));
  }
  // The rename swaps the name in one step, so a reader opening path finds either the whole old
  // content or the whole new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return Err("cannot rename temp file: " + errnoText(e));
  }
  return Ok();
}

Result<bool> CreateExclusive(const std::string& path) {
  // O_EXCL makes the test and the creation one step in the kernel. A link at path counts as
  // existing too, even a dangling one.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return Err(errnoText(errno));
  }
  ::close(fd);
  return true;
}

Result<bool> RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  int e = errno;
  if (e == EEXIST) return false;
  // EINVAL can also mean that a folder is being moved into itself. The plain rename below then
  // fails for the same reason and its error is returned.
  if (e != EINVAL && e != ENOSYS) return Err(errnoText(e));
  // File systems without the no-replace flag: test, then rename (a narrow
  // race, but never a silent loss of a file that was there before).
  struct stat st;
  // lstat, so that a dangling link at the new name also counts as something there.
  if (::lstat(to.c_str(), &st) == 0) return false;
  if (::rename(from.c_str(), to.c_str()) != 0) return Err(errnoText(errno));
  return true;
}

Status CopyFile(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Err("open " + src + ": " + errnoText(errno));
  int out = ::open(dst.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return Err("open " + dst + ": " + errnoText(e));
  }
  // Holds the failure until both descriptors are closed, so the loop needs no clean-up of its own.
  std::string err;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = "read " + src + ": " + errnoText(errno);
      break;
    }
    if (n == 0) break;
    if (!writeAll(out, std::string_view(buf, static_cast<size_t>(n)))) {
      err = "write " + dst + ": " + errnoText(errno);
      break;
    }
  }
  ::close(out);
  ::close(in);
  if (!err.empty()) return Err(err);
  return Ok();
}

namespace {

// onPath holds the folders from the top of the copy down to this one. If a/b links back to a, the
// second visit finds a's key present and fails. An error return leaves the key in the set, which
// does no harm because the error ends the whole copy.
Status copyDirRec(const std::string& src, const std::string& dst, const std::vector<std::string>& roots,
                  std::set<std::pair<dev_t, ino_t>>& onPath) {
  struct stat st;
  // Follows links, so a linked folder is keyed by its target and not by the link.
  if (::stat(src.c_str(), &st) != 0) return Err("stat " + src + ": " + errnoText(errno));
  auto key = std::make_pair(st.st_dev, st.st_ino);
  if (!onPath.insert(key).second) return Err("copy " + src + ": folder loops back into the tree being copied");
  std::error_code ec;
  // An existing dst is no error: the copy is merged into it, and files of the same name are
  // overwritten.
  std::filesystem::create_directories(dst, ec);
  if (ec) return Err("mkdir " + dst + ": " + ec.message());
  ::chmod(dst.c_str(), st.st_mode & 07777);
  DIR* d = ::opendir(src.c_str());
  if (!d) return Err("open " + src + ": " + errnoText(errno));
  // All names are read and the folder closed before descending, so a deep tree does not hold one
  // open descriptor per level.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    std::string s = joinPath(src, n), t = joinPath(dst, n);
    struct stat lst;
    if (::lstat(s.c_str(), &lst) != 0) return Err("lstat " + s + ": " + errnoText(errno));
    Status copied;
    if (S_ISLNK(lst.st_mode)) {
      if (targetEscapesRoots(s, roots, nullptr)) {
        log::Warn("copyDir: skip symlink escaping root paths", {{"path", s}});
        continue;
      }
      struct stat fst;
      if (::stat(s.c_str(), &fst) != 0) continue;
      copied = S_ISDIR(fst.st_mode) ? copyDirRec(s, t, roots, onPath) : CopyFile(s, t);
    } else if (S_ISDIR(lst.st_mode)) {
      copied = copyDirRec(s, t, roots, onPath);
    } else {
      copied = CopyFile(s, t);
    }
    if (!copied) return copied;
  }
  // Taken off again on the way up, so two sibling links to the same folder are both copied; only a
  // folder met inside itself is a loop.
  onPath.erase(key);
  return Ok();
}

}  // namespace

Status CopyDir(const std::string& src, const std::string& dst, const std::vector<std::string>& roots) {
  // A copy into the source itself would copy its own output without end.
  char buf[PATH_MAX];
  if (::realpath(src.c_str(), buf)) {
    std::string rs = buf;
    std::string rd = platform::ResolveExistingPath(dst);
    // The added "/" keeps the match to whole path parts: with source "/w/a", "/w/a/b" is refused
    // but "/w/ab" is not. If the source cannot be resolved this test is skipped, and the stat in
    // copyDirRec reports the error.
    if (!rd.empty() && (rd == rs || rd.rfind(rs == "/" ? rs : rs + "/", 0) == 0))
      return Err("cannot copy a folder into itself");
  }
  std::set<std::pair<dev_t, ino_t>> onPath;
  return copyDirRec(src, dst, roots, onPath);
}

namespace {

// State of one dry run of the copy. The first refusal or error ends it with onPath still filled,
// so each check starts with a fresh object.
struct CopyScan {
  std::string dest;  // the destination with its existing part resolved
  const std::vector<std::string>* roots = nullptr;
  std::set<std::pair<dev_t, ino_t>> onPath;

  // True for the folder itself and for paths below it, compared by whole path parts.
  bool inside(const std::string& folder) const {
    return dest == folder || dest.rfind(folder == "/" ? folder : folder + "/", 0) == 0;
  }

  // real is the resolved path of dir; st its information.
  Result<CopyDirRefusal> scan(const std::string& dir, const std::string& real, const struct stat& st) {
    // Tested for each folder entered, not just the source: a link in the source to "/w/out" is
    // refused when the destination is "/w/out/x".
    if (inside(real)) return CopyDirRefusal::IntoItself;
    auto key = std::make_pair(st.st_dev, st.st_ino);
    if (!onPath.insert(key).second) return CopyDirRefusal::LinkCycle;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return Err("open " + dir + ": " + errnoText(errno));
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (dirent* e = ::readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      entries.emplace_back(e->d_name, e->d_type);
    }
    ::closedir(d);
    for (const auto& [name, type] : entries) {
      // File systems that do not report a type give DT_UNKNOWN, which falls through to lstat.
      if (type == DT_REG) continue;  // files need no look-up
      std::string path = joinPath(dir, name);
      struct stat lst;
      if (::lstat(path.c_str(), &lst) != 0) return Err("lstat " + path + ": " + errnoText(errno));
      Result<CopyDirRefusal> found = CopyDirRefusal::None;
      if (S_ISDIR(lst.st_mode)) {
        // A plain folder inside a resolved path is itself resolved, so appending the name replaces
        // another realpath call.
        found = scan(path, joinPath(real, name), lst);
      } else if (S_ISLNK(lst.st_mode)) {
        std::string target;
        struct stat fst;
        // Links the copy skips (out of the roots, dangling) are skipped here too.
        if (targetEscapesRoots(path, *roots, &target) || ::stat(path.c_str(), &fst) != 0 || !S_ISDIR(fst.st_mode)) continue;
        found = scan(path, target, fst);
      }
      // Passes the first error or refusal straight up through all levels.
      if (!found || *found != CopyDirRefusal::None) return found;
    }
    onPath.erase(key);
    return CopyDirRefusal::None;
  }
};

}  // namespace

Result<CopyDirRefusal> CheckCopyDir(const std::string& src, const std::string& dst,
                                    const std::vector<std::string>& roots) {
  char buf[PATH_MAX];
  if (!::realpath(src.c_str(), buf)) return Err("resolve " + src + ": " + errnoText(errno));
  struct stat st;
  if (::stat(buf, &st) != 0) return Err("stat " + src + ": " + errnoText(errno));
  CopyScan scan;
  scan.roots = &roots;
  scan.dest = platform::ResolveExistingPath(dst);
  if (scan.dest.empty()) return Err("resolve " + dst + ": no existing folder");
  // src is used to open folders and word errors, while the resolved buf is what the destination is
  // compared with.
  return scan.scan(src, buf, st);
}

// Works in two passes. The first lists the tree, and apart from links leading out of roots nothing
// is deleted during it, so an unreadable folder ends the call with the rest still in place. An
// entry that has vanished meanwhile is passed over, and a missing root gives Ok.
Status SafeRemoveAll(const std::string& root, const std::vector<std::string>& roots) {
  std::vector<std::string> collected;
  // Pre-order walk without following links; children in name order.
  std::vector<std::string> stack{root};
  while (!stack.empty()) {
    std::string p = std::move(stack.back());
    stack.pop_back();
    struct stat st;
    if (::lstat(p.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return Err("lstat " + p + ": " + errnoText(errno));
    }
    if (S_ISLNK(st.st_mode)) {
      std::string target;
      char buf[PATH_MAX];
      if (::realpath(p.c_str(), buf)) {
        target = buf;
        if (!platform::IsPathUnderAnyRoot(target, roots)) {
          log::Warn("safeRemoveAll: symlink escapes root paths, removing symlink only",
                    {{"path", p}, {"target", target}});
          ::unlink(p.c_str());
          continue;
        }
      }
      // A link within roots, or one that does not resolve, is listed but not entered; the second
      // pass unlinks it and leaves its target alone.
      collected.push_back(p);
      continue;
    }
    collected.push_back(p);
    if (!S_ISDIR(st.st_mode)) continue;
    DIR* d = ::opendir(p.c_str());
    if (!d) {
      if (errno == ENOENT) continue;
      return Err("open " + p + ": " + errnoText(errno));
    }
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
      names.emplace_back(e->d_name);
    }
    ::closedir(d);
    // Sorted descending because the stack hands back the last name pushed: c, b, a go in and a
    // comes out first.
    std::sort(names.begin(), names.end(), std::greater<>());
    for (auto& n : names) stack.push_back(joinPath(p, n));
  }
  // A folder was listed before its members, so going backwards empties it before rmdir, which
  // accepts only empty folders.
  for (auto it = collected.rbegin(); it != collected.rend(); ++it) {
    struct stat st;
    if (::lstat(it->c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) ::rmdir(it->c_str());
    else ::unlink(it->c_str());
  }
  return Ok();
}

}  // namespace fl::workspace
