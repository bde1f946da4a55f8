// The database file of one server: a write pool used under the database's
// write lock, a read pool used without it, the schema and start-up
// migrations, and the transaction object of multi-statement writes.
//
// Every write to the main tables goes through a Database's WriteExec,
// WriteExecContext, WriteBegin or LockedWriter(); reads go to the read pool
// and see the last committed state (write-ahead logging).
//
// The statement-level functions below (WriteExec, Tx, ReadQuery, ...) speak
// the SQLite layer's terms and throw its Error, like the Reader and Writer
// handed to the agent code. They are the material of the stores of this
// folder and of the agent and API-key stores, which own tables of their own;
// every store function answers with Result/Status (see Guard).
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/context.h"
#include "core/result.h"
#include "db/types.h"

namespace fl::db {

class Tx;

// One server's database: <dataDir>/FernLathe.db with a write pool used under
// this object's write lock and a read pool used without it. The App owns one
// (opened in start, closed in stop after everything that uses it) and hands
// it to the stores' callers; every store function takes it first. Two
// instances on two folders share nothing.
class Database {
 public:
  Database();
  ~Database();  // closes (background writes joined first)
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens <dataDir>/FernLathe.db (creating the folder and file), creates and
  // migrates the schema, and, when restartCleanup is set (start-up passes
  // true), closes answers a previous run left streaming. The error names the
  // failing step in front of the cause. Called once, or again after Close.
  Status Open(const std::string& dataDir, bool restartCleanup = false);
  // Joins the background writes, then closes both pools for good; statements
  // fail afterwards, Ready stays true. Safe to call twice.
  void Close();
  // True once Open has opened the write pool.
  bool Ready() const { return writePool_ != nullptr; }

  // The read pool, for code outside the stores that runs its own queries
  // (fails every query before Open).
  Reader& ReadPool();
  // The Writer handed to the agent code: Exec under the write lock, queries
  // on the read pool.
  Writer& LockedWriter();

  // One statement on the write pool under the write lock. The lock is taken
  // regardless of ctx; ctx only governs the statement itself.
  ExecResult WriteExec(std::string_view sql, const Args& args = {});
  ExecResult WriteExecContext(const ContextPtr& ctx, std::string_view sql, const Args& args = {});

  // Takes the write lock and begins a transaction. When BEGIN fails the lock
  // is released before the Error is thrown.
  Tx WriteBegin();

  // Stamps the session's last-read time off the caller's thread. One worker
  // ("mark-read", started with the first mark) writes every mark waiting,
  // one per session, in one transaction: a burst of chat reads is one write,
  // not a thread and a commit each. Close writes what still waits and joins
  // the worker before the connections close. A failed mark is dropped (the
  // next read of the session sets it again).
  void QueueReadMark(const std::string& sessionID);

  // Runs fn holding the write lock without touching the write pool: the
  // search store's own write batches (on its own connections to the same
  // file) take their turn with this database's writes this way, instead of
  // racing them for the file's lock with busy back-off sleeps.
  void WithWriteLock(const std::function<void()>& fn);

  // Store helpers: queries on the read pool (Query throws, QueryRow reports).
  Rows ReadQuery(std::string_view sql, const Args& args = {});
  Row ReadRow(std::string_view sql, const Args& args = {});

  // For Open's own reads and for tests: one statement on the write pool
  // without the lock (only safe while nothing else uses the database).
  Row WritePoolRow(std::string_view sql, const Args& args = {});
  Rows WritePoolQuery(std::string_view sql, const Args& args = {});

 private:
  struct Impl;
  Pool& writePool();
  void writeReadMarks();
  std::shared_ptr<Pool> writePool_;
  std::shared_ptr<Pool> readPool_;
  bool closed_ = false;
  std::unique_ptr<Impl> impl_;
};

// A transaction on the write pool that holds the write lock for its whole
// life. It rolls back and releases the lock when destroyed uncommitted, so
// every way out of a scope (return, exception) ends it. The lock is not
// re-entrant: inside a transaction never call WriteExec or WriteBegin.
class Tx {
 public:
  Tx(Tx&& o) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  ExecResult Exec(std::string_view sql, const Args& args = {});
  Rows Query(std::string_view sql, const Args& args = {});
  Row QueryRow(std::string_view sql, const Args& args = {});
  // Commits and releases the lock. A failed commit rolls back and throws.
  void Commit();
  // Rolls back and releases the lock; safe to call more than once.
  void Rollback();

 private:
  friend class Database;
  Tx(std::unique_lock<std::mutex> lk, Pool::Lease lease);
  void finish();
  std::unique_lock<std::mutex> lock_;
  std::optional<Pool::Lease> conn_;
  bool done_ = false;
};

// The edge of a store function: runs its body, which may throw the SQLite
// layer's Error (or any other exception, such as a JSON error), and returns
// the body's value or the exception's text. A body that returns nothing gives
// a Status.
template <class F>
auto Guard(F&& body) -> Result<std::invoke_result_t<F&>> {
  using T = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<T>) {
      body();
      return Ok();
    } else {
      return Result<T>(body());
    }
  } catch (const std::exception& e) {
    return Err(e.what());
  }
}

}  // namespace fl::db
