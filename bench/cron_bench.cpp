// Cron benchmark: parse and next-time computation for 1,000 expressions of
// the kinds tasks use (steps, daily and weekly times, days of the month,
// zone prefixes, @every), in the host's local time with TZ set to a zone with
// daylight saving. The peer measured in the same run is one local-time
// conversion of the C library (localtime_r + mktime), the floor of any
// engine that works in local time. Goal: next time well under 50 µs per
// expression.
//
//   bench/cron_bench.sh
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "cron/cron.h"

using namespace fl;
using Clock = std::chrono::steady_clock;

int main() {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  std::vector<std::string> exprs;
  const char* days[] = {"MON", "1-5", "0,6", "TUE,THU", "*"};
  for (int i = 0; exprs.size() < 1000; i++) {
    switch (i % 8) {
      case 0: exprs.push_back("*/" + std::to_string(1 + i % 30) + " * * * *"); break;
      case 1: exprs.push_back(std::to_string(i % 60) + " " + std::to_string(i % 24) + " * * *"); break;
      case 2: exprs.push_back(std::to_string(i % 60) + " " + std::to_string(i % 24) + " * * " + days[i % 5]); break;
      case 3: exprs.push_back("0 " + std::to_string(i % 24) + " " + std::to_string(1 + i % 28) + " * *"); break;
      case 4: exprs.push_back("CRON_TZ=America/New_York 30 " + std::to_string(i % 24) + " * * *"); break;
      case 5: exprs.push_back("@every " + std::to_string(1 + i % 120) + "m"); break;
      case 6: exprs.push_back("0 9 29 2 *"); break;  // once in four years
      case 7: exprs.push_back("15 2 * 3,10 SUN"); break;  // around the clock changes
    }
  }
  const int rounds = 20;
  std::vector<cron::Schedule> parsed;
  auto t0 = Clock::now();
  for (int r = 0; r < rounds; r++) {
    parsed.clear();
    for (const auto& e : exprs) {
      auto s = cron::Parse(e);
      if (!s) {
        fprintf(stderr, "refused %s: %s\n", e.c_str(), s.error().c_str());
        return 1;
      }
      parsed.push_back(*s);
    }
  }
  double parseUs = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / (rounds * exprs.size());

  auto from = std::chrono::system_clock::now();
  size_t sink = 0;
  t0 = Clock::now();
  for (int r = 0; r < rounds; r++)
    for (const auto& s : parsed) sink += s.Next(from + std::chrono::minutes(r * 997)).has_value();
  double nextUs = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / (rounds * parsed.size());

  time_t base = time(nullptr);
  t0 = Clock::now();
  for (int r = 0; r < rounds * 1000; r++) {
    time_t t = base + r * 61;
    struct tm tm {};
    localtime_r(&t, &tm);
    sink += size_t(mktime(&tm) & 1);
  }
  double peerUs = std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / (rounds * 1000);

  printf("cron: %zu expressions, %d rounds\n", exprs.size(), rounds);
  printf("  parse:            %.2f µs per expression\n", parseUs);
  printf("  next time:        %.2f µs per expression (goal < 50 µs)\n", nextUs);
  printf("  peer (libc localtime_r + mktime): %.2f µs per conversion\n", peerUs);
  if (sink == 0) printf("  (no next time found)\n");
  return nextUs < 50 ? 0 : 1;
}
