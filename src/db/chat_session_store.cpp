/*
 * Manages chat sessions from creation through listing, soft deletion and restore to the final
 * purge. Deleting only sets a flag and the time in updated_at; the purge later removes sessions
 * whose time lies before a cutoff, child rows first. The same updated_at orders the session lists
 * while a session is live, so a write to it affects both listing and purging. Functions returning
 * Result or Status pass errors through Guard, while the plain getters fold a missing row and a
 * failed read into one default value.
 */
#include <openssl/rand.h>

#include <algorithm>
#include <iterator>
#include <regex>

#include "log/log.h"
#include "db/chat_store.h"
#include "platform/random.h"
#include "db/database.h"

namespace fl::db {

namespace {

// The pattern is compiled on first use and then shared. It allows letters, digits and underscores
// with no leading digit: chat_sessions passes, while a.b or a quoted name does not.
const std::regex& identifierPattern() {
  static const std::regex re("^[a-zA-Z_][a-zA-Z0-9_]*$");
  return re;
}

// Runs a query with the id as its only parameter and returns the first column. A missing row, a
// row the query filters out and a failed read all give an empty string, so callers needing the
// difference should use a function such as GetSessionState.
std::string textOrEmpty(Database& db, std::string_view sql, const std::string& id) {
  auto r = db.ReadRow(sql, {id});
  if (!r.Found()) return {};
  return r.Text(0);
}

// A NULL or unreadable time becomes the default TimePoint instead of failing the whole list.
TimePoint timeOf(const Value& v) {
  if (v.IsNull()) return {};
  auto t = ParseDBTime(v.Text());
  return t ? *t : TimePoint{};
}

// The list columns with each listed session's unread count: the session's
// finished answers in its project since it was last read. The count is a
// sub-query per listed row, answered from idx_history_session_unread alone
// (it holds every column the count reads); grouping all of a project's
// answers instead costs the whole project's history for every page.
const char* kSessionListSelect =
    "SELECT s.id, s.title, s.backend, s.agent_id, s.agent_source, s.model, s.session_type, s.source_session_id, "
    "s.created_at, s.updated_at, s.last_read_at, "
    "(SELECT COUNT(*) FROM chat_history h WHERE h.session_id = s.id AND h.role = 'assistant' AND h.streaming = 0 "
    "   AND h.project_path = s.project_path AND (s.last_read_at IS NULL OR h.created_at > s.last_read_at)) "
    "FROM chat_sessions s "
    "WHERE s.session_type = 'chat' AND s.project_path = ? AND s.deleted = 0";

// The indexes follow the column order of kSessionListSelect, with the unread count last at 11;
// both have to change together.
model::ChatSession sessionFromRow(const std::vector<Value>& r) {
  model::ChatSession s;
  s.ID = r[0].Text();
  s.Title = r[1].Text();
  s.Backend = r[2].Text();
  s.AgentID = r[3].Text();
  s.AgentSource = r[4].Text();
  s.Model = r[5].Text();
  s.SessionType = r[6].Text();
  s.SourceSessionID = r[7].Text();
  s.CreatedAt = timeOf(r[8]);
  s.UpdatedAt = timeOf(r[9]);
  // A session that was never read keeps LastReadAt unset, which the unread count treats as all
  // finished answers being unread.
  if (!r[10].IsNull()) s.LastReadAt = timeOf(r[10]);
  s.UnreadCount = r[11].Int();
  return s;
}

// Deletes the rows that belong to the given sessions, children first: raw
// outputs reference messages without a delete action, so they must go before
// the messages. Returns the number of messages deleted.
int64_t deleteSessionChildren(Tx& tx, const std::vector<std::string>& ids) {
  int64_t messages = 0;
  for (const auto& chunk : Chunks(ids)) {
    Args args(chunk.begin(), chunk.end());
    std::string in = "(" + Placeholders(chunk.size()) + ")";
    tx.Exec("DELETE FROM ai_raw_responses WHERE session_id IN " + in, args);
    tx.Exec("DELETE FROM chat_tool_calls WHERE session_id IN " + in, args);
    // Only messages are counted; the rows removed from the other tables do not enter the result.
    messages += tx.Exec("DELETE FROM chat_history WHERE session_id IN " + in, args).rowsAffected;
    tx.Exec("DELETE FROM task_executions WHERE session_id IN " + in, args);
  }
  return messages;
}

}  // namespace

// Draws random ids until one is not yet in the given column, at most 10 times. The check reserves
// nothing, so the caller should insert the id soon after.
Result<std::string> generateUUID(Database& db, const std::string& prefix, const std::string& table, const std::string& column) {
  // Table and column names cannot be bound as parameters and are spliced into the SQL below, so
  // they must be tested before the query is built.
  if (!std::regex_match(table, identifierPattern()) || !std::regex_match(column, identifierPattern())) {
    log::Error("generateUUID: invalid identifier", {{"table", table}, {"column", column}});
    return Err("invalid identifier " + table + "." + column);
  }
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::string uuid = platform::NewUUIDv4();
    // An empty result means the random source failed. That ends the call at once, whereas an id
    // already in use leads to another draw.
    if (uuid.empty()) {
      log::Error("generateUUID: rand.Read failed", {{"err", "random source failed"}});
      return Err("random source failed");
    }
    std::string id = prefix + uuid;
    // The names passed the identifier pattern above, so splicing them is safe.
    auto r = db.ReadRow("SELECT EXISTS(SELECT 1 FROM " + table + " WHERE " + column + " = ?)", {id});
    if (!r.Found()) {
      log::Warn("generateUUID: DB check failed", {{"err", r.Err() ? r.Err()->what() : "no result"}});
      // Without an answer the id cannot be taken as unused, so it is dropped. A failed check uses
      // up one of the 10 attempts, which keeps a broken database from looping forever.
      continue;
    }
    // EXISTS yields 0 or 1, and 0 means no row holds this id.
    if (r.Int(0) == 0) return id;
  }
  return Err("no unused id after 10 attempts");
}

