// Pieces shared by the outputs of this folder (not for callers of the log).
#pragma once

#include <cstdint>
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

// Writes every byte, retrying interrupted and partial writes. "" or the
// error text.
std::string WriteAll(int fd, std::string_view s);

}  // namespace fl::log::detail
