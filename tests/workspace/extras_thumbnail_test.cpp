// Thumbnails: edge sizes, fitting and placement on the average colour, and
// hostile input (huge declared dimensions, truncated data).
#include <gtest/gtest.h>
#include <stb_image.h>
#include <stb_image_write.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "workspace/thumbnail.h"

using namespace fl::workspace;

namespace {

void appendTo(void* ctx, void* data, int size) { static_cast<std::string*>(ctx)->append((const char*)data, size_t(size)); }

// An RGBA image filled by fn(x, y, px).
template <class F>
std::vector<unsigned char> image(int w, int h, F fn) {
  std::vector<unsigned char> px(size_t(w) * h * 4);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) fn(x, y, &px[(size_t(y) * w + x) * 4]);
  return px;
}

std::string png(int w, int h, const std::vector<unsigned char>& px) {
  std::string out;
  stbi_write_png_to_func(appendTo, &out, w, h, 4, px.data(), w * 4);
  return out;
}

std::string jpeg(int w, int h, const std::vector<unsigned char>& px) {
  std::string out;
  stbi_write_jpg_to_func(appendTo, &out, w, h, 4, px.data(), 90);
  return out;
}

struct Decoded {
  int w = 0, h = 0;
  std::vector<unsigned char> rgb;
  const unsigned char* at(int x, int y) const { return &rgb[(size_t(y) * w + x) * 3]; }
};

Decoded decode(const std::string& jpg) {
  Decoded d;
  int comp = 0;
  unsigned char* p = stbi_load_from_memory((const stbi_uc*)jpg.data(), int(jpg.size()), &d.w, &d.h, &comp, 3);
  if (p) {
    d.rgb.assign(p, p + size_t(d.w) * d.h * 3);
    stbi_image_free(p);
  }
  return d;
}

bool near(const unsigned char* c, int r, int g, int b, int tol = 24) {
  return std::abs(c[0] - r) <= tol && std::abs(c[1] - g) <= tol && std::abs(c[2] - b) <= tol;
}

uint32_t crc32(const unsigned char* p, size_t n) {
  uint32_t c = 0xFFFFFFFF;
  for (size_t i = 0; i < n; i++) {
    c ^= p[i];
    for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0xEDB88320 & (0 - (c & 1)));
  }
  return ~c;
}

// A PNG signature and IHDR declaring w x h RGBA, followed by a tiny IDAT and
// IEND: a few dozen bytes that claim a huge image.
std::string hugePNGHeader(uint32_t w, uint32_t h) {
  std::string s("\x89PNG\r\n\x1a\n", 8);
  auto be32 = [](std::string& o, uint32_t v) {
    for (int i = 3; i >= 0; i--) o.push_back(char((v >> (8 * i)) & 0xFF));
  };
  auto chunk = [&](const char* type, const std::string& data) {
    be32(s, uint32_t(data.size()));
    std::string td = std::string(type, 4) + data;
    s += td;
    be32(s, crc32((const unsigned char*)td.data(), td.size()));
  };
  std::string ihdr;
  be32(ihdr, w);
  be32(ihdr, h);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  chunk("IHDR", ihdr);
  chunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
  chunk("IEND", "");
  return s;
}

}  // namespace

TEST(ThumbEdgeSize, ParsesAndClamps) {
  struct Row {
    const char* w;
    int want;
  } rows[] = {{"", 200}, {"abc", 200}, {"12px", 200}, {"10", 50}, {"50", 50}, {"120", 120}, {"5000", 800}, {"-3", 50}};
  for (const auto& r : rows) EXPECT_EQ(ThumbEdgeSize(r.w), r.want) << "w=" << r.w;
}

TEST(ThumbSource, AcceptsTheFourImageKindsOnly) {
  for (auto n : {"a.png", "B.JPG", "c.jpeg", "d.Gif"}) EXPECT_TRUE(IsThumbnailSource(n)) << n;
  for (auto n : {"a.webp", "b.bmp", "c.pdf", "png", "d.png.txt"}) EXPECT_FALSE(IsThumbnailSource(n)) << n;
}

