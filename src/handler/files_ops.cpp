// Changing files: rename, save, delete, create, move and copy, plus the body
// helpers the workspace handlers share.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "handler/files.h"
#include "handler/helpers.h"
#include "log/log.h"
#include "model/settings.h"
#include "model/files.h"
#include "platform/platform.h"
#include "workspace/fileops.h"
#include "workspace/roots.h"

namespace fl::handler {

size_t WorkspaceBodyLimit(const http::Request& r) {
  int64_t mb = model::SettingsOf(r).UploadSettings().MaxSizeMB;
  // Tested before the cast, since a negative number would turn into a huge size_t. A setting of 0
  // becomes 10, which gives 10485760 bytes.
  if (mb < 1) mb = 10;
  return static_cast<size_t>(mb) * 1024 * 1024;
}

// True says only that the body was read and parsed. Whether it is an object, and which members it
// has, is left to the caller.
bool decodeJSONLimited(http::ResponseWriter& w, http::Request& r, Json& out, size_t limit) {
  std::string body;
  if (!r.ReadAll(body, limit) || !ParseFirstJSON(body, out)) {
    writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
    return false;
  }
  return true;
}

// Absent, null and wrongly typed members all come out as "", so a caller's test for empty covers
// them together.
std::string StringField(const Json& body, std::string_view key) {
  const Json* v = FieldFold(body, key);
  return v && v->is_string() ? v->get<std::string>() : "";
}

namespace {

// The file operations take a small JSON body; writing and creating a file
// take its content, up to the workspace body limit.
bool postWithBody(http::ResponseWriter& w, http::Request& r, Json& body, bool fileContent = false) {
  // The method comes first, so a request with the wrong one is refused without reading its body.
  if (!requireMethod(w, r, {"POST"})) return false;
  return decodeJSONLimited(w, r, body, fileContent ? WorkspaceBodyLimit(r) : kJSONBodyLimit);
}

// The success answer of the single operations; the batch delete writes its own, which carries a
// count.
void ok(http::ResponseWriter& w) { writeJSON(w, 200, Json{{"ok", true}}); }

// "/w/a.txt" gives "/w", "/a" gives "/" rather than an empty string, and "a" gives ".".
std::string dirOf(const std::string& p) {
  size_t s = p.find_last_of('/');
  if (s == std::string::npos) return ".";
  return s == 0 ? "/" : p.substr(0, s);
}

// Follows links: a link to a folder counts as a folder, a dangling one as not existing. When the
// result is false, exists tells a missing entry from one of another kind.
bool isDirFollow(const std::string& p, bool* exists) {
  struct stat st;
  *exists = ::stat(p.c_str(), &st) == 0;
  return *exists && S_ISDIR(st.st_mode);
}

// The folder a new entry of abs goes into must exist and be a folder: a
// missing one is the client's mistake (404), not a server fault. Other
// failures to look are left to the operation, which reports them.
bool requireParentFolder(http::ResponseWriter& w, http::Request& r, const std::string& abs) {
  struct stat st;
  if (::stat(dirOf(abs).c_str(), &st) != 0) {
    // True here means not refused rather than found: a permission error, for one, passes on to the
    // operation.
    if (errno != ENOENT && errno != ENOTDIR) return true;
    writeLocalizedErrorf(w, r, 404, "DirectoryNotFound");
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    writeLocalizedErrorf(w, r, 400, "NotADirectory");
    return false;
  }
  return true;
}

// Looks at the entry itself, so a dangling link counts as present where isDirFollow would call it
// missing.
bool existsNoFollow(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Removes one path: folders (and links to folders are only unlinked) through
// the safe walk, anything else with one remove.
Status removePath(const std::string& abs, const std::vector<std::string>& roots) {
  struct stat lst;
  // lstat keeps a link to a folder from being taken for the folder, so the link goes and its
  // target stays. If lstat itself fails, unlink is tried and its error is the one reported.
  if (::lstat(abs.c_str(), &lst) == 0 && S_ISDIR(lst.st_mode)) return workspace::SafeRemoveAll(abs, roots);
  if (::unlink(abs.c_str()) != 0) return Err(strerror(errno));
  return Ok();
}

// Works out the full path of a new entry, or answers and returns nullopt. An empty base means the
// project folder, one starting with a slash must lie under a root, and any other is taken from the
// project folder. A project is thus needed only when the base is not absolute.
std::optional<std::string> validateCreatePath(http::ResponseWriter& w, http::Request& r, const std::string& base,
                                              const std::string& name) {
  if (!requireEntryName(w, r, name) || !requirePathText(w, r, base)) return std::nullopt;
  std::string dir;
  if (base.empty()) {
    auto project = requireProject(w, r);
    if (!project) return std::nullopt;
    dir = workspace::AbsClean(*project);
    if (dir.empty()) {
      writeLocalizedError(w, r, Forbidden("AccessDenied"));
      return std::nullopt;
    }
  } else if (base[0] == '/') {
    if (!isPathUnderAnyRoot(r, base)) {
      writeLocalizedError(w, r, Forbidden("AccessDenied"));
      return std::nullopt;
    }
    dir = base;
  } else {
    auto project = requireProject(w, r);
    if (!project) return std::nullopt;
    auto v = model::ValidatePath(workspace::AbsClean(*project), base);
    if (!v.ok) {
      writeLocalizedError(w, r, Forbidden("AccessDenied"));
      return std::nullopt;
    }
    dir = v.abs;
  }
  // The branches above settle the folder alone, so the joined path is held against the roots once
  // more.
  std::string target = workspace::AbsClean(dir + "/" + name);
  if (target.empty() || !isPathUnderAnyRoot(r, target)) {
    writeLocalizedError(w, r, Forbidden("AccessDenied"));
    return std::nullopt;
  }
  return target;
}

}  // namespace

void ServeFileRename(http::ResponseWriter& w, http::Request& r) {
  Json body;
  if (!postWithBody(w, r, body)) return;
  std::string path = StringField(body, "path"), name = StringField(body, "name");
  if (path.empty() || name.empty()) {
    writeLocalizedErrorf(w, r, 400, "MissingPathOrName");
    return;
  }
  if (!requireEntryName(w, r, name)) return;
  auto src = resolveAbsPath(w, r, path);
  if (!src) return;
  // Swaps the last part only: /w/a.txt with the name b.txt gives /w/b.txt. Another folder is
  // reached through ServeFileMove.
  std::string target = workspace::AbsClean(dirOf(*src) + "/" + name);
  if (target.empty() || !isPathUnderAnyRoot(r, target)) {
    writeLocalizedError(w, r, Forbidden("AccessDenied"));
    return;
  }
  log::Info("rename attempt", {{"old", *src}, {"new", target}});
  // An unchanged name is a success with nothing to do; going on would meet a target occupied by
  // the source itself.
  if (target == *src) return ok(w);
  // The result has three states: an error with its text, false when the target is taken, and true
  // when renamed. It must be tested before it is dereferenced.
  auto renamed = workspace::RenameNoReplace(*src, target);
  if (renamed && !*renamed) {
    // Renaming onto an existing entry would silently lose it.
    writeLocalizedErrorf(w, r, 409, "FileAlreadyExists");
    return;
  }
  if (!renamed) {
    log::Error("rename failed", {{"old", *src}, {"new", target}, {"err", renamed.error()}});
    WriteError(w, Internal("rename failed: " + renamed.error()));
    return;
  }
  ok(w);
}

// Saves content to a path whose folder must exist already. Unlike ServeFileCreate it does not
// refuse an existing file, and it takes the larger body limit because the content travels in the
// JSON.
void ServeFileWrite(http::ResponseWriter& w, http::Request& r) {
  Json body;
  if (!postWithBody(w, r, body, true)) return;
  std::string path = StringField(body, "path");
  if (path.empty()) {
    writeLocalizedErrorf(w, r, 400, "MissingPath");
    return;
  }
  auto abs = resolveAbsPath(w, r, path);
  if (!abs || !requireParentFolder(w, r, *abs)) return;
  if (auto written = workspace::AtomicWrite(*abs, StringField(body, "content")); !written) {
    WriteError(w, Internal(written.error()));
    return;
  }
  ok(w);
}

void ServeFileDelete(http::ResponseWriter& w, http::Request& r) {
  Json body;
  if (!postWithBody(w, r, body)) return;
  std::string path = StringField(body, "path");
  if (path.empty()) {
    writeLocalizedErrorf(w, r, 400, "MissingPath");
    return;
  }
  auto abs = resolveAbsPath(w, r, path);
  if (!abs) return;
  struct stat st;
  // Looked up first so that a missing entry answers 404 instead of the internal error a failed
  // removal leads to.
  if (::stat(abs->c_str(), &st) != 0) {
    log::Warn("delete: file not found",
              {{"requestPath", path}, {"absPath", *abs}, {"err", std::string(strerror(errno))}});
    writeLocalizedErrorf(w, r, 404, "FileNotFoundShort");
    return;
  }
  if (auto removed = removePath(*abs, model::SettingsOf(r).AllowedRoots()); !removed) {
    WriteError(w, Internal("delete failed: " + removed.error()));
    return;
  }
  ok(w);
}

// Handles each path by itself and goes on after a failure, without undoing earlier removals. The
// status stays 200 and ok stays true, so clients must read the count and the errors: three paths
// with one missing give deleted 2 and one error.
void ServeFileBatchDelete(http::ResponseWriter& w, http::Request& r) {
  Json body;
  if (!postWithBody(w, r, body)) return;
  std::vector<std::string> paths;
  if (const Json* p = FieldFold(body, "paths"); p && p->is_array())
    for (const auto& v : *p) paths.push_back(v.is_string() ? v.get<std::string>() : "");
  if (paths.empty()) {
    writeLocalizedErrorf(w, r, 400, "MissingPath");
    return;
  }
  // Read without requireProject, which would answer the whole request. A missing project matters
  // only to relative paths, and each of those gets its own error.
  std::string project = GetProjectFromCookie(r);
  int deleted = 0;
  Json errors = Json::array();
  for (const auto& p : paths) {
    std::string abs;
    if (!p.empty() && p[0] == '/') {
      abs = platform::CleanPath(p);
      if (!isPathUnderAnyRoot(r, abs)) {
        errors.push_back(p + ": access denied");
        continue;
      }
    } else {
      if (project.empty()) {
        errors.push_back(p + ": no project");
        continue;
      }
      std::string absProject = workspace::AbsClean(project);
      auto v = model::ValidatePath(absProject, p);
      // Four things must hold: the project folder resolves, it lies under a root, the path is
      // valid within it, and the result is under a root too. v is worked out before these tests
      // but used only after they pass.
      if (absProject.empty() || !isPathUnderAnyRoot(r, absProject) || !v.ok || !isPathUnderAnyRoot(r, v.abs)) {
        errors.push_back(p + ": access denied");
        continue;
      }
      abs = v.abs;
    }
    struct stat st;
    if (::stat(abs.c_str(), &st) != 0) {
      errors.push_back(p + ": not found");
      continue;
    }
    if (auto removed = removePath(abs, model::SettingsOf(r).AllowedRoots()); !removed) {
      errors.push_back(p + ": delete failed: " + removed.error());
      continue;
    }
    deleted++;
  }
  Json j{{"ok", true}, {"deleted", deleted}};
  // Present only when something failed, so a full success carries just ok and deleted.
  if (!errors.empty()) j["errors"] = errors;
  writeJSON(w, 200, j);
}

// Takes a folder and a name but no content, so the small body limit is enough; content is saved
// through ServeFileWrite.
void ServeFileCreate(http::ResponseWriter& w, http::Request& r) {
  Json body;
  if (!postWithBody(w, r, body)) return;
  std::string name = StringField(body, "name");
  if (name.empty()) {
    writeLocalizedErrorf(w, r, 400, "MissingName");
    return;
  }
  auto target = validateCreatePath(w, r, StringField(body, "path"), name);
  if (!target || !requireParentFolder(w, r, *target)) return;
  auto created = workspace::CreateExclusive(*target);
  // False means the name was already taken, which is the client's to resolve; an error without a
  // value is reported below as internal.
  if (created && !*created) {
    writeLocalizedErrorf(w, r, 409, "FileAlreadyExists");
    return;
  }
  if (!created) {
    WriteError(w, Internal("create file failed: " + created.error()));
    return;
  }
  ok(w);
}

// Unlike ServeFileCreate it does not ask for the parent folder: missing levels on the way are made
// as well, and a folder that already exists is a success.
void ServeDirCreate(http::ResponseWriter& w, http::Request& r) {
  Json body;
  if (!postWithBody(w, r, body)) return;
  std::string name = StringField(body, "name");
  if (name.empty()) {
    writeLocalizedErrorf(w, r, 400, "MissingName");
    return;
  }
  auto target = validateCreatePath(w, r, StringField(body, "path"), name);
  if (!target) return;
  // Something other than a folder in the way (a file, a link to one, a
  // dangling link) is the client's to resolve.
  bool exists = false;
  // The first test sees an entry of any kind, the second asks whether it leads to a folder. A
  // dangling link passes the first and fails the second, so it answers 409. The value put in
  // exists is not needed here.
  if (existsNoFollow(*target) && !isDirFollow(*target, &exists)) {
    writeLocalizedErrorf(w, r, 409, "FileAlreadyExists");
    return;
  }
  std::error_code ec;
  std::filesystem::create_directories(*target, ec);
  // The look above covers just the last part of the path. Trouble in a folder on the way, or an
  // entry made since, shows up in these codes and gets a client error instead of an internal one.
  if (ec == std::errc::file_exists) {
    writeLocalizedErrorf(w, r, 409, "FileAlreadyExists");
    return;
  }
  if (ec == std::errc::not_a_directory) {
    writeLocalizedErrorf(w, r, 400, "NotADirectory");
    return;
  }
  if (ec == std::errc::no_such_file_or_directory) {  // a dangling link on the way
    writeLocalizedErrorf(w, r, 404, "DirectoryNotFound");
    return;
  }
  if (ec) {
    WriteError(w, Internal("create directory failed: " + ec.message()));
    return;
  }
  ok(w);
}

namespace {

// Resolves both ends of a move or copy; nullopt when answered.
std::optional<std::pair<std::string, std::string>> srcDest(http::ResponseWriter& w, http::Request& r,
                                                           const Json& body) {
  // dest is the full path of the new entry, not the folder to put it in: a.txt goes into docs as
  // docs/a.txt. The source is resolved first, so when both ends are bad the answer is about the
  // source.
  std::string path = StringField(body, "path"), dest = StringField(body, "dest");
  if (path.empty() || dest.empty()) {
    writeLocalizedErrorf(w, r, 400, "MissingPathOrDest");
    return std::nullopt;
  }
  auto src = resolveAbsPath(w, r, path);
  if (!src) return std::nullopt;
  auto dst = resolveAbsPath(w, r, dest);
  if (!dst) return std::nullopt;
  return std::make_pair(*src, *dst);
}

}  // namespace

void ServeFileMove(http::ResponseWriter& w, http::Request& r) {
  Json body;
  if (!postWithBody(w, r, body)) return;
  auto sd = srcDest(w, r, body);
  if (!sd) return;
  if (sd->first == sd->second) return ok(w);
  // Does not follow links, so a dangling link can be moved as an entry of its own.
  if (!existsNoFollow(sd->first)) {
    writeLocalizedErrorf(w, r, 404, "FileNotFoundShort");
    return;
  }
  // Asked before the rename so that a missing target folder answers 404 and not an internal error.
  if (!requireParentFolder(w, r, sd->second)) return;
  auto moved = workspace::RenameNoReplace(sd->first, sd->second);
  if (moved && !*moved) {
    writeLocalizedErrorf(w, r, 409, "FileAlreadyExists");
    return;
  }
  if (!moved) {
    WriteError(w, Internal("move failed: " + moved.error()));
    return;
  }
  ok(w);
}

void ServeFileCopy(http::ResponseWriter& w, http::Request& r) {
  Json body;
  if (!postWithBody(w, r, body)) return;
  auto sd = srcDest(w, r, body);
  if (!sd) return;
  // Must come before the test for an occupied target, or a copy onto itself would answer 409.
  if (sd->first == sd->second) return ok(w);
  // Whatever is found at the target stops the copy, a folder or a dangling link included; nothing
  // is merged or replaced.
  if (existsNoFollow(sd->second)) {
    writeLocalizedErrorf(w, r, 409, "FileAlreadyExists");
    return;
  }
  bool exists = false;
  // Follows links, unlike the move: a link to a folder is copied as a folder, and a dangling one
  // answers 404 because there is nothing to read.
  bool dir = isDirFollow(sd->first, &exists);
  if (!exists) {
    writeLocalizedErrorf(w, r, 404, "FileNotFoundShort");
    return;
  }
  if (!requireParentFolder(w, r, sd->second)) return;
  if (dir) {
    // A copy that would read its own output is refused before it starts,
    // so it leaves nothing behind.
    auto check = workspace::CheckCopyDir(sd->first, sd->second, model::SettingsOf(r).AllowedRoots());
    // No value means the check itself failed; a value names the reason to refuse. Copying /w/a to
    // /w/a/b is the plain case of a folder going into itself.
    if (!check) {
      WriteError(w, Internal("copy failed: " + check.error()));
      return;
    }
    if (*check == workspace::CopyDirRefusal::IntoItself) {
      writeLocalizedErrorf(w, r, 400, "CopyIntoItself");
      return;
    }
    if (*check == workspace::CopyDirRefusal::LinkCycle) {
      writeLocalizedErrorf(w, r, 409, "CopyLinkCycle");
      return;
    }
  }
  // Uses the kind found earlier through dir. The folder copy also takes the allowed roots, since
  // it meets entries below the source that srcDest has not resolved; a single file has just the
  // two resolved ends.
  Status copied = dir ? workspace::CopyDir(sd->first, sd->second, model::SettingsOf(r).AllowedRoots()) : workspace::CopyFile(sd->first, sd->second);
  if (!copied) {
    WriteError(w, Internal("copy failed: " + copied.error()));
    return;
  }
  ok(w);
}

}  // namespace fl::handler
