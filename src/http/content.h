// Serving one file's content over HTTP: content type (by extension, else
// sniffed from the first bytes), Last-Modified, ETag, byte ranges (206/416),
// conditional requests (304/412) and HEAD. Used by the web client's files
// and by the workspace's raw file route alike.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/types.h"

namespace fl::http {

struct FileRef {
  enum class Kind { Missing, Dir, File };
  Kind kind = Kind::Missing;
  std::string_view mem;      // content of an in-memory file
  std::string diskPath;      // path of a disk file
  int64_t size = 0;
  std::chrono::system_clock::time_point modTime{};  // epoch: unknown
  std::string etag;          // "" when none
};

// The content type of a file name's extension, "" when unknown.
std::string TypeByExtension(const std::string& name);

// The content coding to send, given a request's Accept-Encoding and which
// pre-compressed copies exist: "br", "gzip" or "" (the file as it is). The
// highest weight wins; on a tie the smaller coding (br) comes first and either
// coding beats identity, which only wins when it is weighted higher. A coding
// weighted 0 is refused, "*" stands for every coding not named, and a
// missing header accepts identity only.
std::string PreferredEncoding(std::string_view acceptEncoding, bool haveBrotli, bool haveGzip);

// Content type, Last-Modified, ETag, byte ranges (206/416), conditional
// requests (304/412) and HEAD.
void ServeContent(ResponseWriter& w, Request& r, const std::string& name, const FileRef& f);

}  // namespace fl::http
