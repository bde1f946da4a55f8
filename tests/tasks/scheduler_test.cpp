// The scheduler and its runs with a scripted backend: outcomes, repeat
// modes, one run per task, cancelling, refused runs, the timer on a manual
// clock, and the events of a run.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "db/chat_store.h"
#include "db/tasks.h"
#include "support/db_fixture.h"
#include "tasks/scheduler.h"

using namespace fl;
using namespace fl::test;
using namespace std::chrono_literals;

namespace {

// How the scripted agent answers: "done" (an answer, then done), "close"
// (an answer, then the queue ends without done), "hold" (an answer, then
// nothing until cancelled), "fail" (the stream cannot start).
struct Script {
  std::mutex mu;
  std::string mode = "done";
  // Filled before the mode is acted on, so a run whose stream cannot start is recorded as well.
  std::vector<ai::ChatRequest> requests;
};

// Reads the shared Script each time a stream starts, so a test can change the answer between runs
// without building a new scheduler.
class ScriptedBackend : public ai::AIBackend {
 public:
  explicit ScriptedBackend(std::shared_ptr<Script> s) : s_(std::move(s)) {}
  ai::StreamStart ExecuteStream(const ContextPtr& ctx, const ai::ChatRequest& req) override {
    std::string mode;
    {
      std::lock_guard lk(s_->mu);
      mode = s_->mode;
      s_->requests.push_back(req);
    }
    if (mode == "fail") return ai::StreamStart::Fail("no agent program");
    auto q = ai::NewEventQueue();
    ai::StreamEvent c = ai::StreamEvent::Of(ai::ev::Content);
    c.Content = "the answer";
    q->TryPush(c);
    if (mode == "done") {
      q->TryPush(ai::StreamEvent::Of(ai::ev::Done));
      q->Close();
    } else if (mode == "close") {
      q->Close();
    } else {
      // The thread owns copies of the context and the queue, so it does not depend on the backend
      // object still being there. Closing the queue after the wait lets the cancelled run end,
      // with no done event.
      std::thread([ctx, q] {
        ctx->Wait();
        q->Close();
      }).detach();
    }
    return {q, ""};
  }
  std::string Name() const override { return "scripted"; }

