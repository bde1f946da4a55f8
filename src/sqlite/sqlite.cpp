/*
 * Wraps the SQLite C interface: a caller leases a connection from Pool::Acquire, runs a statement
 * on it, and the Lease destructor puts the connection back. Exec, Query and QueryRow share one
 * path: check the context, install the progress handler, prepare and bind, then step; results are
 * copied out before the statement is finalized. Exec and Query throw on failure, while QueryRow
 * stores the Error in the Row it returns. The pool's idle list, open count and closed flag are
 * guarded by one mutex. The remaining functions convert values and database time text.
 */
#include "sqlite/sqlite.h"

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace fl::sqlite {

// errorFrom masks the code with 0xff before storing it, so unique and foreign key violations both
// match: 2067 & 0xff is 19, SQLITE_CONSTRAINT.
bool Error::Constraint() const { return code_ == SQLITE_CONSTRAINT; }

// ---- Value ----

int64_t Value::Int() const {
  if (auto p = std::get_if<int64_t>(&v_)) return *p;
  if (auto p = std::get_if<double>(&v_)) return int64_t(*p);
  if (auto p = std::get_if<std::string>(&v_)) {
    try {
      // stoll reads a leading number and stops, so "12abc" gives 12; text without one, or out of
      // range, throws and reads as 0.
      return std::stoll(*p);
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

double Value::Real() const {
  if (auto p = std::get_if<double>(&v_)) return *p;
  if (auto p = std::get_if<int64_t>(&v_)) return double(*p);
  if (auto p = std::get_if<std::string>(&v_)) {
    try {
      return std::stod(*p);
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

std::string Value::Text() const {
  if (auto p = std::get_if<std::string>(&v_)) return *p;
  if (auto p = std::get_if<Blob>(&v_)) return p->bytes;
  if (auto p = std::get_if<int64_t>(&v_)) return std::to_string(*p);
  if (auto p = std::get_if<double>(&v_)) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", *p);
    return buf;
  }
  return {};
}

// ---- Row ----

Row Row::NotFound() { return Row(Error("no rows in result set", Error::Kind::NoRows)); }

const Value& Row::At(size_t i) const {
  if (err_) throw *err_;
  if (!found_) throw Error("no rows in result set", Error::Kind::NoRows);
  if (i >= vals_.size()) throw Error("column index out of range");
  return vals_[i];
}

// ---- Conn ----

void Sqlite3Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void StmtFinalizer::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

std::unique_ptr<Conn> Conn::Open(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite can hand back a handle even when opening fails, and it must still be closed, so the
  // guard takes it before rc is looked at.
  std::unique_ptr<sqlite3, Sqlite3Closer> guard(raw);
  if (rc != SQLITE_OK) {
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    throw Error(msg, Error::Kind::Sqlite, rc & 0xff, rc);
  }
  // withDiskFullCause compares against extended codes such as SQLITE_IOERR_WRITE; without this
  // call statements would return only the primary SQLITE_IOERR and never match.
  sqlite3_extended_result_codes(raw, 1);
  return std::unique_ptr<Conn>(new Conn(guard.release()));
}

namespace {

// SQLite reports a write that found no room as "database or disk is full"
// only when the system said ENOSPC; a quota or a file-size limit comes back
// as a plain "disk I/O error" (and the system's error number is often gone
// by the time it is asked). Both are the same condition for whoever reads
// the error (an answer that could not be saved), so a failed write is
// looked into: no free space left where the database lives, or a file-size
// limit on the process, is named as a full disk.
std::string withDiskFullCause(sqlite3* db, int rc, std::string msg) {
  if ((rc & 0xff) == SQLITE_FULL) return "disk full: " + msg;
  if (rc != SQLITE_IOERR_WRITE && rc != SQLITE_IOERR_SHMSIZE && rc != SQLITE_IOERR_TRUNCATE) return msg;
  int sys = sqlite3_system_errno(db);
  std::string why;
  if (sys == ENOSPC || sys == EDQUOT || sys == EFBIG) {
    why = std::strerror(sys);
  } else {
    struct statvfs fs;
    const char* file = sqlite3_db_filename(db, "main");
    rlimit lim{};
    if (file && *file && ::statvfs(file, &fs) == 0 && fs.f_bavail == 0)
      why = "no space left on the device";
    else if (::getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY)
      why = "file size limit of " + std::to_string(lim.rlim_cur) + " bytes reached";
  }
  if (why.empty()) return msg;
  return "disk full: " + msg + " (" + why + ")";
}

}  // namespace

// Must run before another call on this connection, since the message and the system error number
// describe its most recent failure.
Error Conn::errorFrom(int rc, std::string_view what) const {
  if (rc == SQLITE_INTERRUPT) return Error("context canceled", Error::Kind::Cancelled, SQLITE_INTERRUPT, rc);
  std::string msg = withDiskFullCause(db_.get(), rc, sqlite3_errmsg(db_.get()));
  return Error(msg, Error::Kind::Sqlite, rc & 0xff, rc);
}


StmtPtr Conn::prepare(std::string_view sql, const Args& args) {
  sqlite3_stmt* raw = nullptr;
  // The length is passed because a string_view need not end in a NUL. Only the first statement is
  // compiled; batches go through ExecScript.
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), int(sql.size()), &raw, nullptr);
  StmtPtr st(raw);
  if (rc != SQLITE_OK) throw errorFrom(rc, sql);
  if (!st) throw Error("empty statement");
  int n = sqlite3_bind_parameter_count(st.get());
  if (size_t(n) != args.size())
    throw Error("statement expects " + std::to_string(n) + " arguments, got " + std::to_string(args.size()));
  for (int i = 0; i < n; ++i) {
    const auto& v = args[size_t(i)].raw();
    int brc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(v)) {
      brc = sqlite3_bind_null(st.get(), i + 1);
    } else if (auto p = std::get_if<int64_t>(&v)) {
      brc = sqlite3_bind_int64(st.get(), i + 1, *p);
    } else if (auto p = std::get_if<double>(&v)) {
      brc = sqlite3_bind_double(st.get(), i + 1, *p);
    } else if (auto p = std::get_if<std::string>(&v)) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the statement does not depend on args
      // staying alive.
      brc = sqlite3_bind_text64(st.get(), i + 1, p->data(), p->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto p = std::get_if<Blob>(&v)) {
      brc = sqlite3_bind_blob64(st.get(), i + 1, p->bytes.data(), p->bytes.size(), SQLITE_TRANSIENT);
    }
    if (brc != SQLITE_OK) throw errorFrom(brc, sql);
  }
  return st;
}

namespace {

// Lets a cancelled context stop a running statement: SQLite calls the
// handler every few hundred virtual-machine steps and aborts with
// SQLITE_INTERRUPT when it returns non-zero.
class ProgressGuard {
 public:
  ProgressGuard(sqlite3* db, const ContextPtr& ctx) : db_(db), ctx_(ctx.get()) {
    if (ctx_) sqlite3_progress_handler(db_, 200, &ProgressGuard::check, ctx_);
  }
  // The connection can outlive this call in its pool, and a handler left behind would keep
  // pointing at a context that may be gone.
  ~ProgressGuard() {
    if (ctx_) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  }

 private:
  static int check(void* p) { return static_cast<Context*>(p)->Done() ? 1 : 0; }
  sqlite3* db_;
  Context* ctx_;
};

Value columnValue(sqlite3_stmt* st, int i) {
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER: return Value(int64_t(sqlite3_column_int64(st, i)));
    case SQLITE_FLOAT: return Value(sqlite3_column_double(st, i));
    case SQLITE_NULL: return Value();
    default: {
      auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      // Asked after sqlite3_column_text, which may convert the value and change its size. The
      // explicit length keeps NUL bytes inside text and blobs.
      int n = sqlite3_column_bytes(st, i);
      return Value(std::string(p ? p : "", size_t(n)));
    }
  }
}

// Catches a context that is already done: a statement shorter than 200 steps can finish before the
// progress handler is first called.
void checkCtx(const ContextPtr& ctx) {
  if (ctx && ctx->Done())
    throw Error(ctx->Error() == Context::Err::DeadlineExceeded ? "context deadline exceeded" : "context canceled",
                Error::Kind::Cancelled);
}

}  // namespace

ExecResult Conn::Exec(const ContextPtr& ctx, std::string_view sql, const Args& args) {
  checkCtx(ctx);
  ProgressGuard pg(db_.get(), ctx);
  auto st = prepare(sql, args);
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) throw errorFrom(rc, sql);
  // Both numbers belong to the connection: after a statement such as CREATE TABLE they still show
  // an earlier write.
  return ExecResult{sqlite3_changes64(db_.get()), sqlite3_last_insert_rowid(db_.get())};
}

Rows Conn::Query(const ContextPtr& ctx, std::string_view sql, const Args& args) {
  checkCtx(ctx);
  ProgressGuard pg(db_.get(), ctx);
  auto st = prepare(sql, args);
  int n = sqlite3_column_count(st.get());
  std::vector<std::string> cols;
  for (int i = 0; i < n; ++i) cols.emplace_back(sqlite3_column_name(st.get(), i));
  Rows rows(std::move(cols));
  int rc;
  while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
    std::vector<Value> r;
    r.reserve(size_t(n));
    for (int i = 0; i < n; ++i) r.push_back(columnValue(st.get(), i));
    rows.push(std::move(r));
  }
  if (rc != SQLITE_DONE) throw errorFrom(rc, sql);
  return rows;
}

