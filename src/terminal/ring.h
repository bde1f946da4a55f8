// The scroll-back of one terminal session: the newest lines of its output,
// bounded in lines, in bytes per line and in bytes overall.
//
// A "line" is one piece of one write, cut after every line feed; a line that
// arrives in two writes occupies two entries (lines are never joined). The
// ring always keeps at least the newest line, even one longer than the whole
// byte budget.
//
// The stored bytes sit oldest-first in one contiguous buffer and each entry is
// only a length, so the hot path (a shell printing millions of short lines)
// is a copy and a few integer updates, and a replay is one substring.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>

namespace fl::terminal {

class RingBuffer {
 public:
  // Limits below 1 count as 1 whatever the settings say.
  RingBuffer(int64_t capacity, int64_t maxLineBytes, int64_t maxBufferMB);

  void Write(std::string_view data);
  // Every stored line from oldest to newest; "" when empty.
  std::string Replay() const;
  void Reset();

  size_t Count() const;
  size_t TotalBytes() const;

  // Appended after the first maxLineBytes bytes of an over-long line: a reset
  // of the display attributes, a new line, the notice, a new line.
  static constexpr std::string_view kTruncatedMarker = "\033[0m\r\n...[truncated]\r\n";

 private:
  void addLine(std::string_view line);
  void evictOldest();

  mutable std::mutex mu_;
  size_t capacity_;
  size_t maxLineBytes_;
  size_t maxTotalBytes_;
  std::deque<size_t> lens_;  // oldest first
  std::string buf_;          // stored bytes from start_ on
  size_t start_ = 0;
  size_t totalBytes_ = 0;
};

}  // namespace fl::terminal
