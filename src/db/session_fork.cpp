/*
 * Makes new chat sessions out of stored ones, either by forking a live chat at a user message or
 * by continuing the session of a scheduled run. Both paths validate with plain reads, draw a
 * session id, then open one write transaction that checks the limit, inserts the session row,
 * copies the messages and commits. Helpers report trouble by throwing, and Guard at each entry
 * point turns that into an error Result. The new row's source_session_id records its origin, and
 * continuing searches by it to reuse an earlier continuation.
 */
#include "db/session_fork.h"

#include "core/strings.h"
#include "log/log.h"
#include "db/chat_store.h"
#include "db/database.h"

namespace fl::db {

namespace {

// Copies the finished messages of a session (up to lastID when above 0) and
// their chat summaries into another, inside the caller's transaction.
void copyMessages(Tx& tx, const std::string& sourceID, const std::string& targetID, int64_t lastID) {
  // The placeholders bind by position, so a condition added here must push its argument in the
  // same order. The streaming filter keeps half-written answers out of the copy.
  std::string where = "session_id = ? AND streaming = 0";
  Args args{sourceID};
  if (lastID > 0) {
    where += " AND id <= ?";
    args.push_back(lastID);
  }
  // Reading in ascending id order inserts the copies oldest first, so the new session keeps the
  // order of the conversation.
  auto rows = tx.Query(
      "SELECT id, project_path, role, content, files, backend FROM chat_history WHERE " + where + " ORDER BY id ASC",
      args);
  std::string now = FormatDBTime(std::chrono::system_clock::now());
  for (const auto& r : rows) {
    int64_t srcMsg = r[0].Int();
    int64_t copy = 0;
    try {
      copy = tx.Exec(
                   "INSERT INTO chat_history (project_path, role, content, files, session_id, backend, streaming) "
                   "VALUES (?, ?, ?, ?, ?, ?, 0)",
                   {r[1], r[2], r[3], r[4], targetID, r[5]})
                 .lastInsertId;
    } catch (const Error& e) {
      throw Error::Wrap("failed to copy message " + std::to_string(srcMsg), e);
    }
    // The copy is keyed by the new message's id, so it must follow the insert above. A message
    // without a summary makes the SELECT yield no rows, and nothing is inserted.
    try {
      tx.Exec(
          "INSERT OR REPLACE INTO summaries (target_type, target_id, summary, created_at) "
          "SELECT 'chat_message', ?, summary, ? FROM summaries WHERE target_type = 'chat_message' AND target_id = ?",
          {copy, now, srcMsg});
    } catch (const Error& e) {
      throw Error::Wrap("failed to copy summary for message " + std::to_string(srcMsg), e);
    }
  }
}

// Counts the live chat sessions of the project before the new one is inserted, hence >= in the
// test: with a limit of 10, 9 sessions pass and 10 are refused. Zero or a negative limit turns the
// check off. It takes a Tx so that the count and the later insert belong to the same transaction.
void checkLimit(Tx& tx, const std::string& projectPath, int64_t maxSessions) {
  if (maxSessions <= 0) return;
  int64_t n = tx.QueryRow(
                    "SELECT COUNT(*) FROM chat_sessions WHERE session_type = 'chat' AND project_path = ? AND "
                    "deleted = 0",
                    {projectPath})
                  .Int(0);
  if (n >= maxSessions)
    throw Error("session limit reached (" + std::to_string(n) + "/" + std::to_string(maxSessions) + ")");
}

std::string runSession(Database& db, int64_t executionID) {
  auto row = db.ReadRow("SELECT session_id FROM task_executions WHERE id = ?", {executionID});
  // An absent row and a failed read both come back as not found. Only the first becomes the "not
  // found" text; a real database error is rethrown as it is.
  if (!row.Found()) {
    if (row.Err() && !row.Err()->NoRows()) throw *row.Err();
    throw Error("execution " + std::to_string(executionID) + " not found");
  }
  return row.Text(0);
}

// The newest continuation of a run's session, live ones first.
std::optional<std::pair<std::string, bool>> findContinuation(Database& db, const std::string& runSessionID) {
  // Live rows have deleted = 0 and sort first, so a deleted row is returned only when no live one
  // exists. The bool in the result is that deleted flag.
  auto row = db.ReadRow(
      "SELECT id, deleted FROM chat_sessions WHERE source_session_id = ? AND session_type = 'chat' "
      "ORDER BY deleted ASC, updated_at DESC LIMIT 1",
      {runSessionID});
  if (!row.Found()) {
    if (row.Err() && !row.Err()->NoRows()) throw *row.Err();
    return std::nullopt;
  }
  return std::make_pair(row.Text(0), row.Int(1) != 0);
}

// Stamping updated_at as well makes the restored session the newest at that moment, which is what
// findContinuation sorts by.
void restoreDeletedSession(Database& db, const std::string& id) {
  try {
    db.WriteExec("UPDATE chat_sessions SET deleted = 0, updated_at = ? WHERE id = ?",
              {FormatDBTime(std::chrono::system_clock::now()), id});
  } catch (const Error& e) {
    throw Error::Wrap("failed to restore deleted session " + id, e);
  }
}

}  // namespace

Result<std::optional<std::string>> CheckContinueSession(Database& db, int64_t executionID) {
  return Guard([&]() -> std::optional<std::string> {
    auto found = findContinuation(db, runSession(db, executionID));
    // A deleted hit here proves there is no live continuation, because live ones sort first.
    if (!found || found->second) return std::nullopt;
    return found->first;
  });
}

Result<Continuation> ContinueFromExecution(Database& db, int64_t executionID, const std::string& projectPath, int64_t maxSessions) {
  return Guard([&]() -> Continuation {
    auto ex = db.ReadRow("SELECT session_id, task_id, status, created_at FROM task_executions WHERE id = ?", {executionID});
    if (!ex.Found()) {
      if (ex.Err() && !ex.Err()->NoRows()) throw *ex.Err();
      throw Error("execution " + std::to_string(executionID) + " not found");
    }
    std::string runSID = ex.Text(0), createdAt = ex.Text(3);
    int64_t taskID = ex.Int(1);
    // A run in progress can still add messages, and copyMessages skips streaming ones, so a copy
    // taken now could miss the end of the conversation.
    if (ex.Text(2) == "running") throw Error("execution " + std::to_string(executionID) + " is still running");
    auto task = db.ReadRow("SELECT name, project_path FROM scheduled_tasks WHERE id = ?", {taskID});
    if (!task.Found()) {
      if (task.Err() && !task.Err()->NoRows()) throw *task.Err();
      throw Error("task " + std::to_string(taskID) + " not found");
    }
    // Ownership is judged by the task's project, before anything is written or restored.
    if (task.Text(1) != projectPath)
      throw Error("execution " + std::to_string(executionID) + " does not belong to project \"" + projectPath + "\"");
    // COALESCE replaces NULL in the optional columns, so the new row gets concrete values. Deleted
    // sessions are accepted as a source here, unlike in ForkSession.
    auto src = db.ReadRow(
        "SELECT backend, COALESCE(agent_id, ''), COALESCE(agent_source, 'default'), COALESCE(model, ''), project_path, "
        "COALESCE(external_session_id, '') FROM chat_sessions WHERE id = ?",
        {runSID});
    if (!src.Found()) {
      if (src.Err() && !src.Err()->NoRows()) throw *src.Err();
      throw Error("source session " + runSID + " not found");
    }
    // Reuse comes before the limit check and the copy: an existing continuation is returned as it
    // stands, restored first if it was deleted, and no messages are copied again.
    if (auto found = findContinuation(db, runSID)) {
      if (found->second) restoreDeletedSession(db, found->first);
      return {found->first, true};
    }
    // The title is the run's month, day and minute, then the task name. A stored time ending in
    // 03-05 14:30:00 gives "[03-05 14:30] name": offset 5 starts the month and offset 11 the hour.
    // If the time does not parse, the brackets stay empty.
    std::string title = "[";
    if (auto t = ParseDBTime(createdAt)) {
      std::string f = FormatDBTime(*t);  // YYYY-MM-DD HH:MM:SS
      title += f.substr(5, 5) + " " + f.substr(11, 5);
    }
    title += "] " + task.Text(0);
    // The id is drawn before WriteBegin, so the write transaction does not span the search for a
    // free one.
    auto drawn = generateSessionID(db);
    if (!drawn) throw Error("failed to generate unique session ID after 10 attempts");
    std::string newID = *drawn;
    auto tx = db.WriteBegin();
    // The limit is counted for the project stored on the source session, the same path that the
    // new row gets.
    checkLimit(tx, src.Text(4), maxSessions);
    try {
      tx.Exec(
          "INSERT INTO chat_sessions (id, project_path, backend, title, agent_id, agent_source, model, session_type, "
          "source_session_id, external_session_id, last_read_at) VALUES (?, ?, ?, ?, ?, ?, ?, 'chat', ?, ?, ?)",
          {newID, src.Text(4), src.Text(0), title, src.Text(1), src.Text(2), src.Text(3), runSID, src.Text(5),
           FormatDBTime(std::chrono::system_clock::now())});
    } catch (const Error& e) {
      throw Error::Wrap("failed to create continued session", e);
    }
    // A last id of 0 means no upper bound, so the whole finished conversation is copied.
    copyMessages(tx, runSID, newID, 0);
    tx.Commit();
    log::Info("continued session created", {{"session", newID},
                                            {"source_session", runSID},
                                            {"external_session_id", src.Text(5)},
                                            {"backend", src.Text(0)},
                                            {"agent", src.Text(1)},
                                            {"execution", executionID}});
    return {newID, false};
  });
}

Result<std::string> ForkSession(Database& db, const std::string& sourceID, const std::string& projectPath, const std::string& title,
                                int64_t forkMessageID, int64_t maxSessions) {
  return Guard([&]() -> std::string {
    auto src = db.ReadRow(
        "SELECT backend, COALESCE(agent_id, ''), COALESCE(agent_source, 'default'), COALESCE(model, ''), project_path "
        "FROM chat_sessions WHERE id = ? AND deleted = 0",
        {sourceID});
    if (!src.Found()) {
      if (src.Err() && !src.Err()->NoRows()) throw *src.Err();
      throw Error("source session " + sourceID + " not found");
    }
    std::string backend = src.Text(0), agentID = src.Text(1), agentSource = src.Text(2), model = src.Text(3);
    if (src.Text(4) != projectPath)
      throw Error("session " + sourceID + " does not belong to project \"" + projectPath + "\"");
    int64_t lastID = 0;
    // Zero or a negative fork message leaves lastID at 0, which copies the whole session.
    if (forkMessageID > 0) {
      // Matching the session as well as the id stops a message of another conversation from being
      // used as the fork point.
      auto m = db.ReadRow("SELECT role FROM chat_history WHERE id = ? AND session_id = ?", {forkMessageID, sourceID});
      if (!m.Found()) {
        if (m.Err() && !m.Err()->NoRows()) throw *m.Err();
        throw Error("message " + std::to_string(forkMessageID) + " not found in session " + sourceID);
      }
      if (m.Text(0) != "user")
        throw Error("fork point must be a user message, message " + std::to_string(forkMessageID) + " is role \"" +
                    m.Text(0) + "\"");
      // The fork includes the reply to the chosen message: the first finished assistant message
      // after it becomes the last one copied. With user message 10 and answer 12, ids up to 12 are
      // copied; with no finished answer yet, the copy ends at 10.
      auto answer = db.ReadRow(
          "SELECT id FROM chat_history WHERE session_id = ? AND role = 'assistant' AND streaming = 0 AND id > ? "
          "ORDER BY id ASC LIMIT 1",
          {sourceID, forkMessageID});
      lastID = answer.Found() ? answer.Int(0) : forkMessageID;
    }
    auto drawn = generateSessionID(db);
    if (!drawn) throw Error("failed to generate unique session ID after 10 attempts");
    std::string newID = *drawn;

    auto tx = db.WriteBegin();
    // The limit is checked under the write lock, so two forks at once cannot
    // both take the last free place.
    checkLimit(tx, projectPath, maxSessions);
    try {
      // The agent settings come from the source but its external session id does not, in contrast
      // to ContinueFromExecution, which carries it over.
      tx.Exec(
          "INSERT INTO chat_sessions (id, project_path, backend, title, agent_id, agent_source, model, session_type, "
          "source_session_id, external_session_id) VALUES (?, ?, ?, ?, ?, ?, ?, 'chat', ?, '')",
          {newID, projectPath, backend, title, agentID, agentSource, model, sourceID});
    } catch (const Error& e) {
      throw Error::Wrap("failed to create forked session", e);
    }
    copyMessages(tx, sourceID, newID, lastID);
    tx.Commit();
    log::Info("session forked", {{"session", newID}, {"source_session", sourceID}, {"backend", backend}, {"agent", agentID}});
    return newID;
  });
}

}  // namespace fl::db
