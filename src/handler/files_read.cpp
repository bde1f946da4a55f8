// Reading files: one file as JSON for the viewer and editor, raw serving for
// media and downloads, and the two batch look-ups.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "http/content.h"
#include "handler/files.h"
#include "handler/helpers.h"
#include "log/log.h"
#include "model/settings.h"
#include "model/files.h"
#include "platform/platform.h"
#include "workspace/reading.h"
#include "workspace/roots.h"

namespace fl::handler {

namespace {

// Cuts the route prefix and then all leading slashes from the request path before cleaning it:
// with prefix "/api/file/", the path "/api/file//src/a.txt" gives "src/a.txt". An empty remainder
// stays "" and never reaches CleanPath. The result is not yet checked against the project; callers
// refuse a bare ".." and pass the rest to validateAndResolvePath.
std::string urlRest(const http::Request& r, std::string_view prefix) {
  std::string rest = r.path.size() > prefix.size() ? r.path.substr(prefix.size()) : "";
  size_t i = rest.find_first_not_of('/');
  rest = i == std::string::npos ? "" : rest.substr(i);
  return rest.empty() ? "" : platform::CleanPath(rest);
}

// Takes the text after the last slash: "/p/src/a.txt" gives "a.txt", a path without a slash comes
// back whole, and one ending in a slash gives "".
std::string baseName(const std::string& p) {
  size_t s = p.find_last_of('/');
  return s == std::string::npos ? p : p.substr(s + 1);
}

// The error number comes in as an argument because the calls made here can overwrite errno. A
// missing path and a dangling link both answer 404 but with different messages; other errors, such
// as a denied permission, go out through Internal.
void handleStatError(http::ResponseWriter& w, http::Request& r, const std::string& path, int err) {
  if (err == ENOENT || err == ENOTDIR) {
    struct stat lst;
    // lstat looks at the link itself instead of following it, so success here after stat has
    // failed means that the name exists and its target cannot be reached.
    if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      char buf[4096];
      ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
      // readlink does not end the buffer with a NUL, so the string is built from the returned
      // length. A failed call leaves the target empty, and the answer is still a broken link.
      std::string target = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
      log::Warn("broken symlink", {{"path", path}, {"target", target}});
      writeLocalizedErrorf(w, r, 404, "BrokenSymlink", i18n::Data{{"Target", target}});
      return;
    }
    log::Warn("file not found", {{"path", path}});
    writeLocalizedErrorf(w, r, 404, "FileNotFoundShort");
    return;
  }
  log::Warn("file access error", {{"path", path}, {"err", std::string(strerror(err))}});
  WriteError(w, Internal(std::string("cannot access file: ") + strerror(err)));
}

// Replaces the old contents of out and sets no size limit of its own, so the caller must check the
// size first, as GetFile does with kMaxReadSize.
bool readWhole(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// A missing or null "paths" gives an empty list, which openBatch then answers with "MissingPath".
// Any other value that is not an array is answered here, and nullopt tells the caller to write
// nothing more.
std::optional<std::vector<std::string>> pathsField(http::ResponseWriter& w, http::Request& r, const Json& body) {
  std::vector<std::string> out;
  if (const Json* p = FieldFold(body, "paths"); p && p->is_array()) {
    // An element that is not a string becomes "" instead of being dropped, so it still counts
    // toward the batch limit: ["a", 5] gives two entries.
    for (const auto& v : *p) out.push_back(v.is_string() ? v.get<std::string>() : "");
  } else if (p && !p->is_null()) {
    writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
    return std::nullopt;
  }
  return out;
}

}  // namespace

// The file is named either by an absolute "path" query, checked against the allowed roots, or by
// the rest of the URL, resolved inside the project. Both ways set abs, used for disk access, and
// shown, the path given back to the client; everything after that is common to both.
void GetFile(http::ResponseWriter& w, http::Request& r) {
  auto project = requireProject(w, r);
  if (!project) return;
  std::string abs, shown;
  std::string q = r.Query("path");
  if (!q.empty()) {
    if (q[0] != '/') {
      writeLocalizedErrorf(w, r, 400, "InvalidFilePath");
      return;
    }
    // The root check, the later stat and the reads all use this one cleaned string, so what was
    // checked is also what is opened.
    abs = platform::CleanPath(q);
    if (!platform::IsPathUnderAnyRoot(abs, model::SettingsOf(r).AllowedRoots())) {
      writeLocalizedError(w, r, Forbidden("AccessDenied"));
      return;
    }
    shown = abs;
  } else {
    std::string rest = urlRest(r, "/api/file/");
    if (rest == "..") {
      writeLocalizedErrorf(w, r, 400, "InvalidFilePath");
      return;
    }
    std::string absProject = workspace::AbsClean(*project);
    auto resolved = validateAndResolvePath(w, r, absProject, rest);
    if (!resolved) return;
    abs = *resolved;
    // Clients that ask by project path get a project path back: "/p/src/a.txt" in project "/p" is
    // shown as "src/a.txt".
    shown = std::filesystem::path(abs).lexically_relative(absProject).generic_string();
  }
  struct stat st;
  if (::stat(abs.c_str(), &st) != 0) return handleStatError(w, r, abs, errno);
  if (S_ISDIR(st.st_mode)) {
    writeLocalizedErrorf(w, r, 400, "NotAFile");
    return;
  }
  // Tested before anything is read, since the whole file is held in memory. A file of exactly
  // kMaxReadSize bytes still passes.
  if (st.st_size > workspace::kMaxReadSize) {
    writeLocalizedErrorf(w, r, 400, "FileTooLarge");
    return;
  }
  std::string name = baseName(abs);
  Json j;
  bool textKind = model::IsTextFile(name);
  bool forceText = r.Query("forceText") == "1";
  // Only names not known as text are sniffed. With forceText=1 the sniff is skipped, and the
  // content goes through SanitizeTextContent instead.
  if (!textKind && !forceText) {
    int fd = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      WriteError(w, Internal(std::string("cannot open file: ") + strerror(errno)));
      return;
    }
    std::string head(workspace::kSniffSize, '\0');
    ssize_t n = ::read(fd, head.data(), head.size());
    ::close(fd);
    // Trims the buffer to the bytes really read. Without this, a 10-byte file would be judged
    // together with the NUL padding behind it.
    head.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (workspace::LooksBinary(head)) {
      // Binary content is a normal 200 answer with empty content and isBinary set, not an error.
      writeJSON(w, 200, Json{{"content", ""}, {"name", name}, {"path", shown}, {"supported", false},
                             {"isBinary", true}, {"size", int64_t(st.st_size)}});
      return;
    }
  }
  std::string data;
  if (!readWhole(abs, data)) {
    WriteError(w, Internal("cannot read file"));
    return;
  }
  workspace::Prepared p;
  // Known text kinds are passed on exactly as read, which empties data by the move; other kinds
  // are sanitized first.
  if (textKind) p.content = std::move(data);
  else p = workspace::SanitizeTextContent(data);
  j["content"] = std::move(p.content);
  j["name"] = name;
  j["path"] = shown;
  j["supported"] = model::IsSupportedFile(name);
  // The key is present only when true, so a client must read its absence as false.
  if (p.truncated) j["truncated"] = true;
  // This is the size on disk, which can differ from the length of the content after sanitizing.
  j["size"] = int64_t(st.st_size);
  writeJSON(w, 200, j);
}

