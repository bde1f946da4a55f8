/*
 * Brings a database file to the current layout, then finishes or moves old content in it. The
 * schema steps create missing tables, add missing columns and throw at the first required step
 * that fails, with the step named in the Error. The data migrations answer false on a failed query
 * instead, and two of them are recorded by name once they have gone through. Tables have to exist
 * before columns are added, and columns before the data steps use them. The schema texts are also
 * hashed into one number, so editing any of them changes more than the SQL that runs.
 */
#include "db/migrations.h"

#include <functional>

#include <nlohmann/json.hpp>

#include "ai/tool_summary.h"
#include "log/log.h"
#include "model/chat.h"
#include "db/database.h"
#include "db/tool_calls.h"

namespace fl::db {

namespace {

// Tables 1 to 14 with their indexes. Every statement is IF NOT EXISTS, so an
// existing file keeps its tables whatever their layout; the column migrations
// below bring old layouts up to date.
const char* kSchemaMain = R"SQL(
CREATE TABLE IF NOT EXISTS chat_history (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	project_path TEXT NOT NULL,
	role TEXT NOT NULL CHECK(role IN ('user', 'assistant')),
	content TEXT NOT NULL,
	files TEXT,
	session_id TEXT,
	backend TEXT NOT NULL DEFAULT 'claude',
	streaming INTEGER NOT NULL DEFAULT 0,
	indexed INTEGER NOT NULL DEFAULT 0,
	created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS chat_sessions (
	id TEXT PRIMARY KEY,
	project_path TEXT NOT NULL,
	backend TEXT NOT NULL,
	title TEXT NOT NULL,
	agent_id TEXT DEFAULT '',
	agent_source TEXT DEFAULT 'default',
	model TEXT DEFAULT '',
	external_session_id TEXT DEFAULT '',
	session_type TEXT NOT NULL DEFAULT 'chat',
	deleted INTEGER NOT NULL DEFAULT 0,
	last_read_at DATETIME,
	created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
	updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
	UNIQUE(project_path, backend, id)
);
CREATE TABLE IF NOT EXISTS recent_projects (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	project_path TEXT UNIQUE NOT NULL,
	accessed_at DATETIME DEFAULT CURRENT_TIMESTAMP,
	is_default INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS scheduled_tasks (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	project_path TEXT NOT NULL,
	name TEXT NOT NULL,
	cron_expr TEXT NOT NULL,
	agent_id TEXT NOT NULL,
	prompt TEXT NOT NULL,
	session_id TEXT DEFAULT '',
	status TEXT DEFAULT 'active',
	repeat_mode TEXT DEFAULT 'unlimited',
	max_runs INTEGER DEFAULT 0,
	last_run_at DATETIME,
	next_run_at DATETIME,
	run_count INTEGER DEFAULT 0,
	last_read_at DATETIME,
	created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
	updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS task_executions (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	task_id INTEGER NOT NULL,
	session_id TEXT NOT NULL,
	trigger_type TEXT NOT NULL DEFAULT 'auto',
	status TEXT NOT NULL DEFAULT 'running',
	created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS ai_raw_responses (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	session_id TEXT NOT NULL,
	message_id INTEGER NOT NULL REFERENCES chat_history(id),
	backend TEXT NOT NULL DEFAULT '',
	raw_output TEXT NOT NULL,
	created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_executions_task ON task_executions(task_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_history_session ON chat_history(project_path, backend, session_id, created_at);
CREATE INDEX IF NOT EXISTS idx_sessions_project_backend ON chat_sessions(project_path, backend);
CREATE INDEX IF NOT EXISTS idx_raw_responses_session ON ai_raw_responses(session_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_raw_responses_message ON ai_raw_responses(message_id);
CREATE INDEX IF NOT EXISTS idx_executions_session ON task_executions(session_id);
CREATE INDEX IF NOT EXISTS idx_sessions_type ON chat_sessions(session_type, project_path, deleted);
CREATE INDEX IF NOT EXISTS idx_history_session_id ON chat_history(session_id, role, streaming, created_at);
CREATE INDEX IF NOT EXISTS idx_tasks_project ON scheduled_tasks(project_path, created_at DESC);
CREATE TABLE IF NOT EXISTS chat_tool_calls (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	message_id INTEGER NOT NULL REFERENCES chat_history(id) ON DELETE CASCADE,
	session_id TEXT NOT NULL,
	tool_id TEXT NOT NULL,
	name TEXT NOT NULL,
	input TEXT NOT NULL DEFAULT '{}',
	output TEXT NOT NULL DEFAULT '',
	status TEXT NOT NULL DEFAULT '',
	done INTEGER NOT NULL DEFAULT 0,
	summary TEXT NOT NULL DEFAULT '',
	created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
	UNIQUE(tool_id, message_id)
);
CREATE INDEX IF NOT EXISTS idx_tool_calls_message ON chat_tool_calls(message_id);
CREATE INDEX IF NOT EXISTS idx_tool_calls_session ON chat_tool_calls(session_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_sessions_order ON chat_sessions(session_type, project_path, deleted, updated_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_history_session_order ON chat_history(session_id, id);
CREATE TABLE IF NOT EXISTS summaries (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	target_type TEXT NOT NULL,
	target_id INTEGER NOT NULL,
	summary TEXT NOT NULL,
	created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
	UNIQUE(target_type, target_id)
);
CREATE TABLE IF NOT EXISTS forwarded_ports (
	local_port INTEGER PRIMARY KEY,
	port INTEGER NOT NULL,
	host TEXT NOT NULL DEFAULT '',
	name TEXT NOT NULL DEFAULT '',
	protocol TEXT NOT NULL DEFAULT 'http',
	created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS terminal_quick_commands (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	label TEXT NOT NULL,
	command TEXT NOT NULL,
	hidden INTEGER NOT NULL DEFAULT 0,
	auto_execute INTEGER NOT NULL DEFAULT 0,
	sort_order INTEGER NOT NULL DEFAULT 0,
	created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
	updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_quick_commands_auto_execute ON terminal_quick_commands(auto_execute) WHERE auto_execute = 1;
CREATE TABLE IF NOT EXISTS terminal_key_config (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	type TEXT NOT NULL,
	key_id TEXT NOT NULL,
	sort_order INTEGER NOT NULL DEFAULT 0,
	created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
	updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
	UNIQUE(type, key_id)
);
CREATE TABLE IF NOT EXISTS chat_quick_send (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	label TEXT NOT NULL,
	command TEXT NOT NULL,
	sort_order INTEGER NOT NULL DEFAULT 0,
	created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
	updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE TABLE IF NOT EXISTS chat_metadata (
	message_id INTEGER PRIMARY KEY,
	mode TEXT DEFAULT '',
	thinking_effort TEXT DEFAULT '',
	transport TEXT DEFAULT '',
	model TEXT DEFAULT '',
	input_tokens INTEGER DEFAULT 0,
	output_tokens INTEGER DEFAULT 0,
	duration_ms INTEGER DEFAULT 0,
	wall_ms INTEGER DEFAULT 0,
	cost_usd REAL DEFAULT 0,
	stop_reason TEXT DEFAULT '',
	is_error INTEGER DEFAULT 0,
	error_message TEXT DEFAULT '',
	created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
	FOREIGN KEY (message_id) REFERENCES chat_history(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_chat_metadata_model ON chat_metadata(model);
CREATE INDEX IF NOT EXISTS idx_chat_metadata_created ON chat_metadata(created_at);
CREATE TABLE IF NOT EXISTS pending_events (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	event_id TEXT NOT NULL UNIQUE,
	event_type TEXT NOT NULL,
	payload TEXT NOT NULL,
	expires_at DATETIME NOT NULL,
	created_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_pending_event_id ON pending_events(event_id);
CREATE INDEX IF NOT EXISTS idx_pending_expires ON pending_events(expires_at);
CREATE INDEX IF NOT EXISTS idx_pending_created ON pending_events(created_at);
CREATE TABLE IF NOT EXISTS chat_answer_pieces (
	message_id INTEGER NOT NULL REFERENCES chat_history(id) ON DELETE CASCADE,
	seq INTEGER NOT NULL,
	body TEXT NOT NULL,
	PRIMARY KEY (message_id, seq)
);
CREATE INDEX IF NOT EXISTS idx_history_streaming ON chat_history(id) WHERE streaming = 1;
CREATE INDEX IF NOT EXISTS idx_history_unindexed ON chat_history(created_at) WHERE indexed = 0 AND streaming = 0;
CREATE INDEX IF NOT EXISTS idx_history_session_unread ON chat_history(session_id, role, streaming, project_path, created_at);
CREATE TABLE IF NOT EXISTS schema_migrations (
	name TEXT PRIMARY KEY,
	applied_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
)SQL";

// Tables 15 and 16 with their indexes.
const char* kSchemaAgents = R"SQL(
CREATE TABLE IF NOT EXISTS agents (
	id TEXT PRIMARY KEY,
	name TEXT NOT NULL,
	icon TEXT NOT NULL DEFAULT '',
	specialty TEXT NOT NULL DEFAULT '',
	backend TEXT NOT NULL,
	command TEXT NOT NULL DEFAULT '',
	thinking_effort TEXT NOT NULL DEFAULT '',
	thinking_effort_levels TEXT NOT NULL DEFAULT '[]',
	preferred_mode TEXT NOT NULL DEFAULT '',
	preferred_model TEXT NOT NULL DEFAULT '',
	preferred_thinking_effort TEXT NOT NULL DEFAULT '',
	system_prompt TEXT NOT NULL DEFAULT '',
	custom_system_prompt TEXT NOT NULL DEFAULT '',
	models TEXT NOT NULL DEFAULT '[]',
	models_auto_detected INTEGER NOT NULL DEFAULT 0,
	source TEXT NOT NULL DEFAULT 'auto',
	sort_order INTEGER NOT NULL DEFAULT 0,
	transport TEXT NOT NULL DEFAULT 'cli',
	acp_command TEXT NOT NULL DEFAULT '',
	acp_available_modes TEXT NOT NULL DEFAULT '[]',
	acp_available_thinking_efforts TEXT NOT NULL DEFAULT '[]',
	acp_available_commands TEXT NOT NULL DEFAULT '[]',
	acp_config_options TEXT NOT NULL DEFAULT '',
	acp_cached_usage_state TEXT NOT NULL DEFAULT '',
	created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
	updated_at DATETIME DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_agents_backend ON agents(backend);
CREATE INDEX IF NOT EXISTS idx_agents_source ON agents(source);
CREATE INDEX IF NOT EXISTS idx_agents_sort ON agents(sort_order);
CREATE TABLE IF NOT EXISTS agent_api_keys (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	agent_id TEXT NOT NULL,
	provider TEXT NOT NULL,
	custom_url TEXT NOT NULL DEFAULT '',
	encrypted_key TEXT NOT NULL,
	key_nonce TEXT NOT NULL,
	created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
	updated_at DATETIME DEFAULT CURRENT_TIMESTAMP,
	FOREIGN KEY (agent_id) REFERENCES agents(id) ON DELETE CASCADE
);
CREATE UNIQUE INDEX IF NOT EXISTS idx_agent_api_keys_agent_provider ON agent_api_keys(agent_id, provider);
)SQL";

// Kept out of kSchemaMain because an old tts_summaries table has to be dropped first: IF NOT
// EXISTS would keep it with its old layout. The text goes to WriteExec as one statement, not
// through execScript. message_id is UNIQUE, so a message has at most one row.
const char* kCreateTTSSummaries = R"SQL(CREATE TABLE IF NOT EXISTS tts_summaries (
	id INTEGER PRIMARY KEY AUTOINCREMENT,
	message_id INTEGER NOT NULL UNIQUE,
	tts_summary TEXT NOT NULL,
	created_at DATETIME DEFAULT CURRENT_TIMESTAMP
))SQL";

// Runs one schema step and puts its description in front of the SQLite layer's Error, so the
// caller learns which step failed. The Error still goes out and ends the run; an exception of
// another type passes without the prefix.
void step(const std::string& prefix, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Error& e) {
    throw Error::Wrap(prefix, e);
  }
}

// Runs a creation batch statement by statement through WriteExec, so the
// schema is written under the write lock like any other write.
void execScript(Database& db, const char* sql) {
  std::string s(sql);
  size_t pos = 0;
  // Split on ";\n" (statement ends in the texts above never appear inside a
  // statement) and run each through WriteExec.
  while (pos < s.size()) {
    // For "A;\nB;\n" the first find gives 1, so the statement is A and pos moves to 3, past both
    // separator characters; the second gives 4 and pos ends at 6, the size of the text. A last
    // statement without the separator runs to the end.
    size_t end = s.find(";\n", pos);
    std::string stmt = s.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? s.size() : end + 2;
    bool blank = stmt.find_first_not_of(" \t\r\n") == std::string::npos;
    // Each statement takes and releases the write lock by itself, so the batch is not one
    // transaction: when one fails, those before it stay. Running the batch again passes over them,
    // as they are IF NOT EXISTS.
    if (!blank) db.WriteExec(stmt);
  }
}

// 0 when the column is missing or the guard cannot be read.
bool hasColumn(Database& db, const std::string& table, const std::string& column) {
  // pragma_table_info takes the table name as a bound argument.
  auto r = db.WritePoolRow("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", {table, column});
  // A table that does not exist has no columns and counts 0 as well, so the check for the old
  // tts_summaries layout also works on a new file.
  if (!r.Found()) return false;
  try {
    return r.Int(0) > 0;
  } catch (const Error&) {
    // For a column migration, an unreadable guard thus leads to the ALTER TABLE, which fails under
    // its step name if the column is there after all. Answering true would skip the change
    // unnoticed.
    return false;
  }
}

// A group of statements guarded by one column: when the table has that column the whole group is
// skipped, otherwise the statements run in order. The first statement of a group adds the guard
// column, and later ones may rely on it, as the source_session_id index does.
struct ColumnMigration {
  const char* table;
  const char* column;
  std::vector<std::pair<const char*, const char*>> statements;  // (SQL, error prefix)
};

// Some of these columns, such as read_at of task_executions and auto_approve of chat_sessions,
// stand in no CREATE TABLE text, so a new file gets them here too and the entries cannot be
// dropped as mere upgrades. The source_session_id index has to follow its column, since
// kSchemaMain runs before that column exists. local_port is added empty and then filled from port:
// a row with port 3000 gets local_port 3000.
const std::vector<ColumnMigration> kFirstColumnMigrations = {
    {"task_executions", "read_at",
     {{"ALTER TABLE task_executions ADD COLUMN read_at DATETIME", "failed to add read_at column"}}},
    {"task_executions", "summary",
     {{"ALTER TABLE task_executions ADD COLUMN summary TEXT", "failed to add summary column"}}},
    {"chat_sessions", "source_session_id",
     {{"ALTER TABLE chat_sessions ADD COLUMN source_session_id TEXT DEFAULT NULL",
       "failed to add source_session_id column"},
      {"CREATE INDEX IF NOT EXISTS idx_sessions_source_session ON chat_sessions(source_session_id) WHERE "
       "source_session_id IS NOT NULL",
       "failed to create source_session_id index"}}},
    {"chat_sessions", "transport",
     {{"ALTER TABLE chat_sessions ADD COLUMN transport TEXT DEFAULT ''", "failed to add transport column"}}},
    {"chat_sessions", "auto_approve",
     {{"ALTER TABLE chat_sessions ADD COLUMN auto_approve INTEGER NOT NULL DEFAULT 0",
       "failed to add auto_approve column"}}},
    {"scheduled_tasks", "auto_approve",
     {{"ALTER TABLE scheduled_tasks ADD COLUMN auto_approve INTEGER NOT NULL DEFAULT 0",
       "failed to add auto_approve column to scheduled_tasks"}}},
    {"forwarded_ports", "host",
     {{"ALTER TABLE forwarded_ports ADD COLUMN host TEXT NOT NULL DEFAULT ''",
       "failed to add host column to forwarded_ports"}}},
    {"forwarded_ports", "local_port",
     {{"ALTER TABLE forwarded_ports ADD COLUMN local_port INTEGER", "failed to add local_port column to forwarded_ports"},
      {"UPDATE forwarded_ports SET local_port = port WHERE local_port IS NULL",
       "failed to backfill local_port in forwarded_ports"}}},
    {"agents", "custom_system_prompt",
     {{"ALTER TABLE agents ADD COLUMN custom_system_prompt TEXT NOT NULL DEFAULT ''",
       "failed to add custom_system_prompt column to agents"}}},
};

// acp_load_session and acp_list_sessions appear only here, so a new file takes them from this list
// as well. SQLite accepts a NOT NULL column on an existing table only with a default that is not
// NULL, so each entry carries one; agents already stored take it, for example transport 'cli'.
const std::vector<ColumnMigration> kLateColumnMigrations = {
    {"agents", "transport",
     {{"ALTER TABLE agents ADD COLUMN transport TEXT NOT NULL DEFAULT 'cli'", "failed to add transport column"},
      {"ALTER TABLE agents ADD COLUMN acp_command TEXT NOT NULL DEFAULT ''", "failed to add acp_command column"}}},
    {"agents", "acp_available_modes",
     {{"ALTER TABLE agents ADD COLUMN acp_available_modes TEXT NOT NULL DEFAULT '[]'",
       "failed to add acp_available_modes column"},
      {"ALTER TABLE agents ADD COLUMN acp_available_thinking_efforts TEXT NOT NULL DEFAULT '[]'",
       "failed to add acp_available_thinking_efforts column"},
      {"ALTER TABLE agents ADD COLUMN acp_available_commands TEXT NOT NULL DEFAULT '[]'",
       "failed to add acp_available_commands column"},
      {"ALTER TABLE agents ADD COLUMN acp_config_options TEXT NOT NULL DEFAULT ''",
       "failed to add acp_config_options column"}}},
    {"agents", "acp_load_session",
     {{"ALTER TABLE agents ADD COLUMN acp_load_session BOOLEAN NOT NULL DEFAULT false",
       "failed to add acp_load_session column"},
      {"ALTER TABLE agents ADD COLUMN acp_list_sessions BOOLEAN NOT NULL DEFAULT false",
       "failed to add acp_list_sessions column"}}},
    {"agents", "acp_cached_usage_state",
     {{"ALTER TABLE agents ADD COLUMN acp_cached_usage_state TEXT NOT NULL DEFAULT ''",
       "failed to add acp_cached_usage_state column"}}},
};

// After the is_default column, which keeps its own steps.
const std::vector<ColumnMigration> kModeColumnMigrations = {
    {"agents", "preferred_mode",
     {{"ALTER TABLE agents ADD COLUMN preferred_mode TEXT NOT NULL DEFAULT ''", "failed to add preferred_mode column"}}},
};

void runColumnMigrations(Database& db, const std::vector<ColumnMigration>& ms) {
  for (const auto& m : ms) {
    // On a file that is up to date this costs one lookup per entry and no write.
    if (hasColumn(db, m.table, m.column)) continue;
    for (const auto& [sql, prefix] : m.statements) step(prefix, [&] { db.WriteExec(sql); });
  }
}

// Raised when a schema step outside the texts and tables above changes (the
// legacy drops and the is_default steps); every text above counts by itself.
constexpr const char* kSchemaStepsRevision = "1";

}  // namespace

// Depends on the texts alone, not on a database, so the same build gives the same number for every
// file.
int32_t SchemaStamp() {
  // FNV-1a over every text the schema steps run, so a new table, index or
  // column migration changes the stamp without anyone remembering to.
  uint32_t h = 2166136261u;
  auto mix = [&h](const char* text) {
    // The cast keeps a byte above 127 from being sign-extended where char is signed, and the
    // unsigned product wraps modulo 2^32, as FNV-1a requires. The end mark 0xff cannot occur in
    // UTF-8 text, so it is never taken for content.
    for (const char* c = text; *c; ++c) h = (h ^ uint8_t(*c)) * 16777619u;
    h = (h ^ 0xffu) * 16777619u;  // ends the text, so "ab"+"c" differs from "a"+"bc"
  };
  // Each text is hashed onto the result of those before it, so the order counts too: moving an
  // entry within a table gives another stamp.
  for (const char* text : {kSchemaStepsRevision, kSchemaMain, kSchemaAgents, kCreateTTSSummaries}) mix(text);
  for (const auto* table : {&kFirstColumnMigrations, &kLateColumnMigrations, &kModeColumnMigrations})
    for (const auto& m : *table) {
      mix(m.table);
      mix(m.column);
      // Only the SQL goes in, so rewording an error prefix leaves the stamp alone.
      for (const auto& st : m.statements) mix(st.first);
    }
  // user_version is a signed 32-bit number and 0 means "never stamped".
  int32_t stamp = int32_t(h & 0x7fffffffu);
  // The mask clears the sign bit: a hash of 0x80000005 is stamped as 5, while 0x80000000 would
  // leave 0 and is stamped as 1.
  return stamp ? stamp : 1;
}

// Creates what is missing, then reworks old layouts. The order matters, because ALTER TABLE needs
// its table and an existing table is left as it is by the creation texts. Steps done before a
// failure are not undone, as each statement commits by itself.
void CreateSchemaAndFirstMigrations(Database& db) {
  step("failed to create tables", [&] { execScript(db, kSchemaMain); });
  step("failed to create agent tables", [&] { execScript(db, kSchemaAgents); });

  runColumnMigrations(db, kFirstColumnMigrations);

  // The unread counts once grouped a project's answers through this index;
  // they count per listed session now (idx_history_session_unread), and no
  // query reads it, while every stored message still paid for it.
  step("failed to drop idx_history_unread", [&] { db.WriteExec("DROP INDEX IF EXISTS idx_history_unread"); });

  // Older files kept a per-message deleted flag that session soft deletion
  // replaced; the covering index names it, so it is dropped and rebuilt.
  if (hasColumn(db, "chat_history", "deleted")) {
    // SQLite refuses to drop a column that an index still names, so the index goes first. A
    // failure is passed over here because the ALTER TABLE would then fail in turn and name the
    // step.
    try {
      db.WriteExec("DROP INDEX IF EXISTS idx_history_session_id");
    } catch (const Error&) {
    }
    step("failed to drop deleted column from chat_history", [&] { db.WriteExec("ALTER TABLE chat_history DROP COLUMN deleted"); });
    // kSchemaMain has already run and left the old index alone because its name existed, so the
    // new one is made here. A failure is tolerated: the index is not unique and affects only
    // speed, and kSchemaMain creates it when the schema steps next run.
    try {
      db.WriteExec("CREATE INDEX IF NOT EXISTS idx_history_session_id ON chat_history(session_id, role, streaming, created_at)");
    } catch (const Error&) {
    }
    log::Info("dropped redundant deleted column from chat_history");
  }

  // The old read-aloud table was keyed by a cache key; its rows are not kept.
  if (hasColumn(db, "tts_summaries", "cache_key")) {
    step("failed to drop old tts_summaries table", [&] { db.WriteExec("DROP TABLE tts_summaries"); });
    step("failed to create new tts_summaries table", [&] { db.WriteExec(kCreateTTSSummaries); });
  }
  // Asks for the table itself, since a false hasColumn above means either the new layout or no
  // table at all. After the rebuild the table is there and nothing more is done.
  auto n = db.WritePoolRow("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='tts_summaries'");
  bool exists = false;
  // If the count cannot be read, exists stays false and the creation is tried anyway; IF NOT
  // EXISTS makes that harmless when the table is there.
  try {
    exists = n.Int(0) > 0;
  } catch (const Error&) {
  }
  if (!exists) step("failed to create tts_summaries table", [&] { db.WriteExec(kCreateTTSSummaries); });
}

// Needs the tables of CreateSchemaAndFirstMigrations. is_default is not a ColumnMigration entry
// because its fill may fail without ending the run, while runColumnMigrations throws on every
// failed statement.
void RunLateColumnMigrations(Database& db) {
  runColumnMigrations(db, kLateColumnMigrations);
  if (!hasColumn(db, "recent_projects", "is_default")) {
    step("failed to add is_default column",
         [&] { db.WriteExec("ALTER TABLE recent_projects ADD COLUMN is_default INTEGER NOT NULL DEFAULT 0"); });
    // After the ALTER every project has is_default 0, so the one accessed last becomes the
    // default. With ids 1, 2 and 3 accessed at 10:00, 12:00 and 11:00, id 2 is chosen; an empty
    // table changes nothing. This runs only in the pass that adds the column, so it cannot
    // override a choice made later. A new file has the column from kSchemaMain and skips the
    // block.
    try {
      db.WriteExec(
          "UPDATE recent_projects SET is_default = 1 WHERE id = (SELECT id FROM recent_projects ORDER BY accessed_at "
          "DESC LIMIT 1)");
    } catch (const Error&) {
    }
  }
  runColumnMigrations(db, kModeColumnMigrations);
}

// Finishes each answer still marked streaming: rebuilds its content, marks it cancelled and stores
// it with streaming 0. It reads the write pool without the lock, so it has to run before anything
// else uses the database, and an answer that is really being written would be closed as well. A
// failed read ends the cleanup with an Error; a failed store is logged and the next answer
// follows.
void CleanupInterruptedAnswers(Database& db) {
  using Json = nlohmann::json;  // sorted keys: "blocks", "cancelled", "metadata"
  Rows rows;
  // Served by the partial index of streaming rows, so a large file is not
  // scanned at every start.
  step("failed to query orphaned streaming messages",
       [&] { rows = db.WritePoolQuery("SELECT id, content FROM chat_history WHERE streaming = 1"); });
  for (const auto& r : rows) {
    int64_t id = r[0].Int();
    std::string content = r[1].Text();
    // The answer as flushed so far lives in its pieces.
    step("failed to scan orphaned streaming message", [&] {
      // Pieces replace the row's own content rather than extend it: '{"blocks":' followed by '[]}'
      // in seq order gives '{"blocks":[]}'. Without pieces the row's content stands. A failed read
      // has to throw, because going on would store the row's content and then delete the pieces
      // that hold the answer.
      auto pieces = db.WritePoolQuery("SELECT body FROM chat_answer_pieces WHERE message_id = ? ORDER BY seq", {id});
      if (pieces.empty()) return;
      content.clear();
      for (const auto& p : pieces) content += p[0].Text();
    });
    Json obj;
    bool isObject = false;
    // JSON cut off in the middle, plain text and empty content all fail to parse and are kept as
    // text below. So is a valid value that is no object, such as a bare number.
    try {
      obj = Json::parse(content);
      isObject = obj.is_object();
    } catch (const std::exception&) {
    }
    if (isObject) {
      obj["cancelled"] = true;
      Json blocks = Json::array();
      // A missing, null or otherwise unusable "blocks" gives way to a new list, so push_back has
      // an array to work on. The object's other members stay. For example, {"blocks":[]} ends with
      // the warning as its one block and "cancelled" true.
      if (auto it = obj.find("blocks"); it != obj.end() && it->is_array()) blocks = *it;
      blocks.push_back(Json{{"type", "warning"}, {"text", kRestartWarningText}, {"reason", "restart"}});
      obj["blocks"] = std::move(blocks);
    } else {
      // With no object to extend, the raw text becomes the only block, so what had arrived stays
      // readable: the content Hel turns into
      // {"blocks":[{"text":"Hel","type":"text"}],"cancelled":true}.
      obj = Json{{"blocks", Json::array({Json{{"type", "text"}, {"text", content}}})}, {"cancelled", true}};
    }
    // The raw text may end inside a multi-byte character. The default handler of dump would throw
    // on such bytes, and no catch in this function takes that exception; replace writes the
    // Unicode replacement character instead.
    std::string updated = obj.dump(-1, ' ', false, Json::error_handler_t::replace);
    try {
      // Both statements belong in one transaction: the pieces may go only once the row holds the
      // joined content. If either fails, tx rolls back when it leaves the scope, the row stays
      // streaming with its pieces, and the next cleanup finds it again.
      auto tx = db.WriteBegin();
      tx.Exec("UPDATE chat_history SET content = ?, streaming = 0 WHERE id = ?", {updated, id});
      tx.Exec("DELETE FROM chat_answer_pieces WHERE message_id = ?", {id});
      tx.Commit();
    } catch (const Error& e) {
      log::Error("failed to finalize orphaned streaming message", {{"id", id}, {"err", e}});
    }
  }
  if (!rows.empty()) log::Info("cleaned up orphaned streaming messages", {{"count", int64_t(rows.size())}});
}

// Copies the metadata member of old answers into chat_metadata rows, reading in batches and
// writing one statement per answer. Returns true when the walk reached the end or had nothing to
// do, and false when a query failed, which keeps runOnce from recording it.
bool MigrateAnswerMetadata(Database& db) {
  using Json = nlohmann::json;
  // The pattern is a coarse filter: it also matches a "metadata" key nested deeper in the content,
  // so the parsed object decides below. NOT EXISTS leaves out answers that have their row already,
  // which lets a repeated run go on where an earlier one was cut short.
  const char* cond =
      "role = 'assistant' AND content LIKE '%\"metadata\"%' AND "
      "NOT EXISTS (SELECT 1 FROM chat_metadata m WHERE m.message_id = chat_history.id)";
  int64_t needed = 0;
  try {
    needed = db.ReadRow(std::string("SELECT COUNT(*) FROM chat_history WHERE ") + cond).Int(0);
  } catch (const Error&) {
    return false;
  }
  if (needed == 0) return true;
  log::Info("migrating metadata from chat_history to chat_metadata", {{"rows", needed}});
  int64_t migrated = 0;
  int64_t lastID = 0;
  // Walking by id after the last row seen visits each candidate once, even
  // though migrated rows leave the candidate set between batches.
  for (;;) {
    Rows batch;
    try {
      batch = db.ReadQuery(std::string("SELECT id, content FROM chat_history WHERE id > ? AND ") + cond +
                            " ORDER BY id LIMIT 500",
                        {lastID});
    } catch (const Error& e) {
      log::Error("metadata migration: query failed", {{"err", e}});
      return false;
    }
    for (const auto& r : batch) {
      // Set before any continue, so an answer that cannot be used is passed over for good.
      // Otherwise a full batch of such answers would be fetched again without end.
      lastID = r[0].Int();
      Json obj;
      try {
        obj = Json::parse(r[1].Text());
      } catch (const std::exception&) {
        continue;
      }
      if (!obj.is_object()) continue;
      auto it = obj.find("metadata");
      if (it == obj.end() || it->is_null() || !it->is_object()) continue;
      const Json& m = *it;
      // Members are read leniently: a missing or wrongly typed one becomes an empty string or 0
      // rather than an exception. A fraction is cut off, so 12.7 becomes 12. isError counts only
      // as a JSON boolean.
      auto s = [&](const char* k) { return m.contains(k) && m[k].is_string() ? m[k].get<std::string>() : std::string(); };
      auto i = [&](const char* k) { return m.contains(k) && m[k].is_number() ? m[k].get<int64_t>() : int64_t(0); };
      double cost = m.contains("costUsd") && m["costUsd"].is_number() ? m["costUsd"].get<double>() : 0.0;
      bool isErr = m.contains("isError") && m["isError"].is_boolean() && m["isError"].get<bool>();
      try {
        // message_id is the primary key, so OR IGNORE leaves a row that is already there
        // untouched. The answer's content is not rewritten; its metadata member stays in place.
        db.WriteExec(
            "INSERT OR IGNORE INTO chat_metadata (message_id, mode, thinking_effort, transport, model, input_tokens, "
            "output_tokens, duration_ms, wall_ms, cost_usd, stop_reason, is_error, error_message) "
            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            {lastID, s("mode"), s("thinkingEffort"), s("transport"), s("model"), i("inputTokens"), i("outputTokens"),
             i("durationMs"), i("wallMs"), cost, s("stopReason"), isErr ? 1 : 0, s("errorMessage")});
      } catch (const Error&) {
      }
      ++migrated;
    }
    // A batch below the limit means nothing is left after it: 1200 candidates come as 500, 500 and
    // 200, while 1000 need a third, empty query to end the walk. The number has to match the LIMIT
    // above.
    if (batch.size() < 500) break;
  }
  log::Info("metadata migration complete", {{"migrated", migrated}, {"needed", needed}});
  return true;
}

// Moves summaries filed under a task execution to the newest finished answer of that execution's
// session. It is not recorded in schema_migrations; the rows it handles are deleted, so a later
// run has fewer to look at. False means that one of the two opening queries failed.
bool MigrateTaskExecutionSummaries(Database& db) {
  int64_t total = 0;
  try {
    total = db.ReadRow("SELECT COUNT(*) FROM summaries WHERE target_type = 'task_execution'").Int(0);
  } catch (const Error&) {
    return false;
  }
  if (total == 0) return true;
  log::Info("migrating task_execution summaries to chat_message", {{"count", total}});
  Rows rows;
  try {
    // target_id is the execution's id here, and the join supplies the session through which the
    // answer is found. A summary whose execution no longer exists is not returned.
    rows = db.ReadQuery(
        "SELECT te.id, s.summary, te.session_id FROM summaries s JOIN task_executions te ON te.id = s.target_id "
        "WHERE s.target_type = 'task_execution'");
  } catch (const Error& e) {
    log::Error("task_execution summary migration: query failed", {{"err", e}});
    return false;
  }
  int64_t migrated = 0;
  for (const auto& r : rows) {
    int64_t execID = r[0].Int();
    std::string summary = r[1].Text();
    std::string sessionID = r[2].Text();
    // The highest id is the latest answer, and streaming = 0 leaves out one that is still being
    // written.
    auto msg = db.ReadRow(
        "SELECT id FROM chat_history WHERE session_id = ? AND role = 'assistant' AND streaming = 0 ORDER BY id DESC "
        "LIMIT 1",
        {sessionID});
    if (msg.Found()) {
      try {
        // Two executions of one session lead to the same answer, say id 120. UNIQUE(target_type,
        // target_id) admits one row for ('chat_message', 120), so the first insert stays and OR
        // IGNORE drops the second, as it also does when the answer already has a summary of its
        // own.
        db.WriteExec(
            "INSERT OR IGNORE INTO summaries (target_type, target_id, summary, created_at) VALUES ('chat_message', ?, "
            "?, CURRENT_TIMESTAMP)",
            {msg.Int(0), summary});
      } catch (const Error&) {
      }
      ++migrated;
    }
    try {
      // The old row goes whether or not an answer was found, so a later start does not meet it
      // again. Should the delete fail, the next run repeats the row and OR IGNORE keeps the copy
      // single.
      db.WriteExec("DELETE FROM summaries WHERE target_type = 'task_execution' AND target_id = ?", {execID});
    } catch (const Error&) {
    }
  }
  log::Info("task_execution summary migration complete", {{"migrated", migrated}, {"total", total}});
  return true;
}

// Stores the tool calls of one answer in chat_tool_calls, then writes the answer back with its
// reworked blocks. Content that cannot be read, or a failed final update, throws Error; true only
// means that nothing was thrown, also when the answer had no call to move and was left unchanged.
bool MigrateToolCallRow(Database& db, int64_t messageID, const std::string& sessionID, const std::string& content) {
  using Sorted = nlohmann::json;
  Sorted obj;
  std::vector<model::ContentBlock> blocks;
  try {
    // The two checks throw into the catch below, so a wrong shape and a JSON error leave alike as
    // Error, for example "unmarshal content: blocks is not a list". MigrateToolCalls catches only
    // Error around a row, so another type would break off its whole walk. A missing or null
    // "blocks" is accepted and leaves the list empty.
    obj = Sorted::parse(content);
    if (!obj.is_object()) throw std::runtime_error("content is not an object");
    if (auto it = obj.find("blocks"); it != obj.end() && !it->is_null()) {
      if (!it->is_array()) throw std::runtime_error("blocks is not a list");
      // Re-read each block in its own key order, so stored inputs keep theirs.
      for (const auto& b : *it) blocks.push_back(model::Json::parse(b.dump()).get<model::ContentBlock>());
    }
  } catch (const std::exception& e) {
    throw Error(std::string("unmarshal content: ") + e.what());
  }

  bool stored = false, failed = false;
  for (auto& b : blocks) {
    // A call without an id cannot be stored under UNIQUE(tool_id, message_id), so its block stays
    // as it was read.
    if (b.Type != "tool_use" || b.ID.empty()) continue;
    bool hasInput = b.Input && b.Input->is_object() && !b.Input->empty();
    // With neither arguments nor output there is nothing to move. An empty object {} counts as no
    // input here, yet it is still passed on when the call has output.
    if (!hasInput && b.Output.empty()) continue;
    // Null stands for an input that is absent or no object; the extraction then gets no input and
    // the text "null" is stored in its place.
    const model::Json* input = b.Input && b.Input->is_object() ? &*b.Input : nullptr;
    auto meta = ai::ExtractToolCallMetaFromInput(b.Name, b.ID, input);
    b.Summary = meta.Summary;
    b.DisplayName = meta.DisplayName;
    b.FilePath = meta.FilePath;
    // The calls are stored before the content is rewritten, so the answer still holds its full
    // blocks for as long as a store can fail.
    if (auto st = UpsertToolCall(db, messageID, sessionID, b.ID, b.Name, b.Output, input ? input->dump() : "null",
                                 b.Status, meta.Summary, b.Done)) {
      stored = true;
    } else {
      // Remembered across the loop: one failed call keeps the content of the whole answer, even
      // when its other calls were stored.
      failed = true;
      if (hasInput) log::Warn("tool_use migration: upsert failed", {{"toolID", b.ID}, {"err", st.error()}});
    }
  }
  // A row with a failed store keeps its full content so nothing is lost.
  if (!stored || failed) return true;

  // Members in sorted key order; the blocks keep the order of their JSON form.
  std::string out = "{";
  // The text is put together by hand because the two JSON types order keys differently: placing
  // the blocks inside obj would sort their keys as well. An answer with metadata comes out as
  // {"blocks":[...],"metadata":{...}}. "blocks" is sure to be present, since a stored call came
  // from it.
  bool first = true;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (!first) out += ",";
    first = false;
    // Dumping the key as a JSON string adds the quotes and escapes any special character in it.
    out += Sorted(it.key()).dump() + ":";
    if (it.key() == "blocks") {
      // Written from the ContentBlock list, not from obj, so the summary, display name and file
      // path set in the loop go into the content, and a block's form is the one ContentBlock
      // converts to.
      out += model::Json(blocks).dump(-1, ' ', false, model::Json::error_handler_t::replace);
    } else {
      out += it.value().dump(-1, ' ', false, Sorted::error_handler_t::replace);
    }
  }
  out += "}";
  db.WriteExec("UPDATE chat_history SET content = ? WHERE id = ?", {out, messageID});
  return true;
}

// Walks the old answers that hold tool calls and hands each to MigrateToolCallRow. A row that
// fails is logged and counted without stopping the walk; only a failed query gives false.
bool MigrateToolCalls(Database& db) {
  // streaming = 0 keeps away from answers still being written, whose content would change under
  // the rewrite. An answer with any stored call is left out, so answers handled by an earlier run
  // are not taken again.
  const char* cond =
      "role = 'assistant' AND streaming = 0 AND content LIKE '%\"tool_use\"%' AND content LIKE '%\"input\"%' AND "
      "NOT EXISTS (SELECT 1 FROM chat_tool_calls t WHERE t.message_id = chat_history.id)";
  int64_t total = 0;
  try {
    total = db.ReadRow(std::string("SELECT COUNT(*) FROM chat_history WHERE ") + cond).Int(0);
  } catch (const Error&) {
    return false;
  }
  if (total == 0) return true;
  log::Info("migrating tool_use input/output from chat_history to chat_tool_calls", {{"rows", total}});
  int64_t migrated = 0, failed = 0, lastID = 0;
  for (;;) {
    Rows batch;
    try {
      // session_id may be NULL in chat_history but not in chat_tool_calls, so NULL is read as an
      // empty string.
      batch = db.ReadQuery(std::string("SELECT id, COALESCE(session_id, ''), content FROM chat_history WHERE id > ? AND ") +
                            cond + " ORDER BY id LIMIT 200",
                        {lastID});
    } catch (const Error& e) {
      log::Error("tool_use migration: query failed", {{"err", e}});
      return false;
    }
    for (const auto& r : batch) {
      // Moved on before the row is tried, so a row that throws is not fetched again by the next
      // batch.
      lastID = r[0].Int();
      try {
        MigrateToolCallRow(db, lastID, r[1].Text(), r[2].Text());
        ++migrated;
      } catch (const Error& e) {
        log::Error("tool_use migration: row failed", {{"id", lastID}, {"err", e}});
        ++failed;
      }
    }
    // total was counted once at the start, and answers finished since then can join the walk, so
    // the difference is held at 0 or more. With 450 counted and 200 migrated, 250 remain; failed
    // rows stay in that figure.
    log::Info("tool_use migration progress", {{"migrated", migrated},
                                              {"failed", failed},
                                              {"total", total},
                                              {"remaining", std::max<int64_t>(0, total - migrated)}});
    if (batch.size() < 200) break;
  }
  log::Info("tool_use migration complete", {{"migrated", migrated}, {"failed", failed}, {"needed", total}});
  return true;
}

namespace {

// The two answer migrations look for old content with a pattern match over
// every stored answer, which on a year of history takes seconds. What they
// move was written only by versions before them, so once a run has gone
// through (found nothing, or moved what it found) it is recorded and never
// repeated. A run cut short by a failed query is not recorded.
void runOnce(Database& db, const char* name, bool (*migrate)(Database&)) {
  // If the record cannot be found the migration runs. That costs a scan but no duplicates, as both
  // migrations leave out answers that already have their rows.
  auto done = db.ReadRow("SELECT COUNT(*) FROM schema_migrations WHERE name = ?", {name});
  if (done.Found() && done.Int(0) > 0) return;
  if (!migrate(db)) return;
  // The name is written only after migrate has returned true, so a run that was cut short is tried
  // again. A failure to write it is logged and not passed on: the next start just repeats the
  // scan.
  try {
    db.WriteExec("INSERT OR IGNORE INTO schema_migrations (name) VALUES (?)", {name});
  } catch (const Error& e) {
    log::Error("failed to record data migration", {{"name", name}, {"err", e}});
  }
}

}  // namespace

// Reads content through the current tables and columns, so it belongs after the schema and column
// steps.
void RunDataMigrations(Database& db) {
  // The names are keys stored in the file: renaming one makes its migration run once more on every
  // existing database, and reusing one for a new migration would skip that migration where the
  // name is already recorded.
  runOnce(db, "answer_metadata", MigrateAnswerMetadata);
  // Counted through the summaries' own unique index: cheap at every start.
  MigrateTaskExecutionSummaries(db);
  runOnce(db, "tool_calls", MigrateToolCalls);
}

}  // namespace fl::db
