// Changing files in the workspace: the atomic save, exclusive create,
// rename without replacing, copies and the folder removal that never follows
// a link out of the allowed roots. A failure's text is the cause the
// handlers put into their answer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace fl::workspace {

// Replaces path's content whole: the bytes go into a ".fernlathe-write-*"
// file beside the target, which takes the target's permission bits (a new
// file gets the usual creation mode), and is then renamed over it. A target
// that is a link is written through: the file it names is replaced and the
// link stays. The error names the step that failed and why ("cannot create
// temp file: ...").
Status AtomicWrite(const std::string& path, std::string_view content);

// Creates an empty file (0644 before the umask) that must not exist yet:
// true when created, false when something is at path already (a file that
// appeared meanwhile is never truncated).
Result<bool> CreateExclusive(const std::string& path);

// Renames without ever replacing what is at to: true when renamed, false
// when something is at to already.
Result<bool> RenameNoReplace(const std::string& from, const std::string& to);

Status CopyFile(const std::string& src, const std::string& dst);
// Copies a folder tree. Links whose targets lie in none of roots are
// skipped with a warning; a copy into the source itself, and a linked
// folder met a second time on one branch, are refused instead of recursing.
Status CopyDir(const std::string& src, const std::string& dst, const std::vector<std::string>& roots);

// Why a folder copy cannot be made, found before anything is copied.
enum class CopyDirRefusal { None, IntoItself, LinkCycle };
// Walks the source the way CopyDir would (links inside the allowed roots
// followed) without copying anything: IntoItself when the destination lies
// inside a folder the copy would read (the source, or a folder a link in it
// leads to), LinkCycle when a linked folder leads back to a folder on its
// own path. Fails with the walk's error (an unreadable folder).
Result<CopyDirRefusal> CheckCopyDir(const std::string& src, const std::string& dst,
                                    const std::vector<std::string>& roots);

// Removes a folder tree without following links; a link that points out of
// roots is removed itself.
Status SafeRemoveAll(const std::string& dir, const std::vector<std::string>& roots);

}  // namespace fl::workspace
