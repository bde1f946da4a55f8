// Cron parsing and next firing times, in the host's local time with TZ set
// to a zone that skips an hour in spring and repeats one in autumn
// (Europe/Berlin: 2026-03-29 02:00 -> 03:00, 2026-10-25 03:00 -> 02:00).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>

#include "cron/cron.h"
#include "db/types.h"

using namespace fl;
using namespace std::chrono_literals;

namespace {

// The text must be a valid time, since the parsed value is dereferenced without a check.
cron::TimePoint utc(const std::string& s) { return *db::ParseDBTime(s); }
std::string text(cron::TimePoint t) { return db::FormatDBTime(t); }

// TZ belongs to the whole process, so each test sets it and puts the old value back afterwards.
// The C library takes up a change at tzset, which is why both steps end with it.
class CronTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    if (tz) saved_ = tz;
    // Tells an unset TZ from one set to an empty text, which saved_ alone could not.
    had_ = tz != nullptr;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) setenv("TZ", saved_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(CronTest, NextTimes) {
  // Rows give UTC while the expressions are local, so the offset shows in the numbers. For "30 2 *
  // * *" in spring, 02:30 does not exist on 29 March and the firing moves to the end of the gap,
  // 03:00 local or 01:00 UTC; the next day 02:30 is 00:30 UTC. In autumn 02:30 comes at 00:30 and
  // again at 01:30 UTC, and only the first counts. Hourly schedules skip the second pass too:
  // 00:00 UTC is followed by 02:00.
  struct Case {
    const char* name;
    const char* expr;
    const char* after;               // UTC
    std::vector<const char*> want;   // successive firings, UTC
  };
  std::vector<Case> cases = {
      {"daily local midnight", "0 0 * * *", "2026-06-01 10:00:00", {"2026-06-01 22:00:00", "2026-06-02 22:00:00"}},
      {"daily in the spring gap fires once after it, then daily again", "30 2 * * *", "2026-03-28 12:00:00",
       {"2026-03-29 01:00:00", "2026-03-30 00:30:00"}},
      {"daily in the repeated hour fires once", "30 2 * * *", "2026-10-24 12:00:00",
       {"2026-10-25 00:30:00", "2026-10-26 01:30:00"}},
      {"hourly across the gap", "0 * * * *", "2026-03-29 00:30:00", {"2026-03-29 01:00:00", "2026-03-29 02:00:00"}},
      {"several gap minutes become one firing", "*/15 2 * * *", "2026-03-29 00:50:00",
       {"2026-03-29 01:00:00", "2026-03-30 00:00:00"}},
      {"gap end that matches itself fires once", "0,30 2,3 * * *", "2026-03-29 00:10:00",
       {"2026-03-29 01:00:00", "2026-03-29 01:30:00", "2026-03-30 00:00:00"}},
      {"hourly through the repeated hour", "0 * * * *", "2026-10-24 23:30:00",
       {"2026-10-25 00:00:00", "2026-10-25 02:00:00", "2026-10-25 03:00:00"}},
      {"starting inside the second pass", "45 2 * * *", "2026-10-25 01:10:00", {"2026-10-26 01:45:00"}},
      {"names and ranges", "0 9 * jan-MAR Mon-fri", "2026-03-27 09:00:00", {"2026-03-30 07:00:00"}},
      {"step from a start", "10/20 * * * *", "2026-06-01 10:00:00",
       {"2026-06-01 10:10:00", "2026-06-01 10:30:00", "2026-06-01 10:50:00"}},
      {"either day field when both are set", "0 0 1 * MON", "2026-06-01 10:00:00",
       {"2026-06-07 22:00:00", "2026-06-14 22:00:00", "2026-06-21 22:00:00", "2026-06-28 22:00:00",
        "2026-06-30 22:00:00"}},
      {"both day fields when one is starred", "0 0 * 6 MON", "2026-06-01 10:00:00", {"2026-06-07 22:00:00"}},
      {"a stepped day of month is not a star", "0 0 */10 * SUN", "2026-06-01 10:00:00",
       {"2026-06-06 22:00:00", "2026-06-10 22:00:00", "2026-06-13 22:00:00"}},
      {"29 February waits for a leap year", "0 0 29 2 *", "2026-03-01 00:00:00", {"2028-02-28 23:00:00"}},
      {"descriptor", "@weekly", "2026-06-01 10:00:00", {"2026-06-06 22:00:00"}},
      {"zone prefix", "CRON_TZ=UTC 0 12 * * *", "2026-06-01 12:00:00", {"2026-06-02 12:00:00"}},
      {"TZ prefix with a named zone", "TZ=America/New_York 0 9 * * *", "2026-03-08 00:00:00",
       {"2026-03-08 13:00:00", "2026-03-09 13:00:00"}},
      {"named zone gap", "TZ=America/New_York 30 2 * * *", "2026-03-07 12:00:00",
       {"2026-03-08 07:00:00", "2026-03-09 06:30:00"}},
      {"every", "@every 90m", "2026-06-01 10:00:30", {"2026-06-01 11:30:30", "2026-06-01 13:00:30"}},
      {"every ignores daylight saving", "@every 1h", "2026-03-29 00:30:00",
       {"2026-03-29 01:30:00", "2026-03-29 02:30:00"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = cron::Parse(c.expr);
    ASSERT_TRUE(s.ok()) << s.error();
    auto t = utc(c.after);
    for (const char* w : c.want) {
      auto n = s->Next(t);
      ASSERT_TRUE(n.has_value());
      EXPECT_EQ(text(*n), w);
      // Each firing is the start of the next search, so a Next that returned its own argument, or
      // fired twice around a clock change, would fail on the following entry.
      t = *n;
    }
  }
}

TEST_F(CronTest, NextIsStrictlyAfterAndDropsFractions) {
  auto s = cron::Parse("* * * * *");
  ASSERT_TRUE(s.ok());
  auto t = utc("2026-06-01 10:00:00") + 500ms;
  EXPECT_EQ(text(*s->Next(t)), "2026-06-01 10:01:00");
  // A start that matches the schedule is not itself a firing; the answer is a minute later.
  EXPECT_EQ(text(*s->Next(utc("2026-06-01 10:00:00"))), "2026-06-01 10:01:00");
  auto e = cron::Parse("@every 10s");
  ASSERT_TRUE(e.ok());
  // 10:00:00.7 plus 10s would be 10:00:10.7, and the fraction is dropped. Comparing time points
  // instead of text makes a leftover fraction show.
  EXPECT_EQ(*e->Next(utc("2026-06-01 10:00:00") + 700ms), utc("2026-06-01 10:00:10"));
}

TEST_F(CronTest, RefusedExpressions) {
  struct Case {
    const char* expr;
    const char* error;  // a part of the error text
  };
  // The limits show in the rows: minutes end at 59, hours at 23, months at 12 and week days at 6,
  // so 7 is not taken for Sunday, and days of the month start at 1. A date that no allowed month
  // has, such as 30 February, is refused while parsing, so the caller learns of it before asking
  // for a firing time.
  std::vector<Case> cases = {
      {"", "empty spec string"},
      {"   ", "empty spec string"},
      {"* * * *", "expected exactly 5 fields, found 4"},
      {"0 * * * * *", "expected exactly 5 fields, found 6"},
      {"60 * * * *", "end of range (60) above maximum (59)"},
      {"* 24 * * *", "end of range (24) above maximum (23)"},
      {"* * 0 * *", "beginning of range (0) below minimum (1)"},
      {"* * * 13 *", "above maximum (12)"},
      {"* * * * 7", "end of range (7) above maximum (6)"},
      {"5-1 * * * *", "beyond end of range"},
      {"1-2-3 * * * *", "too many hyphens"},
      {"*/0 * * * *", "step of range should be a positive number"},
      {"1/2/3 * * * *", "too many slashes"},
      {"a * * * *", "failed to parse int from a"},
      {"* * * foo *", "failed to parse int from foo"},
      {"0 0 30 2 *", "never fires"},
      {"0 0 31 4,6,9,11 *", "never fires"},
      {"TZ=UTC", "time zone without a schedule"},
      {"CRON_TZ=Europe/Berlin   ", "time zone without a schedule"},
      {"CRON_TZ=Nowhere/City * * * * *", "provided bad location Nowhere/City"},
      {"TZ=../../etc/passwd * * * * *", "provided bad location"},
      {"@fortnightly", "unrecognized descriptor"},
      {"@every", "unrecognized descriptor"},
      {"@every soon", "failed to parse duration"},
      {"@every -5m", "positive duration"},
  };
  for (const auto& c : cases) {
    auto s = cron::Parse(c.expr);
    // EXPECT and not ASSERT, so one wrong row does not hide the rows after it.
    EXPECT_FALSE(s.ok()) << c.expr;
    EXPECT_NE(s.error().find(c.error), std::string::npos) << c.expr << " -> " << s.error();
  }
  // A 30 February with the week day set fires on that week day.
  EXPECT_TRUE(cron::Parse("0 0 30 2 MON").ok());
  // An interval below one second parses; what Next makes of it is not checked here.
  EXPECT_TRUE(cron::Parse("@every 500ms").ok());
}

}  // namespace
