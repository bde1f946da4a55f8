/*
 * Checks the database layout and the steps that bring older files up to it. The migration tests
 * open a folder through db::Database, put in rows of an old or unfinished shape, then reopen the
 * folder or call a migration directly and read the rows back. Opening does three kinds of work
 * under separate conditions: the schema steps depend on the stamp in user_version, the two answer
 * migrations on their names in schema_migrations, and the closing of answers left streaming runs
 * even when both are up to date. Restart behaviour therefore shows only after a close and a new
 * open.
 */
#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/db_fixture.h"
#include "db/chat_store.h"
#include "db/migrations.h"
#include "db/tool_calls.h"

namespace fl::test {
namespace {

// The layout as the sqlite3 shell prints it; empty when the shell is missing.
std::string ShellSchema(const std::string& path) {
  // The path goes between single quotes, so it must not contain one. A missing sqlite3 does not
  // make popen fail, since the shell it starts does run; the error text is sent to /dev/null and
  // the output is simply empty.
  std::string cmd = "sqlite3 '" + path + "' .schema 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Every table's columns and every index's SQL, from the database itself.
std::string Layout(db::Database& database) {
  // Indexes that SQLite makes for itself have no SQL text, hence the COALESCE; the fixed order
  // lets two calls be compared as strings.
  std::string out;
  for (const auto& r : database.ReadQuery("SELECT type, name, COALESCE(sql, '') FROM sqlite_master ORDER BY type, name"))
    out += r[0].Text() + " " + r[1].Text() + ": " + r[2].Text() + "\n";
  return out;
}

using SchemaTest = DbTest;

TEST_F(SchemaTest, FreshFileMatchesGoldenSchema) {
  // The golden file is compared byte for byte with what the shell prints, so a change to a table
  // or index has to be made there as well.
  std::string golden = ReadFile(std::string(FL_SOURCE_DIR) + "/tests/db/testdata/schema.golden");
  std::string got = ShellSchema(DbPath());
  if (got.empty()) GTEST_SKIP() << "sqlite3 shell not installed";
  EXPECT_EQ(got, golden);
}

TEST_F(SchemaTest, JournalModeIsWAL) {
  // WAL is a property of the file, while foreign_keys and busy_timeout belong to a connection, so
  // the timeout of 10000 ms is asked for on the write and the read side separately.
  EXPECT_EQ(Text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(database.WritePoolRow("PRAGMA foreign_keys").Int(0), 1);
  EXPECT_EQ(database.WritePoolRow("PRAGMA busy_timeout").Int(0), 10000);
  EXPECT_EQ(database.ReadRow("PRAGMA busy_timeout").Int(0), 10000);
}

TEST_F(SchemaTest, SecondInitChangesNothing) {
  auto sid = Must(db::CreateSession(database, "/p", "claude", "t", "a", "", "user", ""));
  Must(db::AddChatMessage(database, "/p", "claude", sid, "user", false, "hello", {}, ""));
  std::string before = Layout(database);
  database.Close();
  ASSERT_TRUE(database.Open(dir.str(), true).ok());
  EXPECT_EQ(Layout(database), before);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_history"), 1);
  EXPECT_EQ(Text("SELECT content FROM chat_history"), "hello");
}

TEST_F(SchemaTest, ConstraintsAndCascades) {
  // The file is new, so the two messages get ids 1 and 2, which the later statements use as
  // literals. Message 1 owns a tool call and metadata, message 2 a raw response; that difference
  // decides which of them can be deleted.
  database.WriteExec("INSERT INTO chat_history (project_path, role, content) VALUES ('/p', 'assistant', 'x')");
  database.WriteExec("INSERT INTO chat_tool_calls (message_id, session_id, tool_id, name) VALUES (1, 's', 't', 'Bash')");
  database.WriteExec("INSERT INTO chat_metadata (message_id, model) VALUES (1, 'm')");
  database.WriteExec("INSERT INTO chat_history (project_path, role, content) VALUES ('/p', 'assistant', 'y')");
  database.WriteExec("INSERT INTO ai_raw_responses (session_id, message_id, raw_output) VALUES ('s', 2, 'raw')");

  struct Case {
    const char* name;
    const char* sql;
  };
  const Case refused[] = {
      {"bad role", "INSERT INTO chat_history (project_path, role, content) VALUES ('/p', 'system', 'x')"},
      {"message with raw output", "DELETE FROM chat_history WHERE id = 2"},
      {"second auto-execute", "INSERT INTO terminal_quick_commands (label, command, auto_execute) VALUES ('b', 'b', 1)"},
      {"duplicate summary", "INSERT INTO summaries (target_type, target_id, summary) VALUES ('chat_message', 1, 'b')"},
      {"duplicate tts summary", "INSERT INTO tts_summaries (message_id, tts_summary) VALUES (1, 'b')"},
      {"duplicate key", "INSERT INTO terminal_key_config (type, key_id) VALUES ('key', 'esc')"},
      {"duplicate api key", "INSERT INTO agent_api_keys (agent_id, provider, encrypted_key, key_nonce) VALUES ('a', 'p', 'k', 'n')"},
  };
  database.WriteExec("INSERT INTO terminal_quick_commands (label, command, auto_execute) VALUES ('a', 'a', 1)");
  // Two unmarked commands next to the marked one are accepted: uniqueness covers just the rows
  // with auto_execute = 1.
  database.WriteExec("INSERT INTO terminal_quick_commands (label, command, auto_execute) VALUES ('c', 'c', 0)");
  database.WriteExec("INSERT INTO terminal_quick_commands (label, command, auto_execute) VALUES ('d', 'd', 0)");
  database.WriteExec("INSERT INTO summaries (target_type, target_id, summary) VALUES ('chat_message', 1, 'a')");
  database.WriteExec("INSERT INTO tts_summaries (message_id, tts_summary) VALUES (1, 'a')");
  database.WriteExec("INSERT INTO terminal_key_config (type, key_id) VALUES ('key', 'esc')");
  database.WriteExec("INSERT INTO agents (id, name, backend) VALUES ('a', 'A', 'claude')");
  database.WriteExec("INSERT INTO agent_api_keys (agent_id, provider, encrypted_key, key_nonce) VALUES ('a', 'p', 'k', 'n')");
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    try {
      database.WriteExec(c.sql);
      ADD_FAILURE() << "statement was accepted";
    } catch (const sqlite::Error& e) {
      // Constraint() tells a refusal by the schema from other SQL errors, such as a misspelt
      // column, which would otherwise pass as a refusal.
      EXPECT_TRUE(e.Constraint()) << e.what();
    }
  }

  // Message 1 has no raw response, so it can be deleted and takes its tool call and metadata
  // along.
  database.WriteExec("DELETE FROM chat_history WHERE id = 1");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_tool_calls"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_metadata"), 0);
  database.WriteExec("DELETE FROM agents WHERE id = 'a'");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_api_keys"), 0);
}

TEST(InitDBTest, CreatesMissingDataFolder) {
  TempDir d;
  db::Database database;
  std::string nested = (d.path() / "a" / "b").string();
  ASSERT_TRUE(database.Open(nested, true).ok());
  EXPECT_TRUE(std::filesystem::exists(nested + "/FernLathe.db"));
  EXPECT_EQ(database.ReadRow("SELECT COUNT(*) FROM pragma_table_info('chat_sessions') WHERE name = 'auto_approve'").Int(0), 1);
  database.Close();
}

TEST(InitDBTest, NotADatabaseFailsAtWALStep) {
  TempDir d;
  db::Database database;
  d.Write("FernLathe.db", std::string(4096, 'x'));
  auto st = database.Open(d.str(), true);
  ASSERT_FALSE(st.ok()) << "InitDB succeeded";
  EXPECT_EQ(st.error().rfind("failed to set WAL mode: ", 0), 0u) << st.error();
  database.Close();
}

// An older file: chat_history still has its deleted column, tts_summaries
// the cache-key layout, chat_sessions/agents/recent_projects lack columns,
// forwarded_ports lacks host and local_port, the old per-project unread index
// is there; answers hold metadata and tool calls inline and one was left
// streaming.
const char* kOldLayout = R"SQL(
CREATE TABLE chat_history (id INTEGER PRIMARY KEY AUTOINCREMENT, project_path TEXT NOT NULL,
  role TEXT NOT NULL CHECK(role IN ('user', 'assistant')), content TEXT NOT NULL, files TEXT, session_id TEXT,
  backend TEXT NOT NULL DEFAULT 'claude', streaming INTEGER NOT NULL DEFAULT 0, indexed INTEGER NOT NULL DEFAULT 0,
  deleted INTEGER NOT NULL DEFAULT 0, created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
CREATE INDEX idx_history_session_id ON chat_history(session_id, deleted, created_at);
CREATE INDEX idx_history_unread ON chat_history(project_path, role, streaming, created_at);
CREATE TABLE chat_sessions (id TEXT PRIMARY KEY, project_path TEXT NOT NULL, backend TEXT NOT NULL, title TEXT NOT NULL,
  agent_id TEXT DEFAULT '', agent_source TEXT DEFAULT 'default', model TEXT DEFAULT '', external_session_id TEXT DEFAULT '',
  session_type TEXT NOT NULL DEFAULT 'chat', deleted INTEGER NOT NULL DEFAULT 0, last_read_at DATETIME,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP, UNIQUE(project_path, backend, id));
CREATE TABLE recent_projects (id INTEGER PRIMARY KEY AUTOINCREMENT, project_path TEXT UNIQUE NOT NULL,
  accessed_at DATETIME DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE forwarded_ports (port INTEGER PRIMARY KEY, name TEXT NOT NULL DEFAULT '', protocol TEXT NOT NULL DEFAULT 'http',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE task_executions (id INTEGER PRIMARY KEY AUTOINCREMENT, task_id INTEGER NOT NULL, session_id TEXT NOT NULL,
  trigger_type TEXT NOT NULL DEFAULT 'auto', status TEXT NOT NULL DEFAULT 'running', created_at DATETIME DEFAULT CURRENT_TIMESTAMP);
CREATE TABLE summaries (id INTEGER PRIMARY KEY AUTOINCREMENT, target_type TEXT NOT NULL, target_id INTEGER NOT NULL,
  summary TEXT NOT NULL, created_at DATETIME DEFAULT CURRENT_TIMESTAMP, UNIQUE(target_type, target_id));
CREATE TABLE tts_summaries (id INTEGER PRIMARY KEY AUTOINCREMENT, cache_key TEXT NOT NULL UNIQUE, tts_summary TEXT NOT NULL);
CREATE TABLE agents (id TEXT PRIMARY KEY, name TEXT NOT NULL, icon TEXT NOT NULL DEFAULT '', specialty TEXT NOT NULL DEFAULT '',
  backend TEXT NOT NULL, command TEXT NOT NULL DEFAULT '', thinking_effort TEXT NOT NULL DEFAULT '',
  thinking_effort_levels TEXT NOT NULL DEFAULT '[]', preferred_model TEXT NOT NULL DEFAULT '',
  preferred_thinking_effort TEXT NOT NULL DEFAULT '', system_prompt TEXT NOT NULL DEFAULT '', models TEXT NOT NULL DEFAULT '[]',
  models_auto_detected INTEGER NOT NULL DEFAULT 0, source TEXT NOT NULL DEFAULT 'auto', sort_order INTEGER NOT NULL DEFAULT 0,
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP, updated_at DATETIME DEFAULT CURRENT_TIMESTAMP);
INSERT INTO chat_sessions (id, project_path, backend, title) VALUES ('s1', '/p', 'claude', 'old');
INSERT INTO chat_history (id, project_path, role, content, session_id) VALUES (1, '/p', 'user', 'question', 's1');
INSERT INTO chat_history (id, project_path, role, content, session_id) VALUES (2, '/p', 'assistant',
  '{"blocks":[{"type":"text","text":"answer"}],"metadata":{"model":"m1","inputTokens":12,"outputTokens":34,"costUsd":0.25,"isError":true,"errorMessage":"bad"}}', 's1');
INSERT INTO chat_history (id, project_path, role, content, session_id, streaming) VALUES (3, '/p', 'assistant',
  '{"blocks":[{"type":"text","text":"half"}],"metadata":{"transport":"cli"}}', 's1', 1);
INSERT INTO recent_projects (project_path, accessed_at) VALUES ('/old', '2024-01-01 00:00:00');
INSERT INTO recent_projects (project_path, accessed_at) VALUES ('/new', '2024-02-01 00:00:00');
INSERT INTO forwarded_ports (port, name) VALUES (3000, 'web');
INSERT INTO tts_summaries (cache_key, tts_summary) VALUES ('k', 'v');
INSERT INTO agents (id, name, backend) VALUES ('claude', 'Claude', 'claude');
INSERT INTO task_executions (id, task_id, session_id) VALUES (7, 1, 's1');
INSERT INTO task_executions (id, task_id, session_id) VALUES (8, 1, 'nosession');
INSERT INTO summaries (target_type, target_id, summary) VALUES ('task_execution', 7, 'run summary');
INSERT INTO summaries (target_type, target_id, summary) VALUES ('task_execution', 8, 'orphan summary');
INSERT INTO summaries (target_type, target_id, summary) VALUES ('task_execution', 9, 'no execution row');
)SQL";

// Writes the old layout through a plain connection, so that Database::Open first meets the file
// with it in place. The file name must be the one Open uses in its folder; otherwise Open would
// create a new file beside it.
void BuildOldFile(const std::string& dir) {
  std::filesystem::create_directories(dir);
  auto c = sqlite::Conn::Open(dir + "/FernLathe.db");
  c->ExecScript(kOldLayout);
}

TEST(MigrationTest, OldLayoutIsBroughtUpToDate) {
  TempDir d;
  db::Database database;
  BuildOldFile(d.str());
  ASSERT_TRUE(database.Open(d.str(), true).ok());

  auto col = [&](const char* table, const char* column) {
    return database.ReadRow("SELECT COUNT(*) FROM pragma_table_info(?) WHERE name = ?", {table, column}).Int(0);
  };
  struct ColCase {
    const char* table;
    const char* column;
    int64_t want;
  };
  // The zero rows are columns that must be gone: deleted, which the old session index also
  // covered, and cache_key, which goes with its whole table.
  const ColCase cols[] = {
      {"chat_history", "deleted", 0},          {"chat_sessions", "source_session_id", 1},
      {"chat_sessions", "transport", 1},       {"chat_sessions", "auto_approve", 1},
      {"task_executions", "read_at", 1},       {"task_executions", "summary", 1},
      {"forwarded_ports", "host", 1},          {"forwarded_ports", "local_port", 1},
      {"agents", "custom_system_prompt", 1},   {"agents", "transport", 1},
      {"agents", "acp_command", 1},            {"agents", "acp_available_modes", 1},
      {"agents", "acp_config_options", 1},     {"agents", "acp_load_session", 1},
      {"agents", "acp_list_sessions", 1},      {"agents", "acp_cached_usage_state", 1},
      {"agents", "preferred_mode", 1},         {"recent_projects", "is_default", 1},
      {"tts_summaries", "cache_key", 0},       {"tts_summaries", "message_id", 1},
  };
  for (const auto& c : cols) EXPECT_EQ(col(c.table, c.column), c.want) << c.table << "." << c.column;

  // The unused per-project index goes; the covering one is rebuilt on the
  // current columns.
  EXPECT_EQ(database.ReadRow("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_history_unread'").Int(0), 0);
  // The old index ran over session_id, deleted and created_at. Finding "role, streaming" in its
  // SQL shows that an index of the same name was made anew and not just left standing.
  EXPECT_NE(database.ReadRow("SELECT sql FROM sqlite_master WHERE name = 'idx_history_session_id'").Text(0).find("role, streaming"),
            std::string::npos);
  // The re-created table starts empty; the kept tables keep their rows.
  EXPECT_EQ(database.ReadRow("SELECT COUNT(*) FROM tts_summaries").Int(0), 0);
  EXPECT_EQ(database.ReadRow("SELECT COUNT(*) FROM chat_history").Int(0), 3);
  EXPECT_EQ(database.ReadRow("SELECT local_port FROM forwarded_ports WHERE port = 3000").Int(0), 3000);
  // Of the two projects /new has the later accessed_at, February against January, and becomes the
  // default.
  EXPECT_EQ(database.ReadRow("SELECT project_path FROM recent_projects WHERE is_default = 1").Text(0), "/new");
  EXPECT_EQ(database.ReadRow("SELECT transport FROM agents WHERE id = 'claude'").Text(0), "cli");

  // The answer left streaming is closed with the restart notice.
  auto r = database.ReadRow("SELECT content, streaming FROM chat_history WHERE id = 3");
  EXPECT_EQ(r.Int(1), 0);
  auto j = nlohmann::json::parse(r.Text(0));
  EXPECT_EQ(r.Text(0).rfind("{\"blocks\":", 0), 0u);
  EXPECT_TRUE(j["cancelled"].get<bool>());
  // The half answer's own block stays at index 0 and the warning is added after it.
  ASSERT_EQ(j["blocks"].size(), 2u);
  EXPECT_EQ(j["blocks"][1]["type"], "warning");
  EXPECT_EQ(j["blocks"][1]["text"], db::kRestartWarningText);
  EXPECT_EQ(j["blocks"][1]["reason"], "restart");
  EXPECT_EQ(j["metadata"]["transport"], "cli");

  // Metadata moved to its table (both answers, the closed one included).
  auto m = database.ReadRow("SELECT model, input_tokens, output_tokens, cost_usd, is_error, error_message FROM chat_metadata WHERE message_id = 2");
  ASSERT_TRUE(m.Found());
  EXPECT_EQ(m.Text(0), "m1");
  EXPECT_EQ(m.Int(1), 12);
  EXPECT_EQ(m.Int(2), 34);
  EXPECT_DOUBLE_EQ(m.Real(3), 0.25);
  EXPECT_EQ(m.Int(4), 1);
  EXPECT_EQ(m.Text(5), "bad");
  EXPECT_EQ(database.ReadRow("SELECT transport FROM chat_metadata WHERE message_id = 3").Text(0), "cli");

  // Task-execution summaries: moved to the run's last answer, the one whose
  // session has no answer dropped, the one without an execution row kept.
  EXPECT_EQ(database.ReadRow("SELECT summary FROM summaries WHERE target_type = 'chat_message' AND target_id = 3").Text(0),
            "run summary");
  // Run 7 belongs to s1, whose answers are 2 and 3, so its summary goes to 3. Run 8 names a
  // session without messages and its summary is dropped. Run 9 has no row to lead to a session, so
  // its summary stays under the old target type.
  EXPECT_EQ(database.ReadRow("SELECT COUNT(*) FROM summaries WHERE target_type = 'task_execution'").Int(0), 1);
  EXPECT_EQ(database.ReadRow("SELECT target_id FROM summaries WHERE target_type = 'task_execution'").Int(0), 9);
  database.Close();

  // A second start finds nothing left to do.
  std::string before;
  {
    ASSERT_TRUE(database.Open(d.str(), true).ok());
    // Content and streaming flag are read in id order after the second open and again after the
    // third, so equal strings mean that the third open rewrote no answer.
    for (const auto& row : database.ReadQuery("SELECT id, content, streaming FROM chat_history ORDER BY id"))
      before += row[1].Text() + row[2].Text() + "\n";
    database.Close();
  }
  ASSERT_TRUE(database.Open(d.str(), true).ok());
  std::string after;
  for (const auto& row : database.ReadQuery("SELECT id, content, streaming FROM chat_history ORDER BY id"))
    after += row[1].Text() + row[2].Text() + "\n";
  EXPECT_EQ(after, before);
  database.Close();
}

// A file the schema steps of this build went through is stamped and skips
// them at the next open; any other stamp (none, or another build's) runs
// them again, so a column a newer build adds is never left out.
TEST(MigrationTest, SchemaStampSkipsOnlyFilesOfThisBuild) {
  struct Case {
    const char* name;
    std::string stamp;  // written after the column is dropped
    int64_t wantColumn;
  };
  // Flipping the lowest bit gives a value other than this build's own, whatever that is; 0 is what
  // SQLite reports for a file that was never stamped.
  const Case cases[] = {
      {"this build's stamp skips the steps", std::to_string(db::SchemaStamp()), 0},
      {"another build's stamp runs them", std::to_string(db::SchemaStamp() ^ 1), 1},
      {"an unstamped file runs them", "0", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    db::Database database;
    ASSERT_TRUE(database.Open(d.str(), true).ok());
    EXPECT_EQ(database.ReadRow("PRAGMA user_version").Int(0), db::SchemaStamp());
    // The dropped column is the probe: it comes back if the schema steps run and stays away if
    // they are skipped.
    database.WriteExec("ALTER TABLE agents DROP COLUMN preferred_mode");
    database.WriteExec("PRAGMA user_version = " + c.stamp);
    database.Close();

    ASSERT_TRUE(database.Open(d.str(), true).ok());
    EXPECT_EQ(database.ReadRow("SELECT COUNT(*) FROM pragma_table_info('agents') WHERE name = 'preferred_mode'").Int(0),
              c.wantColumn);
    // After a run of the steps the file carries the right stamp again, so the next open can skip
    // them. In the first case the stamp was right all along.
    if (c.wantColumn) EXPECT_EQ(database.ReadRow("PRAGMA user_version").Int(0), db::SchemaStamp());
    database.Close();
  }
}

TEST(MigrationTest, RestartCleanupShapes) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  // Members stand in alphabetical order, as nlohmann::json writes them by default; the comparison
  // below is on whole strings, so this order counts.
  const std::string warn = R"({"reason":"restart","text":"Server restarted, AI response interrupted","type":"warning"})";
  // Content that is not a JSON object, be it plain text, empty or an array, is wrapped unchanged
  // as one text block and gets no warning. An object keeps its members and has the warning
  // appended to blocks, which is created if absent. Both get cancelled set to true.
  const Case cases[] = {
      {"plain text", "partial answer", R"({"blocks":[{"text":"partial answer","type":"text"}],"cancelled":true})"},
      {"empty", "", R"({"blocks":[{"text":"","type":"text"}],"cancelled":true})"},
      {"json array", "[1,2]", R"({"blocks":[{"text":"[1,2]","type":"text"}],"cancelled":true})"},
      {"placeholder", R"({"blocks":[]})", R"({"blocks":[)" + warn + R"(],"cancelled":true})"},
      {"no blocks member", R"({"metadata":{"model":"m"}})", R"({"blocks":[)" + warn + R"(],"cancelled":true,"metadata":{"model":"m"}})"},
      {"blocks kept", R"({"blocks":[{"type":"text","text":"a"}]})",
       R"({"blocks":[{"text":"a","type":"text"},)" + warn + R"(],"cancelled":true})"},
  };
  TempDir d;
  db::Database database;
  ASSERT_TRUE(database.Open(d.str(), true).ok());
  for (const auto& c : cases)
    database.WriteExec("INSERT INTO chat_history (project_path, role, content, streaming) VALUES ('/p', 'assistant', ?, 1)",
                  {c.content});
  // The first open has already stamped the file and recorded the migrations; closing and opening
  // it again shows that the clean-up of streaming rows depends on neither.
  database.Close();
  ASSERT_TRUE(database.Open(d.str(), true).ok());
  // Ids follow the insert order in the new file, so case 1 is row 1 and case 6 is row 6.
  int64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = database.ReadRow("SELECT content, streaming FROM chat_history WHERE id = ?", {id++});
    EXPECT_EQ(r.Text(0), c.want);
    EXPECT_EQ(r.Int(1), 0);
  }
  database.Close();
}

TEST(MigrationTest, MetadataMigrationWalksAllBatches) {
  TempDir d;
  db::Database database;
  ASSERT_TRUE(database.Open(d.str(), true).ok());
  {
    auto tx = database.WriteBegin();
    // Row i gets id i + 1 and the model name m followed by i, so id 1200 must hold m1199. The last
    // of these rows is checked by name because a walk that stops early would miss it.
    for (int i = 0; i < 1200; ++i)
      tx.Exec("INSERT INTO chat_history (project_path, role, content) VALUES ('/p', 'assistant', ?)",
              {R"({"blocks":[],"metadata":{"model":"m)" + std::to_string(i) + R"("}})"});
    // Not candidates: user rows, and answers whose metadata is absent or null.
    tx.Exec(R"(INSERT INTO chat_history (project_path, role, content) VALUES ('/p', 'user', '{"metadata":{"model":"u"}}'))");
    // Here the quoted word appears in plain text that is not JSON, so a text match alone is not
    // enough to take a row.
    tx.Exec(R"(INSERT INTO chat_history (project_path, role, content) VALUES ('/p', 'assistant', 'says "metadata" only'))");
    tx.Commit();
  }
  // Called directly, since Open has already run and recorded this migration on the empty file and
  // would not run it again.
  db::MigrateAnswerMetadata(database);
  EXPECT_EQ(database.ReadRow("SELECT COUNT(*) FROM chat_metadata").Int(0), 1200);
  EXPECT_EQ(database.ReadRow("SELECT model FROM chat_metadata WHERE message_id = 1200").Text(0), "m1199");
  database.Close();
}

}  // namespace
}  // namespace fl::test

