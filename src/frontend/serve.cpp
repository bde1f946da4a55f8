/*
 * Answers web client requests from a file tree, either compiled in or on disk. A handler cleans
 * the request path into a relative name, the tree's Open turns it into a FileRef, and
 * ServeFileFromFS picks the cache rule and a compressed copy before ServeContent writes the
 * answer. The index, start page and package handlers choose their tree anew on each request, while
 * the static rows keep the one chosen when Routes ran. The embedded tree's ETag cache is shared
 * between requests and guarded by a mutex.
 */
#include "frontend/serve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "embed/embedded.h"
#include "handler/helpers.h"
#include "http/router.h"
#include "log/log.h"
#include "version/version.h"

namespace fl::frontend {

namespace fs = std::filesystem;

namespace {

// Accepts the root ("" or ".") and plain relative names. Each segment between slashes is checked:
// "a/../b" yields "a", then "..", and is refused.
bool validName(const std::string& name) {
  if (name.empty() || name == ".") return true;
  if (name.front() == '/' || name.back() == '/') return false;
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string::npos) j = name.size();
    std::string seg = name.substr(i, j - i);
    if (seg.empty() || seg == "." || seg == "..") return false;
    i = j + 1;
  }
  // A NUL byte would cut the name short in the C calls that take c_str(), so they would look up
  // another file than the one checked.
  return name.find('\0') == std::string::npos;
}

std::string contentETag(std::string_view data) {
  // FNV-1a over the content: stable across restarts of one build, and
  // cheap enough to compute once per file.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char buf[32];
  // HTTP wants the quotes as part of the tag. 16 hex digits, two quotes and the end byte make 19
  // of the 32 bytes.
  snprintf(buf, sizeof buf, "\"%016llx\"", static_cast<unsigned long long>(h));
  return buf;
}

// The compiled-in files as a tree. A missing or refused name gives back a FileRef on which neither
// File nor Dir was set; callers test for Kind::File.
class EmbeddedTree : public WebFS {
 public:
  FileRef Open(const std::string& name) const override {
    FileRef f;
    if (!validName(name)) return f;
    if (name.empty() || name == ".") {
      f.kind = FileRef::Kind::Dir;
      return f;
    }
    std::string full = "dist/" + name;
    if (auto data = embed::FindEmbedded(full)) {
      f.kind = FileRef::Kind::File;
      f.mem = *data;
      f.size = static_cast<int64_t>(data->size());
      f.etag = etagFor(full, *data);
      return f;
    }
    // Folders have no entry of their own: a name is a folder when some file lies below it. The
    // closing slash keeps "assets" from matching "dist/assets-old/x".
    std::string dirPrefix = full + "/";
    for (const auto& e : embed::EmbeddedFiles())
      if (e.name.substr(0, dirPrefix.size()) == dirPrefix) {
        f.kind = FileRef::Kind::Dir;
        break;
      }
    return f;
  }

 private:
  // Hashes a file on its first opening and reuses the tag afterwards, which holds because
  // compiled-in data does not change while the process runs.
  std::string etagFor(const std::string& name, std::string_view data) const {
    std::lock_guard lk(mu_);
    auto it = etags_.find(name);
    if (it != etags_.end()) return it->second;
    return etags_[name] = contentETag(data);
  }
  // Guards etags_. Both are mutable because Open is const yet fills the cache.
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, std::string> etags_;
};

// The resolved form of path (links followed) when it lies inside the
// resolved root, else "".
std::string resolveInside(const std::string& root, const std::string& path) {
  // With a null buffer realpath allocates the result, hence the free deleter. It fails for a path
  // that does not exist, so a missing file also ends as "".
  std::unique_ptr<char, decltype(&free)> r(realpath(root.c_str(), nullptr), &free);
  std::unique_ptr<char, decltype(&free)> p(realpath(path.c_str(), nullptr), &free);
  if (!r || !p) return "";
  std::string rs = r.get(), ps = p.get();
  if (ps == rs) return ps;
  // The added slash keeps root "/srv/web" from accepting "/srv/web2/x". Root "/" is exempt, as
  // "//" would match no resolved path.
  if (rs != "/" && ps.rfind(rs + "/", 0) != 0) return "";
  return ps;
}

// A folder on disk, looked up afresh on every Open, so changed files show without a restart. A
// relative root depends on the working folder.
class DiskTree : public WebFS {
 public:
  // A confined tree serves only what stays inside its root once symbolic
  // links are followed: it is served without a login.
  DiskTree(std::string root, bool confined) : root_(std::move(root)), confined_(confined) {}
  FileRef Open(const std::string& name) const override {
    FileRef f;
    if (!validName(name)) return f;
    std::string p = name.empty() || name == "." ? root_ : root_ + "/" + name;
    if (confined_) {
      p = resolveInside(root_, p);
      if (p.empty()) return f;
    }
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return f;
    if (S_ISDIR(st.st_mode)) {
      f.kind = FileRef::Kind::Dir;
      return f;
    }
    // Pipes, sockets and devices are left out; opening or reading one could block.
    if (!S_ISREG(st.st_mode)) return f;
    f.kind = FileRef::Kind::File;
    f.diskPath = p;
    f.size = st.st_size;
    // Whole seconds, as HTTP dates carry no fraction: a leftover fraction would make the file look
    // newer than the date the client sends back.
    f.modTime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    return f;
  }

