// Durations written as in the configuration file: a sequence of decimal
// numbers, each with an optional fraction and a unit (ns, us, µs, ms, s, m,
// h), with an optional sign: "90s", "1h30m", "1.5h", "-5m". "0" alone is
// zero.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace fl {

// nullopt when the text is not such a duration (or overflows).
std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s);

}  // namespace fl
