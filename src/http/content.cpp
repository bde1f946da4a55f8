/*
 * Answers a request for one piece of content, held in memory or on disk, and parses the request
 * headers this involves. ServeContent settles the outcome in stages: preconditions first, which
 * may end in 412 or 304, then the content type, then the Range header, and last the status line
 * and the body bytes. Headers are therefore complete before WriteHeader is called, and a failure
 * to read the disk after that can no longer change the status. PreferredEncoding stands apart: it
 * picks a coding name from weights and touches no response. The helpers keep no state between
 * calls apart from a constant table of types.
 */
#include "http/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <vector>

#include "http/router.h"

namespace fl::http {

namespace {

// Offset and byte count, where the header gives first and last positions: "bytes=0-99" on a longer
// file becomes start 0, length 100.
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
  // On the last item j is the string's size, so i ends one past it and the loop stops. Empty items
  // between commas are skipped.
  size_t i = prefix.size();
  while (i <= s.size()) {
    size_t j = s.find(',', i);
    if (j == std::string::npos) j = s.size();
    std::string ra = s.substr(i, j - i);
    // For an all-blank item find_first_not_of gives npos and the string is emptied; the next
    // line's npos + 1 then wraps to 0, which is harmless on an empty string.
    ra.erase(0, ra.find_first_not_of(" \t"));
    ra.erase(ra.find_last_not_of(" \t") + 1);
    i = j + 1;
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string::npos) return false;
    std::string a = ra.substr(0, dash), b = ra.substr(dash + 1);
    auto num = [](const std::string& t, int64_t& v) {
      // Digits alone are accepted, so signs fail, and 18 of them at most, which keeps stoll from
      // overflowing an int64_t.
      if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos || t.size() > 18) return false;
      v = std::stoll(t);
      return true;
    };
    ByteRange r{};
    // A suffix range counts from the end: "-500" of 1000 bytes gives start 500, length 500, and of
    // 200 bytes is cut to the whole content.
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
      // Well-formed but past the end. It is noted rather than refused, since another range in the
      // list may still overlap.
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
        // The header's end is inclusive and may lie beyond the content: "900-2000" of 1000 bytes
        // is cut to 999, so the length is 999 - 900 + 1 = 100.
        if (end >= size) end = size - 1;
        r.length = end - st + 1;
      }
    }
    out.push_back(r);
  }
  // One usable range is enough to make the header satisfiable. A bare "bytes=" leaves both out and
  // noOverlap unset, and the caller then sends the whole content.
  if (out.empty() && noOverlap) unsatisfiable = true;
  return true;
}

// Returns true when ETag list header matches etag (weak comparison when
// weak is set).
bool etagMatches(const std::string& header, const std::string& etag, bool weak) {
  // Without an ETag there is nothing to compare with, so no list matches.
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
    // Weak comparison drops the W/ mark on both sides, so W/"a" equals "a". Strong comparison
    // wants identical text without the mark, so W/"a" does not even match itself.
    if (weak ? strip(t) == strip(etag) : (t == etag && t.rfind("W/", 0) != 0)) return true;
  }
  return false;
}

// Copies len bytes from offset off in pieces of up to 64 KiB. False means the file could not be
// opened or ended before len bytes were read; a client that stops taking data ends the copy but is
// not counted as a read failure.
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

// Judges by at most the first 512 bytes. The signatures are tested before the control-byte scan
// because a PNG header itself contains control bytes. Empty content, or a file that cannot be
// read, comes out as plain text.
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
  // Sixteen bytes cover the longest prefix tested, "<!doctype html" with 14.
  std::string lower;
  for (char c : head.substr(0, 16)) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  if (lower.rfind("<!doctype html", 0) == 0 || lower.rfind("<html", 0) == 0) return "text/html; charset=utf-8";
  if (head.rfind("\x89PNG", 0) == 0) return "image/png";
  // Tab to carriage return (0x09 to 0x0d) and escape (0x1b) are accepted as text. Bytes from 0x80
  // up pass too, so UTF-8 text is not taken for binary.
  for (unsigned char c : head)
    if (c < 0x09 || (c > 0x0d && c < 0x20 && c != 0x1b)) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

std::string lowerTrim(std::string_view t) {
  size_t a = t.find_first_not_of(" \t"), b = t.find_last_not_of(" \t");
  std::string out;
  // Both searches fail together on a blank input, so this one test keeps npos out of the
  // arithmetic below.
  if (a == std::string_view::npos) return out;
  for (char c : t.substr(a, b - a + 1)) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return out;
}

// A weight ("q=0.5") in thousandths; malformed weights count as 0, so a
// garbled entry refuses its coding rather than preferring it.
int parseWeight(std::string_view params) {
  // No q parameter means full weight. Other parameters are skipped, and of several valid q values
  // the last one counts.
  int q = 1000;
  size_t i = 0;
  while (i < params.size()) {
    size_t j = params.find(';', i);
    if (j == std::string_view::npos) j = params.size();
    std::string p = lowerTrim(params.substr(i, j - i));
    i = j + 1;
    if (p.rfind("q=", 0) != 0) continue;
    std::string v = p.substr(2);
    // Five characters hold the longest valid form: one digit, the point and three decimals.
    if (v.empty() || v.size() > 5 || (v[0] != '0' && v[0] != '1')) return 0;
    if (v.size() > 1 && v[1] != '.') return 0;
    // The decimals are padded to three places: "0.25" gives frac 25 with 2 digits, one more factor
    // of ten makes 250, and q becomes 250.
    int whole = v[0] - '0', frac = 0, digits = 0;
    for (size_t k = 2; k < v.size(); ++k) {
      if (!std::isdigit(static_cast<unsigned char>(v[k]))) return 0;
      frac = frac * 10 + (v[k] - '0');
      ++digits;
    }
    while (digits++ < 3) frac *= 10;
    q = whole * 1000 + frac;
    // Catches values such as "1.5", which comes to 1500.
    if (q > 1000) return 0;
  }
  return q;
}

}  // namespace

