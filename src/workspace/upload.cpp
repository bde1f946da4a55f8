/*
 * Parses a multipart form pulled through a read callback and creates upload files under free
 * names. One MultipartReader is driven by NextPart, then Read until 0, then NextPart again. Its
 * methods share buf_, the bytes received but not yet consumed: fill appends at the end, the others
 * erase from the front. Once err_ is set, NextPart and Read refuse to go on, so err() must be
 * checked to tell a failure from a normal end.
 */
#include "workspace/upload.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "http/types.h"

namespace fl::workspace {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxHeaderBytes = 16 * 1024;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// Parameters of a header value "type; a=1; b=\"x y\"", names lower-cased.
std::vector<std::pair<std::string, std::string>> headerParams(const std::string& v, std::string* main) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = v.find(';');
  if (main) *main = lower(trim(v.substr(0, i)));
  while (i != std::string::npos && i < v.size()) {
    i++;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) i++;
    size_t eq = v.find('=', i);
    if (eq == std::string::npos) break;
    std::string name = lower(trim(v.substr(i, eq - i)));
    i = eq + 1;
    std::string val;
    if (i < v.size() && v[i] == '"') {
      i++;
      while (i < v.size() && v[i] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (v[i] == '\\' && i + 1 < v.size()) i++;
        val += v[i++];
      }
      if (i < v.size()) i++;
      // Searching from behind the closing quote means a ";" inside the quotes stays part of the
      // value.
      i = v.find(';', i);
    } else {
      size_t semi = v.find(';', i);
      val = trim(v.substr(i, semi == std::string::npos ? std::string::npos : semi - i));
      i = semi;
    }
    out.emplace_back(name, val);
  }
  return out;
}

}  // namespace

std::string MultipartBoundary(const std::string& contentType) {
  std::string main;
  auto params = headerParams(contentType, &main);
  if (main != "multipart/form-data") return "";
  // The first boundary parameter decides. Its case is kept, since it must match the body exactly;
  // 70 characters is the limit set by RFC 2046.
  for (auto& [k, v] : params)
    if (k == "boundary") return v.size() > 0 && v.size() <= 70 ? v : "";
  return "";
}

MultipartReader::MultipartReader(std::string boundary, ReadFn read)
    : read_(std::move(read)), delim_("\r\n--" + boundary) {
  // The first delimiter may open the body without a preceding line break.
  buf_ = "\r\n";
}

bool MultipartReader::fill() {
  if (eof_) return false;
  size_t old = buf_.size();
  buf_.resize(old + kChunk);
  size_t n = 0;
  try {
    // The callback writes straight into the enlarged tail, which is then cut to what arrived. It
    // must not return more than kChunk.
    n = read_(buf_.data() + old, kChunk);
  } catch (const std::exception& e) {
    buf_.resize(old);
    // An exception from the callback becomes an ordinary parse error, and eof_ prevents another
    // call to it.
    err_ = e.what();
    eof_ = true;
    return false;
  }
  buf_.resize(old + n);
  if (n == 0) eof_ = true;
  return n > 0;
}

size_t MultipartReader::findDelimiter(bool* needMore) const {
  *needMore = false;
  size_t from = 0;
  for (;;) {
    size_t pos = buf_.find(delim_, from);
    if (pos == std::string::npos) return pos;
    // A delimiter is followed by "--" or by optional blanks and a line
    // break; anything else is part content that happens to look alike.
    size_t i = pos + delim_.size();
    if (i + 2 <= buf_.size() && buf_.compare(i, 2, "--") == 0) return pos;
    while (i < buf_.size() && (buf_[i] == ' ' || buf_[i] == '\t')) i++;
    // With fewer than two bytes left, a delimiter cannot yet be told from similar data. The caller
    // has to fill and search again.
    if (i + 2 > buf_.size()) {
      *needMore = true;
      return pos;
    }
    if (buf_.compare(i, 2, "\r\n") == 0) return pos;
    // With boundary "abc", a line starting "--abcX" is data, so the search resumes one byte
    // further on.
    from = pos + 1;
  }
}

size_t MultipartReader::Read(char* out, size_t n) {
  if (!inPart_ || partDone_ || !err_.empty()) return 0;
  for (;;) {
    bool needMore = false;
    size_t pos = findDelimiter(&needMore);
    size_t avail;
    if (pos != std::string::npos) {
      // Bytes before a candidate are data whether or not it proves real, so they can be handed out
      // at once.
      avail = pos;
      if (avail == 0) {
        if (needMore) {
          if (!fill()) {
            if (err_.empty()) err_ = "multipart: unexpected end of body";
            return 0;
          }
          continue;
        }
        // The delimiter stays at the front of buf_, where NextPart expects it.
        partDone_ = true;
        return 0;
      }
    } else {
      // Keep a tail that could be the start of a delimiter.
      avail = buf_.size() >= delim_.size() ? buf_.size() - (delim_.size() - 1) : 0;
      // One byte less than a delimiter is held back: with a 10-byte delimiter and 100 bytes
      // buffered, 91 may go out and 9 wait for more input.
      if (avail == 0) {
        if (!fill()) {
          if (err_.empty()) err_ = "multipart: unexpected end of body";
          return 0;
        }
        continue;
      }
    }
    // Passing n = 0 returns 0, which looks the same as the end of the part.
    size_t k = std::min(avail, n);
    memcpy(out, buf_.data(), k);
    buf_.erase(0, k);
    return k;
  }
}

