/*
 * Keeps active tasks on an in-memory schedule, starts their runs when due and carries task changes
 * to both the database and that schedule. The timer thread takes due ids from due_; fire marks the
 * task and posts the run to pool_, where execute does the work and releases the mark. entries_ and
 * due_ change together under mu_, and version_ tells the sleeping timer that they did. Cancelling
 * and the status queries work on running_ under runMu_, which execute fills. LoadTasksFromDB has
 * to come before the first run, because it marks executions still recorded as running as failed.
 */
#include "tasks/scheduler.h"

#include <pthread.h>

#include <map>
#include <optional>
#include <vector>

#include "log/log.h"

namespace fl::tasks {

// pool_ reads MaxRuns from the member, as the parameter is already moved from. This relies on
// deps_ being declared before pool_.
Scheduler::Scheduler(SchedulerDeps deps) : deps_(std::move(deps)), pool_("task-run", deps_.MaxRuns) {}

Scheduler::~Scheduler() { Stop(); }

void Scheduler::Start() {
  std::lock_guard lk(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  timer_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "task-timer");
    RunGuarded("task-timer", [this] { timerLoop(); });
  });
  log::Info("scheduler started");
}

void Scheduler::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    // Written under mu_, so the timer either sees it in its own check or is already waiting and
    // gets the notification; it cannot fall asleep in between.
    stopping_ = true;
  }
  cv_.notify_all();
  if (timer_.joinable()) timer_.join();
  // Runs cut short by the shut-down record "failed", like runs a crash
  // interrupted; a run waiting for a worker never starts.
  shuttingDown_ = true;
  {
    std::lock_guard lk(runMu_);
    for (auto& [_, r] : running_) r.Ctx->Cancel(chat::kServerStopping);
  }
  // Follows the cancels, since a worker is busy until its stream ends and joining it first could
  // take as long as the agent does.
  pool_.Stop();
  if (started_) log::Info("scheduler stopped");
}

void Scheduler::timerLoop() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    wakeUps_++;
    TimePoint now = wallNow();
    std::vector<std::pair<int64_t, std::string>> fires;
    // The next time is counted from now, not from the missed one, so a late wake-up fires a task
    // once. With a five-minute schedule due at 10:00 and a wake-up at 10:17, it fires once and is
    // next due at 10:20.
    while (!due_.empty() && due_.begin()->first <= now) {
      int64_t id = due_.begin()->second;
      due_.erase(due_.begin());
      Entry& e = entries_.at(id);
      fires.emplace_back(id, e.project);
      if (auto n = e.schedule.Next(now)) {
        e.next = *n;
        due_.insert({*n, id});
      }
    }
    // fire takes runMu_ and posts to the pool, so mu_ is released first. The schedule may change
    // meanwhile, hence the fresh start of the loop instead of going on to sleep.
    if (!fires.empty()) {
      lk.unlock();
      for (const auto& [id, project] : fires) fire(id, project);
      lk.lock();
      continue;
    }
    // Sleeps until the earliest due time but no longer than MaxSleep. With 5 minutes as the limit
    // and a task due in 12, the timer sleeps 5, 5 and 2 minutes, reading the wall clock anew each
    // time.
    auto wait = std::chrono::duration_cast<Clock::duration>(deps_.MaxSleep);
    if (!due_.empty()) {
      auto until = std::chrono::duration_cast<Clock::duration>(due_.begin()->first - now);
      wait = std::min(wait, until);
    }
    uint64_t v = version_;
    deps_.Clock->WaitUntil(lk, cv_, deps_.Clock->Now() + wait, [&] { return stopping_ || version_ != v; });
  }
}

// The caller holds mu_. An earlier entry of the same id is removed first, along with its due time.
// A schedule without a next time still gets an entry, but nothing in due_.
void Scheduler::registerLocked(int64_t id, const cron::Schedule& s, const std::string& project, TimePoint now) {
  unregisterLocked(id);
  Entry e{s, project, {}};
  if (auto n = s.Next(now)) {
    e.next = *n;
    due_.insert({*n, id});
  }
  entries_.emplace(id, std::move(e));
  version_++;
  cv_.notify_all();
}

void Scheduler::unregisterLocked(int64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  // Finds the item by its exact pair, so an entry's next must equal the time it was put into due_
  // with.
  due_.erase({it->second.next, id});
  entries_.erase(it);
  version_++;
}

size_t Scheduler::TaskCount() {
  std::lock_guard lk(mu_);
  return entries_.size();
}

Result<cron::Schedule> Scheduler::ParseCron(const std::string& expr) const {
  auto s = cron::Parse(expr, deps_.Zone);
  if (!s) return Err("invalid cron expression: " + s.error());
  return s;
}

