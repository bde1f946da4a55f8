/*
 * Stores scheduled tasks and their executions, and turns both into JSON. A run enters as a
 * 'running' execution, gets its final status through its session id, and is then counted on the
 * task's row; the listings join it to its chat answer and summary. Rows are decoded by column
 * position, so each SELECT and its row reader must change together. Unread state is derived from
 * two marks, read_at on the execution and last_read_at on the task. Deleting executions also
 * soft-deletes their sessions, whose ids must be read before the execution rows go.
 */
#include "db/tasks.h"

#include "db/chat_store.h"
#include "db/database.h"
#include "log/log.h"
#include "model/chat.h"

namespace fl::db {

namespace {

// The column order is fixed by taskFromRow, and the text ends after FROM so that callers can
// append WHERE or ORDER BY. unread_count takes finished runs without a read_at that were created
// after the task's last_read_at, or all such runs when that is NULL. With last_read_at at 10:00
// and unmarked finished runs from 09:00 and 11:00, it is 1.
const char* kTaskSelect =
    "SELECT s.id, s.project_path, s.name, s.cron_expr, s.agent_id, s.prompt, s.session_id, s.status, s.repeat_mode, "
    "s.max_runs, s.last_run_at, s.next_run_at, s.run_count, s.last_read_at, s.created_at, s.updated_at, "
    "s.auto_approve, "
    "(SELECT COUNT(*) FROM task_executions e WHERE e.task_id = s.id AND e.read_at IS NULL AND e.status != 'running' "
    "AND (s.last_read_at IS NULL OR e.created_at > s.last_read_at)) AS unread_count "
    "FROM scheduled_tasks s";

// NULL and text that does not parse both give nullopt.
std::optional<TimePoint> optTime(const Value& v) {
  if (v.IsNull()) return std::nullopt;
  return ParseDBTime(v.Text());
}

// For times that are not optional in the struct: a missing or unreadable value becomes the zero
// TimePoint instead of an error.
TimePoint timeOf(const Value& v) { return optTime(v).value_or(TimePoint{}); }

// The indexes follow kTaskSelect, with the computed unread_count last at 17. RunningExecutions and
// RunningCount have no column there and keep their defaults.
ScheduledTask taskFromRow(const std::vector<Value>& r) {
  ScheduledTask t;
  t.ID = r[0].Int();
  t.ProjectPath = r[1].Text();
  t.Name = r[2].Text();
  t.CronExpr = r[3].Text();
  t.AgentID = r[4].Text();
  t.Prompt = r[5].Text();
  t.SessionID = r[6].Text();
  t.Status = r[7].Text();
  t.RepeatMode = r[8].Text();
  t.MaxRuns = r[9].Int();
  t.LastRunAt = optTime(r[10]);
  t.NextRunAt = optTime(r[11]);
  t.RunCount = r[12].Int();
  t.LastReadAt = optTime(r[13]);
  t.CreatedAt = timeOf(r[14]);
  t.UpdatedAt = timeOf(r[15]);
  t.AutoApprove = r[16].Int() != 0;
  t.UnreadCount = r[17].Int();
  return t;
}

// An absent time is bound as NULL, which optTime reads back as nullopt.
Value timeArg(const std::optional<TimePoint>& t) {
  if (!t) return Value();
  return Value(FormatDBTime(*t));
}

// A run's session goes with the soft delete of the chat store; a failure is
// logged and the deletion goes on.
void softDeleteSessions(Database& db, const Rows& rows, const char* what) {
  // Rows passed in must hold the session id in column 0 and the project path in column 1; further
  // columns are ignored.
  for (const auto& r : rows) {
    if (r[1].IsNull()) continue;  // the session row is gone already
    if (auto st = DeleteSession(db, r[1].Text(), r[0].Text()); !st)
      log::Error(what, {{"session_id", r[0].Text()}, {"err", st.error()}});
  }
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const RunningExecutionView& v) {
  j = nlohmann::ordered_json{
      {"id", v.ID}, {"startedAt", model::FormatRFC3339(v.StartedAt)}, {"triggerType", v.TriggerType}};
  if (v.WaitingPermission) j["waitingPermission"] = true;
}

// Keys appear in the order they are assigned. An empty session id, unset times, zero counts and an
// empty running list are left out, so a reader must take a missing key as none or zero.
void to_json(nlohmann::ordered_json& j, const ScheduledTask& t) {
  j = nlohmann::ordered_json::object();
  j["id"] = t.ID;
  j["projectPath"] = t.ProjectPath;
  j["name"] = t.Name;
  j["cronExpr"] = t.CronExpr;
  j["agentId"] = t.AgentID;
  j["prompt"] = t.Prompt;
  if (!t.SessionID.empty()) j["sessionId"] = t.SessionID;
  j["status"] = t.Status;
  j["repeatMode"] = t.RepeatMode;
  j["maxRuns"] = t.MaxRuns;
  j["autoApprove"] = t.AutoApprove;
  if (t.LastRunAt) j["lastRunAt"] = model::FormatRFC3339(*t.LastRunAt);
  if (t.NextRunAt) j["nextRunAt"] = model::FormatRFC3339(*t.NextRunAt);
  j["runCount"] = t.RunCount;
  if (t.LastReadAt) j["lastReadAt"] = model::FormatRFC3339(*t.LastReadAt);
  if (t.UnreadCount != 0) j["unreadCount"] = t.UnreadCount;
  j["createdAt"] = model::FormatRFC3339(t.CreatedAt);
  j["updatedAt"] = model::FormatRFC3339(t.UpdatedAt);
  if (!t.RunningExecutions.empty()) j["runningExecutions"] = t.RunningExecutions;
  if (t.RunningCount != 0) j["runningCount"] = t.RunningCount;
}

void to_json(nlohmann::ordered_json& j, const Execution& e) {
  j = nlohmann::ordered_json::object();
  j["id"] = e.ID;
  j["messageId"] = e.MessageID;
  j["sessionId"] = e.SessionID;
  j["triggerType"] = e.TriggerType;
  j["status"] = e.Status;
  // Content and summary are always present, as null when there is none, unlike the optional keys
  // of a task.
  j["content"] = e.Content ? nlohmann::ordered_json(*e.Content) : nlohmann::ordered_json(nullptr);
  j["summary"] = e.Summary ? nlohmann::ordered_json(*e.Summary) : nlohmann::ordered_json(nullptr);
  j["createdAt"] = model::FormatRFC3339(e.CreatedAt);
  j["isUnread"] = e.IsUnread;
  if (e.WaitingPermission) j["waitingPermission"] = true;
}

Result<std::vector<ScheduledTask>> GetTasks(Database& db, const std::string& projectPath) {
  return Guard([&] {
    std::vector<ScheduledTask> out;
    // An empty project path lists the tasks of all projects. The id settles the order of tasks
    // created in the same second.
    Rows rows = projectPath.empty()
                    ? db.ReadQuery(std::string(kTaskSelect) + " ORDER BY s.created_at DESC, s.id DESC")
                    : db.ReadQuery(std::string(kTaskSelect) + " WHERE s.project_path = ? ORDER BY s.created_at DESC, s.id DESC",
                                {projectPath});
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(taskFromRow(r));
    return out;
  });
}

Result<std::optional<ScheduledTask>> GetTaskByID(Database& db, int64_t id) {
  return Guard([&]() -> std::optional<ScheduledTask> {
    Rows rows = db.ReadQuery(std::string(kTaskSelect) + " WHERE s.id = ?", {id});
    if (rows.empty()) return std::nullopt;
    return taskFromRow(rows[0]);
  });
}

// On success the new row id is written into t. CreatedAt and UpdatedAt are stored as given, so the
// caller must set them first. The last run and last read times are not written.
Status InsertTask(Database& db, ScheduledTask& t) {
  return Guard([&] {
    auto res = db.WriteExec(
        "INSERT INTO scheduled_tasks (project_path, name, cron_expr, agent_id, prompt, session_id, status, repeat_mode, "
        "max_runs, next_run_at, run_count, created_at, updated_at, auto_approve) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {t.ProjectPath, t.Name, t.CronExpr, t.AgentID, t.Prompt, t.SessionID, t.Status, t.RepeatMode, t.MaxRuns,
         timeArg(t.NextRunAt), t.RunCount, FormatDBTime(t.CreatedAt), FormatDBTime(t.UpdatedAt), t.AutoApprove});
    t.ID = res.lastInsertId;
  });
}

// Overwrites run_count with the value in t, so t must carry the current count. The project path,
// creation time, last run and last read are left as stored. An id that matches no row is not
// reported as an error.
Status UpdateTaskRow(Database& db, const ScheduledTask& t) {
  return Guard([&] {
    db.WriteExec(
        "UPDATE scheduled_tasks SET name=?, cron_expr=?, agent_id=?, prompt=?, session_id=?, status=?, repeat_mode=?, "
        "max_runs=?, next_run_at=?, run_count=?, auto_approve=?, updated_at=CURRENT_TIMESTAMP WHERE id=?",
        {t.Name, t.CronExpr, t.AgentID, t.Prompt, t.SessionID, t.Status, t.RepeatMode, t.MaxRuns, timeArg(t.NextRunAt),
         t.RunCount, t.AutoApprove, t.ID});
  });
}

// An empty optional means there is no such task; a failed query is an error Result instead.
Result<std::optional<std::string>> GetTaskStatus(Database& db, int64_t id) {
  return Guard([&]() -> std::optional<std::string> {
    auto rows = db.ReadQuery("SELECT status FROM scheduled_tasks WHERE id = ?", {id});
    if (rows.empty()) return std::nullopt;
    return rows[0][0].Text();
  });
}

Result<std::optional<int64_t>> GetTaskRunCount(Database& db, int64_t id) {
  return Guard([&]() -> std::optional<int64_t> {
    auto rows = db.ReadQuery("SELECT run_count FROM scheduled_tasks WHERE id = ?", {id});
    if (rows.empty()) return std::nullopt;
    return rows[0][0].Int();
  });
}

Status SetTaskStatus(Database& db, int64_t id, const std::string& status) {
  return Guard([&] {
    db.WriteExec("UPDATE scheduled_tasks SET status = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?", {status, id});
  });
}

// One statement moves the run time, the schedule, the count and the status together. The count is
// raised inside SQL, so no earlier read of it is needed. Passing no next time clears next_run_at
// to NULL.
Status RecordCompletedRun(Database& db, int64_t id, TimePoint now, std::optional<TimePoint> next, const std::string& status) {
  return Guard([&] {
    db.WriteExec(
        "UPDATE scheduled_tasks SET last_run_at = ?, next_run_at = ?, run_count = run_count + 1, status = ?, "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
        {FormatDBTime(now), timeArg(next), status, id});
  });
}

// Counts a run like RecordCompletedRun but leaves next_run_at and status untouched.
Status UpdateTaskStats(Database& db, int64_t id, TimePoint now) {
  return Guard([&] {
    db.WriteExec(
        "UPDATE scheduled_tasks SET last_run_at = ?, run_count = run_count + 1, updated_at = CURRENT_TIMESTAMP "
        "WHERE id = ?",
        {FormatDBTime(now), id});
  });
}

// The row starts as 'running', which shields it from both execution deletes and keeps it out of
// the unread count until UpdateExecutionStatus changes it.
Result<int64_t> AddTaskExecution(Database& db, int64_t taskID, const std::string& sessionID, const std::string& triggerType) {
  return Guard([&] {
    return db.WriteExec("INSERT INTO task_executions (task_id, session_id, trigger_type, status) VALUES (?, ?, ?, 'running')",
                     {taskID, sessionID, triggerType})
        .lastInsertId;
  });
}

// Every execution with this session id is changed, so runs must not share a session if their
// statuses are to differ.
Status UpdateExecutionStatus(Database& db, const std::string& sessionID, const std::string& status) {
  return Guard([&] { db.WriteExec("UPDATE task_executions SET status = ? WHERE session_id = ?", {status, sessionID}); });
}

// Touches running rows of all tasks, so it belongs at a moment when no run is in progress; a live
// run would be marked failed too. Returns how many rows were changed.
Result<int64_t> FailRunningExecutions(Database& db) {
  return Guard([&] { return db.WriteExec("UPDATE task_executions SET status = 'failed' WHERE status = 'running'").rowsAffected; });
}

// The task id must match as well, so an execution of another task gives false. Marking one that is
// already read renews its time and still gives true, as SQLite counts matched rows.
Result<bool> MarkExecutionRead(Database& db, int64_t taskID, int64_t executionID) {
  return Guard([&] {
    return db.WriteExec("UPDATE task_executions SET read_at = CURRENT_TIMESTAMP WHERE id = ? AND task_id = ?",
                     {executionID, taskID})
               .rowsAffected > 0;
  });
}

// Moves the task's mark only. Runs created up to that time stop counting as unread without a
// read_at of their own.
Status UpdateTaskLastRead(Database& db, int64_t taskID) {
  return Guard([&] { db.WriteExec("UPDATE scheduled_tasks SET last_read_at = CURRENT_TIMESTAMP WHERE id = ?", {taskID}); });
}

// The session id and project path are read first because the link to them disappears with the
// execution row. The left join keeps an execution whose session row is gone, so it can still be
// deleted.
Status DeleteTaskExecution(Database& db, int64_t taskID, int64_t executionID) {
  auto row = Guard([&] {
    return db.ReadQuery("SELECT te.session_id, cs.project_path, te.status FROM task_executions te "
                     "LEFT JOIN chat_sessions cs ON cs.id = te.session_id WHERE te.id = ? AND te.task_id = ?",
                     {executionID, taskID});
  });
  if (!row) return Err("execution not found: " + row.error());
  if (row->empty()) return Err("execution not found");
  if ((*row)[0][2].Text() == "running") return Err("cannot delete a running execution");
  auto del = Guard([&] {
    // The status is tested again inside the DELETE, so a row that is running by then is kept even
    // though the read above saw another state. The session is soft-deleted only after this delete
    // has succeeded.
    return db.WriteExec("DELETE FROM task_executions WHERE id = ? AND task_id = ? AND status != 'running'",
                     {executionID, taskID})
        .rowsAffected;
  });
  if (!del) return Err("failed to delete execution: " + del.error());
  if (*del == 0) return Err("cannot delete a running execution");
  Rows one;
  one.push((*row)[0]);
  softDeleteSessions(db, one, "failed to soft-delete session during execution deletion");
  return Guard([&] {
    // MAX with two arguments is the scalar form and keeps the count from going negative: 3 becomes
    // 2, and 0 stays 0.
    db.WriteExec("UPDATE scheduled_tasks SET run_count = MAX(run_count - 1, 0), updated_at = CURRENT_TIMESTAMP WHERE id = ?",
              {taskID});
  });
}

Status DeleteAllTaskExecutions(Database& db, int64_t taskID) {
  auto rows = Guard([&] {
    return db.ReadQuery("SELECT te.session_id, cs.project_path FROM task_executions te "
                     "LEFT JOIN chat_sessions cs ON cs.id = te.session_id "
                     "WHERE te.task_id = ? AND te.status != 'running'",
                     {taskID});
  });
  if (!rows) return Err("failed to query executions: " + rows.error());
  // Must run before the execution rows are removed, though the list itself was already read.
  // Running executions are in neither the list nor the delete.
  softDeleteSessions(db, *rows, "failed to soft-delete session during bulk execution deletion");
  return Guard([&] {
    db.WriteExec("DELETE FROM task_executions WHERE task_id = ? AND status != 'running'", {taskID});
    // Recounts after the delete instead of subtracting, so the order of the two statements
    // matters. With 5 finished runs and 1 running, the count becomes 1.
    db.WriteExec(
        "UPDATE scheduled_tasks SET run_count = (SELECT COUNT(*) FROM task_executions WHERE task_id = ?), "
        "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
        {taskID, taskID});
  });
}

// Unlike the other deletes this has no status filter, so running executions go too. Failing to
// list or soft-delete the sessions is logged and does not stop the removal of the task.
Status DeleteTask(Database& db, int64_t taskID) {
  auto rows = Guard([&] {
    return db.ReadQuery("SELECT te.session_id, cs.project_path FROM task_executions te "
                     "LEFT JOIN chat_sessions cs ON cs.id = te.session_id WHERE te.task_id = ?",
                     {taskID});
  });
  if (!rows)
    log::Error("failed to query sessions for task removal", {{"task_id", taskID}, {"err", rows.error()}});
  else
    softDeleteSessions(db, *rows, "failed to soft-delete session during task removal");
  return Guard([&] {
    // One transaction, so a failure leaves both the task and its executions in place.
    auto tx = db.WriteBegin();
    tx.Exec("DELETE FROM task_executions WHERE task_id = ?", {taskID});
    tx.Exec("DELETE FROM scheduled_tasks WHERE id = ?", {taskID});
    tx.Commit();
  });
}

namespace {

// Picks one assistant message per run: finished before streaming, then the highest id. With 5 and
// 7 finished and 9 streaming, it is 7. The left joins keep runs without an answer or summary, with
// NULL in those columns. The task id must be the first argument, and callers append further
// conditions with AND.
const char* kExecutionSelect =
    "SELECT te.id, ch.id, te.session_id, te.trigger_type, te.status, te.created_at, te.read_at, sm.summary, ch.content "
    "FROM task_executions te "
    "LEFT JOIN chat_history ch ON ch.id = (SELECT ch2.id FROM chat_history ch2 WHERE ch2.session_id = te.session_id "
    "AND ch2.role = 'assistant' ORDER BY ch2.streaming ASC, ch2.id DESC LIMIT 1) "
    "LEFT JOIN summaries sm ON sm.target_type = 'chat_message' AND sm.target_id = ch.id "
    "WHERE te.task_id = ?";

Execution executionFromRow(const std::vector<Value>& r, const ScheduledTask& task) {
  Execution e;
  e.ID = r[0].Int();
  e.MessageID = r[1].IsNull() ? 0 : r[1].Int();
  e.SessionID = r[2].Text();
  e.TriggerType = r[3].Text();
  e.Status = r[4].Text();
  e.CreatedAt = timeOf(r[5]);
  if (!r[7].IsNull()) e.Summary = r[7].Text();
  if (!r[8].IsNull()) e.Content = r[8].Text();
  // Has to agree with unread_count in kTaskSelect, or the badge and the list would differ. A
  // read_at or a running status means not unread; otherwise the run must be newer than the task's
  // last read, and with no last read it is unread.
  if (!r[6].IsNull() || e.Status == "running")
    e.IsUnread = false;
  else if (task.LastReadAt)
    e.IsUnread = e.CreatedAt > *task.LastReadAt;
  else
    e.IsUnread = true;
  return e;
}

}  // namespace

Result<ExecutionPage> ListExecutions(Database& db, const ScheduledTask& task, int limit, const std::string& cursorIn,
                                     int64_t cursorID) {
  return Guard([&] {
    // The cursor must be a UTC time, since it is compared as text with the stored form: a time
    // part of T14:30:00.5Z becomes " 14:30:00" after the steps below.
    std::string cursor = cursorIn;
    // Back to the stored form: RFC 3339 as the listing shows it.
    for (auto& ch : cursor)
      if (ch == 'T') ch = ' ';
    if (!cursor.empty() && cursor.back() == 'Z') cursor.pop_back();
    if (cursor.size() >= 6 && cursor.compare(cursor.size() - 6, 6, "+00:00") == 0) cursor.resize(cursor.size() - 6);
    // Stored times have whole seconds; a fraction would misorder the text
    // comparison.
    if (auto dot = cursor.find('.'); dot != std::string::npos) cursor.resize(dot);
    std::string sql = kExecutionSelect;
    Args args{task.ID};
    // Pages continue after the pair of time and id, because several runs can share a second. If
    // ids 9, 8 and 7 do and the cursor is at 8, the next page starts with 7. Without both parts
    // the listing starts at the newest run.
    if (!cursor.empty() && cursorID > 0) {
      sql += " AND (te.created_at < ? OR (te.created_at = ? AND te.id < ?))";
      args.insert(args.end(), {cursor, cursor, cursorID});
    }
    sql += " ORDER BY te.created_at DESC, te.id DESC";
    if (limit > 0) {
      sql += " LIMIT ?";
      // One row beyond the page shows whether more follow: a limit of 20 reads up to 21, and a
      // 21st is dropped and sets HasMore. Widening before the addition avoids overflow at the
      // largest int. A limit of zero or less lists everything.
      args.push_back(int64_t(limit) + 1);
    }
    ExecutionPage page;
    for (const auto& r : db.ReadQuery(sql, args)) page.Executions.push_back(executionFromRow(r, task));
    if (limit > 0 && page.Executions.size() > size_t(limit)) {
      page.Executions.resize(size_t(limit));
      page.HasMore = true;
    }
    return page;
  });
}

Result<bool> HasExecution(Database& db, int64_t taskID, int64_t executionID) {
  return Guard([&] {
    return !db.ReadQuery("SELECT 1 FROM task_executions WHERE id = ? AND task_id = ?", {executionID, taskID}).empty();
  });
}

Result<std::optional<Execution>> GetExecutionBySession(Database& db, const std::string& sessionID) {
  return Guard([&]() -> std::optional<Execution> {
    // The literal 0 and the NULLs fill the positions that executionFromRow expects, so the message
    // id is 0 and summary and content stay unset. The newest row wins if a session has several.
    auto rows = db.ReadQuery(
        "SELECT id, 0, session_id, trigger_type, status, created_at, read_at, NULL, NULL FROM task_executions "
        "WHERE session_id = ? ORDER BY id DESC LIMIT 1",
        {sessionID});
    if (rows.empty()) return std::nullopt;
    // The blank task has no last read time, so IsUnread here rests on read_at and the status
    // alone.
    return executionFromRow(rows[0], ScheduledTask{});
  });
}

}  // namespace fl::db
