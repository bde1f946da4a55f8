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

#include "frontend/embedded.h"
#include "handler/helpers.h"
#include "http/router.h"
#include "version/version.h"

namespace fl::frontend {

namespace fs = std::filesystem;

namespace {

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
  snprintf(buf, sizeof buf, "\"%016llx\"", static_cast<unsigned long long>(h));
  return buf;
}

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
    if (auto data = FindEmbedded(full)) {
      f.kind = FileRef::Kind::File;
      f.mem = *data;
      f.size = static_cast<int64_t>(data->size());
      f.etag = etagFor(full, *data);
      return f;
    }
    std::string dirPrefix = full + "/";
    for (const auto& e : EmbeddedFiles())
      if (e.name.substr(0, dirPrefix.size()) == dirPrefix) {
        f.kind = FileRef::Kind::Dir;
        break;
      }
    return f;
  }

 private:
  std::string etagFor(const std::string& name, std::string_view data) const {
    std::lock_guard lk(mu_);
    auto it = etags_.find(name);
    if (it != etags_.end()) return it->second;
    return etags_[name] = contentETag(data);
  }
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, std::string> etags_;
};

// The resolved form of path (links followed) when it lies inside the
// resolved root, else "".
std::string resolveInside(const std::string& root, const std::string& path) {
  std::unique_ptr<char, decltype(&free)> r(realpath(root.c_str(), nullptr), &free);
  std::unique_ptr<char, decltype(&free)> p(realpath(path.c_str(), nullptr), &free);
  if (!r || !p) return "";
  std::string rs = r.get(), ps = p.get();
  if (ps == rs) return ps;
  if (rs != "/" && ps.rfind(rs + "/", 0) != 0) return "";
  return ps;
}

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
    if (!S_ISREG(st.st_mode)) return f;
    f.kind = FileRef::Kind::File;
    f.diskPath = p;
    f.size = st.st_size;
    f.modTime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
    return f;
  }

 private:
  std::string root_;
  bool confined_;
};

struct ByteRange {
  int64_t start;
  int64_t length;
};

// Parses a "bytes=" Range header. Returns false for a malformed header;
// unsatisfiable is set when no range overlaps the content.
bool parseRange(const std::string& s, int64_t size, std::vector<ByteRange>& out, bool& unsatisfiable) {
  unsatisfiable = false;
  const std::string prefix = "bytes=";
  if (s.rfind(prefix, 0) != 0) return false;
  bool noOverlap = false;
  size_t i = prefix.size();
  while (i <= s.size()) {
    size_t j = s.find(',', i);
    if (j == std::string::npos) j = s.size();
    std::string ra = s.substr(i, j - i);
    ra.erase(0, ra.find_first_not_of(" \t"));
    ra.erase(ra.find_last_not_of(" \t") + 1);
    i = j + 1;
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string::npos) return false;
    std::string a = ra.substr(0, dash), b = ra.substr(dash + 1);
    auto num = [](const std::string& t, int64_t& v) {
      if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos || t.size() > 18) return false;
      v = std::stoll(t);
      return true;
    };
    ByteRange r{};
    if (a.empty()) {
      int64_t n;
      if (!num(b, n)) return false;
      if (n == 0) {
        noOverlap = true;
        continue;
      }
      if (n > size) n = size;
      r.start = size - n;
      r.length = size - r.start;
    } else {
      int64_t st;
      if (!num(a, st)) return false;
      if (st >= size) {
        noOverlap = true;
        continue;
      }
      r.start = st;
      if (b.empty()) {
        r.length = size - st;
      } else {
        int64_t end;
        if (!num(b, end) || st > end) return false;
        if (end >= size) end = size - 1;
        r.length = end - st + 1;
      }
    }
    out.push_back(r);
  }
  if (out.empty() && noOverlap) unsatisfiable = true;
  return true;
}