Status Scheduler::LoadTasksFromDB(const std::string& projectPath) {
  if (auto n = db::FailRunningExecutions(*deps_.DB); !n)
    log::Error("failed to clean zombie executions", {{"err", n.error()}});
  else if (*n > 0)
    log::Info("cleaned up zombie task executions", {{"count", *n}});
  auto tasks = db::GetTasks(*deps_.DB, projectPath);
  if (!tasks) return Err(tasks.error());
  TimePoint now = wallNow();
  // Thousands of tasks are loaded with one summary line, not a line or two
  // each: those lines were most of the start's time. A task that cannot
  // run still gets its own warning.
  int64_t registered = 0, missed = 0;
  std::optional<TimePoint> firstMissed;
  // Many tasks share a few agents: each is looked up (a copy of its
  // record) once.
  std::map<std::string, bool> agentExists;
  for (const auto& t : *tasks) {
    if (t.Status != "active") continue;
    auto known = agentExists.find(t.AgentID);
    if (known == agentExists.end())
      known = agentExists.emplace(t.AgentID, deps_.LookupAgent(t.AgentID).has_value()).first;
    if (!known->second) {
      log::Warn("skipping task with unavailable agent_id", {{"task_id", t.ID}, {"name", t.Name}, {"agent_id", t.AgentID}});
      continue;
    }
    auto s = ParseCron(t.CronExpr);
    if (!s) {
      log::Warn("failed to register task on load", {{"task_id", t.ID}, {"err", s.error()}});
      continue;
    }
    // Missed runs are counted for the log, not made up for. A daily 09:00 task loaded at 09:30
    // counts as missed and is next due tomorrow.
    if (t.NextRunAt && *t.NextRunAt < now) {
      missed++;
      if (!firstMissed || *t.NextRunAt < *firstMissed) firstMissed = *t.NextRunAt;
    }
    std::lock_guard lk(mu_);
    registerLocked(t.ID, *s, t.ProjectPath, now);
    registered++;
  }
  std::vector<log::Attr> attrs{{"registered", registered}, {"missed", missed}};
  if (firstMissed) attrs.emplace_back("earliest_missed_run", db::FormatDBTime(*firstMissed));
  log::LogAttrs(log::Level::Info, "loaded cron tasks", std::move(attrs));
  return Ok();
}

Result<db::ScheduledTask> Scheduler::AddTask(db::ScheduledTask t) {
  TimePoint now = wallNow();
  t.CreatedAt = t.UpdatedAt = now;
  t.Status = "active";
  auto s = ParseCron(t.CronExpr);
  if (!s) return Err(s.error());
  t.NextRunAt = s->Next(now);
  if (auto st = db::InsertTask(*deps_.DB, t); !st) return Err(st.error());
  std::lock_guard lk(mu_);
  registerLocked(t.ID, *s, t.ProjectPath, now);
  log::Info("registered cron task", {{"task_id", t.ID}, {"cron", t.CronExpr}});
  return t;
}

Result<db::ScheduledTask> Scheduler::UpdateTask(db::ScheduledTask t) {
  TimePoint now = wallNow();
  t.UpdatedAt = now;
  auto s = ParseCron(t.CronExpr);
  if (!s) return Err(s.error());
  t.NextRunAt = s->Next(now);
  // Stored before the schedule is touched, so a failed write leaves the old entry in place.
  if (auto st = db::UpdateTaskRow(*deps_.DB, t); !st) return Err(st.error());
  {
    std::lock_guard lk(mu_);
    if (t.Status == "active")
      registerLocked(t.ID, *s, t.ProjectPath, now);
    else
      unregisterLocked(t.ID);
  }
  log::Info("updated task", {{"task_id", t.ID}, {"name", t.Name}, {"status", t.Status}});
  return t;
}

// Leaves a run in progress alone. A firing already waiting for a worker is dropped once it reads
// the paused status. execute calls this too, so it must not hold mu_ then.
void Scheduler::PauseTask(int64_t taskID) {
  {
    std::lock_guard lk(mu_);
    unregisterLocked(taskID);
  }
  if (auto st = db::SetTaskStatus(*deps_.DB, taskID, "paused"); !st)
    log::Warn("failed to pause task", {{"task_id", taskID}, {"err", st.error()}});
}

Status Scheduler::ResumeTask(int64_t taskID) {
  auto t = db::GetTaskByID(*deps_.DB, taskID);
  if (!t) return Err(t.error());
  if (!*t) return Err("task not found");
  if ((*t)->Status != "paused") return Err("task is not paused");
  auto s = ParseCron((*t)->CronExpr);
  if (!s) return Err(s.error());
  if (auto st = db::SetTaskStatus(*deps_.DB, taskID, "active"); !st) return st;
  std::lock_guard lk(mu_);
  registerLocked(taskID, *s, (*t)->ProjectPath, wallNow());
  return Ok();
}

