// Square JPEG thumbnails of project images: the image scaled (nearest
// neighbour) to fit a square, centred on its own average colour.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace fl::workspace {

// Edge size from the "w" query value: 200 when absent or not an integer,
// clamped to 50..800.
int ThumbEdgeSize(std::string_view w);

// The file kinds a thumbnail is made for, by lower-cased name.
bool IsThumbnailSource(const std::string& name);

// Files above this are not read for a thumbnail.
constexpr int64_t kMaxThumbFileBytes = 50LL * 1024 * 1024;
// Images above this many pixels are refused before decoding: a small
// compressed file can declare an image whose decoded form would take
// gigabytes (30,000 x 30,000 RGBA is 3.6 GB).
constexpr int64_t kMaxThumbPixels = 50LL * 1000 * 1000;

enum class ThumbError { None, Decode, Dimensions, TooManyPixels, Encode };

struct ThumbResult {
  ThumbError error = ThumbError::None;
  std::string jpeg;  // the encoded thumbnail when error is None
  std::string cause;  // decoder's reason, for the log
};

// Decodes an encoded PNG, JPEG or GIF (first frame; the format is taken
// from the content) and draws the thumbnail of edge `size`, JPEG quality 75.
ThumbResult MakeThumbnail(std::string_view encoded, int size);

}  // namespace fl::workspace
