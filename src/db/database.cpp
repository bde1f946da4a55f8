#include "db/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <condition_variable>
#include <memory>
#include <set>
#include <system_error>

#include "core/workers.h"
#include "log/log.h"
#include "db/migrations.h"

namespace fl::db {

namespace {

class LockedDBWriter : public Writer {
 public:
  explicit LockedDBWriter(Database& db) : db_(db) {}
  ExecResult Exec(std::string_view sql, const Args& args) override { return db_.WriteExec(sql, args); }
  Rows Query(std::string_view sql, const Args& args) override { return db_.ReadPool().Query(sql, args); }
  Rows QueryContext(const ContextPtr& ctx, std::string_view sql, const Args& args) override {
    return db_.ReadPool().QueryContext(ctx, sql, args);
  }
  Row QueryRow(std::string_view sql, const Args& args) override { return db_.ReadPool().QueryRow(sql, args); }
  Row QueryRowContext(const ContextPtr& ctx, std::string_view sql, const Args& args) override {
    return db_.ReadPool().QueryRowContext(ctx, sql, args);
  }

 private:
  Database& db_;
};

// A Reader that fails every query, for use before Open.
class ClosedReader : public Reader {
 public:
  Rows Query(std::string_view, const Args&) override { throw closed(); }
  Rows QueryContext(const ContextPtr&, std::string_view, const Args&) override { throw closed(); }
  Row QueryRow(std::string_view, const Args&) override { return Row(closed()); }
  Row QueryRowContext(const ContextPtr&, std::string_view, const Args&) override { return Row(closed()); }

