// A fresh database in a temporary data folder for each test.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/result.h"
#include "db/database.h"
#include "support/support.h"

namespace fl::test {

// The value of a store call the test builds on. A failure ends the test body
// (the test fails with the error text).
template <class T>
T Must(Result<T> r) {
  if (!r) throw std::runtime_error(r.error());
  return std::move(*r);
}
inline void Must(const Status& s) {
  if (!s) throw std::runtime_error(s.error());
}

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override { Must(database.Open(dir.str(), true)); }
  void TearDown() override { database.Close(); }

  int64_t Count(const std::string& sql, const sqlite::Args& args = {}) { return database.ReadRow(sql, args).Int(0); }
  std::string Text(const std::string& sql, const sqlite::Args& args = {}) { return database.ReadRow(sql, args).Text(0); }
  std::string DbPath() const { return (dir.path() / "FernLathe.db").string(); }

  TempDir dir;
  db::Database database;
};

}  // namespace fl::test