bool MultipartReader::NextPart(MultipartPart& part) {
  if (finished_ || !err_.empty()) return false;
  if (inPart_) {
    char sink[8192];
    // Discards unread data, so that buf_ begins with the next delimiter.
    while (Read(sink, sizeof sink) > 0) {
    }
    if (!err_.empty()) return false;
  }
  // Find the delimiter (the first one may follow a preamble).
  for (;;) {
    bool needMore = false;
    size_t pos = findDelimiter(&needMore);
    if (pos != std::string::npos && needMore) {
      if (!fill()) {
        if (err_.empty()) err_ = "multipart: unexpected end of body";
        return false;
      }
      continue;
    }
    if (pos != std::string::npos) {
      // After the first delimiter, draining has already brought the next one to position 0; only a
      // preamble may precede one.
      if (started_ && pos != 0) {
        err_ = "multipart: malformed body";
        return false;
      }
      buf_.erase(0, pos + delim_.size());
      break;
    }
    // The preamble is dropped as it arrives, except for a tail that may hold the start of a split
    // delimiter.
    if (started_ == false && buf_.size() > delim_.size()) buf_.erase(0, buf_.size() - delim_.size());
    if (!fill()) {
      if (err_.empty()) err_ = "multipart: no boundary found";
      return false;
    }
  }
  started_ = true;
  // Two bytes are needed to tell the closing "--" from the start of another part.
  while (buf_.size() < 2) {
    if (!fill()) {
      if (err_.empty()) err_ = "multipart: unexpected end of body";
      return false;
    }
  }
  if (buf_.compare(0, 2, "--") == 0) {
    finished_ = true;
    inPart_ = false;
    return false;
  }
  inPart_ = true;
  partDone_ = false;
  part = MultipartPart{};
  return parseHeaders(part);
}

bool MultipartReader::parseHeaders(MultipartPart& part) {
  // Transport padding after the delimiter, then CRLF.
  size_t end;
  for (;;) {
    end = buf_.find("\r\n\r\n");
    if (end != std::string::npos) break;
    if (buf_.size() > kMaxHeaderBytes) {
      err_ = "multipart: part headers too large";
      return false;
    }
    if (!fill()) {
      if (err_.empty()) err_ = "multipart: unexpected end of body";
      return false;
    }
  }
  // Keeps the last header's line break, so each line in block ends in CRLF and the searches below
  // find one.
  std::string block = buf_.substr(0, end + 2);
  buf_.erase(0, end + 4);
  size_t first = block.find("\r\n");
  if (trim(block.substr(0, first)) != "") {
    err_ = "multipart: malformed delimiter line";
    return false;
  }
  size_t i = first + 2;
  while (i < block.size()) {
    size_t e = block.find("\r\n", i);
    std::string line = block.substr(i, e - i);
    i = e + 2;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (lower(trim(line.substr(0, colon))) != "content-disposition") continue;
    std::string main;
    for (auto& [k, v] : headerParams(line.substr(colon + 1), &main)) {
      if (k == "name") part.name = v;
      if (k == "filename") {
        part.filename = v;
        // Set even for an empty filename, which browsers send for a file field left blank.
        part.isFile = true;
      }
    }
  }
  return true;
}

StoredName SplitUploadName(const std::string& sent) {
  std::string base = sent;
  size_t sep = base.find_last_of("/\\");
  // Both separators count, so "C:\pics\a.png" is reduced to "a.png".
  if (sep != std::string::npos) base = base.substr(sep + 1);
  StoredName n;
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) {
    n.stem = base;
  } else {
    // Only the last dot splits: "a.tar.GZ" gives "a.tar" and ".gz", while ".env" gives an empty
    // stem.
    n.stem = base.substr(0, dot);
    n.ext = lower(base.substr(dot));
  }
  std::replace(n.stem.begin(), n.stem.end(), ' ', '_');
  return n;
}

Result<CreatedFile> CreateUniqueFile(const std::string& dir, const StoredName& n) {
  CreatedFile out;
  for (int i = 0; i <= 9999; i++) {
    std::string name = i == 0 ? n.stem + n.ext : n.stem + "_" + std::to_string(i) + n.ext;
    std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    // O_EXCL makes the existence test and the creation one step. The descriptor passes to the
    // caller, who must close it.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      out.fd = fd;
      out.name = name;
      out.path = path;
      return out;
    }
    // Only a taken name is worth another try; an error such as a missing folder would recur for
    // each candidate.
    if (errno != EEXIST) return Err(strerror(errno));
  }
  out.allTaken = true;
  return out;
}

}  // namespace fl::workspace
