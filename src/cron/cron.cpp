/*
 * Parses cron expressions into bit masks and finds the next instant that matches them. Parse
 * strips a zone prefix, then either stores a fixed interval or turns five fields into 64-bit
 * masks, in which bit i stands for the value i. Schedule::Next adds the interval, or walks the
 * calendar in wall-clock time and turns the match into an instant with the zone's offsets. Zones
 * are immutable and shared; those read from files are kept in a cache guarded by a mutex.
 */
#include "cron/cron.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <vector>

#include "core/duration.h"

namespace fl::cron {

namespace {

// ---- zones ----

class LocalZoneImpl final : public Zone {
 public:
  int OffsetAt(int64_t s) const override {
    time_t t = time_t(s);
    struct tm tm {};
    localtime_r(&t, &tm);
    return int(tm.tm_gmtoff);
  }
  std::string Name() const override { return "Local"; }
};

class FixedZone final : public Zone {
 public:
  FixedZone(std::string name, int off) : name_(std::move(name)), off_(off) {}
  int OffsetAt(int64_t) const override { return off_; }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  int off_;
};

// A zone read from a compiled zone file (RFC 8536, version 2 or later for
// 64-bit times). Times after the file's last transition keep its offset:
// the system's files list transitions up to 2037.
class FileZone final : public Zone {
 public:
  // The vectors run in parallel: offAfter[i] holds from at[i] on, and first holds before at[0].
  // The search needs at in ascending order.
  FileZone(std::string name, std::vector<int64_t> at, std::vector<int> offAfter, int first)
      : name_(std::move(name)), at_(std::move(at)), offAfter_(std::move(offAfter)), first_(first) {}
  int OffsetAt(int64_t s) const override {
    // Finds the first transition later than s, so the one before it applies. With transitions at
    // 100 and 200, s = 100 already gets offAfter_[0], while s = 99 gets first_.
    auto it = std::upper_bound(at_.begin(), at_.end(), s);
    if (it == at_.begin()) return first_;
    return offAfter_[size_t(it - at_.begin()) - 1];
  }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
  std::vector<int64_t> at_;
  std::vector<int> offAfter_;
  int first_;
};

// Reads n bytes, at most 8, as a big-endian number.
uint64_t be(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; i++) v = (v << 8) | p[i];
  return v;
}

// The file holds a block with 32-bit times followed by a second header and a block with 64-bit
// times. The first block is only measured and skipped; the counts are then read again from the
// second header.
Result<ZonePtr> parseZoneFile(const std::string& name, const std::string& data) {
  auto bad = [&] { return Err("unreadable zone file for " + name); };
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  auto header = [&](size_t at, uint64_t c[6]) {
    if (at + 44 > n || data.compare(at, 4, "TZif") != 0) return false;
    for (int i = 0; i < 6; i++) c[i] = be(p + at + 20 + 4 * i, 4);
    return true;
  };
  uint64_t c[6];  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  // A successful header check proves at least 44 bytes, so data[4], the version, can be read.
  if (!header(0, c) || data[4] < '2') return bad();
  size_t v1 = c[3] * 4 + c[3] + c[4] * 6 + c[5] + c[2] * 8 + c[1] + c[0];
  size_t at = 44 + v1;
  if (!header(at, c)) return bad();
  at += 44;
  uint64_t timecnt = c[3], typecnt = c[4];
  // Each transition takes 9 bytes (an 8-byte time and a 1-byte type index) and each type 6.
  // Checking this before the vectors are made keeps their size within that of the file. At least
  // one type is needed because typeOff[0] is read below.
  if (typecnt == 0 || at + timecnt * 9 + typecnt * 6 > n) return bad();
  std::vector<int64_t> times(timecnt);
  std::vector<int> offs(timecnt);
  std::vector<int> typeOff(typecnt);
  const unsigned char* idx = p + at + timecnt * 8;
  const unsigned char* types = idx + timecnt;
  // The step through int32_t restores the sign of zones west of UTC: 0xFFFFF1F0 becomes -3600.
  for (uint64_t i = 0; i < typecnt; i++) typeOff[i] = int32_t(uint32_t(be(types + 6 * i, 4)));
  for (uint64_t i = 0; i < timecnt; i++) {
    times[i] = int64_t(be(p + at + 8 * i, 8));
    if (idx[i] >= typecnt) return bad();
    offs[i] = typeOff[idx[i]];
  }
  return ZonePtr(std::make_shared<FileZone>(name, std::move(times), std::move(offs), typeOff[0]));
}

// The name becomes part of a file path, so an absolute path or ".." is refused, while names such
// as "Etc/GMT+5" pass.
bool safeZoneName(const std::string& s) {
  if (s.empty() || s.size() > 64 || s[0] == '/' || s.find("..") != std::string::npos) return false;
  for (char ch : s)
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '/' && ch != '_' && ch != '-' && ch != '+') return false;
  return true;
}

