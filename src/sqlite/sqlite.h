// A thin RAII layer over the SQLite C interface: bound values, materialised
// result rows, connections that run their settings when opened, and a small
// fixed-size connection pool with blocking checkout.
//
// Every statement takes its values as bound parameters; nothing from outside
// is ever spliced into SQL text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/context.h"

struct sqlite3;
struct sqlite3_stmt;

namespace fl::sqlite {

// A database failure. `code()` is SQLite's primary result code (SQLITE_BUSY,
// SQLITE_CONSTRAINT, ...) or 0 when the failure did not come from SQLite.
// `Wrap` puts a short context in front of the message and keeps the code, so
// the cause stays recognisable ("failed to create tables: no such table ...").
class Error : public std::runtime_error {
 public:
  enum class Kind { Sqlite, NoRows, Closed, Cancelled, Other };
  explicit Error(std::string msg, Kind kind = Kind::Other, int code = 0, int extended = 0)
      : std::runtime_error(std::move(msg)), kind_(kind), code_(code), extended_(extended) {}
  Kind kind() const { return kind_; }
  int code() const { return code_; }
  bool NoRows() const { return kind_ == Kind::NoRows; }
  bool Constraint() const;

  static Error Wrap(const std::string& prefix, const Error& cause) {
    return Error(prefix + ": " + cause.what(), cause.kind_, cause.code_, cause.extended_);
  }

 private:
  Kind kind_;
  int code_;
  int extended_;
};

// Bytes bound as a BLOB (a plain std::string binds as TEXT). Read back, a
// BLOB column is a Value holding its bytes as text.
struct Blob {
  std::string bytes;
};

// One bound parameter or one column value.
class Value {
 public:
  using Storage = std::variant<std::nullptr_t, int64_t, double, std::string, Blob>;
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}
  Value(bool b) : v_(int64_t(b ? 1 : 0)) {}
  Value(int i) : v_(int64_t(i)) {}
  Value(long i) : v_(int64_t(i)) {}
  Value(long long i) : v_(int64_t(i)) {}
  Value(unsigned i) : v_(int64_t(i)) {}
  Value(unsigned long i) : v_(int64_t(i)) {}
  Value(double d) : v_(d) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s ? s : "")) {}
  Value(Blob b) : v_(std::move(b)) {}
  template <class T>
  Value(const std::optional<T>& o) : v_(nullptr) {
    if (o) *this = Value(*o);
  }

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  // Conversions follow SQLite's own: NULL reads as 0 / empty text, text that
  // holds a number reads as that number.
  int64_t Int() const;
  double Real() const;
  std::string Text() const;
  const Storage& raw() const { return v_; }

 private:
  Storage v_;
};

using Args = std::vector<Value>;

struct ExecResult {
  int64_t rowsAffected = 0;
  int64_t lastInsertId = 0;
};

// The rows of a query, read completely before the call returns so that the
// connection goes back to its pool at once (a cursor that holds a connection
// could starve the two-connection pools when queries nest).
class Rows {
 public:
  Rows() = default;
  explicit Rows(std::vector<std::string> cols) : cols_(std::move(cols)) {}
  size_t size() const { return rows_.size(); }
  bool empty() const { return rows_.empty(); }
  const std::vector<Value>& operator[](size_t i) const { return rows_[i]; }
  const std::vector<std::string>& columns() const { return cols_; }
  auto begin() const { return rows_.begin(); }
  auto end() const { return rows_.end(); }
  void push(std::vector<Value> r) { rows_.push_back(std::move(r)); }

 private:
  std::vector<std::string> cols_;
  std::vector<std::vector<Value>> rows_;
};

// A single-row result. Reading a column of a failed or empty result throws
// the stored error; an empty result is Error::Kind::NoRows.
class Row {
 public:
  Row() = default;
  explicit Row(std::vector<Value> v) : vals_(std::move(v)), found_(true) {}
  explicit Row(Error e) : err_(std::make_shared<Error>(std::move(e))) {}
  static Row NotFound();

  bool Found() const { return found_; }
  // The error a read would throw, or null when the row is there.
  const Error* Err() const { return err_.get(); }
  const Value& At(size_t i) const;
  int64_t Int(size_t i) const { return At(i).Int(); }
  double Real(size_t i) const { return At(i).Real(); }
  std::string Text(size_t i) const { return At(i).Text(); }
  bool IsNull(size_t i) const { return At(i).IsNull(); }

