// One run of a scheduled task: an agent turn in a chat session of its own,
// driven through the backend factory and the session executor exactly like
// a chat turn, with its outcome recorded on the execution and the task.
#include <filesystem>

#include "chat/executor.h"
#include "db/chat_store.h"
#include "log/log.h"
#include "tasks/scheduler.h"

namespace fl::tasks {

namespace {

// The search resumes behind the inserted text, so a replacement containing the searched text is
// not replaced again. The searched text must not be empty, or the loop would never end.
void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

std::string errorAnswer(const std::string& text) {
  nlohmann::ordered_json block{{"text", text}, {"type", "error"}};
  return nlohmann::ordered_json{{"blocks", nlohmann::ordered_json::array({block})}}.dump();
}

}  // namespace

// Empty arguments leave their key out of the payload. For a completed run the preview is read back
// from the database, so the answer must be stored before this is called.
void Scheduler::emit(int64_t taskID, const std::string& status, const std::string& execID,
                     const std::string& sessionID, const std::string& project, const std::string& title) {
  if (!deps_.Emit) return;
  nlohmann::ordered_json d{{"task_id", std::to_string(taskID)}, {"status", status}};
  if (!execID.empty()) d["execution_id"] = execID;
  if (!sessionID.empty()) d["session_id"] = sessionID;
  if (!project.empty()) d["project_path"] = project;
  if ((status == "completed" || status == "cancelled") && !title.empty()) d["session_title"] = title;
  if (status == "completed" && !sessionID.empty()) {
    if (auto p = chat::getSessionResponsePreview(*deps_.DB, sessionID); !p.empty()) d["response_preview"] = p;
  }
  deps_.Emit(status, d);
}

// A run that cannot reach its agent leaves a trace the user can read: a
// failed execution whose answer names the cause.
static void recordRefusedRun(db::Database& database, const db::ScheduledTask& task, const std::string& project, const std::string& backend,
                             const std::string& trigger, const std::string& reason, int64_t& execID,
                             std::string& sessionID) {
  // The session comes first because the execution and both messages are stored under its id. If it
  // cannot be created, the session id stays empty, which tells execute to send no event.
  auto sid = db::CreateSession(database, project, backend, task.Name, task.AgentID, "", "default", "scheduled");
  if (!sid) {
    log::Error("failed to create session for task", {{"task_id", task.ID}, {"err", sid.error()}});
    return;
  }
  sessionID = *sid;
  execID = db::AddTaskExecution(database, task.ID, sessionID, trigger).value_or(0);
  (void)db::AddChatMessage(database, project, backend, sessionID, "user", false, task.Prompt, {}, task.Name);
  (void)db::AddChatMessage(database, project, backend, sessionID, "assistant", false, errorAnswer(reason), {}, "");
  (void)db::UpdateExecutionStatus(database, sessionID, "failed");
}

// Runs on a pool worker, with the task already marked by fire or TriggerTask. The task is a copy,
// so changes stored during the run do not show in it; afterCompleted therefore reads the status
// again.
void Scheduler::execute(db::ScheduledTask task, const std::string& project, const std::string& trigger) {
  // Gives the mark back on every way out, early returns and exceptions included. With a mark left
  // behind, fire would skip this task and TriggerTask refuse it from then on.
  struct Unmark {
    Scheduler* s;
    int64_t id;
    ~Unmark() { s->unmark(id); }
  } unmarkAtEnd{this, task.ID};

  auto agent = deps_.LookupAgent(task.AgentID);
  std::string backend = agent && !agent->Backend.empty() ? agent->Backend : "codebuddy";
  std::string refused;
  if (!agent) {
    log::Error("agent not found for task, pausing", {{"agent_id", task.AgentID}, {"task_id", task.ID}, {"name", task.Name}});
    refused = "agent " + task.AgentID + " not found";
    // Without its agent each later firing would fail the same way. A missing folder, in contrast,
    // does not pause the task: it is tried again at its next time.
    PauseTask(task.ID);
  } else {
    std::error_code ec;
    // The error_code overload returns false instead of throwing, so a path that cannot be examined
    // is refused as not found.
    if (project.empty() || !std::filesystem::is_directory(project, ec)) {
      log::Error("project folder of task not found", {{"task_id", task.ID}, {"project", project}});
      refused = "project folder " + project + " not found";
    }
  }
  if (!refused.empty()) {
    int64_t execID = 0;
    std::string sid;
    recordRefusedRun(*deps_.DB, task, project, backend, trigger, refused, execID, sid);
    if (!sid.empty()) emit(task.ID, "failed", std::to_string(execID), sid, project, task.Name);
    return;
  }

  auto created = db::CreateSession(*deps_.DB, project, backend, task.Name, task.AgentID, "", "default", "scheduled");
  if (!created) {
    log::Error("failed to create session for task", {{"task_id", task.ID}, {"err", created.error()}});
    return;
  }
  const std::string sid = *created;
  chat::SessionRuntime& rt = *deps_.Runtime;
  // A new session id cannot be running already.
  chat::TurnPtr turn = rt.TryStartTurn(sid, nullptr, true);
  if (!turn) return;
  bool registered = false;
  // Every path after the turn has started must end here. The run leaves running_ first, so the
  // task API no longer lists or cancels it, and the turn is finished last.
  auto leave = [&] {
    if (registered) {
      std::lock_guard lk(runMu_);
      running_.erase(sid);
    }
    turn->Ctx->Cancel();
    if (agent->Transport == "acp-stdio" && deps_.MarkIdle) deps_.MarkIdle(sid);
    rt.FinishTurn(turn, true);
  };
  std::string execText = "0";
  try {
    log::Info("executing scheduled task", {{"task_id", task.ID}, {"session_id", sid}, {"name", task.Name}});
    if (agent->Transport == "acp-stdio" && task.AutoApprove) {
      if (auto st = db::UpdateSessionAutoApprove(*deps_.DB, sid, true); !st)
        log::Error("failed to enable auto-approve for scheduled ACP session", {{"session_id", sid}, {"err", st.error()}});
    }
    auto execID = db::AddTaskExecution(*deps_.DB, task.ID, sid, trigger);
    if (!execID) log::Error("failed to record task execution", {{"err", execID.error()}});
    execText = std::to_string(execID.value_or(0));
    if (auto st = db::AddChatMessage(*deps_.DB, project, backend, sid, "user", false, task.Prompt, {}, task.Name); !st)
      log::Error("failed to write user message for task", {{"err", st.error()}});

    ai::ChatRequest req;
    req.Prompt = task.Prompt;
    req.SessionID = sid;
    req.WorkDir = project;
    req.SystemPrompt = agent->SystemPrompt;
    if (!project.empty()) replaceAll(req.SystemPrompt, "{{PROJECT_PATH}}", project);
    req.Model = ChooseRunModel(*agent, db::GetLatestUserModel(*deps_.DB, task.AgentID, project));
    req.Command = agent->Command;
    req.AgentID = task.AgentID;
    req.ThinkingEffort = agent->ThinkingEffort;
    req.ScheduledExecution = true;

    // Records the failure only; the caller still emits the event and calls leave. It adds a new
    // answer row, since both uses come before the streaming placeholder exists.
    auto fail = [&](const std::string& what, const std::string& err) {
      log::Error(what, {{"err", err}});
      (void)db::AddChatMessage(*deps_.DB, project, backend, sid, "assistant", false, errorAnswer(what + ": " + err), {}, "");
      (void)db::UpdateExecutionStatus(*deps_.DB, sid, "failed");
    };
    auto b = deps_.NewBackend(backend, task.AgentID, "");
    if (!b.ok()) {
      fail("failed to create backend for task", b.error());
      emit(task.ID, "failed", execText, sid, project, task.Name);
      leave();
      return;
    }
    {
      // Registering comes before the test of shuttingDown_, while Stop sets that flag before it
      // walks running_. So either Stop finds this run and cancels it, or the run sees the flag and
      // cancels itself. With the test first, a Stop between the two steps could miss the run.
      std::lock_guard lk(runMu_);
      running_[sid] = RunningExecution{sid, task.ID, turn->Ctx, wallNow(), trigger, false};
      registered = true;
    }
    if (shuttingDown_) turn->Ctx->Cancel(chat::kServerStopping);
    emit(task.ID, "running", execText, sid, project, "");
    ai::StreamStart st = (*b)->ExecuteStream(turn->Ctx, req);
    if (!st.ok()) {
      fail("failed to execute stream for task", st.Error);
      emit(task.ID, "failed", execText, sid, project, task.Name);
      leave();
      return;
    }
    // Inserted only once the stream has started, so a failed start leaves no empty answer beside
    // its error. If the insert fails, the executor gets id 0.
    auto placeholder = db::AddChatMessage(*deps_.DB, project, backend, sid, "assistant", true, "{\"blocks\":[]}", {}, "");
    chat::ExecutorConfig cfg;
    cfg.DB = deps_.DB;
    cfg.Scheduled = true;
    cfg.ProjectPath = project;
    cfg.Backend = backend;
    cfg.SessionID = sid;
    cfg.AgentID = task.AgentID;
    cfg.StreamingMessageID = placeholder.value_or(0);
    cfg.Turn = turn;
    cfg.CachedState = deps_.CachedState;
    chat::SessionExecutor ex(turn->Ctx, cfg);
    chat::RunResult r = ex.RunWithChannel(st.Events);
    // Read before Finalize, so a user's cancel that arrives while the answer is being stored no
    // longer changes the outcome. An earlier one wins over r.Done: a finished but cancelled run
    // counts as cancelled.
    bool cancelled = turn->Ctx->Done();
    // Must precede the outcome below, because the preview in emit and the summary both need the
    // stored answer.
    r = ex.Finalize(std::move(r), st.Events);
    TimePoint now = wallNow();
    // The chat runtime cancels every turn, this one included, as the server
    // begins to stop, before the scheduler itself is told.
    if (shuttingDown_ || (cancelled && turn->Ctx->Reason() == chat::kServerStopping)) {
      // The server stops under the run: like a crash, not a user's cancel.
      (void)db::UpdateExecutionStatus(*deps_.DB, sid, "failed");
      emit(task.ID, "failed", execText, sid, project, task.Name);
    } else if (cancelled) {
      log::Info("task execution cancelled", {{"task_id", task.ID}, {"session_id", sid}});
      (void)db::UpdateExecutionStatus(*deps_.DB, sid, "cancelled");
      emit(task.ID, "cancelled", execText, sid, project, task.Name);
      (void)db::UpdateTaskStats(*deps_.DB, task.ID, now);
    } else if (r.Done) {
      (void)db::UpdateExecutionStatus(*deps_.DB, sid, "completed");
      emit(task.ID, "completed", execText, sid, project, task.Name);
      afterCompleted(task);
      if (deps_.Summarize && r.MessageID > 0) deps_.Summarize(r.MessageID, r.Blocks, project, sid);
    } else {
      log::Warn("task execution ended without terminal event (CLI process crashed?)",
                {{"task_id", task.ID}, {"session_id", sid}});
      (void)db::UpdateExecutionStatus(*deps_.DB, sid, "failed");
      emit(task.ID, "failed", execText, sid, project, task.Name);
      (void)db::UpdateTaskStats(*deps_.DB, task.ID, now);
    }
    leave();
  } catch (const std::exception& e) {
    log::Error("scheduled task execution panicked", {{"task_id", task.ID}, {"session_id", sid}, {"panic", e.what()}});
    // Comes before the database steps, so the turn and the running_ entry are released whatever
    // becomes of those.
    leave();
    if (auto st = db::FinalizeStreamingMessage(*deps_.DB, project, backend, sid,
                                               errorAnswer("Scheduled task internal error, please retry"));
        !st)
      log::Warn("failed to finalize streaming message on panic", {{"error", st.error()}});
    (void)db::UpdateExecutionStatus(*deps_.DB, sid, "failed");
    emit(task.ID, "failed", "", sid, project, "");
  }
}

// Decides whether the task stays active and when it runs next. The status is read again because
// the task may have been paused or deleted while the agent worked; if that read fails, the copy
// from before the run decides.
void Scheduler::afterCompleted(const db::ScheduledTask& task) {
  std::string status = task.Status;
  auto current = db::GetTaskStatus(*deps_.DB, task.ID);
  if (!current) {
    log::Warn("failed to read current task status, falling back to snapshot", {{"error", current.error()}});
  } else if (!*current) {
    return;  // deleted during the run
  } else {
    status = **current;
  }
  // The repeat mode ends only an active task; a manual run of a paused or
  // completed one leaves it as it is.
  if (status == "active") {
    if (task.RepeatMode == "limited") {
      auto rc = db::GetTaskRunCount(*deps_.DB, task.ID);
      // The stored count does not include this run yet, hence the +1. With MaxRuns 3 and a stored
      // count of 2, 2 + 1 >= 3 completes the task; with a count of 1 it stays active, as it does
      // when the count cannot be read.
      if (rc && *rc && **rc + 1 >= task.MaxRuns) status = "completed";
    } else if (task.RepeatMode == "once") {
      status = "completed";
    }
  }
  auto s = ParseCron(task.CronExpr);
  if (!s) {
    log::Error("failed to parse cron expression for next run calculation, pausing task",
               {{"task_id", task.ID}, {"cron_expr", task.CronExpr}, {"error", s.error()}});
    // This also keeps s->Next below from being reached after a failed parse, since that branch
    // needs "active".
    status = "paused";
  }
  TimePoint now = wallNow();
  std::optional<TimePoint> next;
  if (status == "active") {
    next = s->Next(now);
  } else {
    std::lock_guard lk(mu_);
    // Left on the schedule, an inactive task would go on waking the timer and taking a worker just
    // to be dropped by the status check in fire.
    unregisterLocked(task.ID);
  }
  if (auto st = db::RecordCompletedRun(*deps_.DB, task.ID, now, next, status); !st)
    log::Warn("failed to record task run", {{"task_id", task.ID}, {"err", st.error()}});
  log::Info("task execution completed", {{"task_id", task.ID}, {"status", status}});
}

}  // namespace fl::tasks