// ---- civil dates (proleptic Gregorian, days since 1970-01-01) ----

int64_t daysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, which puts the leap day at the end of the year. For 1970-01-01,
  // y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 is 0.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil: z = 0 gives era 4, doe 135080, yoe 369, doy 306 and mp 10, hence 1
// January, and the last line moves the year from 1969 to 1970.
void civilFromDays(int64_t z, int64_t& y, int& m, int& d) {
  z += 719468;
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  d = int(doy - (153 * mp + 2) / 5 + 1);
  m = int(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
int daysIn(int64_t y, int m) {
  static const int k[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : k[m - 1];
}
// Rounds down where C++ division rounds toward zero, so that times before 1970 fall on the right
// day: -1 / 86400 gives -1, not 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// ---- fields ----

struct Bounds {
  int min, max;
  const char* const* names;  // lower-case names from min, or null
};
const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec", nullptr};
const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};
const Bounds kMinute{0, 59, nullptr}, kHour{0, 23, nullptr}, kDom{1, 31, nullptr}, kMonth{1, 12, kMonths},
    kDow{0, 6, kDays};
// Marks a field given as a plain star. The largest field value is 59, so bit 63 never clashes with
// a value.
constexpr uint64_t kStar = uint64_t(1) << 63;

// Keeps empty pieces, so "1,,2" yields an empty middle piece that number refuses. The result has
// at least one element, which lets range read index 0 unchecked.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t p = 0;
  for (;;) {
    size_t q = s.find(sep, p);
    out.emplace_back(s.substr(p, q == std::string_view::npos ? std::string_view::npos : q - p));
    if (q == std::string_view::npos) return out;
    p = q + 1;
  }
}

// Nine digits at most, so stoi cannot overflow; signs and blanks are refused.
Result<int> number(const std::string& s, const std::string& expr) {
  if (s.empty() || s.size() > 9 || !std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
    return Err("failed to parse int from " + s + ": " + expr);
  return std::stoi(s);
}

Result<int> numberOrName(const std::string& s, const Bounds& b, const std::string& expr) {
  if (b.names) {
    std::string low;
    for (char ch : s) low += char(std::tolower(static_cast<unsigned char>(ch)));
    // A name's position plus the minimum is its value: "mar" is at index 2, and months start at 1,
    // giving 3.
    for (int i = 0; b.names[i]; i++)
      if (low == b.names[i]) return b.min + i;
  }
  return number(s, expr);
}

Result<uint64_t> range(const std::string& expr, const Bounds& b) {
  auto rangeAndStep = split(expr, '/');
  if (rangeAndStep.size() > 2) return Err("too many slashes: " + expr);
  auto lowHigh = split(rangeAndStep[0], '-');
  int start = 0, end = 0, step = 1;
  uint64_t extra = 0;
  if (lowHigh[0] == "*" || lowHigh[0] == "?") {
    if (lowHigh.size() > 1) return Err("too many hyphens: " + expr);
    start = b.min;
    end = b.max;
    extra = kStar;
  } else {
    auto s = numberOrName(lowHigh[0], b, expr);
    if (!s) return Err(s.error());
    start = end = *s;
    if (lowHigh.size() == 2) {
      auto e = numberOrName(lowHigh[1], b, expr);
      if (!e) return Err(e.error());
      end = *e;
    } else if (lowHigh.size() > 2) {
      return Err("too many hyphens: " + expr);
    }
  }
  if (rangeAndStep.size() == 2) {
    auto st = number(rangeAndStep[1], expr);
    if (!st) return Err(st.error());
    step = *st;
    if (lowHigh.size() == 1) end = b.max;  // "a/n" runs to the maximum
    if (step > 1) extra = 0;
  }
  if (start < b.min) return Err("beginning of range (" + std::to_string(start) + ") below minimum (" +
                                std::to_string(b.min) + "): " + expr);
  if (end > b.max)
    return Err("end of range (" + std::to_string(end) + ") above maximum (" + std::to_string(b.max) + "): " + expr);
  if (start > end) return Err("beginning of range (" + std::to_string(start) + ") beyond end of range (" +
                              std::to_string(end) + "): " + expr);
  // The checks must come before the loop: a step of 0 would never end it, and a value outside the
  // bounds could shift past the mask's width.
  if (step == 0) return Err("step of range should be a positive number: " + expr);
  uint64_t bits = 0;
  for (int i = start; i <= end; i += step) bits |= uint64_t(1) << i;
  return bits | extra;
}

Result<uint64_t> field(const std::string& f, const Bounds& b) {
  uint64_t bits = 0;
  for (const auto& part : split(f, ',')) {
    auto r = range(part, b);
    if (!r) return r;
    // The star bit is merged too, so one plain star element marks the whole list.
    bits |= *r;
  }
  return bits;
}

bool has(uint64_t bits, int i) { return (bits >> i) & 1; }

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) i++;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) j++;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