// Steps once and ignores further rows. Errors thrown by the context check or by prepare are caught
// and stored, so the caller meets them on reading the Row.
Row Conn::QueryRow(const ContextPtr& ctx, std::string_view sql, const Args& args) {
  try {
    checkCtx(ctx);
    ProgressGuard pg(db_.get(), ctx);
    auto st = prepare(sql, args);
    int rc = sqlite3_step(st.get());
    if (rc == SQLITE_DONE) return Row::NotFound();
    if (rc != SQLITE_ROW) return Row(errorFrom(rc, sql));
    int n = sqlite3_column_count(st.get());
    std::vector<Value> r;
    for (int i = 0; i < n; ++i) r.push_back(columnValue(st.get(), i));
    return Row(std::move(r));
  } catch (const Error& e) {
    return Row(e);
  }
}

void Conn::ExecScript(std::string_view sql) {
  std::string s(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_.get(), s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = withDiskFullCause(db_.get(), rc, err ? err : sqlite3_errstr(rc));
    sqlite3_free(err);
    throw Error(msg, Error::Kind::Sqlite, rc & 0xff, rc);
  }
}

void Conn::LoadExtension(const std::string& path, const std::string& entry) {
  sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 1, nullptr);
  char* err = nullptr;
  int rc = sqlite3_load_extension(db_.get(), path.c_str(), entry.c_str(), &err);
  // Switched off before rc is examined, so a failed load leaves it off too.
  sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw Error("load extension " + path + ": " + msg, Error::Kind::Sqlite, rc & 0xff, rc);
  }
}

