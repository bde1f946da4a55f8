// Cron expressions: parsing and the next firing time.
//
// Accepted forms:
//   - five fields, minute hour day-of-month month day-of-week, each a list
//     of "*" (or "?"), a number or name, a range "a-b", each optionally with
//     a step "/n" ("a/n" means from a to the field's maximum); months and
//     week days also by their three-letter English names (any case); week
//     days 0 (Sunday) to 6;
//   - the descriptors @yearly (@annually), @monthly, @weekly, @daily
//     (@midnight), @hourly, and "@every <duration>" (a fixed interval of at
//     least one second, counted from the previous firing, whole seconds);
//   - either, after a "CRON_TZ=<zone> " or "TZ=<zone> " prefix, which makes
//     the fields read in that zone instead of the host's local time.
//
// Day rule: when the day-of-month or the day-of-week field starts with "*"
// (and has no step above 1) a day must match both fields; otherwise a day
// matching either field will do ("1 * * * MON" against "0 0 1,15 * MON").
//
// Daylight saving: a wall-clock time that falls into a spring-forward gap
// fires once, at the first minute after the gap (however many times of the
// gap match); a wall-clock time that occurs twice in a repeated hour fires
// once, at its first occurrence. So a daily task neither skips a day nor
// runs twice.
//
// Expressions that can never fire (30 February) and a zone prefix with no
// schedule after it are refused by Parse.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace fl::cron {

using TimePoint = std::chrono::system_clock::time_point;

// The offsets of a time zone from UTC at any instant.
class Zone {
 public:
  virtual ~Zone() = default;
  // Seconds east of UTC at that Unix time.
  virtual int OffsetAt(int64_t unixSeconds) const = 0;
  virtual std::string Name() const = 0;
};
using ZonePtr = std::shared_ptr<const Zone>;

// The host's local time zone, as the C library sees it (the TZ variable or
// /etc/localtime), read at each call.
ZonePtr LocalZone();
ZonePtr UTCZone();
// A zone of the system's zone database by name ("Europe/Berlin", "UTC").
Result<ZonePtr> LoadZone(const std::string& name);

class Schedule {
 public:
  // The first firing strictly after t; nullopt when there is none in the
  // next eight years (only a refused expression could get there).
  std::optional<TimePoint> Next(TimePoint t) const;

 private:
  friend Result<Schedule> Parse(std::string_view expr, ZonePtr local);
  std::optional<TimePoint> nextFields(TimePoint t) const;

  uint64_t minute_ = 0, hour_ = 0, dom_ = 0, month_ = 0, dow_ = 0;
  bool domStar_ = false, dowStar_ = false;
  std::chrono::seconds every_{0};
  ZonePtr zone_;
};

// Parses an expression. `local` is the zone of expressions without a zone
// prefix (null: the host's local zone). Errors explain the fault in words
// ("expected exactly 5 fields, found 6: ...", "end of range (7) above
// maximum (6): 7", "never fires: ...").
Result<Schedule> Parse(std::string_view expr, ZonePtr local = nullptr);

}  // namespace fl::cron
