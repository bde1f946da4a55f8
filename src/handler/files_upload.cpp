// Uploads through one multipart route, streamed to a spool file so that the
// target folder may be named after the file part.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "handler/files.h"
#include "handler/helpers.h"
#include "model/settings.h"
#include "workspace/roots.h"
#include "workspace/upload.h"

namespace fl::handler {

namespace {

// Bounds the memory the "dir" field can take, since unlike the file it is collected in a string.
constexpr size_t kMaxFieldBytes = 64 * 1024;

// An unnamed temporary file that disappears with its descriptor.
struct Spool {
  // -1 means nothing is open. The destructor closes the descriptor, so a Spool must not be copied:
  // both copies would close the same number.
  int fd = -1;
  ~Spool() {
    if (fd >= 0) ::close(fd);
  }
  // In the data folder first: the system's temporary folder is often a
  // small in-memory file system, and uploads may be large.
  bool open(const std::string& dataDir) {
    std::vector<std::string> dirs;
    if (!dataDir.empty()) dirs.push_back(dataDir);
    dirs.push_back(std::filesystem::temp_directory_path().string());
    for (const auto& dir : dirs) {
      // O_TMPFILE makes a file that never has a name. Not every file system supports it, so a
      // failure falls back to a named file in the same folder, unlinked at once, before the next
      // folder is tried.
      fd = ::open(dir.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
      if (fd >= 0) return true;
      std::string tmpl = dir + "/.fernlathe-upload-XXXXXX";
      // mkstemp replaces the X characters in place, so it needs a writable string, and unlink then
      // uses the finished name.
      fd = ::mkstemp(tmpl.data());
      if (fd >= 0) {
        ::unlink(tmpl.c_str());
        return true;
      }
    }
    return false;
  }
};

// write may accept less than it was given, so the loop moves on by what was taken: if 4 of 10
// bytes go out, the next call offers the other 6. An interrupted call is repeated.
bool writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool copyFd(int from, int to) {
  // After the upload the spool's offset stands at its end; without the rewind the copy would come
  // out empty.
  if (::lseek(from, 0, SEEK_SET) < 0) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(from, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return true;
    if (!writeAll(to, buf, static_cast<size_t>(n))) return false;
  }
}

}  // namespace

// The whole body is spooled first, because the "dir" field may follow the file part. Only then are
// the name and folder checked, a unique file created there and the spool copied into it, so a
// refused or cut-off body leaves nothing in the target folder.
void UploadFile(http::ResponseWriter& w, http::Request& r) {
  auto project = requireProject(w, r);
  if (!project) return;
  if (!requireMethod(w, r, {"POST"})) return;
  const size_t limit = WorkspaceBodyLimit(r);
  auto invalid = [&] { writeLocalizedErrorf(w, r, 400, "FileTooLargeOrInvalid"); };
  std::string boundary = workspace::MultipartBoundary(r.header.Get("Content-Type"));
  if (boundary.empty()) return invalid();
  // Refuses a declared oversize body without reading it. The limited reader below counts the bytes
  // that really arrive.
  if (r.contentLength > static_cast<int64_t>(limit)) return invalid();

  // Shared by the multipart reader and the final drain through the lambda's references, so both
  // count against one total.
  size_t consumed = 0;
  bool over = false;
  auto limited = [&](char* buf, size_t n) -> size_t {
    // One byte past the limit is enough to know the body is too large.
    if (consumed > limit) {
      over = true;
      return 0;
    }
    // With a limit of 100 and 95 bytes consumed, at most 6 are requested; getting all 6 makes the
    // total 101 and sets over. The subtraction cannot wrap, since consumed is at most limit here.
    size_t k = r.ReadBody(buf, std::min(n, limit + 1 - consumed));
    consumed += k;
    if (consumed > limit) over = true;
    return over ? 0 : k;
  };
  workspace::MultipartReader mr(boundary, limited);

  Spool spool;
  bool haveFile = false;
  std::string sentName, dirField;
  workspace::MultipartPart part;
  char buf[65536];
  while (mr.NextPart(part)) {
    // Only the first "file" part is stored; later ones match neither branch and are not read here.
    if (part.isFile && part.name == "file" && !haveFile) {
      if (!spool.open(model::SettingsOf(r).DataDir())) {
        WriteError(w, Internal("failed to create file: cannot create spool file"));
        return;
      }
      haveFile = true;
      sentName = part.filename;
      while (size_t n = mr.Read(buf, sizeof buf)) {
        if (!writeAll(spool.fd, buf, n)) {
          WriteError(w, Internal("failed to save file"));
          return;
        }
      }
    } else if (!part.isFile && part.name == "dir") {
      // When the field is repeated, the last one wins.
      dirField.clear();
      while (size_t n = mr.Read(buf, sizeof buf)) {
        if (dirField.size() + n > kMaxFieldBytes) return invalid();
        dirField.append(buf, n);
      }
    }
    if (!mr.err().empty()) break;
  }
  // The epilogue after the closing delimiter counts toward the limit too.
  if (mr.err().empty()) {
    try {
      // The bytes are discarded; the call itself does the counting, and it returns 0 at the end of
      // the body or once the limit is passed.
      while (limited(buf, sizeof buf) > 0) {
      }
    } catch (const http::BodyError&) {
      return invalid();
    }
  }
  // over needs its own test because limited reports an oversize body to its caller as a plain end
  // of data.
  if (over || !mr.err().empty()) return invalid();
  if (!haveFile) {
    writeLocalizedErrorf(w, r, 400, "NoFileProvided");
    return;
  }
  auto name = workspace::SplitUploadName(sentName);
  if (name.ext.empty()) {
    writeLocalizedErrorf(w, r, 400, "FileMustHaveExtension");
    return;
  }
  // System calls take the path as a C string, which would end at an embedded NUL and name a
  // different file.
  if ((name.stem + name.ext).find('\0') != std::string::npos) {
    writeLocalizedErrorf(w, r, 400, "InvalidName");
    return;
  }
  // Room is kept for the "_9999" a taken name may get.
  constexpr size_t kMaxUploadName = kMaxNameBytes - 5;
  // The length is in bytes, so a UTF-8 letter of two bytes counts twice.
  if (name.stem.size() + name.ext.size() > kMaxUploadName) {
    writeLocalizedErrorf(w, r, 400, "NameTooLong", i18n::Data{{"Max", kMaxUploadName}});
    return;
  }
  // A non-empty query value wins over the form field; an empty one falls back to it.
  std::string dir = r.HasQuery("dir") && !r.Query("dir").empty() ? r.Query("dir") : dirField;
  std::string folder;
  if (!dir.empty()) {
    auto abs = resolveAbsPath(w, r, dir);
    if (!abs) return;
    struct stat st;
    // A folder the client names must already exist; only the default uploads folder is created on
    // demand.
    if (::stat(abs->c_str(), &st) != 0) {
      writeLocalizedErrorf(w, r, 400, "DirectoryNotFound");
      return;
    }
    if (!S_ISDIR(st.st_mode)) {
      writeLocalizedErrorf(w, r, 400, "NotADirectory");
      return;
    }
    folder = *abs;
  } else {
    folder = workspace::AbsClean(*project) + "/.fernlathe/uploads";
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      WriteError(w, Internal("failed to create uploads directory: " + ec.message()));
      return;
    }
  }
  // Applies to both ways of choosing the folder, and tests the full file path, not just the
  // folder.
  if (!isPathUnderAnyRoot(r, folder + "/" + name.stem + name.ext)) {
    writeLocalizedError(w, r, Forbidden("AccessDenied"));
    return;
  }
  // There are three outcomes: an error, every candidate name taken, or an open descriptor that
  // this function must close.
  auto made = workspace::CreateUniqueFile(folder, name);
  if (!made) {
    WriteError(w, Internal("failed to create file: " + made.error()));
    return;
  }
  const workspace::CreatedFile& created = *made;
  if (created.allTaken) {
    writeLocalizedErrorf(w, r, 409, "FileAlreadyExists");
    return;
  }
  bool copied = copyFd(spool.fd, created.fd);
  // The close runs even after a failed copy, and its result counts because some file systems
  // report a write error only then. Either failure removes the partial file.
  bool closed = ::close(created.fd) == 0;
  if (!copied || !closed) {
    ::unlink(created.path.c_str());
    WriteError(w, Internal("failed to save file"));
    return;
  }
  std::string shown;
  if (dir.empty()) {
    shown = ".fernlathe/uploads/" + created.name;
  } else {
    // A folder outside the project gives a path with "..": for project "/w/p", the file
    // "/w/q/a.png" is shown as "../q/a.png". An empty result means no relative path could be
    // formed, and the client's own folder text is used.
    shown = std::filesystem::path(created.path).lexically_relative(workspace::AbsClean(*project)).string();
    if (shown.empty()) shown = dir + "/" + created.name;
  }
  writeJSON(w, 200, Json{{"ok", true}, {"path", shown}});
}

// The "/api/file/" and "/api/local-file/" rows end in a slash because their handlers read the rest
// of the URL as a path. The same prefixes are written out in those handlers' urlRest calls, so
// change both together.
Routes FileRoutes() {
  using K = RouteKind;
  return {
      {"/api/roots", K::Gated, ServeRoots},
      {"/api/project", K::Gated, ServeProjectSet},
      {"/api/recent-projects", K::Gated, ServeRecentProjects},
      {"/api/projects", K::Gated, ServeProjects},
      {"/api/dir", K::Gated, ListDir},
      {"/api/files", K::Gated, ListFiles},
      {"/api/file/", K::Gated, GetFile},
      {"/api/local-file/", K::Gated, ServeLocalFile},
      {"/api/file/batch-exists", K::Gated, ServeFileBatchExists},
      {"/api/file/batch-base64", K::Gated, ServeFileBatchBase64},
      {"/api/file/rename", K::Gated, ServeFileRename},
      {"/api/file/write", K::Gated, ServeFileWrite, kJSONBodyLimit, true},
      {"/api/file/delete", K::Gated, ServeFileDelete},
      {"/api/file/batch-delete", K::Gated, ServeFileBatchDelete},
      {"/api/file/create", K::Gated, ServeFileCreate},
      {"/api/dir/create", K::Gated, ServeDirCreate},
      {"/api/file/move", K::Gated, ServeFileMove},
      {"/api/file/copy", K::Gated, ServeFileCopy},
      {"/api/upload/file", K::Gated, UploadFile, kJSONBodyLimit, true},
  };
}

}  // namespace fl::handler