int64_t unixSeconds(TimePoint t) {
  // Floor, not a cast, so that a fraction of a second before 1970 also rounds down.
  return std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
}

// The longest wait is for 29 February across a century year that is not a leap year, such as from
// 2096 to 2104.
constexpr int kSearchYears = 8;

}  // namespace

ZonePtr LocalZone() {
  static ZonePtr z = std::make_shared<LocalZoneImpl>();
  return z;
}

ZonePtr UTCZone() {
  static ZonePtr z = std::make_shared<FixedZone>("UTC", 0);
  return z;
}

Result<ZonePtr> LoadZone(const std::string& name) {
  if (name == "UTC" || name == "Etc/UTC") return UTCZone();
  if (name == "Local") return LocalZone();
  if (!safeZoneName(name)) return Err("unknown time zone " + name);
  static std::mutex mu;
  static std::map<std::string, ZonePtr> cache;
  {
    std::lock_guard lk(mu);
    if (auto it = cache.find(name); it != cache.end()) return it->second;
  }
  // The file is read without the lock, so two threads may load the same zone at once; the later
  // one just replaces an equal entry. Failures are not cached, so a later call tries the file
  // again.
  const char* dir = getenv("TZDIR");
  std::ifstream f(std::string(dir && *dir ? dir : "/usr/share/zoneinfo") + "/" + name, std::ios::binary);
  if (!f) return Err("unknown time zone " + name);
  std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto z = parseZoneFile(name, data);
  if (!z) return z;
  std::lock_guard lk(mu);
  cache[name] = *z;
  return *z;
}

