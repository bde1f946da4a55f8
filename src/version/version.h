// The version text shown in the banner, the health answer and the settings.
#pragma once

#include <string>

namespace fl::version {

// The version set at build time; else the first seven characters of the
// recorded source revision; else "dev".
std::string Get();
// The rule of Get for given build inputs, so it can be tested.
std::string Resolve(const std::string& buildVersion, const std::string& revision, const std::string& moduleVersion);

}  // namespace fl::version
