// Zip archives of project files and folders, written while they are sent:
// each file is compressed straight into the sink through the zip writer's
// small buffers (workspace/zip_writer.h), so memory does not grow with the
// archive's content and no temporary file is made.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace fl::workspace {

struct ArchiveItem {
  std::string absPath;  // resolved absolute path
  std::string relPath;  // the path as the client sent it
};

// "<base>.zip" for exactly one path with a usable base name, else
// "archive.zip".
std::string ArchiveDownloadName(const std::vector<std::string>& sentPaths);

struct ArchiveOptions {
  // Receives the archive's bytes in order; false when the receiver is gone,
  // which aborts the archive.
  std::function<bool(std::string_view)> sink;
  // Whether a symbolic link's resolved target may be archived (it lies in
  // an allowed root). Links failing it are left out with a warning.
  std::function<bool(const std::string& target)> linkTargetAllowed;
};

struct ArchiveStats {
  int pathsWritten = 0;  // requested paths that existed
  int entries = 0;       // zip entries written (files and folders)
  bool aborted = false;  // the sink refused more bytes
};

// Writes the zip of the items in order: a file under its base name (with
// its sent folder part when several paths were given), a folder walked in
// lexical pre-order under its own name. Failures of single paths are logged
// and skipped; the archive stays valid. Fails with libarchive's error when
// the archive itself could not be written (not when the sink refused).
Result<ArchiveStats> WriteZipArchive(const std::vector<ArchiveItem>& items, const ArchiveOptions& opts);

}  // namespace fl::workspace
