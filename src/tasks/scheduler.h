// The task scheduler: one cron entry per active task, the runs of tasks (on
// their schedule or at once on request), one run per task at a time, the
// runs in progress (shown and cancelled through the task API), and the task
// changes that touch the schedule.
//
// Threads: one owned timer thread sleeps until the earliest due entry (or a
// change of the entries, or at most MaxSleep, so a stepped wall clock or a
// suspended host is noticed) and hands each firing to a bounded pool of run
// workers; a run occupies a worker until its agent's stream ends. There is
// no thread per task. A firing that finds its task running is skipped.
//
// Locks: mu_ guards the entries and the timer's wake-up; runMu_ guards the
// running marks and the runs in progress. Neither is held while a run, the
// database or an event is called.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/acp/conn.h"
#include "ai/factory.h"
#include "chat/runtime.h"
#include "core/clock.h"
#include "core/result.h"
#include "core/workers.h"
#include "cron/cron.h"
#include "db/tasks.h"
#include "model/agent.h"

namespace fl::tasks {

using TimePoint = std::chrono::system_clock::time_point;

// What the scheduler and its runs need from the rest of the server.
struct SchedulerDeps {
  // Running marks and live queues of chat sessions (required).
  chat::SessionRuntime* Runtime = nullptr;
  // Where tasks, runs and their answers are stored (required).
  db::Database* DB = nullptr;
  // The backend factory chat turns use (required).
  std::function<ai::BackendResult(const std::string& backend, const std::string& agentID, const std::string& transport)>
      NewBackend;
  // The agent of an id (required).
  std::function<std::optional<model::Agent>(const std::string& id)> LookupAgent;
  // Pushes a task_update event (status, payload); may be empty.
  std::function<void(const std::string& status, const nlohmann::ordered_json& data)> Emit;
  // Summarises a completed run's answer (message id, blocks, project,
  // session); empty or a no-op when no summariser is configured.
  std::function<void(int64_t, const std::vector<model::ContentBlock>&, const std::string&, const std::string&)>
      Summarize;
  // The protocol connection pool's pieces a turn uses; each may be empty.
  std::function<ai::acp::CachedState(const std::string& sessionID)> CachedState;
  std::function<void(const std::string& sessionID)> MarkIdle;
  // Run workers at most; runs beyond wait for a free worker.
  size_t MaxRuns = 16;
  // The timer's longest sleep.
  std::chrono::milliseconds MaxSleep = std::chrono::minutes(5);
  const fl::Clock* Clock = &fl::Clock::Steady();
  // The zone of expressions without a zone prefix; null: the host's.
  cron::ZonePtr Zone;
};

struct RunningExecution {
  std::string ID;  // the run's chat session id
  int64_t TaskID = 0;
  ContextPtr Ctx;  // cancelled to cancel the run
  TimePoint StartedAt{};
  std::string TriggerType;
  bool WaitingPermission = false;
};

class Scheduler {
 public:
  explicit Scheduler(SchedulerDeps deps);
  ~Scheduler();  // Stop

  // Starts the timer thread.
  void Start();
  // Stops the timer, cancels the runs in progress (they record "failed":
  // the server stopped under them) and joins every thread. Safe twice.
  void Stop();

  // Runs left "running" by an earlier process become "failed"; then every
  // active task of the project (all when empty) whose agent exists is
  // registered.
  Status LoadTasksFromDB(const std::string& projectPath);

  // Parses the expression with the scheduler's zone.
  Result<cron::Schedule> ParseCron(const std::string& expr) const;

  // The task as given (project, fields) becomes a new active task with its
  // next time; the expression is refused before anything is stored.
  Result<db::ScheduledTask> AddTask(db::ScheduledTask t);
  // Stores the changed record, recomputes its next time and (un)registers.
  Result<db::ScheduledTask> UpdateTask(db::ScheduledTask t);
  void PauseTask(int64_t taskID);
  // Error "task is not paused" for any other status.
  Status ResumeTask(int64_t taskID);
  // Cancels the task's runs, unregisters it and deletes it with its
  // executions (their sessions soft-deleted).
  Status RemoveTask(int64_t taskID);
  // Starts a manual run; errors "task not found", "task N already has a
  // running execution".
  Status TriggerTask(int64_t taskID);
  // Cancels the run of that chat session, only when it belongs to taskID;
  // error "execution not found: ID".
  Status CancelExecution(int64_t taskID, const std::string& sessionID);
  void CancelAllExecutions(int64_t taskID);

  std::vector<db::RunningExecutionView> GetRunningExecutions(int64_t taskID);
  std::map<int64_t, int64_t> GetRunningCounts();
  // Sessions of runs waiting for a permission answer.
  std::set<std::string> WaitingSessions();
  // A permission wait of a chat session began or ended (the agent pool's
  // listener); runs show it.
  void OnPermission(const std::string& sessionID, bool pending);

  size_t TaskCount();
  // For measurements: how often the timer thread woke up.
  uint64_t WakeUps() const { return wakeUps_.load(); }

 private:
  struct Entry {
    cron::Schedule schedule;
    std::string project;
    TimePoint next;
  };
  void timerLoop();
  void registerLocked(int64_t id, const cron::Schedule& s, const std::string& project, TimePoint now);
  void unregisterLocked(int64_t id);
  bool tryMark(int64_t taskID);
  void unmark(int64_t taskID);
  void fire(int64_t taskID, const std::string& project);
  void execute(db::ScheduledTask task, const std::string& project, const std::string& trigger);
  void afterCompleted(const db::ScheduledTask& task);
  void emit(int64_t taskID, const std::string& status, const std::string& execID, const std::string& sessionID,
            const std::string& project, const std::string& title);
  TimePoint wallNow() const { return deps_.Clock->Wall(); }

  SchedulerDeps deps_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<int64_t, Entry> entries_;
  std::set<std::pair<TimePoint, int64_t>> due_;
  uint64_t version_ = 0;
  bool started_ = false, stopping_ = false;
  std::thread timer_;
  std::atomic<uint64_t> wakeUps_{0};

  std::mutex runMu_;
  std::set<int64_t> marks_;
  std::map<std::string, RunningExecution> running_;
  std::atomic<bool> shuttingDown_{false};

  BoundedPool pool_;
};

// The model a run uses: the newest one chosen in a live session of that
// agent in that project, else the agent's preferred, default or first one.
std::string ChooseRunModel(const model::Agent& agent, const std::string& latestUserModel);

}  // namespace fl::tasks