Result<std::string> generateSessionID(Database& db) { return generateUUID(db, "", "chat_sessions", "id"); }

// Inserts a session under a freshly drawn id and returns that id. Whatever stopped the draw, the
// caller gets the one general error thrown below; the cause is logged by generateUUID in some
// cases only.
Result<std::string> CreateSession(Database& db, const std::string& projectPath, const std::string& backend,
                                  const std::string& title, const std::string& agentID, const std::string& model,
                                  const std::string& agentSource, const std::string& sessionType) {
  return Guard([&]() -> std::string {
    auto drawn = generateSessionID(db);
    if (!drawn) throw Error("failed to generate unique session ID after 10 attempts");
    std::string id = *drawn;
    // An empty type becomes "chat", the type that the session list, the session count and
    // GetLatestSessionID select. Sessions of another type do not appear there.
    std::string type = sessionType.empty() ? "chat" : sessionType;
    db.WriteExec(
        "INSERT INTO chat_sessions (id, project_path, backend, title, agent_id, agent_source, model, session_type, "
        "external_session_id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, '')",
        {id, projectPath, backend, title, agentID, agentSource, model, type});
    log::Info("session created",
              {{"session", id}, {"backend", backend}, {"agent", agentID}, {"type", type}, {"source", agentSource}});
    return id;
  });
}

