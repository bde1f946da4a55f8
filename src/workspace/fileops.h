// Changing files in the workspace: the atomic save, exclusive create,
// rename without replacing, copies and the folder removal that never follows
// a link out of the allowed roots. Each gives "" on success, else the text
// of the failure (the handlers wrap it as the cause of their answer).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fl::workspace {

struct WriteResult {
  std::string stage;  // "" on success, else "cannot create temp file", ...
  std::string err;
};
// Replaces path's content whole: the bytes go into a ".fernlathe-write-*"
// file beside the target, which takes the target's permission bits (a new
// file gets the usual creation mode), and is then renamed over it. A target
// that is a link is written through: the file it names is replaced and the
// link stays.
WriteResult AtomicWrite(const std::string& path, std::string_view content);

// Creates an empty file (0644 before the umask) that must not exist yet;
// EEXIST is reported as "exists", so a file that appeared meanwhile is
// never truncated.
std::string CreateExclusive(const std::string& path, bool* exists);

// Renames without ever replacing what is at to; *exists tells a clash.
std::string RenameNoReplace(const std::string& from, const std::string& to, bool* exists);

std::string CopyFile(const std::string& src, const std::string& dst);
// Copies a folder tree. Links whose targets lie in no allowed root are
// skipped with a warning; a copy into the source itself, and a linked
// folder met a second time on one branch, are refused instead of recursing.
std::string CopyDir(const std::string& src, const std::string& dst);

// Removes a folder tree without following links; a link that points out of
// the allowed roots is removed itself.
std::string SafeRemoveAll(const std::string& dir);

}  // namespace fl::workspace
