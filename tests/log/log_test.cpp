/*
 * Checks the log from the text of one record up to the outputs that write it. The format tests
 * compare whole lines, while the output tests push records through file and text handlers in a
 * temporary folder and read back what reached the disk. Size caps are tested by flooding a
 * handler: a non-empty answer from Handle means the record was dropped, and these answers are
 * matched against Dropped and the count lines in the output. The last two tests put a shared
 * AsyncWriter between handlers and files, so they must call Sync or Stop before checking the
 * results.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "log/file_handler.h"
#include "log/text_handler.h"
#include "log/log.h"
#include "support/support.h"

using namespace fl::log;
using namespace std::chrono_literals;

namespace {

// Formats without a time, so the expected text does not depend on the clock.
std::string line(std::string msg, std::vector<Attr> attrs) {
  Record r;
  r.hasTime = false;
  r.level = Level::Info;
  r.msg = std::move(msg);
  r.attrs = std::move(attrs);
  return FormatRecord(r);
}

}  // namespace

TEST(LogFormat, Quoting) {
  struct Case {
    std::string value, want;
  };
  // Empty text, spaces, "=", quotes, control bytes, invalid UTF-8 and invisible characters force
  // quoting. A backslash alone does not, and printable non-ASCII text stays bare.
  std::vector<Case> cases = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {"back\\slash", "back\\slash"},
      {"bell\a", "\"bell\\a\""},
      {"ctl\x01", "\"ctl\\x01\""},
      {"\xff\xfe", "\"\\xff\\xfe\""},
      {"中文", "中文"},
      {"nb\u00a0sp", "\"nb\\u00a0sp\""},
      {"zw\u200bj", "\"zw\\u200bj\""},
  };
  for (auto& c : cases) EXPECT_EQ(QuoteIfNeeded(c.value), c.want) << c.value;
}

TEST(LogFormat, RecordLine) {
  EXPECT_EQ(line("server starting", {}), "level=INFO msg=\"server starting\"\n");
  EXPECT_EQ(line("http request", {{"method", "GET"}, {"status", 200}, {"ok", true}, {"ratio", 0.5}, {"big", 1e21},
                                  {"dur", 1500ms}, {"n", uint64_t(7)}, {"empty", ""}}),
            "level=INFO msg=\"http request\" method=GET status=200 ok=true ratio=0.5 big=1e+21 dur=1.5s n=7 empty=\"\"\n");

  Record r;
  r.level = Level::Warn;
  r.msg = "m";
  // The microseconds are there to show that only milliseconds are printed: .123456 becomes .123.
  r.time = std::chrono::system_clock::from_time_t(1740837909) + 123456us;
  // Times are printed in local time, and tzset makes the C library read the changed TZ. The same
  // instant is 14:05:09 with "Z" in UTC and 22:05:09 with "+08:00" in Shanghai.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatRecord(r), "time=2025-03-01T14:05:09.123Z level=WARN msg=m\n");
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  EXPECT_EQ(FormatRecord(r), "time=2025-03-01T22:05:09.123+08:00 level=WARN msg=m\n");
  // TZ holds for the whole process and would otherwise shift the local dates later tests use in
  // file names.
  unsetenv("TZ");
  tzset();
}

TEST(LogFormat, Durations) {
  struct Case {
    Duration d;
    std::string want;
  };
  // From one second up, the value is split into units: 3723s is 3600 + 120 + 3, so 1h2m3s, and
  // zero parts after the first stay, as in 2h0m0s. Below a second, one unit takes a fraction.
  std::vector<Case> cases = {
      {0ns, "0s"},         {1ns, "1ns"},         {3us, "3µs"},          {250ms, "250ms"},
      {1500ms, "1.5s"},    {90s, "1m30s"},       {3723s, "1h2m3s"},     {1234567ns, "1.234567ms"},
      {-1500ms, "-1.5s"},  {2h, "2h0m0s"},
  };
  for (auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(LogOutputs, LevelsPerOutput) {
  fl::test::TempDir d;
  std::string err;
  auto file = NewFileHandler(d.str(), "fernlathe", 7, err);
  ASSERT_TRUE(file) << err;
  auto errPath = d.path() / "stderr.txt";
  FILE* f = fopen(errPath.c_str(), "w");
  // One record goes to both outputs and each applies its own level: the text handler takes errors
  // only, the file takes Info as well but not Debug.
  auto fan = NewMultiHandler({NewTextHandler(fileno(f), Level::Error), file});
  auto old = Default();
  SetDefault(fan);
  Debug("dropped");
  Info("info rec");
  Error("error rec");
  // The default handler is shared by the whole process, so it is put back before the descriptor
  // under the text handler is closed.
  SetDefault(old);
  fflush(f);
  fclose(f);
  std::string day = fl::test::ReadFile(d.path() / ("fernlathe-" + LocalDate(std::chrono::system_clock::now()) + ".log"));
  EXPECT_EQ(day.find("dropped"), std::string::npos);
  EXPECT_NE(day.find("msg=\"info rec\""), std::string::npos);
  EXPECT_NE(day.find("msg=\"error rec\""), std::string::npos);
  std::string se = fl::test::ReadFile(errPath);
  EXPECT_EQ(se.find("info rec"), std::string::npos);
  EXPECT_NE(se.find("error rec"), std::string::npos);

  // After Close the fan-out still accepts records; the file gets nothing.
  file->Close();
  Record r;
  r.time = std::chrono::system_clock::now();
  r.msg = "after close";
  fan->Handle(r);
  EXPECT_EQ(fl::test::ReadFile(d.path() / ("fernlathe-" + LocalDate(r.time) + ".log")).find("after close"),
            std::string::npos);
}

TEST(LogOutputs, RetentionByModificationTime) {
  fl::test::TempDir d;
  // Writes a one-byte file and sets its modification time back by the given age, which is what
  // retention goes by.
  auto setAge = [&](const std::string& name, std::chrono::seconds age) {
    auto p = d.Write(name, "x");
    struct utimbuf t;
    t.actime = t.modtime = time(nullptr) - age.count();
    utime(p.c_str(), &t);
    return p;
  };
  // One second past the seven days is enough for removal. The 1999 name below survives because its
  // file is an hour old, and the 30-day-old one because its prefix is not this log's.
  auto old = setAge("fernlathe-2020-01-01.log", 7 * 24h + 1s);
  auto recent = setAge("fernlathe-2020-01-02.log", 6 * 24h);
  auto oldNameRecent = setAge("fernlathe-1999-01-01.log", 1h);
  auto other = setAge("other-2020-01-01.log", 30 * 24h);
  std::string err;
  // Opening the handler is what removes old files, so nothing needs to be logged.
  ASSERT_TRUE(NewFileHandler(d.str(), "fernlathe", 7, err)) << err;
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_TRUE(std::filesystem::exists(recent));
  EXPECT_TRUE(std::filesystem::exists(oldNameRecent));
  EXPECT_TRUE(std::filesystem::exists(other));
}

TEST(LogOutputs, DaySwitchAndUnusableFolder) {
  fl::test::TempDir d;
  std::string err;
  auto h = NewFileHandler(d.str(), "fernlathe", 7, err);
  ASSERT_TRUE(h);
  auto tomorrow = std::chrono::system_clock::now() + 24h;
  // Moves the handler's clock, not the system's, past midnight; the next record then has to switch
  // files.
  h->SetClockForTest([&] { return tomorrow; });
  Record r;
  r.time = tomorrow;
  r.msg = "next day";
  EXPECT_EQ(h->Handle(r), "");
  EXPECT_EQ(h->CurrentDate(), LocalDate(tomorrow));
  EXPECT_NE(fl::test::ReadFile(d.path() / ("fernlathe-" + LocalDate(tomorrow) + ".log")).find("next day"), std::string::npos);
  // A record dated earlier reopens the clock's day, never an older file.
  r.time = std::chrono::system_clock::now() - 48h;
  r.msg = "late record";
  h->Handle(r);
  EXPECT_EQ(h->CurrentDate(), LocalDate(tomorrow));
  EXPECT_FALSE(std::filesystem::exists(d.path() / ("fernlathe-" + LocalDate(r.time) + ".log")));

  // A folder cannot be created below a regular file, so the open fails with a null handler and the
  // reason in err.
  auto plain = d.Write("plainfile", "x");
  auto bad = NewFileHandler((plain / "logs").string(), "fernlathe", 7, err);
  EXPECT_FALSE(bad);
  EXPECT_EQ(err.rfind("create log dir: ", 0), 0u) << err;
}

namespace {

// Adds up the direct entries only, so it expects a flat folder of files.
uint64_t folderBytes(const std::filesystem::path& dir) {
  uint64_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) n += e.file_size();
  return n;
}

}  // namespace

TEST(LogOutputs, DayFileAndFolderStopGrowingAtTheirCaps) {
  fl::test::TempDir d;
  std::string err;
  // Old day files already fill most of the folder's room: the oldest go.
  d.Write("fernlathe-2020-01-01.log", std::string(30000, 'a'));
  d.Write("fernlathe-2020-01-02.log", std::string(30000, 'b'));
  d.Write("fernlathe-2020-01-03.log", std::string(10000, 'c'));
  // 20000 bytes for a day file, 50000 for the folder. The old files hold 70000. Without the first
  // they hold 40000, which leaves no room for a full day file; without the second, 10000, which
  // does.
  FileLimits lim{20000, 50000};
  // The retention of 100000 days keeps age out of it, so only the folder cap can remove files.
  auto h = NewFileHandler(d.str(), "fernlathe", 100000, err, lim);
  ASSERT_TRUE(h) << err;
  EXPECT_FALSE(std::filesystem::exists(d.path() / "fernlathe-2020-01-01.log"));
  EXPECT_FALSE(std::filesystem::exists(d.path() / "fernlathe-2020-01-02.log"));
  EXPECT_TRUE(std::filesystem::exists(d.path() / "fernlathe-2020-01-03.log"));

  Record r;
  r.time = std::chrono::system_clock::now();
  r.msg = "http request";
  r.attrs = {Attr{"path", std::string(100, 'p')}};
  int failed = 0;
  // The path alone makes 1000 records exceed 100000 bytes, far past the file's cap.
  for (int i = 0; i < 1000; i++)
    if (!h->Handle(r).empty()) failed++;
  EXPECT_GT(failed, 0);
  EXPECT_EQ(h->Dropped(), uint64_t(failed));
  auto today = d.path() / ("fernlathe-" + h->CurrentDate() + ".log");
  EXPECT_LE(std::filesystem::file_size(today), lim.maxFileBytes);
  EXPECT_LE(folderBytes(d.path()), lim.maxDirBytes);
  // Close adds the line with the drop count, so the text is read after it. The size is then
  // checked again, because that line too must fit under the cap.
  h->Close();
  std::string text = fl::test::ReadFile(today);
  EXPECT_NE(text.find("msg=\"log size limit reached, dropping lines\""), std::string::npos);
  EXPECT_NE(text.find("msg=\"log lines dropped\" count=" + std::to_string(failed)), std::string::npos) << text.substr(text.size() - 400);
  EXPECT_LE(std::filesystem::file_size(today), lim.maxFileBytes);
}

TEST(LogOutputs, StandardErrorKeepsADayBudget) {
  fl::test::TempDir d;
  auto path = d.path() / "stderr.txt";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  auto now = std::chrono::system_clock::now();
  auto h = NewTextHandler(fileno(f), Level::Info, TextLimits{8000});
  // The clock reads now by reference, so adding 24h to it below moves the handler to the next day.
  h->SetClockForTest([&] { return now; });
  Record r;
  r.time = now;
  r.msg = "http request";
  r.attrs = {Attr{"path", std::string(100, 'p')}};
  // Sends n records and returns how many were refused.
  auto send = [&](int n) {
    int failed = 0;
    for (int i = 0; i < n; i++)
      if (!h->Handle(r).empty()) failed++;
    return failed;
  };
  int firstDay = send(200);
  EXPECT_GT(firstDay, 0);
  EXPECT_EQ(h->Dropped(), uint64_t(firstDay));
  auto size = std::filesystem::file_size(path);
  EXPECT_LE(size, 8000u);
  EXPECT_EQ(send(10), 10) << "the spent budget still drops";
  EXPECT_EQ(std::filesystem::file_size(path), size);

  // The next day opens with the count of the last one's drops and a fresh
  // budget; Finish writes the count of the drops since.
  now += 24h;
  // None refused shows that the budget is fresh, even with the first day's count line written into
  // it.
  EXPECT_EQ(send(10), 0);
  int secondDay = send(200);
  h->Finish();
  fclose(f);
  std::string text = fl::test::ReadFile(path);
  struct Want {
    const char* name;
    std::string needle;
  };
  // The extra 10 are the records sent after the budget was spent but before the day changed. The
  // second count starts again from zero.
  for (const auto& w : {Want{"first day's count", "msg=\"log lines dropped\" count=" + std::to_string(firstDay + 10)},
                        Want{"second day's count", "msg=\"log lines dropped\" count=" + std::to_string(secondDay)},
                        Want{"notice", "msg=\"log size limit reached, dropping lines\" max_day_bytes=8000"}})
    EXPECT_NE(text.find(w.needle), std::string::npos) << w.name;
  // Finish has reported the drops, so the counter is back at zero.
  EXPECT_EQ(h->Dropped(), 0u);
}

TEST(LogOutputs, WriterThreadDeliversEveryLineInOrder) {
  fl::test::TempDir d;
  auto path = d.path() / "out.txt";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  // A small bound so appenders also wait for room.
  auto writer = std::make_shared<AsyncWriter>(4096);
  auto h = NewTextHandler(fileno(f), Level::Info, TextLimits{}, writer);
  constexpr int kThreads = 8, kLines = 2000;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++)
    ts.emplace_back([&, t] {
      Record r;
      r.hasTime = false;
      r.msg = "line";
      for (int i = 0; i < kLines; i++) {
        r.attrs = {Attr{"t", t}, Attr{"i", i}};
        h->Handle(r);
      }
    });
  for (auto& t : ts) t.join();
  // All appenders have been joined, so no new lines arrive while the writer delivers what is still
  // queued.
  writer->Stop();
  // After Stop, lines are written by their callers at once.
  Record last;
  last.hasTime = false;
  last.msg = "after stop";
  EXPECT_EQ(h->Handle(last), "");
  fclose(f);

  std::string text = fl::test::ReadFile(path);
  // The number each thread's next line must carry. Threads may interleave freely: after "t=3 i=0"
  // any other thread may follow, but the next line of thread 3 must be i=1.
  std::vector<int> next(kThreads, 0);
  size_t lines = 0;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    std::string l = text.substr(at, end - at);
    at = end + 1;
    int t = -1, i = -1;
    // Passes over lines of another shape, such as the "after stop" record.
    if (sscanf(l.c_str(), "level=INFO msg=line t=%d i=%d", &t, &i) != 2) continue;
    lines++;
    // Stops the test on a bad number, since t is used as an index next.
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    EXPECT_EQ(i, next[t]) << "thread " << t << " out of order";
    next[t] = i + 1;
  }
  EXPECT_EQ(lines, size_t(kThreads * kLines));
  EXPECT_NE(text.find("msg=\"after stop\""), std::string::npos);
}

TEST(LogOutputs, WriterThreadKeepsTheCapsAndCountsFailedWrites) {
  fl::test::TempDir d;
  std::string err;
  auto writer = std::make_shared<AsyncWriter>();
  FileLimits lim{20000, 50000};
  auto file = NewFileHandler(d.str(), "fernlathe", 7, err, lim, writer);
  ASSERT_TRUE(file) << err;
  // /dev/full fails every write: its lines are dropped and counted.
  int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  auto failing = NewTextHandler(full, Level::Info, TextLimits{}, writer);

  Record r;
  r.time = std::chrono::system_clock::now();
  r.msg = "http request";
  r.attrs = {Attr{"path", std::string(100, 'p')}};
  int refused = 0;
  for (int i = 0; i < 1000; i++) {
    // The cap is judged while the record is handed over, so the answer tells of it at once. A
    // failed write shows only when the writer thread tries it, so the other handler's answer is
    // not counted.
    if (!file->Handle(r).empty()) refused++;
    failing->Handle(r);
  }
  // Waits for the queued writes; before that, the failing handler's count could still be rising.
  writer->Sync();
  EXPECT_GT(refused, 0);
  EXPECT_EQ(file->Dropped(), uint64_t(refused));
  EXPECT_EQ(failing->Dropped(), 1000u);
  auto today = d.path() / ("fernlathe-" + file->CurrentDate() + ".log");
  file->Close();
  writer->Stop();
  // Closed only after the writer has stopped and can no longer write to it.
  close(full);
  std::string text = fl::test::ReadFile(today);
  EXPECT_LE(text.size(), lim.maxFileBytes);
  // Counts the records in the file: together with the refused ones they must make up the 1000
  // sent, so none is lost without being counted.
  EXPECT_EQ(size_t(1000 - refused), [&] {
    size_t n = 0;
    for (size_t at = text.find("msg=\"http request\""); at != std::string::npos; at = text.find("msg=\"http request\"", at + 1)) n++;
    return n;
  }());
  EXPECT_NE(text.find("msg=\"log lines dropped\" count=" + std::to_string(refused)), std::string::npos);
}
