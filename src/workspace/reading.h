// Reading files for the viewer and editor: the binary test, the masking and
// cutting of content, the type table of raw serving, the download header and
// the two batch look-ups.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fl::workspace {

constexpr int64_t kMaxReadSize = 10 * 1024 * 1024;  // larger files are refused
constexpr size_t kSniffSize = 8192;
constexpr size_t kMaskedMax = 65536;
constexpr size_t kTextMax = 524288;

// The MIME type of a name by the raw-serving table,
// "application/octet-stream" when the extension is not in it.
std::string MimeByExtension(const std::string& name);
// The lower-cased extension from the last "." after the last separator.
std::string LowerExtension(const std::string& name);
bool IsInlineImage(const std::string& name);
// Names of documents a browser would run script in when opened on the app's
// origin (SVG, HTML, XML).
bool IsActiveDocument(const std::string& name);

struct Prepared {
  std::string content;
  bool truncated = false;
};
// Content of a file that is not a known text kind: a zero byte in the first
// 8 KiB masks control bytes and keeps 64 KiB; other content longer than
// 512 KiB is cut before a character boundary.
Prepared SanitizeTextContent(const std::string& data);
// True when the first 8 KiB hold a zero byte.
bool LooksBinary(const std::string& head);

// "attachment; filename=\"...\"; filename*=UTF-8''..." for a download.
std::string ContentDispositionAttachment(const std::string& name);

// Batch existence: "file", "dir" or "none" for a client path (absolute
// inside one of roots, or relative to project).
std::string ExistsKind(const std::string& path, const std::string& absProject, const std::vector<std::string>& roots);
// The absolute path of a client path for the batch routes, nullopt when it
// is outside (tilde expanded).
std::optional<std::string> ResolveBatchPath(const std::string& path, const std::string& absProject,
                                            const std::vector<std::string>& roots);

struct Base64Item {
  std::string path;  // as sent
  std::string mime;
  std::string data;
  std::string skipReason;  // "" when data is set
};
constexpr int64_t kInlineImageMax = 2 * 1024 * 1024;
constexpr int64_t kInlineTotalMax = 20 * 1024 * 1024;
// Encodes up to the limits in order; later, smaller images may still fit
// after one that did not.
std::vector<Base64Item> BatchBase64(const std::vector<std::string>& paths, const std::string& absProject,
                                    const std::vector<std::string>& roots, int64_t totalMax = kInlineTotalMax);
std::string Base64(const std::string& data);

}  // namespace fl::workspace
