#include "db/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <condition_variable>
#include <memory>
#include <system_error>

#include "core/workers.h"
#include "log/log.h"
#include "db/migrations.h"

namespace fl::db {

namespace {

// Set once by InitDB before any other component starts; read without a lock
// afterwards. CloseDB closes the pools but keeps them, so DBReady stays true
// and every later statement fails with "database is closed".
std::shared_ptr<Pool> gWriteDB;
std::shared_ptr<Pool> gReadDB;
std::unique_ptr<sqlite::PoolReader> gReader;
// Makes the server's writes strictly one at a time. Not re-entrant.
std::mutex gWriteMu;

Pool& writePool() {
  if (!gWriteDB) throw Error("database not initialized", Error::Kind::Closed);
  return *gWriteDB;
}

class MutexDBWriter : public Writer {
 public:
  ExecResult Exec(std::string_view sql, const Args& args) override { return WriteExec(sql, args); }
  ExecResult ExecContext(const ContextPtr& ctx, std::string_view sql, const Args& args) override {
    return WriteExecContext(ctx, sql, args);
  }
  Rows Query(std::string_view sql, const Args& args) override { return ReadDB().Query(sql, args); }
  Rows QueryContext(const ContextPtr& ctx, std::string_view sql, const Args& args) override {
    return ReadDB().QueryContext(ctx, sql, args);
  }
  Row QueryRow(std::string_view sql, const Args& args) override { return ReadDB().QueryRow(sql, args); }
  Row QueryRowContext(const ContextPtr& ctx, std::string_view sql, const Args& args) override {
    return ReadDB().QueryRowContext(ctx, sql, args);
  }
};

MutexDBWriter gDBWriter;

// A Reader that fails every query, for use before InitDB.
class ClosedReader : public Reader {
 public:
  Rows Query(std::string_view, const Args&) override { throw closed(); }
  Rows QueryContext(const ContextPtr&, std::string_view, const Args&) override { throw closed(); }
  Row QueryRow(std::string_view, const Args&) override { return Row(closed()); }
  Row QueryRowContext(const ContextPtr&, std::string_view, const Args&) override { return Row(closed()); }

 private:
  static Error closed() { return Error("database not initialized", Error::Kind::Closed); }
};
ClosedReader gClosedReader;

const std::vector<std::string> kWriteSetup = {"PRAGMA journal_mode=WAL", "PRAGMA foreign_keys = ON",
                                              "PRAGMA busy_timeout=10000"};
const std::vector<std::string> kReadSetup = {"PRAGMA journal_mode=WAL", "PRAGMA busy_timeout=10000"};

void step(const char* prefix, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    throw Error::Wrap(prefix, e);
  }
}

}  // namespace

bool DBReady() { return gWriteDB != nullptr; }

Reader& ReadDB() {
  if (!gReader) return gClosedReader;
  return *gReader;
}

Writer& DBWriter() { return gDBWriter; }

ExecResult WriteExec(std::string_view sql, const Args& args) { return WriteExecContext(nullptr, sql, args); }

ExecResult WriteExecContext(const ContextPtr& ctx, std::string_view sql, const Args& args) {
  std::lock_guard lk(gWriteMu);
  auto c = writePool().Acquire();
  return c->Exec(ctx, sql, args);
}

Rows ReadQuery(std::string_view sql, const Args& args) { return ReadDB().Query(sql, args); }
Row ReadRow(std::string_view sql, const Args& args) { return ReadDB().QueryRow(sql, args); }

Row WritePoolRow(std::string_view sql, const Args& args) {
  try {
    auto c = writePool().Acquire();
    return c->QueryRow(nullptr, sql, args);
  } catch (const Error& e) {
    return Row(e);
  }
}

Rows WritePoolQuery(std::string_view sql, const Args& args) {
  auto c = writePool().Acquire();
  return c->Query(nullptr, sql, args);
}

// ---- transactions ----

Tx::Tx(std::unique_lock<std::mutex> lk, Pool::Lease lease) : lock_(std::move(lk)), conn_(std::move(lease)) {}

Tx::Tx(Tx&& o) noexcept : lock_(std::move(o.lock_)), conn_(std::move(o.conn_)), done_(o.done_) {
  o.conn_.reset();
  o.done_ = true;
}

