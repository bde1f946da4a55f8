// The record line format: time=... level=... msg=... key=value ...
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <charconv>
#include <cstdio>
#include <ctime>

#include "log/log.h"
#include "log/output.h"

namespace fl::log {

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

// The match is exact and lower case, so "DEBUG" gives Info.
Level ParseLevel(std::string_view s) {
  if (s == "debug") return Level::Debug;
  if (s == "warn") return Level::Warn;
  if (s == "error") return Level::Error;
  return Level::Info;
}

namespace {

// Printable in the sense of letters, marks, numbers, punctuation, symbols and
// the ASCII space; other spaces, format and control characters are not.
bool isPrintable(UChar32 c) {
  // ICU puts the space among the space separators, which the switch rejects, so it is accepted
  // first.
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_UPPERCASE_LETTER: case U_LOWERCASE_LETTER: case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER: case U_OTHER_LETTER: case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK: case U_COMBINING_SPACING_MARK: case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER: case U_OTHER_NUMBER: case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION: case U_END_PUNCTUATION: case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION: case U_MATH_SYMBOL: case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL: case U_OTHER_SYMBOL: case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

// Decides between bare and quoted text for appendText. A backslash alone does not ask for quotes:
// C:\dir stays bare, yet once something else forces quoting its backslash is doubled.
bool needsQuoting(std::string_view s) {
  // Gives key="" rather than a bare key= with nothing after it.
  if (s.empty()) return true;
  int32_t i = 0, n = int32_t(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < n) {
    uint8_t b = p[i];
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7f) return true;
      i++;
      continue;
    }
    UChar32 c;
    // U8_NEXT moves i past the sequence and sets c below zero when it is not valid UTF-8.
    U8_NEXT(p, i, n, c);
    if (c < 0 || !isPrintable(c) || u_isUWhiteSpace(c)) return true;
  }
  return false;
}

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  int32_t i = 0, n = int32_t(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  // The longest escape, \U with eight digits, takes 11 bytes with its terminator.
  char buf[16];
  while (i < n) {
    uint8_t b = p[i];
    if (b < 0x80) {
      // Advances before the switch, because each continue in it goes on with the while loop.
      i++;
      switch (b) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\a': out += "\\a"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
        case '\v': out += "\\v"; continue;
      }
      if (b < 0x20 || b == 0x7f) {
        snprintf(buf, sizeof buf, "\\x%02x", b);
        out += buf;
      } else {
        out.push_back(char(b));
      }
      continue;
    }
    // Kept because U8_NEXT moves i: the bytes from start to i are then copied as they are or, if
    // invalid, escaped one by one.
    int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, n, c);
    if (c < 0) {
      // Each byte of an invalid sequence is written as \xNN.
      for (int32_t k = start; k < i; k++) {
        snprintf(buf, sizeof buf, "\\x%02x", p[k]);
        out += buf;
      }
      continue;
    }
    if (isPrintable(c)) {
      out.append(s.substr(start, i - start));
    } else if (c <= 0xFFFF) {
      snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
      out += buf;
    } else {
      snprintf(buf, sizeof buf, "\\U%08x", unsigned(c));
      out += buf;
    }
  }
  out.push_back('"');
}

void appendText(std::string& out, std::string_view s) {
  if (needsQuoting(s)) appendQuoted(out, s);
  else out.append(s);
}

// Shortest decimal form in the %g style: exponent form below 1e-4 and from 1e21.
void appendFloat(std::string& out, double d) {
  char buf[64];
  // NaN and the infinities leave first: to_chars writes them with no exponent, and stoi would then
  // throw.
  if (d != d) { out += "NaN"; return; }
  if (d == std::numeric_limits<double>::infinity()) { out += "+Inf"; return; }
  if (d == -std::numeric_limits<double>::infinity()) { out += "-Inf"; return; }
  // The shortest digits that read back as the same double. The exponent picks the form: 1500 gives
  // 1.5e+03, so exp is 3 and 1500 is written; 0.00001 gives 1e-05 and keeps its exponent.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  auto epos = sci.find('e');
  int exp = std::stoi(sci.substr(epos + 1));
  if (exp < -4 || exp >= 21) {
    // Exponent with at least two digits, as in 1e+21.
    std::string mant = sci.substr(0, epos);
    char eb[16];
    snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += mant + eb;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

void appendValue(std::string& out, const Value& v) {
  // Text and durations go through the quoting rule; the other kinds cannot contain a character
  // that needs it. A type added to the variant needs a branch here, since one without it compiles
  // and writes nothing.
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) appendText(out, x);
        else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) out += std::to_string(x);
        else if constexpr (std::is_same_v<T, double>) appendFloat(out, x);
        else if constexpr (std::is_same_v<T, bool>) out += x ? "true" : "false";
        else if constexpr (std::is_same_v<T, Duration>) appendText(out, FormatDuration(x));
        else if constexpr (std::is_same_v<T, TimePoint>) out += FormatTime(x);
      },
      v.v);
}

