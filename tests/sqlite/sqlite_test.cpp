/*
 * Exercises the SQLite layer against real database files in temporary folders: time conversion,
 * splitting of lists, binding of arguments and the connection pool. The pool tests depend on
 * scope, since a connection goes back when its handle is destroyed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "sqlite/sqlite.h"
#include "support/support.h"

namespace fl::sqlite {
namespace {

TEST(DBTime, FormatAndParse) {
  // 1735732800 is 2025-01-01 12:00:00 UTC; the added 999 ms must not push it to 12:00:01.
  auto t = std::chrono::system_clock::from_time_t(1735732800) + std::chrono::milliseconds(999);
  EXPECT_EQ(FormatDBTime(t), "2025-01-01 12:00:00") << "fractions are cut, never rounded up";
  struct Case {
    const char* in;
    const char* stored;  // nullptr: rejected
  };
  const Case cases[] = {
      {"2025-01-01 12:00:00", "2025-01-01 12:00:00"},
      {"2025-01-01T12:00:00Z", "2025-01-01 12:00:00"},
      {"2025-01-01T12:00:00.5Z", "2025-01-01 12:00:00"},
      {"2025-01-01T14:30:00+02:30", "2025-01-01 12:00:00"},
      {"2025-01-01T06:00:00-06:00", "2025-01-01 12:00:00"},
      {"2025-01-01", nullptr},
      {"yesterday", nullptr},
      {"2025-01-01 12:00:00 junk", nullptr},
  };
  for (const auto& c : cases) {
    auto p = ParseDBTime(c.in);
    if (!c.stored) {
      EXPECT_FALSE(p) << c.in;
      continue;
    }
    ASSERT_TRUE(p) << c.in;
    // Times with an offset are turned into UTC: 14:30 at +02:30 and 06:00 at -06:00 are both
    // 12:00.
    EXPECT_EQ(FormatDBTime(*p), c.stored) << c.in;
  }
}

TEST(Chunks, SplitsWithoutLoss) {
  std::vector<int> v(1201);
  for (int i = 0; i < 1201; ++i) v[size_t(i)] = i;
  auto cs = Chunks(v, 500);
  // 1201 items make chunks of 500, 500 and 201.
  ASSERT_EQ(cs.size(), 3u);
  EXPECT_EQ(cs[2].size(), 201u);
  EXPECT_EQ(cs[2].back(), 1200);
  EXPECT_TRUE(Chunks(std::vector<int>{}).empty());
  EXPECT_EQ(Placeholders(3), "?, ?, ?");
}

TEST(Conn, BindsValuesNeverSplices) {
  test::TempDir d;
  auto c = Conn::Open((d.path() / "t.db").string());
  // The columns have no declared type, so SQLite stores each value in the type it was bound with;
  // typeof(c) relies on that.
  c->Exec(nullptr, "CREATE TABLE t (a, b, c, d)", {});
  std::string hostile = "x'); DROP TABLE t; --";
  // 1 << 40 does not fit in 32 bits, so a narrowed integer would show.
  c->Exec(nullptr, "INSERT INTO t VALUES (?, ?, ?, ?)", {hostile, int64_t(1) << 40, 2.5, nullptr});
  auto r = c->QueryRow(nullptr, "SELECT a, b, c, d, typeof(c) FROM t", {});
  EXPECT_EQ(r.Text(0), hostile);
  EXPECT_EQ(r.Int(1), int64_t(1) << 40);
  EXPECT_DOUBLE_EQ(r.Real(2), 2.5);
  EXPECT_TRUE(r.IsNull(3));
  EXPECT_EQ(r.Text(4), "real");
  EXPECT_THROW(c->Exec(nullptr, "INSERT INTO t VALUES (?, ?, ?, ?)", {1}), Error) << "argument count is checked";
}

TEST(Pool, SetupRunsOnEveryConnectionAndCheckoutBlocks) {
  test::TempDir d;
  Pool pool((d.path() / "p.db").string(), Pool::Options{2, {"PRAGMA busy_timeout=1234"}, {}});
  auto a = pool.Acquire();
  auto b = pool.Acquire();
  // busy_timeout belongs to a connection and is not saved in the file, so finding 1234 on both
  // proves that the setup ran twice.
  EXPECT_EQ(a->QueryRow(nullptr, "PRAGMA busy_timeout", {}).Int(0), 1234);
  EXPECT_EQ(b->QueryRow(nullptr, "PRAGMA busy_timeout", {}).Int(0), 1234);
  std::atomic<bool> got{false};
  std::thread t([&] {
    auto c = pool.Acquire();
    got = true;
  });
  // A thread that starts late also leaves got false, so a slow machine cannot fail the next check.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(got.load()) << "a third checkout waits for a free connection";
  { auto released = std::move(a); }
  // Returns only if giving back a lets the waiting thread through. The count of 2 below shows that
  // it reused a connection.
  t.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(pool.OpenCount(), 2);
  pool.Close();
  EXPECT_THROW(pool.Acquire(), Error);
}

TEST(Pool, IdleConnectionsAreClosed) {
  test::TempDir d;
  Pool pool((d.path() / "p.db").string(), Pool::Options{2, {}, std::chrono::nanoseconds(1)});
  { auto a = pool.Acquire(); }
  // 2 ms is far beyond the idle limit of 1 ns, so the first connection has expired by the next
  // checkout.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  { auto b = pool.Acquire(); }
  EXPECT_LE(pool.OpenCount(), 1);
}

}  // namespace
}  // namespace fl::sqlite
