/*
 * Makes a square JPEG from encoded image bytes held in memory. MakeThumbnail checks the byte
 * count, then the dimensions in the header, and only then decodes, so an oversized image is
 * refused before its pixels are allocated. After that it fits the size, averages a background,
 * samples the source into a canvas and encodes it. Failures return early with a ThumbError and
 * leave jpeg empty.
 */
#include "workspace/thumbnail.h"

#include <stb_image.h>
#include <stb_image_write.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <vector>

#include "core/strings.h"

namespace fl::workspace {

int ThumbEdgeSize(std::string_view w) {
  int v = 0;
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  // The whole text must be a number: "300px" and values too large for int give 200, while "-5"
  // parses and is clamped to 50.
  if (w.empty() || ec != std::errc() || p != w.data() + w.size()) return 200;
  return std::clamp(v, 50, 800);
}

bool IsThumbnailSource(const std::string& name) {
  std::string lower;
  lower.reserve(name.size());
  for (char c : name) lower.push_back(char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".gif"}) {
    if (lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) return true;
  }
  return false;
}

namespace {

struct StbFree {
  void operator()(unsigned char* p) const { stbi_image_free(p); }
};

// Colour of the source at (x, y) with alpha premultiplied, as the JPEG
// (which keeps no alpha) receives it: transparent parts come out black.
inline void premultiplied(const unsigned char* px, unsigned char out[3]) {
  unsigned a = px[3];
  // Adding 127 rounds to the nearest value: 200 at alpha 128 gives 25727 / 255 = 100. The source
  // must have four bytes per pixel.
  for (int i = 0; i < 3; i++) out[i] = (unsigned char)((px[i] * a + 127) / 255);
}

// Width and height as a PNG or GIF header declares them, read without the
// decoder: stb refuses large PNGs with only a generic "unknown image type",
// which would hide why the image is refused.
bool declaredSize(std::string_view d, int64_t& w, int64_t& h) {
  auto be32 = [&](size_t at) {
    // The casts stop bytes from 0x80 up being sign-extended, and 64 bits leave room for the shift
    // by 24.
    return (int64_t((unsigned char)d[at]) << 24) | (int64_t((unsigned char)d[at + 1]) << 16) |
           (int64_t((unsigned char)d[at + 2]) << 8) | int64_t((unsigned char)d[at + 3]);
  };
  // The signature takes 8 bytes, the chunk length 4 and "IHDR" 4, so width starts at 16 and height
  // at 20, both big-endian.
  if (d.size() >= 24 && d.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8) && d.substr(12, 4) == "IHDR") {
    w = be32(16);
    h = be32(20);
    return true;
  }
  if (d.size() >= 10 && (d.substr(0, 6) == "GIF87a" || d.substr(0, 6) == "GIF89a")) {
    // GIF sizes are 16-bit little-endian: bytes 0x40 0x01 mean 320.
    w = int64_t((unsigned char)d[6]) | (int64_t((unsigned char)d[7]) << 8);
    h = int64_t((unsigned char)d[8]) | (int64_t((unsigned char)d[9]) << 8);
    return true;
  }
  return false;
}

// The JPEG writer calls this repeatedly with successive pieces; ctx is the string that collects
// them.
void appendToString(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), size_t(size));
}

}  // namespace

