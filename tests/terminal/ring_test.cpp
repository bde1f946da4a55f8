/*
 * Checks the scroll-back ring by writing chunks and comparing the replayed text, the number of
 * stored pieces and the byte total. Three limits act together: the number of pieces, the bytes per
 * line and the bytes overall. Going over the first or last drops the oldest pieces, while an
 * overlong line is cut and gets a marker.
 */
#include <gtest/gtest.h>

#include "terminal/ring.h"

using fl::terminal::RingBuffer;

namespace {

constexpr int64_t kMiB = 1024 * 1024;
const std::string kMarker(RingBuffer::kTruncatedMarker);

struct RingCase {
  const char* name;
  int64_t capacity, maxLineBytes, maxBufferMB;
  std::vector<std::string> writes;
  std::string replay;
  // Counts stored pieces, not whole lines: "ab\ncd" then "e\n" gives "ab\n", "cd" and "e\n", so 3.
  size_t count;
};

TEST(RingBuffer, Table) {
  const std::string big(2 * kMiB, 'x');
  // Two of these take 1048596 bytes, 20 more than 1 MiB, so the second one must push out the
  // first.
  const std::string half(kMiB / 2 + 10, 'y');
  const std::vector<RingCase> cases = {
      {"lines split after each line feed, never joined", 10, 100, 1, {"ab\ncd", "e\n"}, "ab\ncde\n", 3},
      {"empty write stores nothing", 10, 100, 1, {""}, "", 0},
      {"long line cut and marked", 10, 10, 1, {"0123456789ABCDE"}, "0123456789" + kMarker, 1},
      {"line of exactly the limit kept whole", 10, 10, 1, {"012345678\n"}, "012345678\n", 1},
      {"capacity keeps the newest lines in order", 3, 100, 1, {"1\n2\n3\n4\n5\n"}, "3\n4\n5\n", 3},
      {"line bigger than the byte budget empties the ring and stays", 10, 4 * kMiB, 1, {"old\n", big}, big, 1},
      {"byte budget evicts the oldest", 10, kMiB, 1, {half, "\n", half}, "\n" + half, 2},
      {"settings below 1 count as 1", 0, -5, 0, {"abc\n", "de\n"}, "d" + kMarker, 1},
      {"carriage returns stay inside the line", 10, 100, 1, {"a\r\nb\r\n"}, "a\r\nb\r\n", 2},
  };
  for (const auto& c : cases) {
    RingBuffer r(c.capacity, c.maxLineBytes, c.maxBufferMB);
    for (const auto& w : c.writes) r.Write(w);
    EXPECT_EQ(r.Replay(), c.replay) << c.name;
    EXPECT_EQ(r.Count(), c.count) << c.name;
    // The marker of a cut line counts towards the total as well.
    EXPECT_EQ(r.TotalBytes(), c.replay.size()) << c.name;
  }
}

TEST(RingBuffer, TruncatedLineIsLimitPlusMarker) {
  RingBuffer r(10, 10, 1);
  r.Write(std::string(15, 'z'));
  // 10 bytes kept plus the 22 of the marker; the other 5 are dropped.
  EXPECT_EQ(r.TotalBytes(), 32u);
  EXPECT_EQ(kMarker.size(), 22u);
}

TEST(RingBuffer, ResetEmptiesAndRingIsReusable) {
  RingBuffer r(2, 100, 1);
  // Three lines into a capacity of 2, so the reset meets a ring that has already evicted.
  r.Write("a\nb\nc\n");
  r.Reset();
  EXPECT_EQ(r.Replay(), "");
  EXPECT_EQ(r.Count(), 0u);
  r.Write("d\n");
  EXPECT_EQ(r.Replay(), "d\n");
}

TEST(RingBuffer, LongStreamStaysBounded) {
  // Millions of short lines, as "yes" prints them: the ring holds only its
  // capacity and memory does not grow with the stream.
  RingBuffer r(2000, 65536, 4);
  std::string chunk;
  for (int i = 0; i < 1365; i++) chunk += "y\r\n";
  // Each chunk holds 1365 lines, which makes 2,730,000 lines in all. The 2000 that remain have 3
  // bytes each, hence 6000.
  for (int i = 0; i < 2000; i++) r.Write(chunk);
  EXPECT_EQ(r.Count(), 2000u);
  EXPECT_EQ(r.Replay().size(), 6000u);
}

}  // namespace