 private:
  std::shared_ptr<Script> s_;
};

// Runs the real scheduler and session runtime on the test database; only the agent is scripted.
// SetUp leaves sched empty, so a test first picks its script mode and clock and then calls
// start().
class SchedulerTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    std::filesystem::create_directories(dir.path() / "project");
    chat::SessionRuntime::Deps rd;
    rd.db = &database;
    runtime = std::make_unique<chat::SessionRuntime>(rd);
  }
  void TearDown() override {
    // Runs use the database and the runtime, so the scheduler stops before the base class takes
    // its part down. A test that never called start() has no scheduler here.
    if (sched) sched->Stop();
    DbTest::TearDown();
  }
  // Builds a new scheduler over the same database and runtime. A test that calls it twice stops
  // the first scheduler itself.
  void start(const Clock* clock = &Clock::Steady()) {
    tasks::SchedulerDeps d;
    d.Runtime = runtime.get();
    d.DB = &database;
    // Each backend gets the same Script, so the requests of all runs end up in one list.
    d.NewBackend = [s = script](const std::string&, const std::string&, const std::string&) -> ai::BackendResult {
      return ai::AIBackendPtr(std::make_shared<ScriptedBackend>(s));
    };
    // Knows the agent "fake" only; any other id, such as "gone", counts as deleted. The second
    // model carries the true flag, and the first test expects a run to ask for that one.
    d.LookupAgent = [this](const std::string& id) -> std::optional<model::Agent> {
      if (id != "fake") return std::nullopt;
      model::Agent a;
      a.ID = "fake";
      a.Backend = "claude";
      a.SystemPrompt = "work in {{PROJECT_PATH}}";
      a.Models = {{"m1", "M1", false}, {"m2", "M2", true}};
      return a;
    };
    d.Emit = [this](const std::string& status, const nlohmann::ordered_json& data) {
      // Events come in while the test's own thread reads the list, so both sides take evMu.
      std::lock_guard lk(evMu);
      events.push_back(data);
    };
    d.Clock = clock;
    // A fixed zone keeps the cron times independent of the machine's settings.
    d.Zone = cron::UTCZone();
    sched = std::make_unique<tasks::Scheduler>(d);
    sched->Start();
  }
  // The default expression is due once a year, at midnight on 1 January, so in most tests a run
  // starts only through trigger().
  db::ScheduledTask add(const std::string& mode = "unlimited", int64_t maxRuns = 0, const std::string& agent = "fake",
                        const std::string& cron = "0 0 1 1 *") {
    db::ScheduledTask t;
    t.ProjectPath = project();
    t.Name = "nightly";
    t.CronExpr = cron;
    t.AgentID = agent;
    t.Prompt = "do it";
    t.RepeatMode = mode;
    t.MaxRuns = maxRuns;
    return Must(sched->AddTask(t));
  }
  std::string project() const { return (dir.path() / "project").string(); }
  // Reads the row anew on every call, so loops can poll it for changes.
  db::ScheduledTask task(int64_t id) { return *Must(db::GetTaskByID(database, id)); }
  // Waits until `n` executions exist and the task's run (with its
  // bookkeeping and running mark) is over.
  std::vector<db::Execution> waitRuns(int64_t id, size_t n) {
    // At most 500 rounds with 10 ms pauses, about five seconds plus the time of the queries. After
    // that the test is marked failed and the list is empty.
    for (int i = 0; i < 500; i++) {
      auto page = Must(db::ListExecutions(database, task(id), 0, "", 0));
      bool running = false;
      for (const auto& e : page.Executions) running |= e.Status == "running";
      // Both views must agree in one round: no stored execution is "running" and the scheduler
      // holds no running mark. A run that ends between the two reads costs one more round.
      if (page.Executions.size() >= n && !running && sched->GetRunningCounts().empty()) {
        std::this_thread::sleep_for(50ms);
        return page.Executions;
      }
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "runs did not finish";
    return {};
  }
  // Triggers once the previous run has let go of the task.
  Status trigger(int64_t id) {
    Status st = sched->TriggerTask(id);
    // Only the "already has a running execution" refusal is tried again, for about two seconds;
    // other errors go back to the caller at once.
    for (int i = 0; i < 200 && !st && st.error().find("already has") != std::string::npos; i++) {
      std::this_thread::sleep_for(10ms);
      st = sched->TriggerTask(id);
    }
    return st;
  }
  // Needed before cancelling or triggering again, because a trigger returns without waiting for
  // its run; false after about five seconds.
  bool waitRunning(int64_t id) {
    for (int i = 0; i < 500; i++) {
      if (sched->GetRunningCounts().count(id)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::vector<std::string> statuses() {
    std::lock_guard lk(evMu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e["status"]);
    return out;
  }

  std::shared_ptr<Script> script = std::make_shared<Script>();
  // Declared before sched and so destroyed after it, since the scheduler holds a raw pointer to
  // the runtime.
  std::unique_ptr<chat::SessionRuntime> runtime;
  std::unique_ptr<tasks::Scheduler> sched;
  std::mutex evMu;
  std::vector<nlohmann::ordered_json> events;
};

// Follows one manual run through all it leaves behind: the task row, the execution, the chat
// messages, the request to the agent and the events.
TEST_F(SchedulerTest, CompletedRunIsAChatTurnAndAppliesTheRepeatMode) {
  start();
  auto t = add("once");
  EXPECT_EQ(sched->TaskCount(), 1u);
  ASSERT_TRUE(trigger(t.ID).ok());
  // Polls the task's status instead of the execution's, as the repeat mode is applied to the task.
  // When the time runs out, the check below reports it.
  for (int i = 0; i < 500 && task(t.ID).Status != "completed"; i++) std::this_thread::sleep_for(10ms);
  auto got = task(t.ID);
  EXPECT_EQ(got.Status, "completed");
  EXPECT_EQ(got.RunCount, 1);
  EXPECT_FALSE(got.NextRunAt.has_value());
  EXPECT_TRUE(got.LastRunAt.has_value());
  // A completed task is no longer scheduled, though its row stays in the database.
  EXPECT_EQ(sched->TaskCount(), 0u);

  auto page = Must(db::ListExecutions(database, got, 0, "", 0));
  ASSERT_EQ(page.Executions.size(), 1u);
  const auto& e = page.Executions[0];
  EXPECT_EQ(e.Status, "completed");
  EXPECT_EQ(e.TriggerType, "manual");
  EXPECT_NE(e.Content.value_or("").find("the answer"), std::string::npos);
  auto msgs = Must(db::GetMessagesBySessionID(database, e.SessionID));
  // The prompt as the user's message, then the answer.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Role, "user");
  EXPECT_EQ(msgs[0].Content, "do it");
  EXPECT_EQ(Text("SELECT session_type FROM chat_sessions WHERE id = ?", {e.SessionID}), "scheduled");

  std::lock_guard lk(script->mu);
  ASSERT_EQ(script->requests.size(), 1u);
  const auto& req = script->requests[0];
  EXPECT_TRUE(req.ScheduledExecution);
  // The agent's prompt holds {{PROJECT_PATH}}, which must arrive replaced by the task's folder.
  EXPECT_EQ(req.SystemPrompt, "work in " + project());
  EXPECT_EQ(req.Model, "m2");
  EXPECT_EQ(req.WorkDir, project());
  std::lock_guard el(evMu);
  // One event at the start and one at the end. The id travels as a string, hence to_string.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["status"], "running");
  EXPECT_EQ(events[1]["status"], "completed");
  EXPECT_EQ(events[1]["session_title"], "nightly");
  EXPECT_EQ(events[1]["response_preview"], "the answer");
  EXPECT_EQ(events[1]["execution_id"], std::to_string(e.ID));
}

// With a limit of 2, the first run leaves the count at 1 and the task active with a next time; the
// second brings it to 2 and completes it.
TEST_F(SchedulerTest, LimitedTaskCompletesAfterItsLastRun) {
  start();
  auto t = add("limited", 2);
  ASSERT_TRUE(trigger(t.ID).ok());
  waitRuns(t.ID, 1);
  EXPECT_EQ(task(t.ID).Status, "active");
  EXPECT_TRUE(task(t.ID).NextRunAt.has_value());
  ASSERT_TRUE(trigger(t.ID).ok());
  for (int i = 0; i < 500 && task(t.ID).Status != "completed"; i++) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(task(t.ID).Status, "completed");
  EXPECT_EQ(task(t.ID).RunCount, 2);
}

TEST_F(SchedulerTest, OneRunPerTaskAndCancelling) {
  // The held answer keeps the run open until it is cancelled, which leaves time for the second
  // trigger.
  script->mode = "hold";
  start();
  auto t = add("once");
  ASSERT_TRUE(trigger(t.ID).ok());
  ASSERT_TRUE(waitRunning(t.ID));
  // Calls the scheduler directly, because the trigger() helper would keep retrying on the very
  // refusal expected here.
  auto again = sched->TriggerTask(t.ID);
  EXPECT_EQ(again.error(), "task " + std::to_string(t.ID) + " already has a running execution");
  auto runs = sched->GetRunningExecutions(t.ID);
  ASSERT_EQ(runs.size(), 1u);
  // Only the task of the run may cancel it.
  EXPECT_FALSE(sched->CancelExecution(t.ID + 1, runs[0].ID).ok());
  EXPECT_FALSE(sched->CancelExecution(t.ID, "no-such-session").ok());
  ASSERT_TRUE(sched->CancelExecution(t.ID, runs[0].ID).ok());
  // The running mark may clear before the run count is stored, so the two are waited for one after
  // the other.
  for (int i = 0; i < 500 && !sched->GetRunningCounts().empty(); i++) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 100 && task(t.ID).RunCount == 0; i++) std::this_thread::sleep_for(10ms);
  auto got = task(t.ID);
  EXPECT_EQ(got.Status, "active");  // a cancelled once-task fires again
  // A cancelled run still counts, although it does not complete the task.
  EXPECT_EQ(got.RunCount, 1);
  auto page = Must(db::ListExecutions(database, got, 0, "", 0));
  ASSERT_EQ(page.Executions.size(), 1u);
  EXPECT_EQ(page.Executions[0].Status, "cancelled");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"running", "cancelled"}));
}

