/*
 * Each pattern is compiled once, on first use, and the same object is then handed to every later
 * caller.
 */
#include "git/refs.h"

namespace fl::git {

const std::regex& GitSHARegex() {
  static const std::regex r("^[0-9a-f]{6,40}$");
  return r;
}
const std::regex& GitRefNameRegex() {
  static const std::regex r("^[a-zA-Z0-9][a-zA-Z0-9./_-]*$");
  return r;
}
const std::regex& ShortstatFilesRegex() {
  static const std::regex r(R"((\d+) files? changed)");
  return r;
}

}  // namespace fl::git
