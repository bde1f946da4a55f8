// Folder listings of the workspace: one folder's entries for the file
// browser and the project picker, and the whole tree of a project for the
// quick-open list.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/result.h"

namespace fl::workspace {

struct DirEntry {
  std::string name;
  std::string type;      // "dir", "image" or "file"
  std::string modified;  // RFC 3339 to the second, "" when unknown
  int64_t size = 0;      // 0 for folders
  bool supported = false;
};

struct FileInfo {
  std::string name;
  std::string path;  // relative to the project, "/" separators
  std::string modified;
  int64_t size = 0;
  std::string type;  // "image" or "file"
  bool supported = false;
};

// A modification time as RFC 3339 to the second in the host's zone ("Z" for
// UTC, else "+hh:mm").
std::string FormatModTime(int64_t unixSeconds);

// The type of a file entry by its name: "image" or "file".
std::string FileType(const std::string& name);

// What one look-up of an entry gives: lstat semantics, so a link counts as a
// file with its own size and time.
struct EntryStat {
  bool isDir = false;
  int64_t size = 0;
  int64_t mtime = 0;
};
using StatFn = std::function<Result<EntryStat>(const std::string& dir, const std::string& name)>;
Result<EntryStat> LstatEntry(const std::string& dir, const std::string& name);

// The entries of one folder, folders first, each group in byte order of the
// name. Each entry's look-up waits at most perEntryLimit: a look-up that
// hangs (an unreachable mount) gives a fallback entry without time and
// size, and the listing goes on. ec is set when the folder itself cannot be
// read (ENOTDIR, ENOENT, ...).
std::vector<DirEntry> ListDirEntries(const std::string& dir, std::error_code& ec,
                                     std::chrono::milliseconds perEntryLimit = std::chrono::seconds(3),
                                     const StatFn& stat = LstatEntry);

// Every entry below root that is not a folder (links included, never
// followed; hidden folders included), sorted by name in byte order.
// Unreadable entries are skipped.
std::vector<FileInfo> ListTree(const std::string& root);

// The JSON array of ListTree written straight into a text, "null" for an
// empty list; the same bytes the server's JSON writer gives, without
// building a document of 100,000 objects first.
std::string EncodeFileList(const std::vector<FileInfo>& files);
// The same bytes handed to emit in pieces of about chunkBytes, so that a
// large listing is never held whole as text.
void EncodeFileList(const std::vector<FileInfo>& files, size_t chunkBytes,
                    const std::function<void(std::string_view)>& emit);

}  // namespace fl::workspace
