// The stores of this folder speak the SQLite layer's types: bound values,
// result rows and its error, by their short names.
#pragma once

#include "sqlite/access.h"
#include "db/types.h"

namespace fl::db {

using sqlite::Args;
using sqlite::Chunks;
using sqlite::FormatDBTime;
using sqlite::ParseDBTime;
using sqlite::Placeholders;
using sqlite::TimePoint;
using sqlite::Error;
using sqlite::ExecResult;
using sqlite::Pool;
using sqlite::Reader;
using sqlite::Row;
using sqlite::Rows;
using sqlite::Value;
using sqlite::Writer;

}  // namespace fl::db
