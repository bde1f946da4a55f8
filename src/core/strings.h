// Small text helpers shared across the server.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fl {

// The part of s without ASCII white space (space, tab, CR, LF, VT, FF) at
// either end.
inline std::string_view TrimSpaceView(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

inline std::string TrimSpace(std::string_view s) { return std::string(TrimSpaceView(s)); }

// A decimal 64-bit integer, optionally negative, and nothing else (no
// blanks, no sign "+"); nullopt otherwise or when it overflows.
inline std::optional<int64_t> ParseDecimalInt64(std::string_view s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t k = i; k < s.size(); k++)
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  errno = 0;
  char* end = nullptr;
  std::string t(s);
  long long v = strtoll(t.c_str(), &end, 10);
  if (errno == ERANGE || *end) return std::nullopt;
  return int64_t(v);
}

// The words of s split at runs of ASCII white space; none for a blank text.
inline std::vector<std::string> SplitFields(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t b = s.find_first_not_of(ws, i);
    if (b == std::string_view::npos) break;
    size_t e = s.find_first_of(ws, b);
    if (e == std::string_view::npos) e = s.size();
    out.emplace_back(s.substr(b, e - b));
    i = e;
  }
  return out;
}

// The number of Unicode code points of a UTF-8 text: the bytes that start a
// character (continuation bytes 10xxxxxx are not counted).
inline size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

}  // namespace fl