std::string GetSessionBackend(Database& db, const std::string& id) {
  return textOrEmpty(db, "SELECT backend FROM chat_sessions WHERE id = ? AND deleted = 0", id);
}
// Does not filter on deleted, unlike GetSessionBackend, so the project of a deleted session can
// still be found.
std::string GetSessionProjectPath(Database& db, const std::string& id) {
  return textOrEmpty(db, "SELECT project_path FROM chat_sessions WHERE id = ?", id);
}
std::string GetSessionModel(Database& db, const std::string& id) {
  return textOrEmpty(db, "SELECT model FROM chat_sessions WHERE id = ? AND deleted = 0", id);
}
// transport may be NULL; COALESCE turns that into the same empty string that a missing session
// gives.
std::string GetSessionTransport(Database& db, const std::string& id) {
  return textOrEmpty(db, "SELECT COALESCE(transport, '') FROM chat_sessions WHERE id = ? AND deleted = 0", id);
}
std::string GetSessionAgentID(Database& db, const std::string& id) {
  return textOrEmpty(db, "SELECT agent_id FROM chat_sessions WHERE id = ? AND deleted = 0", id);
}
// Answers for deleted sessions too.
std::string GetExternalSessionID(Database& db, const std::string& id) {
  return textOrEmpty(db, "SELECT COALESCE(external_session_id, '') FROM chat_sessions WHERE id = ?", id);
}
// True only for a live session whose stored value is exactly 1. A missing or deleted session and a
// failed read all give false, so an error cannot switch automatic approval on.
bool GetSessionAutoApprove(Database& db, const std::string& id) {
  auto r = db.ReadRow("SELECT auto_approve FROM chat_sessions WHERE id = ? AND deleted = 0", {id});
  return r.Found() && r.Int(0) == 1;
}
Result<std::string> GetSessionTitle(Database& db, const std::string& id) {
  return Guard([&]() -> std::string {
    return db.ReadRow("SELECT title FROM chat_sessions WHERE id = ? AND deleted = 0", {id}).Text(0);
  });
}
// Reads the fields in one statement, so they come from one state of the row, which separate getter
// calls would not ensure. Returns nullopt for a missing or deleted session and also when the read
// fails.
std::optional<SessionInfo> GetSessionFullInfo(Database& db, const std::string& id) {
  auto r = db.ReadRow(
      "SELECT title, backend, agent_id, model, COALESCE(transport, ''), auto_approve, project_path "
      "FROM chat_sessions WHERE id = ? AND deleted = 0",
      {id});
  if (!r.Found()) return std::nullopt;
  // The values are placed by position: the order of the selected columns has to match the order of
  // the fields in SessionInfo.
  return SessionInfo{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Int(5) == 1, r.Text(6)};
}

// Uses the filter and order of the session list, so the result is the first entry of GetSessions
// without a backend filter. The id decides between sessions with equal updated_at.
Result<std::optional<LatestSession>> GetLatestSessionID(Database& db, const std::string& projectPath) {
  return Guard([&]() -> std::optional<LatestSession> {
    auto r = db.ReadRow(
        "SELECT id, backend FROM chat_sessions WHERE session_type = 'chat' AND project_path = ? AND deleted = 0 "
        "ORDER BY updated_at DESC, id DESC LIMIT 1",
        {projectPath});
    if (!r.Found()) {
      // An error other than NoRows is passed on, so a failed read is not mistaken for a project
      // without sessions.
      if (r.Err() && !r.Err()->NoRows()) throw *r.Err();
      return std::nullopt;
    }
    return LatestSession{r.Text(0), r.Text(1)};
  });
}

// Counts what the session list shows for the project over all backends, without deleted sessions.
Result<int64_t> GetSessionCount(Database& db, const std::string& projectPath) {
  return Guard([&]() -> int64_t {
    return db.ReadRow("SELECT COUNT(*) FROM chat_sessions WHERE session_type = 'chat' AND project_path = ? AND deleted = 0",
                   {projectPath})
        .Int(0);
  });
}