ThumbResult MakeThumbnail(std::string_view encoded, int size) {
  ThumbResult res;
  // This limit also keeps the conversion of the length to int below in range.
  if (encoded.size() > size_t(kMaxThumbFileBytes)) {
    res.error = ThumbError::Decode;
    res.cause = "file too large";
    return res;
  }
  if (int64_t dw, dh; declaredSize(encoded, dw, dh) && dw * dh > kMaxThumbPixels) {
    res.error = ThumbError::TooManyPixels;
    res.cause = std::to_string(dw) + "x" + std::to_string(dh);
    return res;
  }
  const auto* bytes = reinterpret_cast<const stbi_uc*>(encoded.data());
  int len = int(encoded.size());
  int w0 = 0, h0 = 0, comp = 0;
  // The header alone first: the dimensions decide whether decoding is
  // affordable at all.
  if (!stbi_info_from_memory(bytes, len, &w0, &h0, &comp)) {
    res.error = ThumbError::Decode;
    const char* why = stbi_failure_reason();
    res.cause = why ? why : "unknown format";
    return res;
  }
  if (w0 <= 0 || h0 <= 0) {
    res.error = ThumbError::Dimensions;
    return res;
  }
  if (int64_t(w0) * int64_t(h0) > kMaxThumbPixels) {
    res.error = ThumbError::TooManyPixels;
    res.cause = std::to_string(w0) + "x" + std::to_string(h0);
    return res;
  }
  // The final 4 forces RGBA whatever the file holds; at() and premultiplied() depend on that
  // layout.
  std::unique_ptr<unsigned char, StbFree> src(stbi_load_from_memory(bytes, len, &w0, &h0, &comp, 4));
  if (!src) {
    res.error = ThumbError::Decode;
    const char* why = stbi_failure_reason();
    res.cause = why ? why : "decode failed";
    return res;
  }
  if (w0 <= 0 || h0 <= 0) {
    res.error = ThumbError::Dimensions;
    return res;
  }
  const int S = size;
  auto at = [&](int x, int y) { return src.get() + (size_t(y) * size_t(w0) + size_t(x)) * 4; };

  // Fitted size: the quotient first, in double precision, then truncated.
  int W, H;
  // The longer side takes the full edge: 800x400 at size 200 becomes 200x100.
  if (w0 >= h0) {
    W = S;
    H = int(double(S) / double(w0) * double(h0));
  } else {
    H = S;
    W = int(double(S) / double(h0) * double(w0));
  }
  // A very flat image can truncate to 0, as 1000x2 does at size 200; without this, nothing of it
  // would be drawn.
  W = std::max(W, 1);
  H = std::max(H, 1);

  // Background: the mean of at most 20-21 samples per axis.
  int stepX = std::max(w0 / 20, 1), stepY = std::max(h0 / 20, 1);
  uint64_t sum[3] = {0, 0, 0}, n = 0;
  for (int y = 0; y < h0; y += stepY) {
    for (int x = 0; x < w0; x += stepX) {
      unsigned char c[3];
      premultiplied(at(x, y), c);
      for (int i = 0; i < 3; i++) sum[i] += c[i];
      n++;
    }
  }
  unsigned char bg[3] = {128, 128, 128};
  if (n > 0) {
    for (int i = 0; i < 3; i++) bg[i] = (unsigned char)(sum[i] / n);
  }

  std::vector<unsigned char> canvas(size_t(S) * size_t(S) * 3);
  for (size_t i = 0; i < canvas.size(); i += 3) std::copy(bg, bg + 3, canvas.begin() + long(i));
  // An odd remainder goes to the right or bottom: a width of 133 in 200 leaves 33 and 34.
  int offX = (S - W) / 2, offY = (S - H) / 2;
  for (int y = 0; y < H; y++) {
    // The product is taken in 64 bits, and y < H keeps sy below h0.
    int sy = int(int64_t(h0) * y / H);
    for (int x = 0; x < W; x++) {
      int sx = int(int64_t(w0) * x / W);
      unsigned char* dst = &canvas[(size_t(offY + y) * size_t(S) + size_t(offX + x)) * 3];
      premultiplied(at(sx, sy), dst);
    }
  }
  // Frees the decoded source before encoding, which lowers peak memory.
  src.reset();

  if (!stbi_write_jpg_to_func(appendToString, &res.jpeg, S, S, 3, canvas.data(), 75) || res.jpeg.empty()) {
    res.error = ThumbError::Encode;
    res.cause = "jpeg encode failed";
    // Drops any partial output, so a failed result carries no JPEG bytes.
    res.jpeg.clear();
  }
  return res;
}

}  // namespace fl::workspace