 private:
  std::string root_;
  bool confined_;
};

// A failed open gives "" and a failed read gives what was read so far. For the immutable list this
// means that unread names fall back to "no-cache".
std::string readWhole(const FileRef& f) {
  if (f.diskPath.empty()) return std::string(f.mem);
  std::string out;
  int fd = ::open(f.diskPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[16384];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

// In-memory files have no diskPath and need no access check. An unreadable file on disk thus
// becomes a 404, and an unreadable compressed copy is simply not offered.
bool servable(const FileRef& f) {
  return f.kind == FileRef::Kind::File && (f.diskPath.empty() || ::access(f.diskPath.c_str(), R_OK) == 0);
}

}  // namespace

bool ListedIn(std::string_view list, std::string_view name) {
  // Without this a blank line in the list would match an empty name.
  if (name.empty()) return false;
  size_t i = 0;
  while (i < list.size()) {
    size_t j = list.find('\n', i);
    if (j == std::string_view::npos) j = list.size();
    std::string_view line = list.substr(i, j - i);
    // Accepts lists with "\r\n" endings: in "a.js\r\nb.js" the first line is cut at 5 and trimmed
    // to "a.js", the second runs from 6 to the end at 10.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == name) return true;
    i = j + 1;
  }
  return false;
}

// Reads the list again on every call; a tree without one has no immutable files.
bool WebFS::Immutable(const std::string& name) const {
  FileRef list = Open(kImmutableList);
  return list.kind == FileRef::Kind::File && ListedIn(readWhole(list), name);
}

std::shared_ptr<const WebFS> EmbeddedFS() {
  // One instance for the whole process, so the ETag cache outlives a request.
  static auto t = std::make_shared<EmbeddedTree>();
  return t;
}

std::shared_ptr<const WebFS> DiskFS(std::string root) { return std::make_shared<DiskTree>(std::move(root), true); }

bool DiskPublicExists() {
  std::error_code ec;
  return fs::is_directory("public", ec);
}

// A "public" folder replaces the built-in tree as a whole: a file missing there is not looked up
// among the embedded ones.
std::shared_ptr<const WebFS> GetFS() {
  if (DiskPublicExists()) return DiskFS("public");
  return EmbeddedFS();
}


void ServeFileFromFS(http::ResponseWriter& w, http::Request& r, const WebFS& tree, const std::string& name) {
  FileRef f = tree.Open(name);
  // The plain file must exist even if the client would get a copy: "x.js.br" alone does not make
  // "x.js" available.
  if (!servable(f)) {
    http::NotFound(w);
    return;
  }
  auto& h = w.Header();
  // A hashed name changes with its content, so a cached copy never goes
  // stale; everything else (the start page, the service worker, the icons)
  // is checked against its ETag or date on every use.
  h.Set("Cache-Control", tree.Immutable(name) ? "public, max-age=31536000, immutable" : "no-cache");
  FileRef br = tree.Open(name + ".br"), gz = tree.Open(name + ".gz");
  bool haveBr = servable(br), haveGz = servable(gz);
  if (haveBr || haveGz) {
    // Every answer of a file with copies varies by the header, the plain
    // one included, so a shared cache never hands it to the wrong client.
    h.Set("Vary", "Accept-Encoding");
    std::string coding = http::PreferredEncoding(r.header.Get("Accept-Encoding"), haveBr, haveGz);
    if (!coding.empty()) {
      // Size, ETag and date now come from the copy too, so they describe the bytes sent.
      f = coding == "br" ? br : gz;
      h.Set("Content-Encoding", coding);
    }
  }
  // The content type follows the file's own name, not the copy's.
  ServeContent(w, r, name, f);
}

namespace {

// A file of the on-disk web folder, confined to it.
void serveWebFile(http::ResponseWriter& w, http::Request& r, const std::string& name) {
  DiskTree tree("web", true);
  ServeFileFromFS(w, r, tree, name);
}

}  // namespace

http::Handler FileServer(std::shared_ptr<const WebFS> tree, std::string prefix, std::string subdir) {
  return [tree = std::move(tree), prefix = std::move(prefix), subdir = std::move(subdir)](http::ResponseWriter& w,
                                                                                        http::Request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      http::PlainError(w, "405 method not allowed", 405);
      return;
    }
    // For prefix "/assets/" and subdir "assets", "/assets/app.js" leaves "app.js" and opens
    // "assets/app.js". A path no longer than the prefix leaves "", answered with 404 below.
    std::string rest = r.path.size() > prefix.size() ? r.path.substr(prefix.size()) : "";
    std::string name = http::CleanURLPath("/" + rest);
    // validName refuses a trailing slash, so it is dropped first.
    if (name.size() > 1 && name.back() == '/') name.pop_back();
    name = name.substr(1);
    if (name.empty()) {
      http::NotFound(w);  // the folder itself: never listed
      return;
    }
    ServeFileFromFS(w, r, *tree, subdir.empty() ? name : subdir + "/" + name);
  };
}