// Takes project paths only and leaves the sending to ServeContent, so the file is not loaded here
// and kMaxReadSize does not apply.
void ServeLocalFile(http::ResponseWriter& w, http::Request& r) {
  auto project = requireProject(w, r);
  if (!project) return;
  std::string rest = urlRest(r, "/api/local-file/");
  if (rest == "..") {
    writeLocalizedErrorf(w, r, 400, "InvalidPath");
    return;
  }
  auto abs = validateAndResolvePath(w, r, workspace::AbsClean(*project), rest);
  if (!abs) return;
  struct stat st;
  if (::stat(abs->c_str(), &st) != 0) {
    writeLocalizedErrorf(w, r, 404, "FileNotFoundShort");
    return;
  }
  if (S_ISDIR(st.st_mode)) {
    writeLocalizedErrorf(w, r, 400, "NotAFile");
    return;
  }
  // Checked before the headers are set, so that an error answer does not carry the file's content
  // type or disposition.
  if (::access(abs->c_str(), R_OK) != 0) {
    WriteError(w, Internal(std::string("cannot open file: ") + strerror(errno)));
    return;
  }
  std::string name = baseName(*abs);
  auto& h = w.Header();
  h.Set("Content-Type", workspace::MimeByExtension(name));
  // Project files are untrusted content on the app's own origin: an SVG or
  // HTML file opened from here must not run script with the user's session,
  // and the browser must not guess a more active type. Other kinds keep
  // their normal rendering (a sandboxed PDF would not display at all).
  if (workspace::IsActiveDocument(name)) h.Set("Content-Security-Policy", "sandbox");
  h.Set("X-Content-Type-Options", "nosniff");
  if (r.Query("download") == "1") h.Set("Content-Disposition", workspace::ContentDispositionAttachment(name));
  http::FileRef f;
  f.kind = http::FileRef::Kind::File;
  f.diskPath = *abs;
  f.size = st.st_size;
  // Whole seconds are enough, because HTTP dates have no finer resolution.
  f.modTime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  http::ServeContent(w, r, name, f);
}

