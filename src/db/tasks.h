// Scheduled tasks and their executions (one row per run, tied to the chat
// session that holds the run's conversation).
//
// Times bound by these statements are UTC text in the database's one time
// form (FormatDBTime), like the CURRENT_TIMESTAMP defaults, so stored texts
// compare in time order. Writes go through the single writer; the status
// and statistics writes of a run are fire-and-forget (a failure is logged).
//
// Unread rule: an execution is unread when its read_at is null, it is not
// running, and the task was never marked read or the execution started
// after that mark.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/result.h"
#include "db/types.h"

namespace fl::db {

class Database;

struct RunningExecutionView {
  std::string ID;  // the run's chat session id
  TimePoint StartedAt{};
  std::string TriggerType;
  bool WaitingPermission = false;  // an agent waits for a permission answer
};

struct ScheduledTask {
  int64_t ID = 0;
  std::string ProjectPath;
  std::string Name;
  std::string CronExpr;
  std::string AgentID;
  std::string Prompt;
  std::string SessionID;
  std::string Status = "active";
  std::string RepeatMode = "unlimited";
  int64_t MaxRuns = 0;
  // Whether the permission requests of its unattended runs are approved
  // without asking (agents spoken to over the protocol); off by default.
  bool AutoApprove = false;
  std::optional<TimePoint> LastRunAt;
  std::optional<TimePoint> NextRunAt;
  int64_t RunCount = 0;
  std::optional<TimePoint> LastReadAt;
  int64_t UnreadCount = 0;
  TimePoint CreatedAt{};
  TimePoint UpdatedAt{};
  std::vector<RunningExecutionView> RunningExecutions;
  int64_t RunningCount = 0;
};
void to_json(nlohmann::ordered_json& j, const ScheduledTask& t);
void to_json(nlohmann::ordered_json& j, const RunningExecutionView& v);

// All tasks of a project (every project when the path is empty), newest
// first, with their unread counts.
Result<std::vector<ScheduledTask>> GetTasks(Database& db, const std::string& projectPath);
// nullopt when no task has that id.
Result<std::optional<ScheduledTask>> GetTaskByID(Database& db, int64_t id);
// Stores a new task; sets its ID.
Status InsertTask(Database& db, ScheduledTask& t);
// Stores the changeable fields (not the statistics except run_count).
Status UpdateTaskRow(Database& db, const ScheduledTask& t);
// nullopt when the task is gone.
Result<std::optional<std::string>> GetTaskStatus(Database& db, int64_t id);
Result<std::optional<int64_t>> GetTaskRunCount(Database& db, int64_t id);
Status SetTaskStatus(Database& db, int64_t id, const std::string& status);
// The record of a completed run: last_run_at = now, run_count + 1, the
// status, and next_run_at (null when absent).
Status RecordCompletedRun(Database& db, int64_t id, TimePoint now, std::optional<TimePoint> next, const std::string& status);
// The record of a cancelled or failed run: last_run_at = now, run_count + 1.
Status UpdateTaskStats(Database& db, int64_t id, TimePoint now);

Result<int64_t> AddTaskExecution(Database& db, int64_t taskID, const std::string& sessionID, const std::string& triggerType);
Status UpdateExecutionStatus(Database& db, const std::string& sessionID, const std::string& status);
// Runs left "running" by a previous process become "failed"; the count.
Result<int64_t> FailRunningExecutions(Database& db);

// Read marks. MarkExecutionRead touches only an execution of that task:
// false when it has none of that id.
Result<bool> MarkExecutionRead(Database& db, int64_t taskID, int64_t executionID);
Status UpdateTaskLastRead(Database& db, int64_t taskID);

// Errors: "execution not found" (also for an execution of another task),
// "cannot delete a running execution". The run's session is soft-deleted.
Status DeleteTaskExecution(Database& db, int64_t taskID, int64_t executionID);
// Deletes every finished execution of the task (sessions soft-deleted);
// run_count becomes the number still recorded.
Status DeleteAllTaskExecutions(Database& db, int64_t taskID);
// The task, its executions and (soft-deleted) run sessions.
Status DeleteTask(Database& db, int64_t taskID);

struct Execution {
  int64_t ID = 0;
  int64_t MessageID = 0;
  std::string SessionID;
  std::string TriggerType;
  std::string Status;
  std::optional<std::string> Content;
  std::optional<std::string> Summary;
  TimePoint CreatedAt{};
  bool IsUnread = false;
  bool WaitingPermission = false;  // filled by the caller from the running runs
};
void to_json(nlohmann::ordered_json& j, const Execution& e);

struct ExecutionPage {
  std::vector<Execution> Executions;
  bool HasMore = false;
};
// The task's executions newest first; limit <= 0 means all. A cursor (the
// createdAt of the last row held, stored or RFC 3339 form) with cursorID > 0
// continues after that row.
Result<ExecutionPage> ListExecutions(Database& db, const ScheduledTask& task, int limit,
                                     const std::string& cursor, int64_t cursorID);

// Whether the task has an execution of that id.
Result<bool> HasExecution(Database& db, int64_t taskID, int64_t executionID);

// The newest execution row of a run session (for tests and the run's own
// bookkeeping); nullopt when none.
Result<std::optional<Execution>> GetExecutionBySession(Database& db, const std::string& sessionID);

}  // namespace fl::db