void ServeStartPage(http::ResponseWriter& w, http::Request& r) {
  auto tree = GetFS();
  // When the chosen tree has no start page, the one in web/ is used.
  if (tree->Open("index.html").kind != FileRef::Kind::File) {
    serveWebFile(w, r, "index.html");
    return;
  }
  ServeFileFromFS(w, r, *tree, "index.html");
}

void ServeIndex(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    handler::writeLocalizedErrorf(w, r, 405, "MethodNotAllowed");
    return;
  }
  std::string clean = http::CleanURLPath(r.path);
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (clean == "/") {
    ServeStartPage(w, r);
    return;
  }
  std::string name = clean.substr(1);
  auto tree = GetFS();
  if (DiskPublicExists()) {
    std::error_code ec;
    std::string base = fs::absolute("public", ec).lexically_normal().string();
    std::string full = (fs::absolute("public", ec) / name).lexically_normal().string();
    // Compares normalised text only; links are checked later by DiskTree. An absolute name would
    // replace the base in the "/" operator and fails here as well.
    if (full != base && full.rfind(base + "/", 0) != 0) {
      http::NotFound(w);
      return;
    }
  }
  if (tree->Open(name).kind != FileRef::Kind::File) {
    // A folder of the tree counts as "cannot be served" as well.
    std::error_code ec;
    // "/css/a.css" missing from the tree is looked up as "web/css/a.css".
    if (clean.size() > 4 && clean.rfind("/css/", 0) == 0 && fs::exists("web" + clean, ec)) {
      serveWebFile(w, r, clean.substr(1));
      return;
    }
    http::NotFound(w);
    return;
  }
  ServeFileFromFS(w, r, *tree, name);
}

void ServeProjectDialog(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") {
    handler::writeLocalizedErrorf(w, r, 405, "MethodNotAllowed");
    return;
  }
  serveWebFile(w, r, "project-dialog.html");
}

void ServeHealth(http::ResponseWriter& w, http::Request& r) {
  handler::Json body;
  body["app"] = "fernlathe";
  body["version"] = version::Get();
  handler::writeJSON(w, 200, body);
}

void ServeAPK(http::ResponseWriter& w, http::Request& r) {
  constexpr const char* kName = "fernlathe-android.apk";
  auto tree = GetFS();
  FileRef f = tree->Open(std::string("assets/") + kName);
  if (f.kind != FileRef::Kind::File || (!f.diskPath.empty() && ::access(f.diskPath.c_str(), R_OK) != 0)) {
    log::Debug("apk: not found in embed", {{"err", std::string("file does not exist")}});
    http::NotFound(w);
    return;
  }
  // Set only once the file is known to be there, so a 404 is not cached for an hour.
  w.Header().Set("Content-Type", "application/vnd.android.package-archive");
  w.Header().Set("Content-Disposition", std::string("attachment; filename=\"") + kName + "\"");
  w.Header().Set("Cache-Control", "public, max-age=3600");
  // Served without a modification time or entity tag: ranges and HEAD work,
  // the one-hour cache lifetime governs revalidation.
  f.modTime = {};
  f.etag.clear();
  ServeContent(w, r, kName, f);
}

handler::Routes Routes() {
  using K = handler::RouteKind;
  handler::Routes rows = {
      {"/", K::Open, ServeIndex, handler::kSmallBodyLimit},
      {"/dialog/project", K::Gated, ServeProjectDialog, handler::kSmallBodyLimit},
      {"/api/health", K::Open, ServeHealth, handler::kSmallBodyLimit},
      {"/api/apk", K::Open, ServeAPK, handler::kSmallBodyLimit},
      {"/assets/", K::Static, FileServer(GetFS(), "/assets/", "assets")},
  };
  if (!DiskPublicExists()) {
    // The subdir is empty because the tree is already rooted at the folder: "/css/a.css" opens
    // "a.css" in web/css.
    rows.push_back({"/css/", K::Static, FileServer(DiskFS("web/css"), "/css/", "")});
    rows.push_back({"/js/", K::Static, FileServer(DiskFS("web/js"), "/js/", "")});
  }
  return rows;
}

}  // namespace fl::frontend
