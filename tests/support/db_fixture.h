// A fresh database in a temporary data folder for each test.
#pragma once

#include <gtest/gtest.h>

#include "db/database.h"
#include "support/support.h"

namespace fl::test {

class DbTest : public ::testing::Test {
 protected:
  void SetUp() override { db::InitDB(dir.str(), true); }
  void TearDown() override { db::CloseDB(); }

  int64_t Count(const std::string& sql, const sqlite::Args& args = {}) { return db::ReadRow(sql, args).Int(0); }
  std::string Text(const std::string& sql, const sqlite::Args& args = {}) { return db::ReadRow(sql, args).Text(0); }
  std::string DbPath() const { return (dir.path() / "FernLathe.db").string(); }

  TempDir dir;
};

}  // namespace fl::test