Result<Schedule> Parse(std::string_view exprIn, ZonePtr local) {
  std::string_view expr = trim(exprIn);
  if (expr.empty()) return Err("empty spec string");
  Schedule s;
  s.zone_ = local ? local : LocalZone();
  if (expr.rfind("TZ=", 0) == 0 || expr.rfind("CRON_TZ=", 0) == 0) {
    size_t eq = expr.find('=');
    size_t sp = expr.find_first_of(" \t");
    if (sp == std::string_view::npos || trim(expr.substr(sp)).empty())
      return Err("time zone without a schedule: " + std::string(expr));
    // In "TZ=Europe/Berlin 0 5 * * *", eq is 2 and sp is 16, which leaves 13 characters for the
    // name. The test above ensures that text remains after it, so expr[0] below exists.
    std::string name(expr.substr(eq + 1, sp - eq - 1));
    auto z = LoadZone(name);
    if (!z) return Err("provided bad location " + name + ": " + z.error());
    s.zone_ = *z;
    expr = trim(expr.substr(sp));
  }
  if (expr[0] == '@') {
    std::string d(expr);
    if (d.rfind("@every ", 0) == 0 || d.rfind("@every\t", 0) == 0) {
      std::string text(trim(expr.substr(6)));
      auto dur = ParseDuration(text);
      if (!dur) return Err("failed to parse duration " + d + ": invalid duration " + text);
      if (dur->count() <= 0) return Err("@every needs a positive duration: " + d);
      // The cast drops fractions: 1500 ms becomes 1 s, and 500 ms becomes 0, which is then raised
      // to 1 s. A positive every_ is also what tells Next to ignore the field masks.
      auto sec = std::chrono::duration_cast<std::chrono::seconds>(*dur);
      s.every_ = std::max(sec, std::chrono::seconds(1));
      return s;
    }
    const char* f = nullptr;
    if (d == "@yearly" || d == "@annually") f = "0 0 1 1 *";
    else if (d == "@monthly") f = "0 0 1 * *";
    else if (d == "@weekly") f = "0 0 * * 0";
    else if (d == "@daily" || d == "@midnight") f = "0 0 * * *";
    else if (d == "@hourly") f = "0 * * * *";
    else return Err("unrecognized descriptor: " + d);
    // Descriptors go through the ordinary field parser. The view points at a string literal, so it
    // outlives d.
    expr = f;
  }
  auto fs = fields(expr);
  if (fs.size() != 5) {
    std::string list;
    for (const auto& x : fs) list += (list.empty() ? "" : " ") + x;
    return Err("expected exactly 5 fields, found " + std::to_string(fs.size()) + ": [" + list + "]");
  }
  // Both arrays follow the order of the fields in the expression and must stay in step.
  const Bounds* bounds[] = {&kMinute, &kHour, &kDom, &kMonth, &kDow};
  uint64_t* out[] = {&s.minute_, &s.hour_, &s.dom_, &s.month_, &s.dow_};
  for (int i = 0; i < 5; i++) {
    auto r = field(fs[i], *bounds[i]);
    if (!r) return Err(r.error());
    *out[i] = *r;
  }
  s.domStar_ = s.dom_ & kStar;
  s.dowStar_ = s.dow_ & kStar;
  // A day must match both day fields when either is starred: then some
  // chosen month must hold some chosen day of the month (29 February counts).
  if (s.domStar_ || s.dowStar_) {
    bool any = false;
    // The year 2000 is a leap year, so "0 0 29 2 *" passes while "0 0 30 2 *" is refused. With
    // both day fields restricted the test is skipped, since the week day alone can match.
    for (int m = 1; m <= 12 && !any; m++)
      for (int d = 1; d <= daysIn(2000, m) && !any; d++) any = has(s.month_, m) && has(s.dom_, d);
    if (!any) return Err("never fires: no chosen month has the chosen day of the month: " + std::string(exprIn));
  }
  return s;
}

std::optional<TimePoint> Schedule::Next(TimePoint t) const {
  if (every_.count() > 0) {
    // The cast rounds toward zero, which for times before 1970 can land after t; the next line
    // corrects that. An interval of at least 1 s then makes the result later than t: 10.7 s with a
    // 1 s interval gives 11 s.
    auto whole = std::chrono::time_point_cast<std::chrono::seconds>(t);
    if (whole > t) whole -= std::chrono::seconds(1);
    return whole + every_;
  }
  return nextFields(t);
}

