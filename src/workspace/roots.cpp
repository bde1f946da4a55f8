/*
 * Resolves a path sent by a client to a folder under the configured roots. Both resolvers send
 * relative paths through underFirstRoot, but only ResolveProjectTarget tests the result against
 * the roots and the disk; ResolveBrowsePath just returns the path.
 */
#include "workspace/roots.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include "log/log.h"
#include "platform/platform.h"

namespace fl::workspace {

std::vector<std::string> RootPaths(const std::vector<std::string>& roots) {
  if (!roots.empty()) return roots;
  log::Warn("no root paths configured");
  return {platform::UserHomeDir()};
}

std::string AbsClean(const std::string& p) {
  if (!p.empty() && p[0] == '/') return platform::CleanPath(p);
  char cwd[PATH_MAX];
  // An empty result means the working folder could not be determined.
  if (!::getcwd(cwd, sizeof cwd)) return "";
  return platform::CleanPath(std::string(cwd) + "/" + p);
}

namespace {
std::string underFirstRoot(const std::string& sent, const std::vector<std::string>& roots) {
  if (roots.empty()) return "";
  std::string rel = sent;
  if (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  return AbsClean(roots.front() + "/" + rel);
}
}  // namespace

ProjectTarget ResolveProjectTarget(const std::string& sent, const std::vector<std::string>& roots) {
  ProjectTarget t;
  if (sent.empty() || sent == "/") {
    t.path = roots.empty() ? "" : roots.front();
  } else if (sent[0] == '/') {
    t.path = sent;
    if (!platform::IsPathUnderAnyRoot(sent, roots)) t.check = TargetCheck::AccessDenied;
  } else {
    t.path = underFirstRoot(sent, roots);
    // Tested after joining, since a relative path such as "../x" can lead out of the first root.
    if (t.path.empty() || !platform::IsPathUnderAnyRoot(t.path, roots)) t.check = TargetCheck::AccessDenied;
  }
  // The disk is consulted only for permitted paths, so AccessDenied does not reveal whether a
  // folder exists. With no roots, an empty request ends as NotADirectory.
  if (t.check == TargetCheck::Ok) {
    struct stat st;
    if (t.path.empty() || ::stat(t.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      t.check = TargetCheck::NotADirectory;
  }
  return t;
}

std::string ResolveBrowsePath(const std::string& sent, const std::vector<std::string>& roots) {
  if (sent.empty() || sent == "/") return roots.empty() ? "" : roots.front();
  if (sent[0] == '/') return sent;
  return underFirstRoot(sent, roots);
}

}  // namespace fl::workspace
