#include "platform/random.h"

#include <openssl/rand.h>

namespace fl::platform {

bool RandomBytes(void* buf, size_t n) {
  return n == 0 || RAND_bytes(static_cast<unsigned char*>(buf), int(n)) == 1;
}

std::string NewUUIDv4() {
  unsigned char b[16];
  if (!RandomBytes(b, sizeof b)) return "";
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 0x0f];
  }
  return out;
}

}  // namespace fl::platform