// ---- Pool ----

Pool::Pool(std::string path, Options opts) : path_(std::move(path)), opts_(std::move(opts)) {
  // With a limit of 0, open_ < maxOpen would never hold and Acquire would wait until Close.
  if (opts_.maxOpen < 1) opts_.maxOpen = 1;
}

Pool::~Pool() { Close(); }

Pool::Lease::~Lease() {
  // A moved-from Lease has a null conn_, so only the last holder returns the connection.
  if (pool_ && conn_) pool_->release(std::move(conn_));
}

// The caller holds mu_. Each connection closed here also lowers open_, which frees its slot for a
// new one.
void Pool::sweepIdleLocked() {
  if (opts_.idleTimeout.count() <= 0) return;
  auto now = std::chrono::steady_clock::now();
  for (auto it = idle_.begin(); it != idle_.end();) {
    if (now - it->since >= opts_.idleTimeout) {
      it = idle_.erase(it);
      --open_;
    } else {
      ++it;
    }
  }
}

Pool::Lease Pool::Acquire() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (closed_) throw Error("sql: database is closed", Error::Kind::Closed);
    sweepIdleLocked();
    if (!idle_.empty()) {
      // Takes the most recently returned connection, so under light load those at the front stay
      // unused and reach the idle timeout.
      auto c = std::move(idle_.back().conn);
      idle_.pop_back();
      return Lease(this, std::move(c));
    }
    if (open_ < opts_.maxOpen) break;
    // Waiting gives up the lock; after waking, the loop checks everything again, as another thread
    // may have taken the connection or closed the pool.
    cv_.wait(lk);
  }
  // Reserves the slot before unlocking. With maxOpen 2 and one connection open, this makes 2, so
  // another caller waits instead of opening a third.
  ++open_;
  lk.unlock();
  // Opening and the settings run outside the lock; a failure gives the slot back.
  try {
    auto c = Conn::Open(path_);
    if (opts_.onOpen) opts_.onOpen(*c);
    for (const auto& s : opts_.setup) c->Exec(nullptr, s, {});
    return Lease(this, std::move(c));
  } catch (...) {
    // Unwinding has already closed the connection, so its slot is free and one waiter is woken to
    // try it.
    std::lock_guard g(mu_);
    --open_;
    cv_.notify_one();
    throw;
  }
}

