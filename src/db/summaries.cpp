/*
 * Stores and fetches one text per key in two tables: summaries by target type and id, and
 * tts_summaries by message id. Reads share textIfFound and drop the cause of a failure, while
 * writes run under Guard and report it in their Status.
 */
#include "db/summaries.h"

#include "db/database.h"

namespace fl::db {

namespace {
std::optional<std::string> textIfFound(const Row& r) {
  if (!r.Found()) return std::nullopt;
  return r.Text(0);
}
}  // namespace

std::optional<std::string> GetSummary(Database& db, const std::string& targetType, int64_t targetID) {
  return textIfFound(db.ReadRow("SELECT summary FROM summaries WHERE target_type = ? AND target_id = ?", {targetType, targetID}));
}

Status SaveSummary(Database& db, const std::string& targetType, int64_t targetID, const std::string& summary) {
  return Guard([&] {
    // OR REPLACE acts on a uniqueness conflict, so keeping one summary per target depends on a
    // unique key over target_type and target_id.
    db.WriteExec(
        "INSERT OR REPLACE INTO summaries (target_type, target_id, summary, created_at) VALUES (?, ?, ?, "
        "CURRENT_TIMESTAMP)",
        {targetType, targetID, summary});
  });
}

std::optional<std::string> GetTTSSummaryByMessageID(Database& db, int64_t messageID) {
  return textIfFound(db.ReadRow("SELECT tts_summary FROM tts_summaries WHERE message_id = ?", {messageID}));
}

Status SaveTTSSummaryByMessageID(Database& db, int64_t messageID, const std::string& text) {
  return Guard([&] {
    db.WriteExec(
        "INSERT OR REPLACE INTO tts_summaries (message_id, tts_summary, created_at) VALUES (?, ?, CURRENT_TIMESTAMP)",
        {messageID, text});
  });
}

}  // namespace fl::db
