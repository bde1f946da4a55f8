// The shapes git names must have before they reach a git command line.
#pragma once

#include <regex>

namespace fl::git {

// An abbreviated or full commit id.
const std::regex& GitSHARegex();
// A branch or tag name: never starts with "-", so it cannot be read as an
// option.
const std::regex& GitRefNameRegex();
// The file count of a --shortstat line.
const std::regex& ShortstatFilesRegex();

}  // namespace fl::git