// Returns true when ETag list header matches etag (weak comparison when
// weak is set).
bool etagMatches(const std::string& header, const std::string& etag, bool weak) {
  if (etag.empty()) return false;
  auto strip = [](std::string t) { return t.rfind("W/", 0) == 0 ? t.substr(2) : t; };
  size_t i = 0;
  while (i <= header.size()) {
    size_t j = header.find(',', i);
    if (j == std::string::npos) j = header.size();
    std::string t = header.substr(i, j - i);
    t.erase(0, t.find_first_not_of(" \t"));
    t.erase(t.find_last_not_of(" \t") + 1);
    i = j + 1;
    if (t == "*") return true;
    if (weak ? strip(t) == strip(etag) : (t == etag && t.rfind("W/", 0) != 0)) return true;
  }
  return false;
}

bool readDisk(const std::string& path, int64_t off, int64_t len, http::ResponseWriter& w) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> buf(64 * 1024);
  bool ok = true;
  while (len > 0) {
    ssize_t n = ::pread(fd, buf.data(), static_cast<size_t>(std::min<int64_t>(len, buf.size())), off);
    if (n <= 0) {
      ok = false;
      break;
    }
    if (w.Write(std::string_view(buf.data(), static_cast<size_t>(n))) == 0) break;  // client gone
    off += n;
    len -= n;
  }
  ::close(fd);
  return ok;
}

std::string sniffFirstBytes(const FileRef& f) {
  std::string head;
  if (!f.diskPath.empty()) {
    int fd = ::open(f.diskPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      char b[512];
      ssize_t n = ::read(fd, b, sizeof b);
      if (n > 0) head.assign(b, static_cast<size_t>(n));
      ::close(fd);
    }
  } else {
    head = std::string(f.mem.substr(0, 512));
  }
  std::string lower;
  for (char c : head.substr(0, 16)) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower.rfind("<!doctype html", 0) == 0 || lower.rfind("<html", 0) == 0) return "text/html; charset=utf-8";
  if (head.rfind("\x89PNG", 0) == 0) return "image/png";
  for (unsigned char c : head)
    if (c < 0x09 || (c > 0x0d && c < 0x20 && c != 0x1b)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

}  // namespace

std::shared_ptr<const WebFS> EmbeddedFS() {
  static auto t = std::make_shared<EmbeddedTree>();
  return t;
}

std::shared_ptr<const WebFS> DiskFS(std::string root) { return std::make_shared<DiskTree>(std::move(root), true); }

bool DiskPublicExists() {
  std::error_code ec;
  return fs::is_directory("public", ec);
}

std::shared_ptr<const WebFS> GetFS() {
  if (DiskPublicExists()) return DiskFS("public");
  return EmbeddedFS();
}

std::string TypeByExtension(const std::string& name) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".webmanifest", "application/manifest+json"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".svg", "image/svg+xml"},
      {".ico", "image/vnd.microsoft.icon"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".apk", "application/vnd.android.package-archive"},
      {".zip", "application/zip"},
  };
  size_t slash = name.find_last_of('/');
  size_t dot = name.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  return it == types.end() ? "" : it->second;
}