// Searches wall-clock minutes of the zone (a plain calendar without
// offsets), then maps the match to an instant; see the header for the
// daylight-saving rule.
std::optional<TimePoint> Schedule::nextFields(TimePoint t) const {
  const Zone& z = *zone_;
  // Rounding down and adding a minute keeps the result strictly after t: both 120 and 125 give
  // 180.
  int64_t start = floorDiv(unixSeconds(t), 60) * 60 + 60;  // first candidate instant
  int64_t wall = start + z.OffsetAt(start);
  int64_t limitWall = wall + int64_t(kSearchYears) * 366 * 86400;
  // Each turn finds one matching wall minute m and returns its instant, or moves on to the minute
  // after m when that instant lies before start.
  while (wall <= limitWall) {
    // Next matching wall minute at or after `wall`.
    int64_t day = floorDiv(wall, 86400);
    int64_t y;
    int mo, d;
    civilFromDays(day, y, mo, d);
    int minOfDay = int((wall - day * 86400) / 60);
    int h = minOfDay / 60, mi = minOfDay % 60;
    bool found = false;
    // A field that does not match is advanced by one and the smaller ones restart at their
    // minimum. Then all are tested again from the month down, because a carry may have changed a
    // larger field. For "0 9 1 * *" from 15 January 10:30, the day climbs to 32, turns into 1
    // February 00:00, and the hour climbs to 9.
    while (!found) {
      if (y > 9999) return std::nullopt;
      if (!has(month_, mo)) {
        if (++mo > 12) mo = 1, y++;
        d = 1, h = 0, mi = 0;
        continue;
      }
      int dim = daysIn(y, mo);
      // Day carries made further down are not checked there; a day past the month's end is turned
      // into the next month here.
      if (d > dim) {
        if (++mo > 12) mo = 1, y++;
        d = 1, h = 0, mi = 0;
        continue;
      }
      // Day 0 gives 11 % 7 = 4, Thursday. The remainder is at least -6 for dates before 1970, so
      // adding 11 keeps the sum positive.
      int wd = int(((daysFromCivil(y, mo, d) % 7) + 11) % 7);  // 1970-01-01 was a Thursday
      bool domOK = has(dom_, d), dowOK = has(dow_, wd);
      bool dayOK = (domStar_ || dowStar_) ? (domOK && dowOK) : (domOK || dowOK);
      if (!dayOK) {
        d++, h = 0, mi = 0;
        continue;
      }
      if (!has(hour_, h)) {
        if (++h > 23) d++, h = 0;
        mi = 0;
        continue;
      }
      if (!has(minute_, mi)) {
        if (++mi > 59) h++, mi = 0;
        if (h > 23) d++, h = 0;
        continue;
      }
      found = true;
    }
    int64_t m = daysFromCivil(y, mo, d) * 86400 + int64_t(h) * 3600 + int64_t(mi) * 60;
    if (m > limitWall) return std::nullopt;
    // The instants whose wall clock reads m: one normally, two in a
    // repeated hour, none in a gap.
    int offs[] = {z.OffsetAt(m - 86400), z.OffsetAt(m), z.OffsetAt(m + 86400)};
    std::vector<int64_t> inst;
    // An offset counts only if the zone really uses it at the instant it leads to. The samples a
    // day either side supply the offsets before and after a change. Equal offsets add the same
    // instant twice, which does no harm as only the earliest is used.
    for (int o : offs)
      if (z.OffsetAt(m - o) == o) inst.push_back(m - o);
    std::sort(inst.begin(), inst.end());
    if (!inst.empty()) {
      // Its first occurrence already passed: it fired then.
      if (inst.front() >= start) return TimePoint(std::chrono::seconds(inst.front()));
    } else if (offs[2] > offs[0]) {
      // A gap: the first minute at or after the moment the clock jumped.
      int64_t lo = m - offs[2], hi = m - offs[0];  // lo before the jump, hi after
      // Bisects to the first second with the new offset. If 02:30 is skipped as the offset goes
      // from 3600 to 7200, lo is 00:30 UTC and hi 01:30 UTC, and hi ends at 01:00 UTC, which reads
      // 03:00 locally.
      while (hi - lo > 1) {
        int64_t mid = lo + (hi - lo) / 2;
        (z.OffsetAt(mid) == offs[2] ? hi : lo) = mid;
      }
      // Rounds up to a whole minute, for a jump that is not on one.
      int64_t at = floorDiv(hi + 59, 60) * 60;
      // Other matches in the same gap lead to this same instant; once it has fired it lies before
      // start, and the search goes on.
      if (at >= start) return TimePoint(std::chrono::seconds(at));
    }
    wall = m + 60;
  }
  return std::nullopt;
}

}  // namespace fl::cron
