// Uploads: the bounded streaming multipart parser and the choice of a stored
// name that never replaces an existing file.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "core/result.h"

namespace fl::workspace {

// The boundary of a "multipart/form-data; boundary=..." content type; ""
// when the type is not a multipart form or has no usable boundary.
std::string MultipartBoundary(const std::string& contentType);

struct MultipartPart {
  std::string name;      // form field name
  std::string filename;  // as sent; empty for a text field
  bool isFile = false;   // a filename parameter was present
};

// Reads a multipart body piece by piece through read (0 at the end of the
// body). It holds at most one read buffer plus one delimiter in memory, so a
// part of any size streams through; the caller bounds the body itself.
// Every failure (malformed form, body cut short) sets err and ends parsing.
class MultipartReader {
 public:
  using ReadFn = std::function<size_t(char*, size_t)>;
  MultipartReader(std::string boundary, ReadFn read);

  // Moves to the next part (skipping what is left of the current one);
  // false at the end of the form or on failure (err set).
  bool NextPart(MultipartPart& part);
  // Reads the current part's data; 0 at its end (or on failure).
  size_t Read(char* buf, size_t n);
  const std::string& err() const { return err_; }

 private:
  bool fill();
  // The position of the next real delimiter, npos when none; *needMore when
  // the bytes after a candidate have not arrived yet.
  size_t findDelimiter(bool* needMore) const;
  bool parseHeaders(MultipartPart& part);
  ReadFn read_;
  std::string delim_;  // "\r\n--" + boundary
  std::string buf_;
  bool eof_ = false;
  bool inPart_ = false;
  bool partDone_ = false;
  bool started_ = false;
  bool finished_ = false;
  std::string err_;
};

struct StoredName {
  std::string stem;
  std::string ext;  // lower case, with its dot; "" when the name has none
};
// The stored form of a sent file name: base name only, blanks in the stem
// become "_", the extension is lower-cased.
StoredName SplitUploadName(const std::string& sentName);

// Creates a new file in dir under name, or stem_1.ext ... stem_9999.ext when
// taken (exclusive creates, so two uploads never share a file). Gives the
// open descriptor and the name, or fd -1 and allTaken when every form
// exists; fails on any other error.
struct CreatedFile {
  int fd = -1;
  std::string name;
  std::string path;
  bool allTaken = false;
};
Result<CreatedFile> CreateUniqueFile(const std::string& dir, const StoredName& n);

}  // namespace fl::workspace