// Finds the model of the agent's most recently updated live session in this project that has one
// set. Sessions of any type count here, and an empty string means none was found.
std::string GetLatestUserModel(Database& db, const std::string& agentID, const std::string& projectPath) {
  auto r = db.ReadRow(
      "SELECT model FROM chat_sessions WHERE agent_id = ? AND project_path = ? AND deleted = 0 "
      "AND model IS NOT NULL AND model != '' ORDER BY updated_at DESC LIMIT 1",
      {agentID, projectPath});
  return r.Found() ? r.Text(0) : std::string();
}

// Looks up titles for deleted sessions as well. An id that is unknown or has an empty title is
// absent from the map, so callers must handle a missing key.
Result<std::map<std::string, std::string>> GetSessionTitlesBatchIncludeDeleted(Database& db, const std::vector<std::string>& ids) {
  return Guard([&]() -> std::map<std::string, std::string> {
    std::map<std::string, std::string> out;
    for (const auto& chunk : Chunks(ids)) {
      Args args(chunk.begin(), chunk.end());
      auto rows = db.ReadQuery("SELECT id, title FROM chat_sessions WHERE id IN (" + Placeholders(chunk.size()) + ")", args);
      for (const auto& r : rows) {
        auto title = r[1].Text();
        if (!title.empty()) out[r[0].Text()] = title;
      }
    }
    return out;
  });
}

namespace {
// An empty backend means all backends. The conditions can simply be appended because
// kSessionListSelect ends inside its WHERE clause, and args must grow in the order of the
// placeholders.
std::vector<model::ChatSession> listSessions(Database& db, const std::string& projectPath, const std::string& backend) {
  std::string sql = kSessionListSelect;
  Args args{projectPath};
  if (!backend.empty()) {
    sql += " AND s.backend = ?";
    args.emplace_back(backend);
  }
  sql += " ORDER BY s.updated_at DESC, s.id DESC";
  std::vector<model::ChatSession> out;
  for (const auto& r : db.ReadQuery(sql, args)) out.push_back(sessionFromRow(r));
  return out;
}
}  // namespace

Result<std::vector<model::ChatSession>> GetSessions(Database& db, const std::string& projectPath, const std::string& backend) {
  return Guard([&]() -> std::vector<model::ChatSession> {
    return listSessions(db, projectPath, backend);
  });
}

// Returns one page, newest first, starting after the cursor, which is the updated_at and id of the
// last session already seen. A limit of 0 or less returns the whole list and ignores the cursor.
Result<SessionPage> GetSessionsPaged(Database& db, const std::string& projectPath, const std::string& backend, int limit,
                                     const std::string& cursorTime, const std::string& cursorID) {
  return Guard([&]() -> SessionPage {
    if (limit <= 0) return SessionPage{listSessions(db, projectPath, backend), false};
    std::string sql = kSessionListSelect;
    Args args{projectPath};
    if (!backend.empty()) {
      sql += " AND s.backend = ?";
      args.emplace_back(backend);
    }
    // Both parts are needed: the time alone cannot say where to go on among sessions that share
    // it. With either one empty, the first page is returned.
    if (!cursorTime.empty() && !cursorID.empty()) {
      // Compared as text with the stored form, so bring any accepted time form
      // to exactly that form first.
      std::string t = cursorTime;
      if (auto tp = ParseDBTime(cursorTime)) t = FormatDBTime(*tp);
      // Mirrors the sort order below. If sessions c, b and a share one time and the last page
      // ended at b, the second half of the condition still finds a; a plain comparison of times
      // would skip it.
      sql += " AND (s.updated_at < ? OR (s.updated_at = ? AND s.id < ?))";
      args.emplace_back(t);
      args.emplace_back(t);
      args.emplace_back(cursorID);
    }
    sql += " ORDER BY s.updated_at DESC, s.id DESC LIMIT ?";
    // Reads one row more than asked, which shows whether another page exists: with limit 20, a
    // 21st row sets HasMore and is not returned. Widening to 64 bits first keeps the largest int
    // from overflowing.
    args.emplace_back(int64_t(limit) + 1);
    auto rows = db.ReadQuery(sql, args);
    SessionPage page;
    // With no rows, Sessions stays unset, which differs from a list that is present but empty.
    if (rows.empty()) return page;
    page.Sessions.emplace();
    for (size_t i = 0; i < rows.size() && i < size_t(limit); ++i) page.Sessions->push_back(sessionFromRow(rows[i]));
    page.HasMore = rows.size() > size_t(limit);
    return page;
  });
}