TEST(MakeThumbnail, SizesFittingAndBackground) {
  // 400 x 100 red image: 200 x 50 placed 75 pixels from the top on its own
  // average colour (red), so the whole square is red.
  auto red = image(400, 100, [](int, int, unsigned char* p) { p[0] = 220, p[1] = 10, p[2] = 10, p[3] = 255; });
  for (int size : {50, 200, 800}) {
    auto res = MakeThumbnail(png(400, 100, red), size);
    ASSERT_EQ(res.error, ThumbError::None) << res.cause;
    auto d = decode(res.jpeg);
    EXPECT_EQ(d.w, size);
    EXPECT_EQ(d.h, size);
  }
  // Half white, half black horizontally: the band above and below is the
  // mean colour (grey), the image itself keeps white on the left.
  auto split = image(400, 100, [](int x, int, unsigned char* p) {
    unsigned char v = x < 200 ? 255 : 0;
    p[0] = p[1] = p[2] = v, p[3] = 255;
  });
  auto res = MakeThumbnail(png(400, 100, split), 200);
  ASSERT_EQ(res.error, ThumbError::None);
  auto d = decode(res.jpeg);
  ASSERT_EQ(d.w, 200);
  EXPECT_TRUE(near(d.at(100, 10), 127, 127, 127, 30)) << "band above is the mean colour";
  EXPECT_TRUE(near(d.at(100, 190), 127, 127, 127, 30)) << "band below";
  EXPECT_TRUE(near(d.at(20, 100), 255, 255, 255)) << "left half white";
  EXPECT_TRUE(near(d.at(180, 100), 0, 0, 0)) << "right half black";
  // Transparent pixels come out black (premultiplied colours, no alpha).
  auto clear = image(100, 100, [](int, int, unsigned char* p) { p[0] = 255, p[1] = 255, p[2] = 255, p[3] = 0; });
  res = MakeThumbnail(png(100, 100, clear), 60);
  ASSERT_EQ(res.error, ThumbError::None);
  d = decode(res.jpeg);
  EXPECT_TRUE(near(d.at(30, 30), 0, 0, 0));
}

TEST(MakeThumbnail, ThinImageKeepsOnePixel) {
  auto thin = image(1, 1000, [](int, int, unsigned char* p) { p[0] = 0, p[1] = 0, p[2] = 255, p[3] = 255; });
  auto res = MakeThumbnail(png(1, 1000, thin), 200);
  ASSERT_EQ(res.error, ThumbError::None) << res.cause;
  EXPECT_EQ(decode(res.jpeg).w, 200);
}

TEST(MakeThumbnail, FormatComesFromContent) {
  auto green = image(64, 32, [](int, int, unsigned char* p) { p[0] = 0, p[1] = 200, p[2] = 0, p[3] = 255; });
  auto res = MakeThumbnail(jpeg(64, 32, green), 100);  // JPEG data, whatever the name said
  ASSERT_EQ(res.error, ThumbError::None) << res.cause;
  EXPECT_TRUE(near(decode(res.jpeg).at(50, 50), 0, 200, 0));
}

TEST(MakeThumbnail, HugeDeclaredDimensionsRefusedBeforeDecoding) {
  auto header = hugePNGHeader(30000, 30000);
  ASSERT_LT(header.size(), 100u);
  auto start = std::chrono::steady_clock::now();
  auto res = MakeThumbnail(header, 200);
  EXPECT_EQ(res.error, ThumbError::TooManyPixels);
  EXPECT_EQ(res.cause, "30000x30000");
  EXPECT_TRUE(res.jpeg.empty());
  // Refused from the header: nothing close to a 3.6 GB decode happened.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(MakeThumbnail, BrokenInputIsADecodeError) {
  auto img = image(64, 64, [](int x, int y, unsigned char* p) { p[0] = x * 4, p[1] = y * 4, p[2] = 0, p[3] = 255; });
  std::string jpg = jpeg(64, 64, img);
  struct Row {
    const char* name;
    std::string data;
  } rows[] = {
      {"empty", ""},
      {"text", "not an image at all"},
      {"jpeg cut inside its header", jpg.substr(0, 40)},
      {"png signature only", std::string("\x89PNG\r\n\x1a\n", 8)},
  };
  for (const auto& r : rows) {
    auto res = MakeThumbnail(r.data, 200);
    EXPECT_EQ(res.error, ThumbError::Decode) << r.name;
    EXPECT_TRUE(res.jpeg.empty()) << r.name;
  }
  // Cut inside the entropy-coded data: the decoder either refuses it or
  // shows what arrived; either way the answer is a complete thumbnail or a
  // decode error, never a crash or a malformed JPEG.
  for (size_t cut : {jpg.size() / 2, jpg.size() - 10}) {
    auto res = MakeThumbnail(jpg.substr(0, cut), 120);
    if (res.error == ThumbError::None) {
      EXPECT_EQ(decode(res.jpeg).w, 120) << cut;
    } else {
      EXPECT_EQ(res.error, ThumbError::Decode) << cut;
    }
  }
}
