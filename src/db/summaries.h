// Chat summaries of answers and read-aloud texts, one per target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"

namespace fl::db {

class Database;

// nullopt when no value can be read (no row or any database error); a stored
// empty text is found.
std::optional<std::string> GetSummary(Database& db, const std::string& targetType, int64_t targetID);
// Replaces any earlier summary of the target.
Status SaveSummary(Database& db, const std::string& targetType, int64_t targetID, const std::string& summary);
std::optional<std::string> GetTTSSummaryByMessageID(Database& db, int64_t messageID);
Status SaveTTSSummaryByMessageID(Database& db, int64_t messageID, const std::string& text);

}  // namespace fl::db