namespace fl::test {
namespace {

TEST(MigrationTest, ToolCallsMoveOutOfOldAnswers) {
  TempDir d;
  db::Database database;
  ASSERT_TRUE(database.Open(d.str(), true).ok());
  struct Row {
    const char* name;
    std::string content;
  };
  // The rows get ids 1 to 4. The first two hold real tool calls, three in all: t1 and q1 in row 1,
  // t2 in row 2. Row 3 has the words tool_use and input without a tool block, and row 4 is no JSON
  // at all, so both must come through untouched.
  const Row rows[] = {
      {"tool with input",
       R"({"metadata":{"model":"m"},"cancelled":true,"blocks":[{"type":"text","text":"look"},{"type":"tool_use","name":"Read","id":"t1","input":{"file_path":"/p/a.go"},"output":"package a","status":"success","done":true},{"type":"tool_use","name":"AskUserQuestion","id":"q1","input":{"questions":[]},"output":"yes","done":true}]})"},
      {"tool with output only",
       R"({"blocks":[{"type":"tool_use","name":"Bash","id":"t2","input":{},"output":"ok","done":true}],"note":"x"})"},
      {"mentions only", R"({"blocks":[{"type":"text","text":"x","input":null,"done":false}],"metadata":{"stopReason":"tool_use"}})"},
      {"plain text", R"(plain "tool_use" with "input")"},
  };
  for (const auto& r : rows)
    database.WriteExec("INSERT INTO chat_history (project_path, role, content, session_id) VALUES ('/p', 'assistant', ?, 's')",
                  {r.content});
  db::MigrateToolCalls(database);

  auto call = Must(db::GetToolCall(database, "t1", 1));
  ASSERT_TRUE(call);
  // The input is kept as JSON text, whereas the output, a JSON string before, is stored without
  // its quotes.
  EXPECT_EQ(call->Input, R"({"file_path":"/p/a.go"})");
  EXPECT_EQ(call->Output, "package a");
  EXPECT_TRUE(call->Done);
  ASSERT_TRUE(Must(db::GetToolCall(database, "q1", 1)));
  auto c1 = database.ReadRow("SELECT content FROM chat_history WHERE id = 1").Text(0);
  EXPECT_EQ(c1.rfind("{\"blocks\":[", 0), 0u) << c1;
  auto j = nlohmann::json::parse(c1);
  EXPECT_TRUE(j["cancelled"].get<bool>());
  EXPECT_EQ(j["metadata"]["model"], "m");
  EXPECT_FALSE(j["blocks"][1].contains("input")) << "ordinary tool calls become slim";
  EXPECT_FALSE(j["blocks"][1].contains("output"));
  // The slim block takes file_path out of the input before that is removed, so the answer still
  // names the file without a look at the tool call table.
  EXPECT_EQ(j["blocks"][1]["file_path"], "/p/a.go");
  EXPECT_TRUE(j["blocks"][2].contains("input")) << "interactive tools keep theirs";
  // q1 is copied to the table like the others, yet its block keeps input and output in the answer.
  EXPECT_EQ(j["blocks"][2]["output"], "yes");

  auto c2 = Must(db::GetToolCall(database, "t2", 2));
  ASSERT_TRUE(c2);
  // An empty input object is stored as it is, and a member outside blocks, note, survives the
  // rewrite.
  EXPECT_EQ(c2->Input, "{}");
  EXPECT_EQ(nlohmann::json::parse(database.ReadRow("SELECT content FROM chat_history WHERE id = 2").Text(0))["note"], "x");

  EXPECT_EQ(database.ReadRow("SELECT content FROM chat_history WHERE id = 3").Text(0), rows[2].content);
  EXPECT_EQ(database.ReadRow("SELECT content FROM chat_history WHERE id = 4").Text(0), rows[3].content);
  // Given content that is not JSON, the step for a single row throws sqlite::Error. The full run
  // above met the same row and finished, leaving it as it was.
  EXPECT_THROW(db::MigrateToolCallRow(database, 4, "s", rows[3].content), sqlite::Error);

  // Nothing changes on a second run.
  auto before = database.ReadRow("SELECT group_concat(content, '|') FROM chat_history").Text(0);
  // Slim blocks no longer hold an input or output, so a second pass must not take them for new
  // calls; the count stays at three: t1, q1 and t2.
  db::MigrateToolCalls(database);
  EXPECT_EQ(database.ReadRow("SELECT group_concat(content, '|') FROM chat_history").Text(0), before);
  EXPECT_EQ(database.ReadRow("SELECT COUNT(*) FROM chat_tool_calls").Int(0), 3);
  database.Close();
}

}  // namespace
}  // namespace fl::test