Tx::~Tx() { Rollback(); }

void Tx::finish() {
  done_ = true;
  conn_.reset();  // the connection goes back before the lock is released
  if (lock_.owns_lock()) lock_.unlock();
}

ExecResult Tx::Exec(std::string_view sql, const Args& args) {
  if (done_) throw Error("sql: transaction has already been committed or rolled back");
  return (*conn_)->Exec(nullptr, sql, args);
}

Rows Tx::Query(std::string_view sql, const Args& args) {
  if (done_) throw Error("sql: transaction has already been committed or rolled back");
  return (*conn_)->Query(nullptr, sql, args);
}

Row Tx::QueryRow(std::string_view sql, const Args& args) {
  if (done_) return Row(Error("sql: transaction has already been committed or rolled back"));
  return (*conn_)->QueryRow(nullptr, sql, args);
}

void Tx::Commit() {
  if (done_) throw Error("sql: transaction has already been committed or rolled back");
  try {
    (*conn_)->Exec(nullptr, "COMMIT", {});
  } catch (const Error&) {
    Rollback();
    throw;
  }
  finish();
}

void Tx::Rollback() {
  if (done_) return;
  try {
    if (conn_) (*conn_)->Exec(nullptr, "ROLLBACK", {});
  } catch (const Error&) {
    // Nothing to roll back (the failed statement already ended it).
  }
  finish();
}

Tx WriteBegin() {
  std::unique_lock lk(gWriteMu);
  auto lease = writePool().Acquire();
  // IMMEDIATE takes SQLite's write lock at BEGIN: the search store writes to
  // the same file outside our lock, and a deferred transaction that reads
  // first could then fail to upgrade without waiting for the busy timeout.
  lease->Exec(nullptr, "BEGIN IMMEDIATE", {});
  return Tx(std::move(lk), std::move(lease));
}

// ---- life ----

Status InitDB(const std::string& dataDir, bool restartCleanup) {
  return Guard([&] {
  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  if (ec) throw Error("failed to create db directory: " + ec.message());
  // Chat history and the stored agent keys are the user's alone: the
  // folder and the database files are closed to other users, also in an
  // installation made before they were. SQLite gives its -wal and -shm
  // files the database file's mode, so that file exists with its mode first.
  ::chmod(dataDir.c_str(), 0700);
  std::string path = (std::filesystem::path(dataDir) / "FernLathe.db").string();
  if (int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::chmod((path + suffix).c_str(), 0600);

  step("failed to open database", [&] {
    gWriteDB = std::make_shared<Pool>(path, Pool::Options{2, kWriteSetup, {}});
  });
  step("failed to set WAL mode", [] { WriteExec("PRAGMA journal_mode=WAL"); });
  step("failed to enable foreign keys", [] { WriteExec("PRAGMA foreign_keys = ON"); });
  step("failed to set busy_timeout", [] { WriteExec("PRAGMA busy_timeout=10000"); });

  CreateSchemaAndFirstMigrations();

  step("failed to open read database", [&] {
    gReadDB = std::make_shared<Pool>(path, Pool::Options{2, kReadSetup, std::chrono::minutes(30)});
    gReader = std::make_unique<sqlite::PoolReader>(*gReadDB);
  });
  step("failed to set read DB WAL mode", [] { ReadDB().Query("PRAGMA journal_mode=WAL"); });
  step("failed to set read DB busy_timeout", [] { ReadDB().Query("PRAGMA busy_timeout=10000"); });

  if (restartCleanup) CleanupInterruptedAnswers();
  RunLateColumnMigrations();
  RunDataMigrations();
  });
}

namespace {
// Background writes belong to the database: CloseDB joins them before the
// connections close. Never destroyed, like the connections themselves.
WorkerGroup& backgroundWrites() {
  static auto* g = new WorkerGroup();
  return *g;
}
}  // namespace

void SpawnBackgroundWrite(std::string name, std::function<void()> fn) {
  backgroundWrites().Spawn(std::move(name), std::move(fn));
}

void CloseDB() {
  backgroundWrites().JoinAll();
  if (gWriteDB) gWriteDB->Close();
  if (gReadDB) gReadDB->Close();
}

}  // namespace fl::db
