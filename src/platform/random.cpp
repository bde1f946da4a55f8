/*
 * Draws random bytes from OpenSSL, writes bytes as hex text and joins the two into UUID strings,
 * with a failed draw reported to the caller.
 */
#include "platform/random.h"

#include <openssl/rand.h>

namespace fl::platform {

Status RandomBytes(void* buf, size_t n) {
  if (n == 0 || RAND_bytes(static_cast<unsigned char*>(buf), int(n)) == 1) return Ok();
  return Err("the random source failed");
}

std::string HexEncode(const void* data, size_t n) {
  static const char* hex = "0123456789abcdef";
  const auto* p = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; i++) {
    out.push_back(hex[p[i] >> 4]);
    out.push_back(hex[p[i] & 15]);
  }
  return out;
}

std::string NewUUIDv4() {
  unsigned char b[16];
  if (!RandomBytes(b, sizeof b)) return "";
  // The high half of byte 6 holds the version: 0xab becomes 0x4b.
  b[6] = (b[6] & 0x0f) | 0x40;
  // The top two bits become 10, so this digit is 8, 9, a or b.
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string h = HexEncode(b, sizeof b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

}  // namespace fl::platform