namespace {

// The opening both batch routes share: a POST whose body names between one
// and max paths, and the current project as an absolute path. Answers the
// request itself (and gives nothing) when any of it is missing.
struct BatchRequest {
  // As the client sent them: duplicates are kept and nothing has been checked against the roots
  // yet.
  std::vector<std::string> paths;
  // Never empty when it comes from openBatch, which refuses a project that does not resolve.
  std::string absProject;
};
// The checks run in order: method, body, number of paths, project. Each failure has already been
// answered when nullopt comes back, so callers just return.
std::optional<BatchRequest> openBatch(http::ResponseWriter& w, http::Request& r, size_t max) {
  if (!requireMethod(w, r, {"POST"})) return std::nullopt;
  Json body;
  if (!decodeJSONLimited(w, r, body, kJSONBodyLimit)) return std::nullopt;
  auto paths = pathsField(w, r, body);
  if (!paths) return std::nullopt;
  if (paths->empty()) {
    writeLocalizedErrorf(w, r, 400, "MissingPath");
    return std::nullopt;
  }
  if (paths->size() > max) {
    writeLocalizedErrorf(w, r, 400, "TooManyPaths");
    return std::nullopt;
  }
  auto project = requireProject(w, r);
  if (!project) return std::nullopt;
  std::string absProject = workspace::AbsClean(*project);
  if (absProject.empty()) {
    WriteError(w, Internal("failed to resolve project path"));
    return std::nullopt;
  }
  return BatchRequest{std::move(*paths), std::move(absProject)};
}

}  // namespace

void ServeFileBatchExists(http::ResponseWriter& w, http::Request& r) {
  auto batch = openBatch(w, r, 100);
  if (!batch) return;
  Json results = Json::object();
  const auto roots = model::SettingsOf(r).AllowedRoots();
  // Results are keyed by the path as sent, so a repeated path is looked up once and gives one
  // entry.
  for (const auto& p : batch->paths)
    if (!results.contains(p)) results[p] = workspace::ExistsKind(p, batch->absProject, roots);
  writeJSON(w, 200, Json{{"results", results}});
}

void ServeFileBatchBase64(http::ResponseWriter& w, http::Request& r) {
  auto batch = openBatch(w, r, 50);
  if (!batch) return;
  Json results = Json::object();
  Json skipped = Json::array();
  // Items are taken by non-const reference so that the encoded data can be moved into the answer,
  // not copied. An empty skipReason marks an item that was read; the others are listed with their
  // reason.
  for (auto& it : workspace::BatchBase64(batch->paths, batch->absProject, model::SettingsOf(r).AllowedRoots())) {
    if (it.skipReason.empty()) results[it.path] = Json{{"mime", it.mime}, {"data", std::move(it.data)}};
    else skipped.push_back(Json{{"path", it.path}, {"reason", it.skipReason}});
  }
  Json j{{"results", results}};
  // Present only when something was skipped.
  if (!skipped.empty()) j["skipped"] = skipped;
  writeJSON(w, 200, j);
}

}  // namespace fl::handler