// Each way to fail gives a failed execution with its reason in the answer, but the task is treated
// differently: only a missing agent pauses it, and only a run whose stream had started is counted.
TEST_F(SchedulerTest, FailedRuns) {
  struct Case {
    const char* name;
    const char* mode;
    const char* agent;
    bool removeProject;
    int64_t wantRunCount;
    std::string wantStatus;  // the task's
    const char* wantText;    // in the run's answer
  };
  std::vector<Case> cases = {
      {"stream ends without done", "close", "fake", false, 1, "active", "AI backend ended"},
      {"stream cannot start", "fail", "fake", false, 0, "active", "no agent program"},
      {"agent deleted", "done", "gone", false, 0, "paused", "agent gone not found"},
      {"project folder gone", "done", "fake", true, 0, "active", "not found"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script->mode = c.mode;
    // The folder goes before the task is added, so adding still succeeds and the run is what
    // fails.
    if (c.removeProject) std::filesystem::remove_all(project());
    auto t = add("once", 0, c.agent);
    ASSERT_TRUE(trigger(t.ID).ok());
    auto runs = waitRuns(t.ID, 1);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].Status, "failed");
    EXPECT_NE(runs[0].Content.value_or("").find(c.wantText), std::string::npos) << runs[0].Content.value_or("");
    EXPECT_EQ(task(t.ID).RunCount, c.wantRunCount);
    EXPECT_EQ(task(t.ID).Status, c.wantStatus);
    // Puts the folder back for the next round; does nothing when it is still there.
    std::filesystem::create_directories(project());
  }
  // The scheduler goes on.
  script->mode = "done";
  auto t = add("once");
  ASSERT_TRUE(trigger(t.ID).ok());
  EXPECT_EQ(waitRuns(t.ID, 1)[0].Status, "completed");
}