namespace fl::test {
namespace {

// The pattern scans of the two answer migrations run until one run has gone
// through and never again; the restart clean-up finds streaming rows through
// their index and closes them with the answer stored in pieces.
TEST(MigrationTest, AnswerMigrationsRunOnceAndRestartUsesPieces) {
  TempDir d;
  db::Database database;
  ASSERT_TRUE(database.Open(d.str(), true).ok());
  // Both names are there after the first open of a new file, so a migration counts as done even
  // when it found nothing to move. The inner query sorts the names, which makes the joined string
  // predictable.
  EXPECT_EQ(database.ReadRow("SELECT group_concat(name, ',') FROM (SELECT name FROM schema_migrations ORDER BY name)").Text(0),
            "answer_metadata,tool_calls");
  std::string plan;
  for (const auto& r : database.ReadQuery("EXPLAIN QUERY PLAN SELECT id, content FROM chat_history WHERE streaming = 1"))
    plan += r[3].Text();
  EXPECT_NE(plan.find("idx_history_streaming"), std::string::npos) << plan;
  // The indexer's feed and its count read only the unindexed rows, through
  // their partial index, however long the history.
  for (const char* q : {"SELECT id, content FROM chat_history WHERE indexed = 0 AND streaming = 0 "
                        "ORDER BY created_at DESC LIMIT 10",
                        "SELECT COUNT(*) FROM chat_history WHERE indexed = 0 AND streaming = 0"}) {
    std::string p;
    // SQLite uses a partial index just when the query's own conditions imply the index's, so both
    // queries spell out indexed = 0 AND streaming = 0 as constants. A bound value in their place
    // could lose the index.
    for (const auto& r : database.ReadQuery(std::string("EXPLAIN QUERY PLAN ") + q)) p += r[3].Text() + ";";
    EXPECT_NE(p.find("INDEX idx_history_unindexed"), std::string::npos) << q << ": " << p;
    // TEMP B-TREE in the plan would mean a separate sort; without it the index itself supplies the
    // created_at order and LIMIT 10 can stop after ten rows.
    EXPECT_EQ(p.find("TEMP B-TREE"), std::string::npos) << q << ": " << p;
  }

  // Written after both migrations were recorded, this answer still has its metadata inline and
  // serves as the probe: it is copied to the table when the scan runs and passed over when it does
  // not.
  database.WriteExec(R"(INSERT INTO chat_history (project_path, role, content) VALUES ('/p', 'assistant', '{"blocks":[],"metadata":{"model":"old"}}'))");
  auto streaming = database.WriteExec(
      R"(INSERT INTO chat_history (project_path, role, content, streaming) VALUES ('/p', 'assistant', '{"blocks":[]}', 1))");
  // The two pieces split the word text down the middle, so neither parses alone and the clean-up
  // has to join them in order. The row's own content is still the empty placeholder.
  ASSERT_TRUE(db::SaveStreamingPieces(database, streaming.lastInsertId, 0, {R"({"blocks":[{"type":"te)", R"(xt","text":"partial"}]})"}, 2)
                  .value_or(false));
  database.Close();

  ASSERT_TRUE(database.Open(d.str(), true).ok());
  EXPECT_EQ(database.ReadRow("SELECT COUNT(*) FROM chat_metadata").Int(0), 0) << "not scanned again";
  EXPECT_EQ(database.ReadRow("SELECT content FROM chat_history WHERE id = ?", {streaming.lastInsertId}).Text(0),
            R"({"blocks":[{"text":"partial","type":"text"},{"reason":"restart","text":"Server restarted, AI response interrupted","type":"warning"}],"cancelled":true})");
  EXPECT_EQ(database.ReadRow("SELECT COUNT(*) FROM chat_answer_pieces").Int(0), 0);

  // Deleting the names leaves the schema stamp as it is, so the next open can skip the schema
  // steps and still has to run the answer migrations, which go by this table.
  database.WriteExec("DELETE FROM schema_migrations");
  database.Close();
  ASSERT_TRUE(database.Open(d.str(), true).ok());
  EXPECT_EQ(database.ReadRow("SELECT model FROM chat_metadata").Text(0), "old") << "an unrecorded file is migrated";
  database.Close();
}

}  // namespace
}  // namespace fl::test
