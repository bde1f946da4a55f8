/*
 * Serves the scheduled tasks of one project: listing and creating them, reading, changing or
 * deleting one, paging through its executions, and continuing an execution as a chat session. A
 * body passes through readFields for its types and checkFields for its limits before it reaches a
 * task. Task changes and live run data go through the scheduler, while execution rows are read and
 * altered in the request's database. taskFor stands before each use of a task id from the path and
 * ties it to the cookie's project. Helpers that refuse a request write the answer themselves, so
 * their callers just return.
 */
#include "handler/tasks.h"

#include "core/strings.h"
#include "db/chat_store.h"
#include "db/session_fork.h"
#include "db/tasks.h"
#include "handler/chat.h"
#include "handler/helpers.h"
#include "handler/json.h"
#include "log/log.h"
#include "tasks/scheduler.h"

namespace fl::handler {

namespace {

constexpr std::string_view kPrefix = "/api/tasks/";

std::optional<int64_t> parseID(std::string_view s) { return ParseDecimalInt64(s); }

// The detailed error goes to the log only; WriteError is given just the general cause.
void internal(http::ResponseWriter& w, const std::string& cause, const std::string& err) {
  log::Error(cause, {{"err", err}});
  WriteError(w, Internal(cause));
}

// The fields of a create or change body. Absent and null fields stay unset;
// a field of the wrong type makes the body invalid.
struct TaskFields {
  // Unset and blank are kept apart: checkFields passes over both for mode, agent and cron, create
  // replaces them with defaults or refuses them, and a field update leaves the stored value alone.
  std::optional<std::string> name, cron, agent, prompt, mode, session, action, executionID;
  std::optional<int64_t> maxRuns;
  std::optional<bool> autoApprove;
};

// Judges types only; lengths and ranges are left to checkFields. On false, f may already hold the
// fields read before the bad one, so it must not be used.
bool readFields(const Json& body, TaskFields& f) {
  if (!body.is_object()) return false;
  auto text = [&](const char* k, std::optional<std::string>& out) {
    auto it = body.find(k);
    // True means "nothing wrong", not "found", which lets the chain below go on past an absent
    // field.
    if (it == body.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  bool ok = text("name", f.name) && text("cron_expr", f.cron) && text("agent_id", f.agent) &&
            text("prompt", f.prompt) && text("repeat_mode", f.mode) && text("session_id", f.session) &&
            text("action", f.action);
  if (!ok) return false;
  // The execution id: the run's session id for "cancel", the row id for the
  // others; clients send it as text, a number is taken too.
  if (auto it = body.find("executionId"); it != body.end() && !it->is_null()) {
    // Kept as text in both cases: 42 and "42" end up the same, and executionRowID parses it where
    // a row id is needed.
    if (it->is_string()) f.executionID = it->get<std::string>();
    else if (it->is_number_integer()) f.executionID = std::to_string(it->get<int64_t>());
    else return false;
  }
  if (auto it = body.find("max_runs"); it != body.end() && !it->is_null()) {
    // A number with a fraction part, even 3.0, is not an integer to the JSON library and makes the
    // body invalid.
    if (!it->is_number_integer()) return false;
    f.maxRuns = it->get<int64_t>();
  }
  if (auto it = body.find("auto_approve"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return false;
    f.autoApprove = it->get<bool>();
  }
  return true;
}

// Checks the given fields against their limits; answers the error and
// returns false on the first fault.
bool checkFields(http::ResponseWriter& w, const http::Request& r, const TaskFields& f, const TaskDeps& deps,
                 const tasks::Scheduler& sched) {
  // True means the error has been answered. The calls below are joined with ||, so the first field
  // that is too long ends the checks and only one answer is written. Length is counted in
  // characters, not bytes.
  auto tooLong = [&](const char* field, const std::optional<std::string>& v, size_t max) {
    if (!v || RuneCount(*v) <= max) return false;
    writeLocalizedErrorf(w, r, 400, "TaskFieldTooLong", i18n::Data{{"Field", field}, {"Max", int64_t(max)}});
    return true;
  };
  if (tooLong("name", f.name, kTaskNameMax) || tooLong("prompt", f.prompt, kTaskPromptMax) ||
      tooLong("cron_expr", f.cron, kTaskCronMax) || tooLong("session_id", f.session, kTaskSessionIDMax))
    return false;
  // A blank mode passes: create turns it into "unlimited" and a field update keeps the stored
  // mode.
  if (f.mode && !f.mode->empty() && *f.mode != "once" && *f.mode != "limited" && *f.mode != "unlimited") {
    writeLocalizedErrorf(w, r, 400, "TaskRepeatModeInvalid");
    return false;
  }
  // Zero and the maximum itself are both allowed; zero is also what create stores when the field
  // is absent.
  if (f.maxRuns && (*f.maxRuns < 0 || *f.maxRuns > kTaskMaxRunsMax)) {
    writeLocalizedErrorf(w, r, 400, "TaskMaxRunsInvalid", i18n::Data{{"Max", kTaskMaxRunsMax}});
    return false;
  }
  // Without a lookup function no agent can be confirmed, so any agent id that is not blank is
  // refused.
  if (f.agent && !f.agent->empty() && !(deps.LookupAgent && deps.LookupAgent(*f.agent))) {
    writeLocalizedErrorf(w, r, 400, "TaskAgentNotFound", i18n::Data{{"AgentID", *f.agent}});
    return false;
  }
  if (f.cron && !f.cron->empty()) {
    // Parsed by the scheduler that will use the expression, not by a second set of rules here; its
    // own error text is put into the answer.
    if (auto s = sched.ParseCron(*f.cron); !s) {
      writeLocalizedErrorf(w, r, 400, "TaskCronInvalid", i18n::Data{{"Error", s.error()}});
      return false;
    }
  }
  return true;
}

// Shared by both routes and by concurrent requests. It holds nothing but deps, so whatever belongs
// to one request has to travel through the arguments.
struct Handlers {
  TaskDeps deps;

  void serveTasks(http::ResponseWriter& w, http::Request& r) {
    auto project = requireProject(w, r);
    if (!project) return;
    // list and create use the scheduler without testing it again, so this check has to stay ahead
    // of them.
    if (!deps.Scheduler) return WriteError(w, Internal("scheduler not running"));
    if (r.method == "GET") return list(w, r, *project);
    if (r.method == "POST") return create(w, r, *project);
    writeLocalizedErrorf(w, r, 405, "MethodNotAllowed");
  }

  void list(http::ResponseWriter& w, const http::Request& r, const std::string& project) {
    auto tasks = db::GetTasks(DatabaseOf(r), project);
    if (!tasks) return internal(w, "failed to load tasks", tasks.error());
    // Fetched once and matched by task id; a task without an entry keeps the count it was loaded
    // with.
    auto counts = deps.Scheduler->GetRunningCounts();
    Json list = Json::array();
    bool unread = false;
    for (auto& t : *tasks) {
      if (auto it = counts.find(t.ID); it != counts.end()) t.RunningCount = it->second;
      // Collected over the whole list: one task with unread executions is enough to set the flag.
      unread |= t.UnreadCount > 0;
      list.push_back(t);
    }
    writeJSON(w, 200, Json{{"tasks", list}, {"hasUnread", unread}});
  }

  // Answers the refusal when the request comes from a scheduled run. The
  // client refuses these itself, but an agent can call the API directly.
  bool refusedForScheduledRun(http::ResponseWriter& w, const http::Request& r) {
    // A missing callback counts as a scheduled run: when the origin cannot be told, the request is
    // refused.
    if (deps.FromScheduledRun && !deps.FromScheduledRun(r)) return false;
    writeLocalizedErrorf(w, r, 403, "TaskScheduledRunRefused");
    return true;
  }

  void create(http::ResponseWriter& w, http::Request& r, const std::string& project) {
    if (refusedForScheduledRun(w, r)) return;
    Json body;
    if (!decodeJSON(w, r, body)) return;
    TaskFields f;
    if (!readFields(body, f)) return writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
    // A name of blanks only counts as missing. This runs before checkFields, which lets unset and
    // empty fields through and so cannot stand in for it.
    auto blank = [](const std::optional<std::string>& v) { return !v || TrimSpace(*v).empty(); };
    if (blank(f.name) || blank(f.cron) || blank(f.agent) || blank(f.prompt))
      return writeLocalizedErrorf(w, r, 400, "TaskFieldsRequired");
    if (!checkFields(w, r, f, deps, *deps.Scheduler)) return;
    db::ScheduledTask t;
    t.ProjectPath = project;
    t.Name = *f.name;
    // Only the cron text is stored trimmed; name, agent and prompt are kept as they were sent.
    t.CronExpr = TrimSpace(*f.cron);
    t.AgentID = *f.agent;
    t.Prompt = *f.prompt;
    t.RepeatMode = f.mode && !f.mode->empty() ? *f.mode : "unlimited";
    t.MaxRuns = f.maxRuns.value_or(0);
    t.SessionID = f.session.value_or("");
    t.AutoApprove = f.autoApprove.value_or(false);
    // The answer carries the task AddTask returns, since t has been moved from and no longer holds
    // it.
    auto added = deps.Scheduler->AddTask(std::move(t));
    if (!added) return internal(w, "failed to create task", added.error());
    writeJSON(w, 200, Json{{"ok", true}, {"task", *added}});
  }

  // The task of the path, checked against the cookie's project; answers the
  // error itself.
  std::optional<db::ScheduledTask> taskFor(http::ResponseWriter& w, const http::Request& r, int64_t id,
                                           const std::string& project) {
    // A failed read and an unknown id are answered alike with 404; the comparison with the project
    // follows only once there is a task to compare.
    auto t = db::GetTaskByID(DatabaseOf(r), id);
    if (!t || !*t) {
      writeLocalizedErrorf(w, r, 404, "TaskNotFound");
      return std::nullopt;
    }
    if ((*t)->ProjectPath != project) {
      writeLocalizedErrorf(w, r, 403, "AccessDenied");
      return std::nullopt;
    }
    // Returned as a copy, so callers may fill in live counts or lay new fields over it without
    // touching what is stored.
    return **t;
  }

  // Splits the path by hand. For "/api/tasks/7/executions/12/continue" the id is "7", the
  // remainder "executions/12/continue" and the execution "12". Without a second slash the
  // remainder is empty and the request is about the task itself.
  void serveTaskByID(http::ResponseWriter& w, http::Request& r) {
    auto project = requireProject(w, r);
    if (!project) return;
    std::string_view rest = r.path;
    if (rest.substr(0, kPrefix.size()) == kPrefix) rest.remove_prefix(kPrefix.size());
    size_t slash = rest.find('/');
    std::string_view idText = rest.substr(0, slash);
    // The test for npos is needed: npos + 1 wraps to 0, and the remainder would then be the whole
    // text, id included.
    std::string_view remainder = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    if (idText.empty()) return writeLocalizedErrorf(w, r, 400, "TaskIdRequired");
    auto id = parseID(idText);
    if (!id) return writeLocalizedErrorf(w, r, 400, "TaskIdInvalid");
    // Guards the rest of this function and the methods it calls, several of which use the
    // scheduler without a check.
    if (!deps.Scheduler) return WriteError(w, Internal("scheduler not running"));

    if (remainder == "executions" && r.method == "GET") return executions(w, r, *id, *project);
    constexpr std::string_view kExec = "executions/", kCont = "/continue";
    // The strict length test demands at least one character between the two parts.
    // "executions/continue" begins with the first and ends with the second by sharing one slash;
    // at 19 characters against 20 it is rejected, and the length computed below cannot wrap
    // around.
    if (remainder.size() > kExec.size() + kCont.size() && remainder.substr(0, kExec.size()) == kExec &&
        remainder.substr(remainder.size() - kCont.size()) == kCont) {
      std::string_view execText = remainder.substr(kExec.size(), remainder.size() - kExec.size() - kCont.size());
      if (execText.find('/') == std::string_view::npos) {
        auto execID = parseID(execText);
        if (!execID) return writeLocalizedErrorf(w, r, 400, "ExecutionIdInvalid");
        if (r.method == "GET") return continueCheck(w, r, *id, *execID, *project);
        if (r.method == "POST") return continueCreate(w, r, *id, *execID, *project);
        return writeLocalizedErrorf(w, r, 405, "MethodNotAllowed");
      }
    }

    if (r.method != "GET" && r.method != "PUT" && r.method != "DELETE")
      return writeLocalizedErrorf(w, r, 405, "MethodNotAllowed");
    Json body;
    TaskFields f;
    // The body is read before the task is looked up, so a malformed one gives 400 even when the
    // task does not exist.
    if (r.method == "PUT") {
      if (!decodeJSON(w, r, body)) return;
      if (!readFields(body, f)) return writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
    }
    auto task = taskFor(w, r, *id, *project);
    if (!task) return;
    if (r.method == "GET") {
      // The count is taken from the same list that is sent, so the two agree within one answer.
      task->RunningExecutions = deps.Scheduler->GetRunningExecutions(task->ID);
      task->RunningCount = int64_t(task->RunningExecutions.size());
      return writeJSON(w, 200, *task);
    }
    if (r.method == "DELETE") {
      if (auto st = deps.Scheduler->RemoveTask(task->ID); !st) return internal(w, "failed to delete task", st.error());
      return writeJSON(w, 200, Json{{"ok", true}});
    }
    act(w, r, *task, f);
  }

  // An execution id given as a row id.
  std::optional<int64_t> executionRowID(http::ResponseWriter& w, const http::Request& r, const TaskFields& f) {
    // An empty result means the error has been answered already. The "cancel" action does not come
    // through here, because its id is a run's session id and need not be a number.
    if (!f.executionID || f.executionID->empty()) {
      writeLocalizedErrorf(w, r, 400, "TaskExecutionIdRequired");
      return std::nullopt;
    }
    auto id = parseID(*f.executionID);
    if (!id) writeLocalizedErrorf(w, r, 400, "TaskExecutionIdInvalid");
    return id;
  }

  // Carries out a PUT. Each named action returns from its own block; with no action, or one that
  // matches none of the names, the request is taken as a change of fields. The refusal of
  // scheduled runs stands after the named actions and so applies to field changes only.
  void act(http::ResponseWriter& w, http::Request& r, db::ScheduledTask& task, const TaskFields& f) {
    tasks::Scheduler& s = *deps.Scheduler;
    std::string action = f.action.value_or("");
    Json ok{{"ok", true}};
    if (action == "pause") {
      s.PauseTask(task.ID);
      return writeJSON(w, 200, ok);
    }
    if (action == "resume") {
      if (auto st = s.ResumeTask(task.ID); !st) return internal(w, "failed to resume task", st.error());
      return writeJSON(w, 200, ok);
    }
    if (action == "read") {
      // With an execution id only that execution is marked; without one the whole task is.
      if (f.executionID && !f.executionID->empty()) {
        auto execID = executionRowID(w, r, f);
        if (!execID) return;
        // Three outcomes: a failed write gives 500, false means no such execution was marked for
        // this task and gives 404, and true is the success.
        auto marked = db::MarkExecutionRead(DatabaseOf(r), task.ID, *execID);
        if (!marked) return internal(w, "failed to mark execution read", marked.error());
        if (!*marked) return writeLocalizedErrorf(w, r, 404, "TaskExecutionNotFound");
      } else if (auto st = db::UpdateTaskLastRead(DatabaseOf(r), task.ID); !st) {
        return internal(w, "failed to mark task read", st.error());
      }
      return writeJSON(w, 200, ok);
    }
    if (action == "trigger") {
      auto st = s.TriggerTask(task.ID);
      if (!st) {
        // Recognised by the wording of the scheduler's message; if that text changes, a busy task
        // falls through to the 404 below.
        if (st.error().find("already has a running execution") != std::string::npos)
          return writeLocalizedErrorf(w, r, 409, "TaskAlreadyRunning");
        return writeLocalizedErrorf(w, r, 404, "TaskNotFound");
      }
      return writeJSON(w, 200, ok);
    }
    if (action == "cancel") {
      if (!f.executionID || f.executionID->empty()) return writeLocalizedErrorf(w, r, 400, "TaskExecutionIdRequired");
      if (!s.CancelExecution(task.ID, *f.executionID)) return writeLocalizedErrorf(w, r, 404, "TaskExecutionNotFound");
      return writeJSON(w, 200, ok);
    }
    if (action == "deleteExecution") {
      auto execID = executionRowID(w, r, f);
      if (!execID) return;
      auto st = db::DeleteTaskExecution(DatabaseOf(r), task.ID, *execID);
      if (!st) {
        // The store reports both refusals as text, so these phrases have to match its messages.
        // What matches neither is treated as an internal failure.
        if (st.error().find("not found") != std::string::npos)
          return writeLocalizedErrorf(w, r, 404, "TaskExecutionNotFound");
        if (st.error().find("cannot delete a running") != std::string::npos)
          return writeLocalizedErrorf(w, r, 409, "TaskExecutionRunning");
        return internal(w, "failed to delete execution", st.error());
      }
      return writeJSON(w, 200, ok);
    }
    if (action == "deleteAllExecutions") {
      if (auto st = db::DeleteAllTaskExecutions(DatabaseOf(r), task.ID); !st)
        return internal(w, "failed to delete executions", st.error());
      return writeJSON(w, 200, ok);
    }
    // A field update.
    if (refusedForScheduledRun(w, r) || !checkFields(w, r, f, deps, s)) return;
    // Blank means "keep", so an update cannot empty a name or a prompt. Trimming serves the test
    // alone; the value is stored as it was sent.
    auto set = [](const std::optional<std::string>& v, std::string& into) {
      if (v && !TrimSpace(*v).empty()) into = *v;
    };
    set(f.name, task.Name);
    if (f.cron && !TrimSpace(*f.cron).empty()) task.CronExpr = TrimSpace(*f.cron);
    set(f.agent, task.AgentID);
    set(f.prompt, task.Prompt);
    set(f.mode, task.RepeatMode);
    // Taken whenever present, since 0 and false are values a client may want to set.
    if (f.maxRuns) task.MaxRuns = *f.maxRuns;
    if (f.autoApprove) task.AutoApprove = *f.autoApprove;
    // Any change of fields puts a completed task back to work. The run count restarts at 0 so that
    // earlier runs do not use up the limit that now applies.
    if (task.Status == "completed") {
      task.Status = "active";
      task.RunCount = 0;
    }
    // task came from the store with the sent fields laid over it, so fields the client left out
    // keep their stored values.
    auto updated = s.UpdateTask(task);
    if (!updated) return internal(w, "failed to update task", updated.error());
    writeJSON(w, 200, Json{{"ok", true}, {"task", *updated}});
  }

  void executions(http::ResponseWriter& w, http::Request& r, int64_t id, const std::string& project) {
    auto task = taskFor(w, r, id, project);
    if (!task) return;
    int limit = 0;
    // A missing, malformed or non-positive limit stays 0, and a larger one is capped: 5000 becomes
    // 1000. The cap is applied in 64 bits, before the cast to int.
    if (auto l = parseID(r.Query("limit")); l && *l > 0) limit = int(std::min<int64_t>(*l, 1000));
    int64_t cursorID = parseID(r.Query("cursor_id")).value_or(0);
    auto page = db::ListExecutions(DatabaseOf(r), *task, limit, r.Query("cursor"), cursorID);
    if (!page) return internal(w, "failed to load execution history", page.error());
    auto waiting = deps.Scheduler->WaitingSessions();
    Json list = Json::array();
    for (auto& e : page->Executions) {
      // A session in the waiting set is not enough: the execution must also be running, so a
      // finished one that shares the session id is not shown as waiting.
      e.WaitingPermission = e.Status == "running" && waiting.count(e.SessionID) > 0;
      list.push_back(e);
    }
    Json out{{"executions", list}};
    // Sent only for a request that set a limit; without one the key is absent, not false.
    if (limit > 0) out["hasMore"] = page->HasMore;
    writeJSON(w, 200, out);
  }

  // The execution must be a run of the task in the path.
  bool executionOfTask(http::ResponseWriter& w, const http::Request& r, int64_t taskID, int64_t execID) {
    // taskFor has checked only the task. The execution id comes from the path as well and could
    // name a run of some other task, perhaps in another project.
    auto has = db::HasExecution(DatabaseOf(r), taskID, execID);
    if (!has) {
      internal(w, "failed to load execution history", has.error());
      return false;
    }
    if (!*has) writeLocalizedErrorf(w, r, 404, "ExecutionNotFound");
    return *has;
  }

  // Only reads: a deleted continuation is restored by the POST.
  void continueCheck(http::ResponseWriter& w, const http::Request& r, int64_t taskID, int64_t execID,
                     const std::string& project) {
    // The order matters: the first check that fails has written its answer and the second is then
    // not run, so one request never gets two answers.
    if (!taskFor(w, r, taskID, project) || !executionOfTask(w, r, taskID, execID)) return;
    auto found = db::CheckContinueSession(DatabaseOf(r), execID);
    // An error is not the same as an empty result. The empty one means the execution has no
    // continuation yet and is sent as exists false with an empty sessionId.
    if (!found) {
      if (found.error().find("not found") != std::string::npos)
        return writeLocalizedErrorf(w, r, 404, "ExecutionNotFound");
      log::Error("failed to check continuation", {{"err", found.error()}});
      return writeLocalizedErrorf(w, r, 500, "InternalError");
    }
    writeJSON(w, 200, Json{{"exists", found->has_value()}, {"sessionId", found->value_or("")}});
  }

  // Safe to repeat in the sense that alreadyExists tells the client whether the continuation was
  // there before this call.
  void continueCreate(http::ResponseWriter& w, http::Request& r, int64_t taskID, int64_t execID,
                      const std::string& project) {
    if (!taskFor(w, r, taskID, project) || !executionOfTask(w, r, taskID, execID)) return;
    // Read once, so the limit the store applies is also the number named in the error answer.
    // Without the callback it is 0.
    int64_t max = deps.MaxSessions ? deps.MaxSessions() : 0;
    auto c = db::ContinueFromExecution(DatabaseOf(r), execID, project, max);
    // Sorted by phrases in the store's error text, tried from top to bottom. A text that fits none
    // of them is logged and answered with a general 500.
    if (!c) {
      const std::string& e = c.error();
      if (e.find("not found") != std::string::npos) return writeLocalizedErrorf(w, r, 404, "ExecutionNotFound");
      if (e.find("still running") != std::string::npos) return writeLocalizedErrorf(w, r, 400, "ExecutionStillRunning");
      if (e.find("session limit") != std::string::npos)
        return writeLocalizedErrorf(w, r, 409, "SessionLimitReached", i18n::Data{{"MaxCount", max}});
      if (e.find("does not belong") != std::string::npos) return writeLocalizedErrorf(w, r, 403, "AccessDenied");
      log::Error("failed to continue execution", {{"err", e}});
      return writeLocalizedErrorf(w, r, 500, "InternalError");
    }
    setSessionID(w, r, c->SessionID);
    // Counted after the continuation is in place, so a new session is included. A failed count is
    // sent as 0, as the session exists by then and the request has succeeded.
    auto count = db::GetSessionCount(DatabaseOf(r), project);
    writeJSON(w, 200, Json{{"ok", true}, {"sessionId", c->SessionID}, {"alreadyExists", c->Existed},
                           {"sessionCount", count.value_or(0)}});
  }
};

}  // namespace

Routes TaskRoutes(TaskDeps deps) {
  // Both routes hold the same Handlers object, which lives as long as either of them.
  auto h = std::make_shared<Handlers>(Handlers{std::move(deps)});
  return {
      {"/api/tasks", RouteKind::Gated, [h](http::ResponseWriter& w, http::Request& r) { h->serveTasks(w, r); }},
      {"/api/tasks/", RouteKind::Gated, [h](http::ResponseWriter& w, http::Request& r) { h->serveTaskByID(w, r); }},
  };
}

}  // namespace fl::handler