// Time moves only through Advance, so the test decides when an every-minute task is due.
TEST_F(SchedulerTest, TimerFiresAtTheNextMinuteOnTheClock) {
  ManualClock clock;
  start(&clock);
  auto t = add("unlimited", 0, "fake", "* * * * *");
  ASSERT_TRUE(t.NextRunAt.has_value());
  // Real time passes while the manual clock stands still, so nothing may have run yet.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(Must(db::ListExecutions(database, task(t.ID), 0, "", 0)).Executions.empty());
  // 61 seconds is more than a minute, so the next full minute is passed wherever in a minute the
  // clock stood.
  clock.Advance(61s);
  auto runs = waitRuns(t.ID, 1);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].TriggerType, "auto");
  // A paused task does not fire; resumed, it does.
  sched->PauseTask(t.ID);
  EXPECT_EQ(sched->TaskCount(), 0u);
  clock.Advance(61s);
  std::this_thread::sleep_for(100ms);
  // Still the one run from before the pause.
  EXPECT_EQ(Must(db::ListExecutions(database, task(t.ID), 0, "", 0)).Executions.size(), 1u);
  ASSERT_TRUE(sched->ResumeTask(t.ID).ok());
  // The first resume made the task active, so a second one is refused.
  EXPECT_EQ(sched->ResumeTask(t.ID).error(), "task is not paused");
  clock.Advance(61s);
  EXPECT_EQ(waitRuns(t.ID, 2).size(), 2u);
  // An idle timer sleeps until the next entry: a handful of wake-ups.
  EXPECT_LT(sched->WakeUps(), 20u);
}

TEST_F(SchedulerTest, StartUpFailsLeftoverRunsAndSkipsTasksOfMissingAgents) {
  start();
  auto ok = add();
  auto orphan = add("unlimited", 0, "fake");
  // Changes the row behind the scheduler's back, so the agent is missing only when the tasks are
  // loaded again.
  database.WriteExec("UPDATE scheduled_tasks SET agent_id = 'gone' WHERE id = ?", {orphan.ID});
  // A row marked running with no run behind it, as left by a process that ended in the middle of
  // one.
  database.WriteExec("INSERT INTO task_executions (task_id, session_id, status) VALUES (?, 's', 'running')", {ok.ID});
  sched->Stop();
  start();
  Must(sched->LoadTasksFromDB(""));
  // Only the task with a known agent is scheduled. The other is skipped but keeps its "active"
  // status, unlike a task whose run finds the agent missing.
  EXPECT_EQ(sched->TaskCount(), 1u);
  EXPECT_EQ(task(orphan.ID).Status, "active");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_executions WHERE status = 'failed'"), 1);
}

TEST_F(SchedulerTest, RefusedExpressionsStoreNothing) {
  start();
  db::ScheduledTask t;
  t.ProjectPath = project();
  t.Name = "n";
  t.AgentID = "fake";
  t.Prompt = "p";
  // A date that never comes (30 February), a zone without any fields, six fields instead of five,
  // and an empty text.
  for (const char* expr : {"0 0 30 2 *", "TZ=UTC", "* * * * * *", ""}) {
    t.CronExpr = expr;
    auto r = sched->AddTask(t);
    EXPECT_FALSE(r.ok()) << expr;
    // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
    // detail after it open.
    EXPECT_EQ(r.error().rfind("invalid cron expression: ", 0), 0u) << r.error();
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM scheduled_tasks"), 0);
}

}  // namespace