// Lists deleted sessions as candidates for the purge. Their updated_at holds the deletion time,
// and it is compared as text, so the cutoff must be in the stored form.
Result<std::vector<std::string>> GetExpiredDeletedSessions(Database& db, TimePoint cutoff) {
  return Guard([&]() -> std::vector<std::string> {
    std::vector<std::string> out;
    for (const auto& r : db.ReadQuery("SELECT id FROM chat_sessions WHERE deleted = 1 AND updated_at < ?",
                                   {FormatDBTime(cutoff)}))
      out.push_back(r[0].Text());
    return out;
  });
}

// Like the setters after it, this reports success even when no session has the id, and it leaves
// updated_at alone. Changing a setting therefore neither moves a session up the list nor delays
// the purge of a deleted one.
Status UpdateSessionAutoApprove(Database& db, const std::string& id, bool v) {
  return Guard([&] {
    db.WriteExec("UPDATE chat_sessions SET auto_approve = ? WHERE id = ?", {v ? 1 : 0, id});
  });
}
Status UpdateSessionModel(Database& db, const std::string& id, const std::string& model) {
  return Guard([&] {
    db.WriteExec("UPDATE chat_sessions SET model = ? WHERE id = ?", {model, id});
  });
}
Status UpdateSessionTransport(Database& db, const std::string& id, const std::string& transport) {
  return Guard([&] {
    db.WriteExec("UPDATE chat_sessions SET transport = ? WHERE id = ?", {transport, id});
  });
}
Status UpdateSessionSourceID(Database& db, const std::string& id, const std::string& source) {
  return Guard([&] {
    db.WriteExec("UPDATE chat_sessions SET source_session_id = ? WHERE id = ?", {source, id});
  });
}
Status UpdateSessionTitle(Database& db, const std::string& id, const std::string& title) {
  return Guard([&] {
    db.WriteExec("UPDATE chat_sessions SET title = ? WHERE id = ?", {title, id});
  });
}
// Logs the new value after the write, so a write that throws leaves no such line.
Status UpdateExternalSessionID(Database& db, const std::string& id, const std::string& ext) {
  return Guard([&] {
    db.WriteExec("UPDATE chat_sessions SET external_session_id = ? WHERE id = ?", {ext, id});
    log::Info("external_session_id updated", {{"session", id}, {"external_session_id", ext}});
  });
}

Status TouchSession(Database& db, const std::string& id) {
  return Guard([&] {
    // A deleted session keeps its deletion time, which its purge counts from.
    db.WriteExec("UPDATE chat_sessions SET updated_at = CURRENT_TIMESTAMP WHERE id = ? AND deleted = 0", {id});
  });
}

// Marks the session read as of now and reports errors. Answers created later than this time count
// as unread in the session list.
Status UpdateLastReadSync(Database& db, const std::string& id) {
  return Guard([&] {
    db.WriteExec("UPDATE chat_sessions SET last_read_at = CURRENT_TIMESTAMP WHERE id = ?", {id});
  });
}

// Hands the mark to the database's queue instead of writing it here. It returns no status, so a
// caller that must know the mark was stored should use UpdateLastReadSync.
void UpdateLastRead(Database& db, const std::string& id) { db.QueueReadMark(id); }

