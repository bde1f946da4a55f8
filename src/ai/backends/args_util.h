// Small helpers shared by the kinds' argument builders.
#pragma once

#include <string>
#include <vector>

namespace fl::ai::detail {

// Appends flag and value when the value is not empty.
inline void addIf(std::vector<std::string>& args, const char* flag, const std::string& value) {
  if (value.empty()) return;
  args.emplace_back(flag);
  args.push_back(value);
}

}  // namespace fl::ai::detail
