/*
 * Parses text by repeatedly taking a number and its unit off the front and adding their product to
 * a nanosecond total; one malformed piece rejects the whole text.
 */
#include "core/duration.h"

#include <cstdint>
#include <limits>

namespace fl {

namespace {

struct Unit {
  std::string_view name;
  int64_t ns;
};

// Longer names first so "ms" is not read as "m" followed by "s".
constexpr Unit kUnits[] = {
    {"ns", 1},          {"us", 1000},          {"\xC2\xB5s", 1000}, {"\xCE\xBCs", 1000},
    {"ms", 1000000},    {"s", 1000000000},     {"m", 60000000000},  {"h", 3600000000000},
};

}  // namespace

std::optional<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Runs after the sign is removed, so "-0" and "+0" pass too; any other number needs a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  // Accumulated in long double: exact enough for every duration that fits
  // 64-bit nanoseconds, and overflow is caught below.
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double whole = 0;
    bool digits = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      whole = whole * 10 + (s[i] - '0');
      digits = true;
      i++;
    }
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      i++;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // For "1.25", frac ends as 25 and scale as 100, giving 1 + 25/100. Digits on either side
        // of the point suffice: ".5s" and "1.s" parse, ".s" does not.
        frac = frac * 10 + (s[i] - '0');
        scale *= 10;
        digits = true;
        i++;
      }
    }
    if (!digits) return std::nullopt;
    s.remove_prefix(i);
    const Unit* unit = nullptr;
    for (const auto& u : kUnits) {
      if (s.substr(0, u.name.size()) == u.name) {
        unit = &u;
        break;
      }
    }
    if (!unit) return std::nullopt;
    s.remove_prefix(unit->name.size());
    total += (whole + frac / scale) * static_cast<long double>(unit->ns);
    // Checked before the cast below, as converting an out-of-range floating value to an integer is
    // undefined.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return std::nullopt;
  }
  // Drops any fraction of a nanosecond, so "1.9ns" gives 1 and "-1.9ns" gives -1.
  auto ns = static_cast<int64_t>(total);
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

}  // namespace fl
