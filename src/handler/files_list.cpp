// Folder listings: one folder of the project, the picker's folders, and the
// whole project tree.
#include <malloc.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "handler/files.h"
#include "handler/helpers.h"
#include "log/log.h"
#include "model/settings.h"
#include "platform/platform.h"
#include "workspace/listing.h"
#include "workspace/roots.h"

namespace fl::handler {

namespace {

// An empty folder becomes null rather than an empty array, and modified is left out when it is
// empty, so clients must cope with both.
Json entriesJSON(const std::vector<workspace::DirEntry>& items) {
  if (items.empty()) return nullptr;
  Json arr = Json::array();
  for (const auto& e : items) {
    Json j;
    j["name"] = e.name;
    j["type"] = e.type;
    if (!e.modified.empty()) j["modified"] = e.modified;
    j["size"] = e.size;
    j["supported"] = e.supported;
    arr.push_back(std::move(j));
  }
  return arr;
}

// Reads a folder and answers its failure; nullopt when answered.
std::optional<std::vector<workspace::DirEntry>> readFolder(http::ResponseWriter& w, http::Request& r,
                                                           const std::string& dir) {
  std::error_code ec;
  auto items = workspace::ListDirEntries(dir, ec);
  if (!ec) return items;
  // A file where a folder was asked for is the client's mistake and a missing folder is a 404.
  // Other causes, such as missing permission, go out as an internal error with the system's text.
  if (ec.value() == ENOTDIR) {
    writeLocalizedErrorf(w, r, 400, "NotADirectory");
  } else if (ec.value() == ENOENT) {
    writeLocalizedErrorf(w, r, 404, "DirectoryNotFound");
  } else {
    WriteError(w, Internal("cannot read directory: " + ec.message()));
  }
  return std::nullopt;
}

// Works on the text alone: "src/ui" gives "src", "src" gives "." and "/home" gives "/".
std::string parentOf(const std::string& p) {
  size_t s = p.find_last_of('/');
  if (s == std::string::npos) return ".";
  return s == 0 ? "/" : p.substr(0, s);
}

}  // namespace

void ListDir(http::ResponseWriter& w, http::Request& r) {
  auto project = requireProject(w, r);
  if (!project) return;
  std::string rel = r.Query("path");
  // The path counts from the project folder, so "/src" and "src" name the same folder. One leading
  // slash is dropped.
  if (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  // Made absolute because the relative path further down can only be worked out between two paths
  // of the same kind.
  std::string absProject = workspace::AbsClean(*project);
  if (absProject.empty()) {
    log::Error("failed to resolve project path", {{"path", *project}, {"err", "cannot read the working folder"}});
    WriteError(w, Internal("failed to resolve project path"));
    return;
  }
  auto dir = validateAndResolvePath(w, r, absProject, rel);
  if (!dir) return;
  auto items = readFolder(w, r, *dir);
  if (!items) return;
  // Compares the text and does not look at links. With the project /w/app, the folder
  // /w/app/src/ui gives "src/ui" and the project itself gives ".".
  std::string relOut = std::filesystem::path(*dir).lexically_relative(absProject).string();
  if (relOut.empty()) relOut = ".";
  Json parent = nullptr;
  // The parent takes three forms: null at the project folder, where there is no way up; "" for a
  // folder directly in it, such as "src"; otherwise a path, "src" for "src/ui".
  if (relOut != ".") {
    std::string p = parentOf(relOut);
    parent = p == "." ? "" : p;
  }
  Json j;
  j["path"] = relOut;
  j["parent"] = parent;
  j["items"] = entriesJSON(*items);
  writeJSON(w, 200, j);
}

namespace {

// Makes one folder below a folder the picker can show. Base and target are each held against the
// roots, because the name may itself contain slashes or dots and lead away from the base.
void serveProjectsCreate(http::ResponseWriter& w, http::Request& r) {
  Json body;
  if (!decodeJSONLimited(w, r, body, kJSONBodyLimit)) return;
  std::string name = StringField(body, "name");
  if (name.empty()) {
    writeLocalizedErrorf(w, r, 400, "DirectoryNameRequired");
    return;
  }
  auto roots = model::SettingsOf(r).AllowedRoots();
  std::string base = workspace::ResolveBrowsePath(StringField(body, "path"), roots);
  if (base.empty() || !platform::IsPathUnderAnyRoot(base, roots)) {
    writeLocalizedError(w, r, Forbidden("AccessDenied"));
    return;
  }
  std::string target = workspace::AbsClean(base + "/" + name);
  if (target.empty()) {
    WriteError(w, Internal("resolve path failed"));
    return;
  }
  if (!platform::IsPathUnderAnyRoot(target, roots)) {
    writeLocalizedError(w, r, Forbidden("AccessDenied"));
    return;
  }
  // Makes a single level: a missing parent or a name already in use fails here and is reported
  // with the system's text.
  if (::mkdir(target.c_str(), 0755) != 0) {
    WriteError(w, Internal(std::string("create directory failed: ") + strerror(errno)));
    return;
  }
  writeJSON(w, 200, Json{{"ok", true}, {"path", target}});
}

}  // namespace

void ServeProjects(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "POST") return serveProjectsCreate(w, r);
  if (r.method != "GET") {
    writeLocalizedErrorf(w, r, 405, "MethodNotAllowed");
    return;
  }
  auto roots = model::SettingsOf(r).AllowedRoots();
  std::string sent = r.Query("path");
  // With two or more roots there is no single place to start, so the roots themselves are listed,
  // named by their full paths. With fewer, an empty path is left to ResolveBrowsePath.
  if ((sent.empty() || sent == "/") && roots.size() >= 2) {
    Json items = Json::array();
    for (const auto& root : roots)
      items.push_back(Json{{"name", root}, {"type", "dir"}, {"size", 0}, {"supported", false}});
    writeJSON(w, 200, Json{{"path", ""}, {"parent", nullptr}, {"items", items}});
    return;
  }
  std::string path = workspace::ResolveBrowsePath(sent, roots);
  if (path.empty()) {
    writeLocalizedErrorf(w, r, 400, "InvalidPath");
    return;
  }
  if (!platform::IsPathUnderAnyRoot(path, roots)) {
    writeLocalizedError(w, r, Forbidden("AccessDenied"));
    return;
  }
  auto items = readFolder(w, r, path);
  if (!items) return;
  std::string clean = platform::CleanPath(path);
  // Starts as the folder above and turns null when the folder is itself a root, so the picker
  // offers no step out of it. Both sides are compared in cleaned form, so that spelling does not
  // hide a match.
  Json parent = parentOf(clean);
  for (const auto& root : roots)
    if (platform::CleanPath(root) == clean) parent = nullptr;
  writeJSON(w, 200, Json{{"path", path}, {"parent", parent}, {"items", entriesJSON(*items)}});
}

// Listings past this many files hand their memory back to the system once
// answered.
constexpr size_t kTrimAfterFiles = 20000;
// 65536 bytes, handed to the encoder as its piece size.
constexpr size_t kListingPieceBytes = 64 * 1024;

void ListFiles(http::ResponseWriter& w, http::Request& r) {
  auto project = requireProject(w, r);
  if (!project) return;
  // Kept outside the block because the list must be destroyed before the trim: memory still in use
  // cannot be given back. The count outlives it to decide; 20000 files do not trim, 20001 do.
  size_t count = 0;
  {
    auto files = workspace::ListTree(*project);
    count = files.size();
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    // Sent as it is encoded: the text of a large tree is never held whole.
    workspace::EncodeFileList(files, kListingPieceBytes, [&](std::string_view piece) { w.Write(piece); });
    w.Write("\n");
  }
  // A listing of a large tree takes hundreds of megabytes in many small
  // pieces; freed, they stay with the allocator (in this thread's arena)
  // unless given back.
  if (count > kTrimAfterFiles) ::malloc_trim(0);
}

}  // namespace fl::handler
