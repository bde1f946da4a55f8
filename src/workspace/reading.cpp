/*
 * Classifies files by extension, makes file content fit to show as text, builds a download header
 * and answers two batch look-ups. The extension tests and the MIME table all go through
 * LowerExtension, so they agree on what an extension is. ExistsKind and BatchBase64 pass a client
 * path through ResolveBatchPath before touching the disk, and a path it rejects is neither looked
 * up nor opened. Nothing is kept between calls except constant tables.
 */
#include "workspace/reading.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <iterator>

#include "model/config.h"
#include "model/files.h"
#include "platform/platform.h"

namespace fl::workspace {

std::string LowerExtension(const std::string& name) {
  size_t sep = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  // A dot before the last separator belongs to a folder, so "a.d/readme" has no extension. A
  // leading dot does count: ".png" gives ".png".
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return "";
  std::string ext = name.substr(dot);
  // The unsigned char parameter matters: std::tolower is undefined for negative values, which
  // bytes of UTF-8 names would give where char is signed.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext;
}

std::string MimeByExtension(const std::string& name) {
  static const std::map<std::string, std::string> types = {
      {".png", "image/png"},        {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},        {".webp", "image/webp"},      {".svg", "image/svg+xml"},
      {".ico", "image/x-icon"},     {".bmp", "image/bmp"},        {".pdf", "application/pdf"},
      {".mp3", "audio/mpeg"},       {".wav", "audio/wav"},        {".ogg", "audio/ogg"},
      {".m4a", "audio/mp4"},        {".aac", "audio/aac"},        {".flac", "audio/flac"},
      {".wma", "audio/x-ms-wma"},   {".opus", "audio/opus"},      {".mp4", "video/mp4"},
      {".mkv", "video/x-matroska"}, {".avi", "video/x-msvideo"},  {".mov", "video/quicktime"},
      {".webm", "video/webm"},      {".flv", "video/x-flv"},      {".wmv", "video/x-ms-wmv"},
      {".m4v", "video/mp4"},        {".3gp", "video/3gpp"},       {".m3u8", "application/vnd.apple.mpegurl"},
  };
  auto it = types.find(LowerExtension(name));
  return it == types.end() ? "application/octet-stream" : it->second;
}

bool IsInlineImage(const std::string& name) {
  static const std::set<std::string> exts = {".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg", ".bmp", ".ico"};
  return exts.count(LowerExtension(name)) > 0;
}

bool IsActiveDocument(const std::string& name) {
  static const std::set<std::string> exts = {".svg", ".svgz", ".html", ".htm", ".xhtml", ".xht", ".xml", ".xsl", ".mht"};
  return exts.count(LowerExtension(name)) > 0;
}

bool LooksBinary(const std::string& head) {
  return head.substr(0, std::min(head.size(), kSniffSize)).find('\0') != std::string::npos;
}

Prepared SanitizeTextContent(const std::string& data) {
  Prepared p;
  // Only the first 8192 bytes decide the branch. Content whose first zero byte comes later is
  // treated as text and keeps that byte.
  if (LooksBinary(data)) {
    size_t n = std::min(data.size(), kMaskedMax);
    p.content.reserve(n);
    for (size_t i = 0; i < n; i++) {
      unsigned char c = static_cast<unsigned char>(data[i]);
      // Bytes from 0x80 up pass, so UTF-8 letters survive. Each masked byte becomes one ".", which
      // keeps the offsets of the rest.
      bool keep = c >= 0x80 || c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0x7e);
      p.content.push_back(keep ? static_cast<char>(c) : '.');
    }
    p.truncated = data.size() > kMaskedMax;
    return p;
  }
  if (data.size() > kTextMax) {
    // data[cut] is the first byte to be dropped and exists because the size is above kTextMax.
    // While it is a continuation byte the cut moves back: for a three-byte character starting at
    // 524287, cut goes from 524288 to 524287 and the whole character is left out.
    size_t cut = kTextMax;
    while (cut > 0 && (static_cast<unsigned char>(data[cut]) & 0xC0) == 0x80) cut--;
    p.content = data.substr(0, cut);
    p.truncated = true;
    return p;
  }
  p.content = data;
  return p;
}