// Writes the fraction of v/unit with trailing zeros removed.
std::string fmtFrac(uint64_t v, uint64_t unit) {
  std::string s = std::to_string(v / unit);
  uint64_t frac = v % unit;
  if (frac) {
    std::string f = std::to_string(frac);
    std::string digits = std::to_string(unit).substr(1);  // as many digits as zeros in unit
    // Puts back the leading zeros that the number lost: 1050000 over 1000000 leaves 50000, padded
    // to 050000 and cut to 05, giving 1.05 and not 1.5.
    f = std::string(digits.size() - f.size(), '0') + f;
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}

}  // namespace

std::string QuoteIfNeeded(std::string_view s) {
  std::string out;
  appendText(out, s);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Adding one before negating keeps the smallest int64_t, which has no positive counterpart, from
  // overflowing: -5 becomes 4, then 5.
  uint64_t u = neg ? uint64_t(-(ns + 1)) + 1 : uint64_t(ns);
  std::string s;
  if (u < 1000) s = std::to_string(u) + "ns";
  else if (u < 1000000) s = fmtFrac(u, 1000) + "µs";
  else if (u < 1000000000) s = fmtFrac(u, 1000000) + "ms";
  else {
    uint64_t h = u / 3600000000000ULL;
    uint64_t rem = u % 3600000000000ULL;
    uint64_t m = rem / 60000000000ULL;
    rem %= 60000000000ULL;
    if (h) s += std::to_string(h) + "h";
    // Minutes are written even when zero once there are hours: 3605 s gives 1h0m5s.
    if (h || m) s += std::to_string(m) + "m";
    s += fmtFrac(rem, 1000000000) + "s";
  }
  return neg ? "-" + s : s;
}

namespace {

// What tzset() changes when the zone changes: a cache of local times is
// stale once this differs (tests switch TZ within one second).
struct ZoneKey {
  const char* name = nullptr;
  long offset = 0;
  bool operator==(const ZoneKey&) const = default;
};
ZoneKey zoneKey() { return {tzname[0], timezone}; }

}  // namespace

namespace detail {

// Returns thread_local storage: the reference is for the calling thread, and the next call there
// with another second or zone overwrites it.
const struct tm& LocalTm(time_t t) {
  // localtime_r takes the C library's time-zone lock on every call, and
  // records come from every worker at once: each thread keeps its answer
  // for the second it covers.
  thread_local time_t last = -1;
  // Starts with a null name, so the first call converts even for t = -1, which equals the initial
  // last.
  thread_local ZoneKey zone;
  thread_local struct tm lt;
  if (t != last || !(zoneKey() == zone)) {
    localtime_r(&t, &lt);
    last = t;
    zone = zoneKey();
  }
  return lt;
}

}  // namespace detail

std::string FormatTime(TimePoint t) {
  using namespace std::chrono;
  auto secs = time_point_cast<seconds>(t);
  // The cast rounds toward zero, so a time before 1970 would give negative milliseconds: -0.3 s
  // casts to 0, moves to -1 s, and leaves ms = 700.
  if (secs > t) secs -= seconds(1);
  int ms = int(duration_cast<milliseconds>(t - secs).count());
  time_t tt = system_clock::to_time_t(secs);
  // The text of the second and its zone, kept per thread like LocalTm.
  thread_local time_t last = -1;
  thread_local ZoneKey lastZone;
  thread_local std::string secText, zoneText;
  if (tt != last || !(zoneKey() == lastZone)) {
    const struct tm& lt = detail::LocalTm(tt);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt);
    secText.assign(buf, n);
    long off = lt.tm_gmtoff;
    if (off == 0) {
      zoneText = "Z";
    } else {
      char sign = off < 0 ? '-' : '+';
      // The sign is taken off first so that division and remainder stay positive: -12600 gives
      // -03:30.
      if (off < 0) off = -off;
      snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
      zoneText = buf;
    }
    last = tt;
    lastZone = zoneKey();
  }
  std::string out;
  out.reserve(secText.size() + 4 + zoneText.size());
  out += secText;
  char frac[8];
  snprintf(frac, sizeof frac, ".%03d", ms);
  out += frac;
  out += zoneText;
  return out;
}

std::string FormatRecord(const Record& r, const std::string& group, const std::vector<Attr>& carried) {
  std::string out;
  out.reserve(128);
  if (r.hasTime) {
    out += "time=";
    out += FormatTime(r.time);
    out += ' ';
  }
  out += "level=";
  out += LevelName(r.level);
  out += " msg=";
  appendText(out, r.msg);
  auto put = [&](const std::string& prefix, const Attr& a) {
    out += ' ';
    // Group and key are quoted as one piece, so a key with a space puts the quotes around the
    // whole path.
    appendText(out, prefix + a.key);
    out += '=';
    appendValue(out, a.value);
  };
  // Carried keys already hold their group path, so a prefix here would repeat it.
  for (const auto& a : carried) put("", a);
  for (const auto& a : r.attrs) put(group, a);
  out += '\n';
  return out;
}

}  // namespace fl::log