Status Scheduler::RemoveTask(int64_t taskID) {
  CancelAllExecutions(taskID);
  {
    std::lock_guard lk(mu_);
    unregisterLocked(taskID);
  }
  return db::DeleteTask(*deps_.DB, taskID);
}

// One insert both tests and sets the mark, so of two simultaneous starts one wins. It is taken
// before posting, so a run still waiting for a worker also blocks a second one.
bool Scheduler::tryMark(int64_t taskID) {
  std::lock_guard lk(runMu_);
  return marks_.insert(taskID).second;
}

void Scheduler::unmark(int64_t taskID) {
  std::lock_guard lk(runMu_);
  marks_.erase(taskID);
}

void Scheduler::fire(int64_t taskID, const std::string& project) {
  if (!tryMark(taskID)) {
    log::Info("skipping cron trigger: task already running", {{"task_id", taskID}});
    return;
  }
  // The wait for a worker can be long, so the task is read again and dropped unless still active.
  // The mark passes to execute, which releases it; the paths that never get there unmark by
  // themselves.
  bool posted = pool_.Post([this, taskID, project] {
    auto t = db::GetTaskByID(*deps_.DB, taskID);
    if (!t || !*t || (*t)->Status != "active") {
      unmark(taskID);
      return;
    }
    execute(**t, project, "auto");
  });
  if (!posted) unmark(taskID);
}

Status Scheduler::TriggerTask(int64_t taskID) {
  auto t = db::GetTaskByID(*deps_.DB, taskID);
  if (!t) return Err("task not found: " + t.error());
  if (!*t) return Err("task not found");
  if (!tryMark(taskID)) return Err("task " + std::to_string(taskID) + " already has a running execution");
  bool posted = pool_.Post([this, task = **t] { execute(task, task.ProjectPath, "manual"); });
  if (!posted) {
    unmark(taskID);
    return Err("scheduler stopped");
  }
  return Ok();
}

// Only signals the run; its entry stays until execute removes it. A run still waiting for a worker
// is not in running_ and gives the error.
Status Scheduler::CancelExecution(int64_t taskID, const std::string& sessionID) {
  std::lock_guard lk(runMu_);
  auto it = running_.find(sessionID);
  if (it == running_.end() || it->second.TaskID != taskID) return Err("execution not found: " + sessionID);
  it->second.Ctx->Cancel("cancelled by user");
  log::Info("cancelled running execution", {{"exec_id", sessionID}, {"task_id", taskID}});
  return Ok();
}

void Scheduler::CancelAllExecutions(int64_t taskID) {
  std::lock_guard lk(runMu_);
  for (auto& [sid, r] : running_) {
    if (r.TaskID != taskID) continue;
    r.Ctx->Cancel("cancelled by user");
    log::Info("cancelled running execution for task", {{"exec_id", sid}, {"task_id", taskID}});
  }
}

std::vector<db::RunningExecutionView> Scheduler::GetRunningExecutions(int64_t taskID) {
  std::lock_guard lk(runMu_);
  std::vector<db::RunningExecutionView> out;
  for (const auto& [sid, r] : running_)
    if (r.TaskID == taskID) out.push_back({sid, r.StartedAt, r.TriggerType, r.WaitingPermission});
  return out;
}

std::map<int64_t, int64_t> Scheduler::GetRunningCounts() {
  std::lock_guard lk(runMu_);
  std::map<int64_t, int64_t> out;
  for (const auto& [_, r] : running_) out[r.TaskID]++;
  return out;
}

std::set<std::string> Scheduler::WaitingSessions() {
  std::lock_guard lk(runMu_);
  std::set<std::string> out;
  for (const auto& [sid, r] : running_)
    if (r.WaitingPermission) out.insert(sid);
  return out;
}

void Scheduler::OnPermission(const std::string& sessionID, bool pending) {
  std::lock_guard lk(runMu_);
  if (auto it = running_.find(sessionID); it != running_.end()) it->second.WaitingPermission = pending;
}

// With no latest or preferred model and the models a and b, b being the default, the result is b;
// without a default it is a. An empty list gives an empty string.
std::string ChooseRunModel(const model::Agent& agent, const std::string& latestUserModel) {
  if (!latestUserModel.empty()) return latestUserModel;
  if (!agent.PreferredModel.empty()) return agent.PreferredModel;
  for (const auto& m : agent.Models)
    if (m.Default && !m.ID.empty()) return m.ID;
  if (!agent.Models.empty()) return agent.Models.front().ID;
  return "";
}

}  // namespace fl::tasks