std::string PreferredEncoding(std::string_view acceptEncoding, bool haveBrotli, bool haveGzip) {
  // -1: not named in the header.
  int br = -1, gzip = -1, identity = -1, star = -1;
  size_t i = 0;
  while (i < acceptEncoding.size()) {
    size_t j = acceptEncoding.find(',', i);
    if (j == std::string_view::npos) j = acceptEncoding.size();
    std::string_view item = acceptEncoding.substr(i, j - i);
    i = j + 1;
    size_t semi = item.find(';');
    std::string coding = lowerTrim(item.substr(0, semi));
    int q = semi == std::string_view::npos ? 1000 : parseWeight(item.substr(semi + 1));
    // A coding named more than once keeps its highest weight, and 0 still counts as named, so "*"
    // cannot bring back a refused coding.
    if (coding == "br") br = std::max(br, q);
    else if (coding == "gzip" || coding == "x-gzip") gzip = std::max(gzip, q);
    else if (coding == "identity") identity = std::max(identity, q);
    else if (coding == "*") star = std::max(star, q);
  }
  // Codings not named take the weight of "*", or 0 without one. The check for existing copies
  // comes afterwards, so "*" cannot select a copy that is not there.
  if (br < 0) br = star < 0 ? 0 : star;
  if (gzip < 0) gzip = star < 0 ? 0 : star;
  if (!haveBrotli) br = 0;
  if (!haveGzip) gzip = 0;
  int best = std::max(br, gzip);
  // An unnamed identity stays at -1 and cannot win here: "gzip;q=0.5" alone picks gzip, while
  // "gzip;q=0.5, identity" gives "".
  if (best == 0 || identity > best) return "";
  return br == best ? "br" : "gzip";
}

std::string TypeByExtension(const std::string& name) {
  // Built once, on the first call. Keys are lower case with the dot, the form ext is brought into
  // below.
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
  // A dot before the last slash belongs to a directory, so "v1.2/readme" has no extension.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  auto it = types.find(ext);
  return it == types.end() ? "" : it->second;
}

void ServeContent(http::ResponseWriter& w, http::Request& r, const std::string& name, const FileRef& f) {
  auto& h = w.Header();
  bool hasModTime = f.modTime != std::chrono::system_clock::time_point{};
  // An ETag the caller has already set wins over the file's own, and the comparisons below use
  // whatever the header then holds.
  if (!f.etag.empty() && !h.Has("ETag")) h.Set("ETag", f.etag);
  std::string etag = h.Get("ETag");
  // HTTP dates carry whole seconds. Without the cut, a file changed at 10.4 s would look newer
  // than the 10 s a client got in Last-Modified, and would be sent again each time.
  auto modSeconds = std::chrono::time_point_cast<std::chrono::seconds>(f.modTime);

  // Preconditions.
  std::string im = r.header.Get("If-Match");
  // If-Match takes precedence: when it is present, If-Unmodified-Since is not looked at. The same
  // holds for If-None-Match over If-Modified-Since below.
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
  // A 304 has no body, so headers that describe one, perhaps set by the caller, are removed. The
  // ETag stays for the client's cache.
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
      // A match tells a reader its copy is current, but for other methods it means the
      // precondition failed.
      if (getOrHead) notModified();
      else w.WriteHeader(412);
      return;
    }
  } else if (auto ims = r.header.Get("If-Modified-Since"); !ims.empty() && getOrHead && hasModTime) {
    // A date that does not parse is ignored and the content is sent as usual.
    if (auto t = http::ParseHTTPDate(ims); t && modSeconds <= *t) {
      notModified();
      return;
    }
  }

  if (!h.Has("Content-Type")) {
    std::string ct = TypeByExtension(name);
    // Sniffing reads the content, so it is left for when neither the caller nor the extension has
    // settled the type.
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
      // A range can be joined to an older part only if the bytes are identical, so a weak tag does
      // not qualify. When If-Range fails, the whole content goes out with 200.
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
          // Content-Range names the last byte inclusively: start 500 and length 500 of 1000 give
          // "bytes 500-999/1000".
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
  // The length of the part sent, not of the file. HEAD reports the same value and then stops
  // before the body.
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(status);
  if (r.method == "HEAD") return;
  if (!f.diskPath.empty()) {
    readDisk(f.diskPath, start, length, w);
  } else {
    // f.size must agree with the view's real size: start was checked against f.size, and substr
    // throws if start lies beyond the view.
    w.Write(f.mem.substr(static_cast<size_t>(start), static_cast<size_t>(length)));
  }
}

}  // namespace fl::http