// Walks the name twice with the same decoder, first for the quoted fallback and then for the
// percent-encoded filename* form, so both agree on which bytes are invalid.
std::string ContentDispositionAttachment(const std::string& name) {
  // The quoted fallback: unsafe characters become "_", the rest is written
  // as a quoted string whose non-printable characters are escaped.
  std::string quoted = "\"";
  size_t i = 0;
  auto hex = [](unsigned v, int digits) {
    static const char* h = "0123456789abcdef";
    std::string s;
    for (int k = digits - 1; k >= 0; k--) s += h[(v >> (4 * k)) & 15];
    return s;
  };
  // Decodes one UTF-8 sequence; len 0 for an invalid byte.
  auto decode = [&](size_t at, unsigned& cp) -> size_t {
    unsigned char c = static_cast<unsigned char>(name[at]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // Without the length test, a sequence cut off at the end of the name would be read past the
    // string.
    if (len == 0 || at + len > name.size()) return 0;
    // Keeps the payload bits of the lead byte; each continuation byte adds six more. C3 A9 gives
    // 3, then 3 * 64 + 0x29 = 0xE9.
    cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; k++) {
      unsigned char cc = static_cast<unsigned char>(name[at + k]);
      if ((cc & 0xC0) != 0x80) return 0;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Smallest code point allowed per length, which rejects overlong forms: C0 AF decodes to 0x2F,
    // below 0x80. Surrogates and values above 0x10FFFF are rejected as well.
    static const unsigned mins[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < mins[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
  };
  while (i < name.size()) {
    unsigned cp = 0;
    size_t len = decode(i, cp);
    if (len == 0) {
      // Only one byte is consumed, so decoding can pick up again at the very next byte.
      quoted += "\\x" + hex(static_cast<unsigned char>(name[i]), 2);
      i++;
      continue;
    }
    // A quote would end the quoted string, a backslash would start an escape, and a line break
    // would end the header.
    if (cp == '"' || cp == '\\' || cp < 0x20) {
      quoted += '_';
    } else if (cp == 0x7f || (cp >= 0x80 && cp < 0xA0) || cp == 0xAD || (cp >= 0x2028 && cp <= 0x202E) ||
               (cp >= 0x2066 && cp <= 0x2069) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB)) {
      quoted += cp < 0x80 ? "\\x" + hex(cp, 2) : cp < 0x10000 ? "\\u" + hex(cp, 4) : "\\U" + hex(cp, 8);
    } else {
      quoted += name.substr(i, len);
    }
    i += len;
  }
  quoted += '"';
  std::string enc;
  i = 0;
  while (i < name.size()) {
    unsigned cp = 0;
    size_t len = decode(i, cp);
    // An invalid byte is replaced by U+FFFD, sent as %EF%BF%BD, so the value stays valid UTF-8 as
    // its label promises.
    std::string bytes = len == 0 ? std::string("\xEF\xBF\xBD") : name.substr(i, len);
    i += len == 0 ? 1 : len;
    // A single byte here is ASCII. Letters, digits and the listed signs may stand unencoded in
    // this header form; others fall through to the loop below, so a space becomes %20.
    if (bytes.size() == 1) {
      unsigned char c = static_cast<unsigned char>(bytes[0]);
      bool attr = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
      if (attr) {
        enc += static_cast<char>(c);
        continue;
      }
    }
    for (unsigned char c : bytes) {
      static const char* H = "0123456789ABCDEF";
      enc += '%';
      enc += H[c >> 4];
      enc += H[c & 15];
    }
  }
  return "attachment; filename=" + quoted + "; filename*=UTF-8''" + enc;
}

std::optional<std::string> ResolveBatchPath(const std::string& raw, const std::string& absProject,
                                            const std::vector<std::string>& roots) {
  std::string p = platform::ExpandTilde(raw);
  if (!p.empty() && p[0] == '/') {
    // The root test uses the cleaned path and that same string is returned, so the caller works on
    // exactly what was tested.
    std::string abs = platform::CleanPath(p);
    if (!platform::IsPathUnderAnyRoot(abs, roots)) return std::nullopt;
    return abs;
  }
  auto v = model::ValidatePath(absProject, p);
  if (!v.ok) return std::nullopt;
  return v.abs;
}

std::string ExistsKind(const std::string& path, const std::string& absProject, const std::vector<std::string>& roots) {
  // Pattern and angle-bracket characters are answered without a look-up, so even an existing
  // "a[1].txt" is reported as "none".
  if (path.find_first_of("*?[]<>") != std::string::npos) return "none";
  auto abs = ResolveBatchPath(path, absProject, roots);
  if (!abs) return "none";
  struct stat st;
  // Any stat failure counts as "none", a dangling symbolic link included. Whatever exists and is
  // not a folder is "file".
  if (::stat(abs->c_str(), &st) != 0) return "none";
  return S_ISDIR(st.st_mode) ? "dir" : "file";
}

std::string Base64(const std::string& data) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // appends. Five bytes need 8 + 1; the call returns 8 and the resize drops the NUL. The input
  // length must fit an int.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Gives one item per path in the order sent, since a failure only skips its own item. The checks
// go from cheap to costly, and the file is read only after the others pass.
std::vector<Base64Item> BatchBase64(const std::vector<std::string>& paths, const std::string& absProject,
                                    const std::vector<std::string>& roots, int64_t totalMax) {
  std::vector<Base64Item> out;
  int64_t total = 0;
  for (const auto& raw : paths) {
    Base64Item it;
    it.path = raw;
    std::string lower = raw;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!IsInlineImage(lower)) {
      it.skipReason = "not an image file";
      out.push_back(std::move(it));
      continue;
    }
    auto abs = ResolveBatchPath(raw, absProject, roots);
    if (!abs) {
      it.skipReason = "access denied";
      out.push_back(std::move(it));
      continue;
    }
    struct stat st;
    if (::stat(abs->c_str(), &st) != 0) {
      it.skipReason = errno == ENOENT || errno == ENOTDIR ? "file not found" : "read error";
      out.push_back(std::move(it));
      continue;
    }
    // Excludes folders and also pipes, where opening could block.
    if (!S_ISREG(st.st_mode)) {
      it.skipReason = "read error";
      out.push_back(std::move(it));
      continue;
    }
    if (st.st_size > kInlineImageMax) {
      it.skipReason = "exceeds 2MB limit";
      out.push_back(std::move(it));
      continue;
    }
    // The encoded size is known from the file size, so an image over the budget is not read at
    // all: 100 bytes give 4 * 34 = 136.
    int64_t encoded = 4 * ((st.st_size + 2) / 3);
    if (total + encoded > totalMax) {
      it.skipReason = "total size exceeded";
      out.push_back(std::move(it));
      continue;
    }
    std::ifstream in(*abs, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A failed open sets the stream's fail bit, which is what this catches; data is empty then.
    if (!in.good() && !in.eof()) {
      it.skipReason = "read error";
      out.push_back(std::move(it));
      continue;
    }
    if (static_cast<int64_t>(data.size()) > kInlineImageMax) {  // grew since the look-up
      it.skipReason = "exceeds 2MB limit";
      out.push_back(std::move(it));
      continue;
    }
    it.data = Base64(data);
    // Repeated with the real length, because the file may have grown after stat. The data is
    // cleared so that a skipped item carries none.
    if (total + static_cast<int64_t>(it.data.size()) > totalMax) {
      it.data.clear();
      it.skipReason = "total size exceeded";
      out.push_back(std::move(it));
      continue;
    }
    total += static_cast<int64_t>(it.data.size());
    it.mime = MimeByExtension(raw);
    out.push_back(std::move(it));
  }
  return out;
}

}  // namespace fl::workspace
