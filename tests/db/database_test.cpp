/*
 * Checks the database wrapper itself: one writer at a time, release of the write lock, connection
 * settings, cancellation and closing. A transaction holds the write lock until it commits, rolls
 * back or is destroyed, and other writers wait, while readers go on and see only committed rows.
 * Many checks therefore end with one more write, which would get stuck if the lock had been kept.
 */
#include <atomic>
#include <thread>

#include "support/db_fixture.h"

namespace fl::test {
namespace {

using WriterTest = DbTest;

TEST_F(WriterTest, TransactionBlocksConcurrentWriteUntilCommit) {
  std::atomic<bool> started{false}, finished{false};
  int64_t txRow = 0;
  // Declared outside the block so that the join comes after the transaction has ended. Joining
  // inside it would wait forever, as the thread itself waits for the lock.
  std::thread other;
  {
    auto tx = database.WriteBegin();
    other = std::thread([&] {
      started = true;
      database.WriteExec("INSERT INTO chat_quick_send (label, command) VALUES ('other', 'x')");
      finished = true;
    });
    while (!started) std::this_thread::yield();
    // Give the other writer every chance to run if the lock did not hold it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(finished.load());
    txRow = tx.Exec("INSERT INTO chat_quick_send (label, command) VALUES ('tx', 'x')").lastInsertId;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_quick_send"), 0) << "uncommitted rows are invisible to readers";
    tx.Commit();
  }
  other.join();
  EXPECT_TRUE(finished.load());
  // Count returns the first number of the row, here an id. The value txRow + 1 shows that the
  // waiting insert came directly after the one in the transaction.
  EXPECT_EQ(Count("SELECT id FROM chat_quick_send WHERE label = 'other'"), txRow + 1)
      << "the waiting write ran after the transaction";
}

TEST_F(WriterTest, LockIsReleasedOnEveryWayOut) {
  // A failing single statement.
  EXPECT_THROW(database.WriteExec("INSERT INTO no_such_table VALUES (1)"), sqlite::Error);
  database.WriteExec("INSERT INTO chat_quick_send (label, command) VALUES ('a', 'a')");
  // A transaction abandoned by an exception rolls back.
  try {
    auto tx = database.WriteBegin();
    tx.Exec("INSERT INTO chat_quick_send (label, command) VALUES ('b', 'b')");
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  database.WriteExec("INSERT INTO chat_quick_send (label, command) VALUES ('c', 'c')");
  // "b" is missing because leaving the try block destroyed the transaction without a commit.
  EXPECT_EQ(Text("SELECT group_concat(label, '') FROM (SELECT label FROM chat_quick_send ORDER BY id)"), "ac");
  // A failed statement inside a transaction, then an explicit rollback.
  {
    auto tx = database.WriteBegin();
    EXPECT_THROW(tx.Exec("INSERT INTO no_such_table VALUES (1)"), sqlite::Error);
    tx.Rollback();
    // A second rollback does nothing.
    tx.Rollback();
  }
  database.WriteExec("INSERT INTO chat_quick_send (label, command) VALUES ('d', 'd')");
}

TEST_F(WriterTest, WriterReadsWhatExecCommitted) {
  auto& w = database.LockedWriter();
  auto id = w.Exec("INSERT INTO chat_quick_send (label, command) VALUES (?, ?)", {"x", "y"}).lastInsertId;
  auto r = w.QueryRow("SELECT command FROM chat_quick_send WHERE id = ?", {id});
  EXPECT_EQ(r.Text(0), "y");
  // No row has this id yet. The result reports that through Found and Err instead of throwing.
  auto none = w.QueryRow("SELECT command FROM chat_quick_send WHERE id = ?", {id + 1});
  EXPECT_FALSE(none.Found());
  ASSERT_NE(none.Err(), nullptr);
  EXPECT_TRUE(none.Err()->NoRows());
  EXPECT_EQ(w.Query("SELECT * FROM chat_quick_send").size(), 1u);
}

TEST_F(WriterTest, SecondWriteConnectionHasForeignKeys) {
  // While a transaction holds one write connection, a second one is opened.
  auto tx = database.WriteBegin();
  // SQLite keeps foreign_keys and busy_timeout per connection, so a newly opened one must be given
  // both. The timeout is in milliseconds, hence ten seconds.
  EXPECT_EQ(database.WritePoolRow("PRAGMA foreign_keys").Int(0), 1);
  EXPECT_EQ(database.WritePoolRow("PRAGMA busy_timeout").Int(0), 10000);
  tx.Rollback();
}

TEST_F(WriterTest, CancelledContextStopsStatement) {
  auto ctx = Context::WithCancel(Context::Background());
  // Cancelled before the statement starts, so nothing may be inserted. The plain write at the end
  // shows that the writer is still usable.
  ctx->Cancel();
  try {
    database.WriteExecContext(ctx, "INSERT INTO chat_quick_send (label, command) VALUES ('a', 'a')");
    ADD_FAILURE() << "statement ran";
  } catch (const sqlite::Error& e) {
    EXPECT_EQ(e.kind(), sqlite::Error::Kind::Cancelled);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_quick_send"), 0);
  database.WriteExec("INSERT INTO chat_quick_send (label, command) VALUES ('a', 'a')");
}

TEST(CloseDBTest, StatementsFailAfterClose) {
  TempDir d;
  db::Database database;
  ASSERT_TRUE(database.Open(d.str(), true).ok());
  database.Close();
  // Ready stays true after closing, so it does not tell whether statements can still run.
  EXPECT_TRUE(database.Ready());
  EXPECT_THROW(database.WriteExec("SELECT 1"), sqlite::Error);
  EXPECT_THROW(database.ReadQuery("SELECT 1"), sqlite::Error);
  EXPECT_THROW(database.WriteBegin(), sqlite::Error);
  database.Close();  // twice is harmless
}

}  // namespace
}  // namespace fl::test