 private:
  std::vector<Value> vals_;
  bool found_ = false;
  std::shared_ptr<Error> err_;
};

struct Sqlite3Closer { void operator()(sqlite3* db) const; };
struct StmtFinalizer { void operator()(sqlite3_stmt* s) const; };
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// One open connection. Not shared between threads at the same time; the
// pools hand each connection to one user at a time.
class Conn {
 public:
  // Opens (creating when missing) the file at `path`; the path is used as
  // given, without URI options.
  static std::unique_ptr<Conn> Open(const std::string& path);
  sqlite3* handle() const { return db_.get(); }

  ExecResult Exec(const ContextPtr& ctx, std::string_view sql, const Args& args);
  Rows Query(const ContextPtr& ctx, std::string_view sql, const Args& args);
  Row QueryRow(const ContextPtr& ctx, std::string_view sql, const Args& args);
  // Runs statements separated by semicolons without parameters (schema batches).
  void ExecScript(std::string_view sql);
  // Loads a run-time extension (entry point `entry`); extension loading is
  // switched on only for this call, so SQL's load_extension() stays off.
  void LoadExtension(const std::string& path, const std::string& entry);

 private:
  explicit Conn(sqlite3* db) : db_(db) {}
  StmtPtr prepare(std::string_view sql, const Args& args);
  Error errorFrom(int rc, std::string_view what) const;
  std::unique_ptr<sqlite3, Sqlite3Closer> db_;
};

// A fixed-size pool of connections to one file. Acquire blocks while every
// connection is in use. New connections run `setup` (PRAGMA statements) before
// their first use, so settings that belong to one connection (foreign keys,
// busy timeout) hold on every connection the pool ever opens. Connections idle
// longer than `idleTimeout` (zero: never) are closed when the pool is next used.
class Pool {
 public:
  struct Options {
    int maxOpen = 2;
    std::vector<std::string> setup;
    std::chrono::steady_clock::duration idleTimeout{};
    // Runs on every new connection before `setup` (extensions); throws to
    // refuse the connection.
    std::function<void(Conn&)> onOpen;
  };
  Pool(std::string path, Options opts);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  class Lease {
   public:
    Lease(Pool* p, std::unique_ptr<Conn> c) : pool_(p), conn_(std::move(c)) {}
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Conn& operator*() const { return *conn_; }
    Conn* operator->() const { return conn_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Conn> conn_;
  };

  // Throws Error (Kind::Closed after Close).
  Lease Acquire();
  // Closes idle connections now and refuses further use; connections still
  // leased are closed when they come back.
  void Close();
  bool Closed() const;
  int OpenCount() const;
  const std::string& path() const { return path_; }

 private:
  void release(std::unique_ptr<Conn> c);
  void sweepIdleLocked();

  struct Idle {
    std::unique_ptr<Conn> conn;
    std::chrono::steady_clock::time_point since;
  };
  std::string path_;
  Options opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Idle> idle_;
  int open_ = 0;
  bool closed_ = false;
};

// Times are stored as UTC text "YYYY-MM-DD HH:MM:SS", the form of SQLite's
// CURRENT_TIMESTAMP, so that comparisons in SQL (text order) are time order.
// Every time the server binds must go through FormatDBTime.
using TimePoint = std::chrono::system_clock::time_point;
std::string FormatDBTime(TimePoint t);
// Accepts the stored form and the RFC 3339 forms ("T" separator, fraction,
// "Z" or a numeric offset); nullopt when the text is none of them.
std::optional<TimePoint> ParseDBTime(std::string_view s);

// Splits a list into slices of at most n items; long id lists are processed
// slice by slice so no statement exceeds SQLite's bound-parameter limit.
inline constexpr size_t kMaxIdsPerStatement = 500;
template <class T>
std::vector<std::vector<T>> Chunks(const std::vector<T>& v, size_t n = kMaxIdsPerStatement) {
  std::vector<std::vector<T>> out;
  for (size_t i = 0; i < v.size(); i += n)
    out.emplace_back(v.begin() + i, v.begin() + std::min(v.size(), i + n));
  return out;
}
// "?, ?, ?" with n placeholders.
std::string Placeholders(size_t n);

}  // namespace fl::sqlite
