#include "service/session_fork.h"

#include "core/strings.h"
#include "log/log.h"
#include "service/chat_store.h"
#include "service/database.h"

namespace fl::db {

std::string ForkSession(const std::string& sourceID, const std::string& projectPath, const std::string& title,
                        int64_t forkMessageID, int64_t maxSessions) {
  auto src = ReadRow(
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
  if (forkMessageID > 0) {
    auto m = ReadRow("SELECT role FROM chat_history WHERE id = ? AND session_id = ?", {forkMessageID, sourceID});
    if (!m.Found()) {
      if (m.Err() && !m.Err()->NoRows()) throw *m.Err();
      throw Error("message " + std::to_string(forkMessageID) + " not found in session " + sourceID);
    }
    if (m.Text(0) != "user")
      throw Error("fork point must be a user message, message " + std::to_string(forkMessageID) + " is role \"" +
                  m.Text(0) + "\"");
    auto answer = ReadRow(
        "SELECT id FROM chat_history WHERE session_id = ? AND role = 'assistant' AND streaming = 0 AND id > ? "
        "ORDER BY id ASC LIMIT 1",
        {sourceID, forkMessageID});
    lastID = answer.Found() ? answer.Int(0) : forkMessageID;
  }
  std::string newID = generateSessionID();
  if (newID.empty()) throw Error("failed to generate unique session ID after 10 attempts");

  auto tx = WriteBegin();
  // The limit is checked under the write lock, so two forks at once cannot
  // both take the last free place.
  if (maxSessions > 0) {
    int64_t n = tx.QueryRow(
                      "SELECT COUNT(*) FROM chat_sessions WHERE session_type = 'chat' AND project_path = ? AND "
                      "deleted = 0",
                      {projectPath})
                    .Int(0);
    if (n >= maxSessions)
      throw Error("session limit reached (" + std::to_string(n) + "/" + std::to_string(maxSessions) + ")");
  }
  try {
    tx.Exec(
        "INSERT INTO chat_sessions (id, project_path, backend, title, agent_id, agent_source, model, session_type, "
        "source_session_id, external_session_id) VALUES (?, ?, ?, ?, ?, ?, ?, 'chat', ?, '')",
        {newID, projectPath, backend, title, agentID, agentSource, model, sourceID});
  } catch (const Error& e) {
    throw Error::Wrap("failed to create forked session", e);
  }
  std::string where = "session_id = ? AND streaming = 0";
  Args args{sourceID};
  if (lastID > 0) {
    where += " AND id <= ?";
    args.push_back(lastID);
  }
  auto rows = tx.Query("SELECT id, project_path, role, content, files, backend FROM chat_history WHERE " + where +
                           " ORDER BY id ASC",
                       args);
  for (const auto& r : rows) {
    int64_t srcMsg = r[0].Int();
    int64_t copy = 0;
    try {
      copy = tx.Exec(
                   "INSERT INTO chat_history (project_path, role, content, files, session_id, backend, streaming) "
                   "VALUES (?, ?, ?, ?, ?, ?, 0)",
                   {r[1], r[2], r[3], r[4], newID, r[5]})
                 .lastInsertId;
    } catch (const Error& e) {
      throw Error::Wrap("failed to copy message " + std::to_string(srcMsg), e);
    }
    try {
      tx.Exec(
          "INSERT OR REPLACE INTO summaries (target_type, target_id, summary, created_at) "
          "SELECT 'chat_message', ?, summary, ? FROM summaries WHERE target_type = 'chat_message' AND target_id = ?",
          {copy, FormatDBTime(std::chrono::system_clock::now()), srcMsg});
    } catch (const Error& e) {
      throw Error::Wrap("failed to copy summary for message " + std::to_string(srcMsg), e);
    }
  }
  tx.Commit();
  log::Info("session forked", {{"session", newID}, {"source_session", sourceID}, {"backend", backend}, {"agent", agentID}});
  return newID;
}

}  // namespace fl::db
