// Random identifiers from the cryptographic random source.
#pragma once

#include <cstddef>
#include <string>

#include "core/result.h"

namespace fl::platform {

// Fills buf from the cryptographic random source.
Status RandomBytes(void* buf, size_t n);
// Lowercase hex of n bytes, high half of each byte first.
std::string HexEncode(const void* data, size_t n);
// A random version-4 UUID in lowercase hex; "" when the random source fails.
std::string NewUUIDv4();

}  // namespace fl::platform
