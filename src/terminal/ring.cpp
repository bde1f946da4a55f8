/*
 * Keeps recent output within three limits by storing bytes in one string and entry lengths in a
 * queue. Write cuts its input at line feeds and addLine makes room before it appends. Eviction
 * just moves start_ forward; the dead bytes go later, in bulk. The public methods take mu_, while
 * the two private helpers rely on Write holding it.
 */
#include "terminal/ring.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace fl::terminal {

namespace {

size_t atLeastOne(int64_t v) { return v < 1 ? 1 : static_cast<size_t>(v); }

size_t mebibytes(int64_t mb) {
  size_t n = atLeastOne(mb);
  constexpr size_t kMiB = 1024 * 1024;
  // Settles on the largest size instead of letting the multiplication wrap round to a small
  // budget.
  if (n > std::numeric_limits<size_t>::max() / kMiB) return std::numeric_limits<size_t>::max();
  return n * kMiB;
}

}  // namespace

RingBuffer::RingBuffer(int64_t capacity, int64_t maxLineBytes, int64_t maxBufferMB)
    : capacity_(atLeastOne(capacity)), maxLineBytes_(atLeastOne(maxLineBytes)), maxTotalBytes_(mebibytes(maxBufferMB)) {}

void RingBuffer::Write(std::string_view data) {
  if (data.empty()) return;
  std::lock_guard lk(mu_);
  while (!data.empty()) {
    const void* nl = std::memchr(data.data(), '\n', data.size());
    size_t n = nl ? static_cast<size_t>(static_cast<const char*>(nl) - data.data()) + 1 : data.size();
    addLine(data.substr(0, n));
    data.remove_prefix(n);
  }
}

void RingBuffer::addLine(std::string_view line) {
  bool truncated = line.size() > maxLineBytes_;
  if (truncated) line = line.substr(0, maxLineBytes_);
  // The marker comes on top of the line limit but counts towards the total: with a limit of 100, a
  // 150-byte line is stored as 100 + 22 = 122 bytes.
  size_t len = line.size() + (truncated ? kTruncatedMarker.size() : 0);
  while (totalBytes_ + len > maxTotalBytes_ && !lens_.empty()) evictOldest();
  if (lens_.size() == capacity_) evictOldest();
  // Evicted bytes are dropped from the front in bulk once they outweigh the
  // live ones, so each byte is moved at most a constant number of times.
  if (start_ > 0 && start_ >= buf_.size() - start_) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  buf_.append(line);
  if (truncated) buf_.append(kTruncatedMarker);
  lens_.push_back(len);
  totalBytes_ += len;
}

// Needs at least one entry. Removing the last one also clears the buffer, so start_ never points
// into dead bytes of an empty ring.
void RingBuffer::evictOldest() {
  size_t len = lens_.front();
  lens_.pop_front();
  totalBytes_ -= len;
  start_ += len;
  if (lens_.empty()) {
    buf_.clear();
    start_ = 0;
  }
}

std::string RingBuffer::Replay() const {
  std::lock_guard lk(mu_);
  return buf_.substr(start_);
}

void RingBuffer::Reset() {
  std::lock_guard lk(mu_);
  lens_.clear();
  // Swapping with an empty string gives the memory back; clear() may keep the capacity.
  std::string().swap(buf_);
  start_ = 0;
  totalBytes_ = 0;
}

size_t RingBuffer::Count() const {
  std::lock_guard lk(mu_);
  return lens_.size();
}

size_t RingBuffer::TotalBytes() const {
  std::lock_guard lk(mu_);
  return totalBytes_;
}

}  // namespace fl::terminal
