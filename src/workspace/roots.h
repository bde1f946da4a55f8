// The allowed roots as clients see them, and how a path a client sends for
// the project choice or the project picker is resolved against them.
#pragma once

#include <string>
#include <vector>

namespace fl::workspace {

// The allowed roots, or only the home folder (with a warning) when none is
// configured.
std::vector<std::string> RootPaths(const std::vector<std::string>& roots);

enum class TargetCheck { Ok, AccessDenied, NotADirectory };
struct ProjectTarget {
  std::string path;
  TargetCheck check = TargetCheck::Ok;
};
// The folder POST /api/project selects: "" or "/" is the first root; an
// absolute path must lie in a root; any other path is taken below the first
// root (never below the current project). It must be an existing folder.
ProjectTarget ResolveProjectTarget(const std::string& sent, const std::vector<std::string>& roots);

// The absolute folder /api/projects browses or creates in: "" or "/" is the
// first root, a relative path is joined to it; "" when there is no root.
std::string ResolveBrowsePath(const std::string& sent, const std::vector<std::string>& roots);

// Absolute and clean: relative paths are taken from the working folder.
std::string AbsClean(const std::string& p);

}  // namespace fl::workspace
