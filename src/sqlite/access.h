// The database interfaces handed to code below the stores (the agent code):
// a Reader runs queries; a Writer also runs single write statements under the
// one process-wide write lock of the database layer.
#pragma once

#include <string_view>

#include "core/context.h"
#include "sqlite/sqlite.h"

namespace fl::sqlite {

class Reader {
 public:
  virtual ~Reader() = default;
  // Failures throw Error.
  virtual Rows Query(std::string_view sql, const Args& args = {}) = 0;
  virtual Rows QueryContext(const ContextPtr& ctx, std::string_view sql, const Args& args = {}) = 0;
  // Never throws: the returned row reports a failure (and "no rows") when read.
  virtual Row QueryRow(std::string_view sql, const Args& args = {}) = 0;
  virtual Row QueryRowContext(const ContextPtr& ctx, std::string_view sql, const Args& args = {}) = 0;
};

class Writer : public Reader {
 public:
  // One statement, under the write lock; failures throw Error.
  virtual ExecResult Exec(std::string_view sql, const Args& args = {}) = 0;
};

}  // namespace fl::sqlite

namespace fl::sqlite {

// Queries on a connection pool, without any lock: the read pool as a Reader.
class PoolReader : public Reader {
 public:
  explicit PoolReader(Pool& pool) : pool_(pool) {}
  Rows Query(std::string_view sql, const Args& args = {}) override { return QueryContext(nullptr, sql, args); }
  Rows QueryContext(const ContextPtr& ctx, std::string_view sql, const Args& args = {}) override {
    auto c = pool_.Acquire();
    return c->Query(ctx, sql, args);
  }
  Row QueryRow(std::string_view sql, const Args& args = {}) override { return QueryRowContext(nullptr, sql, args); }
  Row QueryRowContext(const ContextPtr& ctx, std::string_view sql, const Args& args = {}) override {
    try {
      auto c = pool_.Acquire();
      return c->QueryRow(ctx, sql, args);
    } catch (const Error& e) {
      return Row(e);
    }
  }

 private:
  Pool& pool_;
};

}  // namespace fl::sqlite