void ServeContent(http::ResponseWriter& w, http::Request& r, const std::string& name, const FileRef& f) {
  auto& h = w.Header();
  bool hasModTime = f.modTime != std::chrono::system_clock::time_point{};
  if (!f.etag.empty() && !h.Has("ETag")) h.Set("ETag", f.etag);
  std::string etag = h.Get("ETag");
  auto modSeconds = std::chrono::time_point_cast<std::chrono::seconds>(f.modTime);

  // Preconditions.
  std::string im = r.header.Get("If-Match");
  if (!im.empty()) {
    if (!etagMatches(im, etag, false)) {
      w.WriteHeader(412);
      return;
    }
  } else if (auto ius = r.header.Get("If-Unmodified-Since"); !ius.empty() && hasModTime) {
    if (auto t = http::ParseHTTPDate(ius); t && modSeconds > *t) {
      w.WriteHeader(412);
      return;
    }
  }
  auto notModified = [&] {
    h.Del("Content-Type");
    h.Del("Content-Length");
    h.Del("Content-Encoding");
    if (hasModTime) h.Set("Last-Modified", http::HTTPDate(f.modTime));
    w.WriteHeader(304);
  };
  bool getOrHead = r.method == "GET" || r.method == "HEAD";
  std::string inm = r.header.Get("If-None-Match");
  if (!inm.empty()) {
    if (etagMatches(inm, etag, true)) {
      if (getOrHead) notModified();
      else w.WriteHeader(412);
      return;
    }
  } else if (auto ims = r.header.Get("If-Modified-Since"); !ims.empty() && getOrHead && hasModTime) {
    if (auto t = http::ParseHTTPDate(ims); t && modSeconds <= *t) {
      notModified();
      return;
    }
  }

  if (!h.Has("Content-Type")) {
    std::string ct = TypeByExtension(name);
    h.Set("Content-Type", ct.empty() ? sniffFirstBytes(f) : ct);
  }
  if (hasModTime) h.Set("Last-Modified", http::HTTPDate(f.modTime));
  h.Set("Accept-Ranges", "bytes");

  int64_t start = 0, length = f.size;
  int status = 200;
  std::string range = r.header.Get("Range");
  if (!range.empty() && getOrHead) {
    // If-Range: the range applies only while the representation is unchanged.
    std::string ir = r.header.Get("If-Range");
    bool rangeOK = true;
    if (!ir.empty()) {
      if (ir.front() == '"' || ir.rfind("W/", 0) == 0) rangeOK = !etag.empty() && ir == etag && ir.rfind("W/", 0) != 0;
      else if (auto t = http::ParseHTTPDate(ir)) rangeOK = hasModTime && modSeconds <= *t;
      else rangeOK = false;
    }
    if (rangeOK) {
      std::vector<ByteRange> ranges;
      bool unsatisfiable = false;
      if (parseRange(range, f.size, ranges, unsatisfiable)) {
        if (unsatisfiable) {
          h.Set("Content-Range", "bytes */" + std::to_string(f.size));
          http::PlainError(w, "invalid range: failed to overlap", 416);
          return;
        }
        // A single range is answered partially; several ranges get the whole
        // content, which the standard allows.
        if (ranges.size() == 1) {
          start = ranges[0].start;
          length = ranges[0].length;
          status = 206;
          h.Set("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" +
                                     std::to_string(f.size));
        }
      } else {
        h.Set("Content-Range", "bytes */" + std::to_string(f.size));
        http::PlainError(w, "invalid range", 416);
        return;
      }
    }
  }
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  if (r.method == "HEAD") return;
  if (!f.diskPath.empty()) {
    readDisk(f.diskPath, start, length, w);
  } else {
    w.Write(f.mem.substr(static_cast<size_t>(start), static_cast<size_t>(length)));
  }
}

void ServeFileFromFS(http::ResponseWriter& w, http::Request& r, const WebFS& tree, const std::string& name) {
  FileRef f = tree.Open(name);
  if (f.kind != FileRef::Kind::File) {
    http::NotFound(w);
    return;
  }
  if (!f.diskPath.empty() && ::access(f.diskPath.c_str(), R_OK) != 0) {
    http::NotFound(w);
    return;
  }
  ServeContent(w, r, name, f);
}

void ServeFile(http::ResponseWriter& w, http::Request& r, const std::string& path) {
  std::string dir = ".", base = path;
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos) {
    dir = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
  DiskTree tree(dir, false);
  ServeFileFromFS(w, r, tree, base);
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
    std::string rest = r.path.size() > prefix.size() ? r.path.substr(prefix.size()) : "";
    std::string name = http::CleanURLPath("/" + rest);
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
    if (full != base && full.rfind(base + "/", 0) != 0) {
      http::NotFound(w);
      return;
    }
  }
  if (tree->Open(name).kind != FileRef::Kind::File) {
    // A folder of the tree counts as "cannot be served" as well.
    std::error_code ec;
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
  auto tree = GetFS();
  ServeFileFromFS(w, r, *tree, "assets/fernlathe-android.apk");
}

}  // namespace fl::frontend