void Pool::release(std::unique_ptr<Conn> c) {
  std::lock_guard g(mu_);
  if (closed_) {
    c.reset();
    --open_;
  } else {
    idle_.push_back({std::move(c), std::chrono::steady_clock::now()});
    sweepIdleLocked();
  }
  cv_.notify_one();
}

void Pool::Close() {
  std::lock_guard g(mu_);
  if (closed_) return;
  closed_ = true;
  // Leased connections stay counted until release drops them: with 2 open and 1 idle, open_
  // becomes 1.
  open_ -= int(idle_.size());
  idle_.clear();
  // Every waiter must wake to find closed_ set and throw; notify_one would leave the rest blocked.
  cv_.notify_all();
}

bool Pool::Closed() const {
  std::lock_guard g(mu_);
  return closed_;
}

int Pool::OpenCount() const {
  std::lock_guard g(mu_);
  return open_;
}

// ---- times ----

std::string FormatDBTime(TimePoint t) {
  // Floor, so a time just before a second boundary never rounds up past it.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  std::time_t tt = std::time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::optional<TimePoint> ParseDBTime(std::string_view s) {
  if (s.size() < 19) return std::nullopt;
  int Y, M, D, h, m, sec;
  char sep;
  std::string head(s.substr(0, 19));
  if (std::sscanf(head.c_str(), "%4d-%2d-%2d%c%2d:%2d:%2d", &Y, &M, &D, &sep, &h, &m, &sec) != 7) return std::nullopt;
  if (sep != ' ' && sep != 'T') return std::nullopt;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // timegm reads the fields as UTC; mktime would apply the machine's time zone.
  auto base = std::chrono::system_clock::from_time_t(timegm(&tm));
  std::string_view rest = s.substr(19);
  std::chrono::nanoseconds frac{0};
  if (!rest.empty() && rest[0] == '.') {
    size_t i = 1;
    int64_t scale = 100000000, ns = 0;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
      // The first digit is worth 100,000,000 ns, so ".25" adds 200,000,000 and 50,000,000. Digits
      // past the ninth find scale 0 and are dropped.
      if (scale > 0) ns += (rest[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    frac = std::chrono::nanoseconds(ns);
    rest = rest.substr(i);
  }
  std::chrono::seconds offset{0};
  if (rest.empty() || rest == "Z" || rest == "z") {
  } else if ((rest[0] == '+' || rest[0] == '-') && rest.size() == 6 && rest[3] == ':') {
    int oh = std::atoi(std::string(rest.substr(1, 2)).c_str());
    int om = std::atoi(std::string(rest.substr(4, 2)).c_str());
    offset = std::chrono::seconds(oh * 3600 + om * 60);
    if (rest[0] == '-') offset = -offset;
  } else {
    return std::nullopt;
  }
  // An offset is how far local time runs ahead of UTC, hence subtracted: 12:00 at +02:00 less
  // 7,200 seconds is 10:00 UTC.
  return std::chrono::time_point_cast<TimePoint::duration>(base + frac - offset);
}

std::string Placeholders(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ", ?" : "?";
  return s;
}

}  // namespace fl::sqlite