// Tells three cases apart: nullopt for an unknown id, a state for a live or deleted session, and
// an error for a failed read.
Result<std::optional<SessionState>> GetSessionState(Database& db, const std::string& id) {
  return Guard([&]() -> std::optional<SessionState> {
    auto r = db.ReadRow("SELECT project_path, deleted FROM chat_sessions WHERE id = ?", {id});
    if (!r.Found()) {
      if (r.Err() && !r.Err()->NoRows()) throw *r.Err();
      return std::nullopt;
    }
    return SessionState{r.Text(0), r.Int(1) != 0};
  });
}

// Clearing the flag and renewing updated_at in one statement takes the session out of reach of a
// purge, including one already under way, and puts it near the top of the list.
Status RestoreSession(Database& db, const std::string& id, const ContextPtr& ctx) {
  return Guard([&] {
    db.WriteExecContext(ctx, "UPDATE chat_sessions SET deleted = 0, updated_at = ? WHERE id = ?",
                     {FormatDBTime(std::chrono::system_clock::now()), id});
  });
}

// Several sessions may stem from one source. Sorting by deleted first prefers a live one even if a
// deleted one is newer; a deleted session is returned only if no live one exists, with its flag
// set so that the caller can restore it.
Result<std::optional<ImportedSession>> FindImportedSession(Database& db, const std::string& source, const std::string& projectPath) {
  return Guard([&]() -> std::optional<ImportedSession> {
    auto r = db.ReadRow(
        "SELECT id, deleted FROM chat_sessions WHERE source_session_id = ? AND project_path = ? AND "
        "session_type = 'chat' ORDER BY deleted ASC, updated_at DESC LIMIT 1",
        {source, projectPath});
    if (!r.Found()) {
      if (r.Err() && !r.Err()->NoRows()) throw *r.Err();
      return std::nullopt;
    }
    return ImportedSession{r.Text(0), r.Int(1) != 0};
  });
}

// Returns those of the given source ids that some session already refers to. Deleted sessions
// count and the project does not matter, unlike in FindImportedSession.
Result<std::set<std::string>> GetImportedSourceIDs(Database& db, const std::vector<std::string>& sources) {
  return Guard([&]() -> std::set<std::string> {
    std::set<std::string> found;
    for (const auto& chunk : Chunks(sources)) {
      Args args(chunk.begin(), chunk.end());
      for (const auto& r : db.ReadQuery("SELECT source_session_id FROM chat_sessions WHERE source_session_id IN (" +
                                         Placeholders(chunk.size()) + ")",
                                     args))
        found.insert(r[0].Text());
    }
    return found;
  });
}

// Only marks the session; its messages stay until a purge, so RestoreSession can bring it back.
// updated_at becomes the deletion time, and deleting again starts the waiting period anew. An id
// from another project changes nothing and still reports success.
Status DeleteSession(Database& db, const std::string& projectPath, const std::string& id) {
  return Guard([&] {
    db.WriteExec("UPDATE chat_sessions SET deleted = 1, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND project_path = ?",
              {id, projectPath});
  });
}

// Purges the given sessions in one transaction, so either all of the eligible ones go with their
// rows or, on an error before Commit, the transaction is not committed. The result counts the
// messages and sessions removed.
Result<PurgeResult> PurgeDeletedData(Database& db, const std::vector<std::string>& ids, TimePoint cutoff) {
  return Guard([&]() -> PurgeResult {
    PurgeResult res;
    if (ids.empty()) return res;
    std::string cut = FormatDBTime(cutoff);
    auto tx = db.WriteBegin();
    // The list was read before this transaction; a session restored (or
    // deleted again, which renews updated_at) since then is no longer
    // eligible, and none of its rows may go.
    std::vector<std::string> eligible;
    for (const auto& chunk : Chunks(ids)) {
      Args args(chunk.begin(), chunk.end());
      // The cutoff goes last, after the ids, because its placeholder follows the IN list.
      args.emplace_back(cut);
      auto rows = tx.Query("SELECT id FROM chat_sessions WHERE id IN (" + Placeholders(chunk.size()) +
                               ") AND deleted = 1 AND updated_at < ?",
                           args);
      for (const auto& r : rows) eligible.push_back(r[0].Text());
    }
    res.Messages = deleteSessionChildren(tx, eligible);
    // The session rows go last, after the rows that belong to them.
    for (const auto& chunk : Chunks(eligible)) {
      Args args(chunk.begin(), chunk.end());
      res.Sessions += tx.Exec("DELETE FROM chat_sessions WHERE id IN (" + Placeholders(chunk.size()) + ") AND deleted = 1",
                              args)
                          .rowsAffected;
    }
    tx.Commit();
    return res;
  });
}

