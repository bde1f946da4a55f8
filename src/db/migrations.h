// Schema creation and start-up migrations, run by Database::Open in this order:
// CreateSchemaAndFirstMigrations (write pool only), then after the read pool
// is open CleanupInterruptedAnswers (when asked), RunLateColumnMigrations and
// RunDataMigrations. Every step is guarded by what the file already holds, so
// a second run changes nothing. A file that went through the schema steps of
// this build carries SchemaStamp() as its user_version, and Open skips them
// (some eighty statements) on it.
#pragma once

#include <cstdint>
#include <string>

namespace fl::db {

class Database;

// Changes whenever a schema text or column migration of this file does.
int32_t SchemaStamp();
void CreateSchemaAndFirstMigrations(Database& db);
void CleanupInterruptedAnswers(Database& db);
void RunLateColumnMigrations(Database& db);
// Logs its own failures; never throws. The two answer migrations run until
// one run has gone through, recorded in schema_migrations.
void RunDataMigrations(Database& db);

// The individual data migrations (also run by RunDataMigrations). False when
// a query failed before the migration could go through its candidates.
bool MigrateAnswerMetadata(Database& db);
bool MigrateTaskExecutionSummaries(Database& db);
bool MigrateToolCalls(Database& db);
// One row of the tool-call migration; throws Error when the content cannot be
// read ("unmarshal content: ...") or written back.
bool MigrateToolCallRow(Database& db, int64_t messageID, const std::string& sessionID, const std::string& content);

// The text of the interruption notice appended to answers a restart cut off.
inline constexpr const char* kRestartWarningText = "Server restarted, AI response interrupted";

}  // namespace fl::db
