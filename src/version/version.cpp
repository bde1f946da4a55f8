/*
 * Picks one version text from build inputs that default to empty macros and keeps the first result
 * for the life of the process.
 */
#include "version/version.h"

#ifndef FL_VERSION
#define FL_VERSION ""
#endif
#ifndef FL_REVISION
#define FL_REVISION ""
#endif

namespace fl::version {

std::string Resolve(const std::string& buildVersion, const std::string& revision, const std::string& moduleVersion) {
  if (!buildVersion.empty()) return buildVersion;
  // A revision shorter than seven characters is passed over, not returned whole.
  if (revision.size() >= 7) return revision.substr(0, 7);
  if (!moduleVersion.empty() && moduleVersion != "(devel)") return moduleVersion;
  return "dev";
}

std::string Get() {
  static const std::string v = Resolve(FL_VERSION, FL_REVISION, "");
  return v;
}

}  // namespace fl::version
