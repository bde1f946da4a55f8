#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "log/fold.h"
#include "log/log.h"

using namespace fl::log;
using namespace std::chrono_literals;

namespace {

// Keeps every record it is given.
class Keep : public Handler {
 public:
  bool Enabled(Level) const override { return true; }
  std::string Handle(const Record& r) override {
    std::lock_guard lk(mu);
    records.push_back(r);
    return "";
  }
  HandlerPtr WithAttrs(std::vector<Attr>) override { return nullptr; }
  HandlerPtr WithGroup(std::string) override { return nullptr; }

  std::mutex mu;
  std::vector<Record> records;
};

Record rec(Level l, std::string msg, std::string ip) {
  Record r;
  r.level = l;
  r.msg = std::move(msg);
  r.attrs.emplace_back("ip", ip);
  return r;
}

std::string attr(const Record& r, const std::string& key) {
  for (const auto& a : r.attrs) {
    if (a.key != key) continue;
    if (auto* s = std::get_if<std::string>(&a.value.v)) return *s;
    if (auto* u = std::get_if<uint64_t>(&a.value.v)) return std::to_string(*u);
    return "?";
  }
  return "";
}

struct Fixture {
  Fixture(size_t maxKeys = 4096) : keep(std::make_shared<Keep>()), fold(NewFoldingHandler(keep, 10s, maxKeys)) {
    fold->SetClockForTest([this] { return now; });
  }
  std::shared_ptr<Keep> keep;
  std::shared_ptr<FoldingHandler> fold;
  std::chrono::steady_clock::time_point now{};
};

}  // namespace

// A flood from one address is its first record and, once the interval is
// over, one record with the count of the repeats; other addresses, levels
// and messages are their own.
TEST(LogFold, RepeatsOfOneKeyBecomeOneCountedRecord) {
  Fixture f;
  for (int i = 0; i < 1000; i++) f.fold->HandleFolded(rec(Level::Warn, "refused", "10.0.0.1"), "10.0.0.1");
  f.fold->HandleFolded(rec(Level::Warn, "refused", "10.0.0.2"), "10.0.0.2");
  f.fold->HandleFolded(rec(Level::Info, "refused", "10.0.0.1"), "10.0.0.1");
  f.fold->HandleFolded(rec(Level::Warn, "other", "10.0.0.1"), "10.0.0.1");
  ASSERT_EQ(f.keep->records.size(), 4u);
  EXPECT_EQ(attr(f.keep->records[0], "repeated"), "");

  // Within the interval, ordinary records pass and write no count yet.
  f.now += 9s;
  f.fold->Handle(rec(Level::Info, "ordinary", "-"));
  ASSERT_EQ(f.keep->records.size(), 5u);

  // After it, the next record of any kind writes the counts first; keys
  // that did not repeat write none.
  f.now += 2s;
  f.fold->Handle(rec(Level::Info, "ordinary", "-"));
  ASSERT_EQ(f.keep->records.size(), 7u);
  const Record& count = f.keep->records[5];
  EXPECT_EQ(count.msg, "refused");
  EXPECT_EQ(count.level, Level::Warn);
  EXPECT_EQ(attr(count, "ip"), "10.0.0.1");
  EXPECT_EQ(attr(count, "repeated"), "999");
  EXPECT_EQ(f.keep->records[6].msg, "ordinary");

  // A new interval starts with a record written again.
  f.fold->HandleFolded(rec(Level::Warn, "refused", "10.0.0.1"), "10.0.0.1");
  EXPECT_EQ(f.keep->records.size(), 8u);
  EXPECT_EQ(attr(f.keep->records[7], "repeated"), "");
}

// Flush writes the counts of intervals still open (at shut-down).
TEST(LogFold, FlushWritesOpenCounts) {
  Fixture f;
  for (int i = 0; i < 3; i++) f.fold->HandleFolded(rec(Level::Info, "http request", "a"), "a 401");
  f.fold->Flush();
  ASSERT_EQ(f.keep->records.size(), 2u);
  EXPECT_EQ(attr(f.keep->records[1], "repeated"), "2");
  f.fold->Flush();
  EXPECT_EQ(f.keep->records.size(), 2u);
}

// Past the bound on keys (many addresses at once), the rest of a message's
// records are folded together, so memory and lines stay bounded.
TEST(LogFold, KeysAreBounded) {
  Fixture f(3);
  for (int i = 0; i < 100; i++) {
    std::string ip = "10.0.0." + std::to_string(i);
    f.fold->HandleFolded(rec(Level::Warn, "refused", ip), ip);
  }
  // Three keys and one shared bucket.
  ASSERT_EQ(f.keep->records.size(), 4u);
  f.fold->Flush();
  ASSERT_EQ(f.keep->records.size(), 5u);
  EXPECT_EQ(attr(f.keep->records[4], "repeated"), "96");
  EXPECT_EQ(attr(f.keep->records[4], "keys"), "many");
  EXPECT_EQ(attr(f.keep->records[4], "ip"), "");
}

// Without a folding handler as the process's output, nothing is folded.
TEST(LogFold, PlainOutputsWriteEveryRecord) {
  auto keep = std::make_shared<Keep>();
  auto before = Default();
  SetDefault(keep);
  for (int i = 0; i < 5; i++) LogFolded(Level::Warn, "refused", "a", {{"ip", "a"}});
  SetDefault(before);
  EXPECT_EQ(keep->records.size(), 5u);
}