 private:
  static Error closed() { return Error("database not initialized", Error::Kind::Closed); }
};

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

// What the header keeps out of sight. The pools are set once by Open before
// any other component starts and read without a lock afterwards; Close
// closes them but keeps them, so Ready stays true and every later statement
// fails with "database is closed".
struct Database::Impl {
  explicit Impl(Database& db) : writer(db) {}
  // Makes this database's writes strictly one at a time. Not re-entrant.
  std::mutex writeMu;
  std::unique_ptr<sqlite::PoolReader> reader;
  ClosedReader closedReader;
  LockedDBWriter writer;
  // Read marks waiting for the worker; the worker belongs to the database:
  // Close joins it before the connections close.
  std::mutex marksMu;
  std::set<std::string> marks;
  bool marksPosted = false;
  std::unique_ptr<BoundedPool> markWriter;  // made by Open
};

Database::Database() : impl_(std::make_unique<Impl>(*this)) {}

Database::~Database() { Close(); }

Pool& Database::writePool() {
  if (!writePool_) throw Error("database not initialized", Error::Kind::Closed);
  return *writePool_;
}

Reader& Database::ReadPool() {
  if (!impl_->reader) return impl_->closedReader;
  return *impl_->reader;
}

Writer& Database::LockedWriter() { return impl_->writer; }

ExecResult Database::WriteExec(std::string_view sql, const Args& args) { return WriteExecContext(nullptr, sql, args); }

ExecResult Database::WriteExecContext(const ContextPtr& ctx, std::string_view sql, const Args& args) {
  std::lock_guard lk(impl_->writeMu);
  auto c = writePool().Acquire();
  return c->Exec(ctx, sql, args);
}

Rows Database::ReadQuery(std::string_view sql, const Args& args) { return ReadPool().Query(sql, args); }
Row Database::ReadRow(std::string_view sql, const Args& args) { return ReadPool().QueryRow(sql, args); }

Row Database::WritePoolRow(std::string_view sql, const Args& args) {
  try {
    auto c = writePool().Acquire();
    return c->QueryRow(nullptr, sql, args);
  } catch (const Error& e) {
    return Row(e);
  }
}

Rows Database::WritePoolQuery(std::string_view sql, const Args& args) {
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

void Database::WithWriteLock(const std::function<void()>& fn) {
  std::lock_guard lk(impl_->writeMu);
  fn();
}

Tx Database::WriteBegin() {
  std::unique_lock lk(impl_->writeMu);
  auto lease = writePool().Acquire();
  // IMMEDIATE takes SQLite's write lock at BEGIN: the search store writes to
  // the same file outside our lock, and a deferred transaction that reads
  // first could then fail to upgrade without waiting for the busy timeout.
  lease->Exec(nullptr, "BEGIN IMMEDIATE", {});
  return Tx(std::move(lk), std::move(lease));
}

// ---- life ----

Status Database::Open(const std::string& dataDir, bool restartCleanup) {
  return Guard([&] {
  if (writePool_ && !closed_) throw Error("database already open");
  // A closed database may open again (a test reopening its file).
  closed_ = false;
  {
    std::lock_guard lk(impl_->marksMu);
    impl_->markWriter = std::make_unique<BoundedPool>("mark-read", 1);
    impl_->marksPosted = false;
  }
  impl_->reader.reset();
  readPool_.reset();
  std::error_code ec;
  std::filesystem::create_directories(dataDir, ec);
  if (ec) throw Error("failed to create db directory: " + ec.message());
  // Chat history and the stored agent keys are the user's alone: the
  // folder and the database files are closed to other users, also in an
  // installation made before they were. SQLite gives its -wal and -shm
  // files the database file's mode, so that file exists with its mode first.
  ::chmod(dataDir.c_str(), 0700);
  std::string path = (std::filesystem::path(dataDir) / "FernLathe.db").string();
  std::error_code sizeErr;
  bool fresh = !std::filesystem::exists(path) || std::filesystem::file_size(path, sizeErr) == 0;
  if (int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::chmod((path + suffix).c_str(), 0600);

  // A new file is made with incremental vacuum, so the pages a purge frees
  // can be given back to the file system in short steps. It only takes
  // before the file's first page is written (switching to WAL writes it),
  // hence its own connection ahead of the pool's settings.
  if (fresh) {
    step("failed to set incremental vacuum", [&] {
      Pool first(path, Pool::Options{1, {"PRAGMA auto_vacuum=INCREMENTAL", "PRAGMA journal_mode=WAL"}, {}});
      first.Acquire();
      first.Close();
    });
  }
  step("failed to open database", [&] {
    writePool_ = std::make_shared<Pool>(path, Pool::Options{2, kWriteSetup, {}});
  });
  step("failed to set WAL mode", [&] { WriteExec("PRAGMA journal_mode=WAL"); });
  step("failed to enable foreign keys", [&] { WriteExec("PRAGMA foreign_keys = ON"); });
  step("failed to set busy_timeout", [&] { WriteExec("PRAGMA busy_timeout=10000"); });

  // A file this build has brought up to date skips the schema steps; the
  // stamp is written only once all of them went through.
  bool schemaCurrent = false;
  step("failed to read schema stamp", [&] {
    auto r = WritePoolRow("PRAGMA user_version");
    schemaCurrent = r.Found() && r.Int(0) == SchemaStamp();
  });
  if (!schemaCurrent) CreateSchemaAndFirstMigrations(*this);

  step("failed to open read database", [&] {
    readPool_ = std::make_shared<Pool>(path, Pool::Options{2, kReadSetup, std::chrono::minutes(30)});
    impl_->reader = std::make_unique<sqlite::PoolReader>(*readPool_);
  });
  step("failed to set read DB WAL mode", [&] { ReadPool().Query("PRAGMA journal_mode=WAL"); });
  step("failed to set read DB busy_timeout", [&] { ReadPool().Query("PRAGMA busy_timeout=10000"); });

  if (restartCleanup) CleanupInterruptedAnswers(*this);
  if (!schemaCurrent) {
    RunLateColumnMigrations(*this);
    step("failed to write schema stamp", [&] { WriteExec("PRAGMA user_version = " + std::to_string(SchemaStamp())); });
  }
  RunDataMigrations(*this);
  });
}

void Database::QueueReadMark(const std::string& sessionID) {
  std::lock_guard lk(impl_->marksMu);
  impl_->marks.insert(sessionID);
  if (impl_->marksPosted || !impl_->markWriter) return;  // the queued write takes it too
  impl_->marksPosted = impl_->markWriter->Post([this] { writeReadMarks(); });
}

void Database::writeReadMarks() {
  std::set<std::string> marks;
  {
    std::lock_guard lk(impl_->marksMu);
    marks.swap(impl_->marks);
    impl_->marksPosted = false;
  }
  if (marks.empty()) return;
  auto st = Guard([&] {
    auto tx = WriteBegin();
    for (const auto& id : marks) tx.Exec("UPDATE chat_sessions SET last_read_at = CURRENT_TIMESTAMP WHERE id = ?", {id});
    tx.Commit();
  });
  if (!st) log::Debug("read marks not written", {{"sessions", int64_t(marks.size())}, {"err", st.error()}});
}

void Database::Close() {
  std::unique_ptr<BoundedPool> writer;
  {
    std::lock_guard lk(impl_->marksMu);
    writer = std::move(impl_->markWriter);
  }
  if (writer) {
    writer->Stop();
    if (!closed_) writeReadMarks();
  }
  closed_ = true;
  if (writePool_) writePool_->Close();
  if (readPool_) readPool_->Close();
}

}  // namespace fl::db