// Does the work of PurgeDeletedData in many short transactions, so no single one covers a whole
// session with a long history. Eligibility is checked again in each, since a session may be
// restored between two batches.
Result<PurgeResult> PurgeDeletedDataInBatches(Database& db, const std::vector<std::string>& ids, TimePoint cutoff, int batchRows) {
  return Guard([&]() -> PurgeResult {
    PurgeResult res;
    std::string cut = FormatDBTime(cutoff);
    // A batch of at least one row is needed for the loop to end: with 0, each pass would delete
    // nothing and gone < n would never hold.
    int64_t n = std::max(1, batchRows);
    // Raw outputs and tool calls reference messages without a delete action,
    // so they go before the messages.
    const char* kBatches[] = {
        "DELETE FROM ai_raw_responses WHERE rowid IN (SELECT rowid FROM ai_raw_responses WHERE session_id = ? LIMIT ?)",
        "DELETE FROM chat_tool_calls WHERE rowid IN (SELECT rowid FROM chat_tool_calls WHERE session_id = ? LIMIT ?)",
        "DELETE FROM chat_history WHERE id IN (SELECT id FROM chat_history WHERE session_id = ? LIMIT ?)",
        "DELETE FROM task_executions WHERE rowid IN (SELECT rowid FROM task_executions WHERE session_id = ? LIMIT ?)",
    };
    for (const auto& id : ids) {
      bool eligible = true;
      for (size_t step = 0; eligible && step < std::size(kBatches); ++step) {
        for (;;) {
          auto tx = db.WriteBegin();
          // Runs in the same transaction as the delete below, so the session cannot change in
          // between. If it is no longer eligible, the remaining steps are skipped; batches already
          // committed stay deleted.
          if (tx.QueryRow("SELECT 1 FROM chat_sessions WHERE id = ? AND deleted = 1 AND updated_at < ?", {id, cut})
                  .Found() == false) {
            eligible = false;
            break;
          }
          int64_t gone = tx.Exec(kBatches[step], {id, n}).rowsAffected;
          tx.Commit();
          // Step 2 is the chat_history statement, the only one whose rows are reported. Reordering
          // kBatches means changing this number too.
          if (step == 2) res.Messages += gone;
          // A batch that is not full was the last for this table. With n = 500, 1200 messages go
          // as 500, 500 and 200; exactly 1000 take a third pass that deletes none.
          if (gone < n) break;
        }
      }
      if (!eligible) continue;
      // The last batch has been committed by now, so the conditions are repeated here: a session
      // restored in the meantime keeps its row and is not counted.
      res.Sessions +=
          db.WriteExec("DELETE FROM chat_sessions WHERE id = ? AND deleted = 1 AND updated_at < ?", {id, cut}).rowsAffected;
    }
    return res;
  });
}

// Removes a session at once, whether or not it was marked deleted and however recent it is. Its
// children and its own row go in one transaction, and an unknown id is not an error.
Status HardDeleteSession(Database& db, const std::string& id) {
  return Guard([&] {
    auto tx = db.WriteBegin();
    deleteSessionChildren(tx, {id});
    tx.Exec("DELETE FROM chat_sessions WHERE id = ?", {id});
    tx.Commit();
  });
}

}  // namespace fl::db
