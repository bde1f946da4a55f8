// Pieces shared by the outputs of this folder (not for callers of the log).
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace fl::log::detail {

// Room kept below each byte cap for the notice and the count of dropped
// lines, so both still fit once the cap is reached.
constexpr uint64_t kNoticeRoom = 1024;

// A warn-level line written by the log itself (size-limit notice, count of
// dropped lines).
std::string NoticeLine(TimePoint t, const std::string& msg, std::vector<Attr> attrs);

// An output that can take a record's line already formatted with no group
// and no carried attributes, so a fan-out formats each record once for all
// such outputs.
class PlainOutput {
 public:
  virtual ~PlainOutput() = default;
  // True when this output formats records with no group and no attributes
  // of its own (fixed when it is made).
  virtual bool Plain() const = 0;
  // Handles r, whose line is FormatRecord(r).
  virtual std::string HandleLine(const Record& r, const std::string& line) = 0;
};

// Takes a lock held only for a moment by every request's record: a few
// tries first, since a blocked lock's sleep and wake-up cost far more than
// the copy of a line the holder makes.
inline void LockBriefly(std::unique_lock<std::mutex>& lk) {
  for (int i = 0; i < 200; i++) {
    if (lk.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  lk.lock();
}

// localtime_r of t, kept per thread for the second it covers.
const struct tm& LocalTm(time_t t);

// Writes every byte, retrying interrupted and partial writes. "" or the
// error text.
std::string WriteAll(int fd, std::string_view s);

}  // namespace fl::log::detail
