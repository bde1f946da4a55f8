// The task and execution store: records, unread rule, read marks, deletion
// and the paged executions listing.
#include <gtest/gtest.h>

#include "db/chat_store.h"
#include "db/tasks.h"
#include "support/db_fixture.h"

using namespace fl;
using namespace fl::test;

namespace {

// Creates tasks and runs with fixed times, so that stored text, order and read marks can be
// checked without depending on the clock.
class TaskStoreTest : public DbTest {
 protected:
  // InsertTask writes the new ID into the object it is given, so the returned task can be used to
  // find its row. Fields not set here keep their defaults, such as status "active" and repeat mode
  // "unlimited".
  db::ScheduledTask newTask(const std::string& project = "/p", const std::string& name = "t") {
    db::ScheduledTask t;
    t.ProjectPath = project;
    t.Name = name;
    t.CronExpr = "0 * * * *";
    t.AgentID = "fake";
    t.Prompt = "hello";
    t.CreatedAt = t.UpdatedAt = *db::ParseDBTime("2026-01-02 03:04:05");
    t.NextRunAt = *db::ParseDBTime("2026-01-02 04:00:00");
    Must(db::InsertTask(database, t));
    return t;
  }
  // A run with its session; status as given.
  int64_t run(const db::ScheduledTask& t, const std::string& status, const std::string& createdAt) {
    // The session comes first because the execution row refers to it.
    std::string sid = Must(db::CreateSession(database, t.ProjectPath, "claude", t.Name, t.AgentID, "", "default", "scheduled"));
    int64_t id = Must(db::AddTaskExecution(database, t.ID, sid, "auto"));
    // The status is set through the session ID, which picks out one run because each call creates
    // its own session.
    Must(db::UpdateExecutionStatus(database, sid, status));
    // The time is overwritten last, since the calls above take none; the ordering and read mark
    // tests need it exact.
    database.WriteExec("UPDATE task_executions SET created_at = ? WHERE id = ?", {createdAt, id});
    return id;
  }
  // Reads the task afresh, including its computed unread count. The ID must exist, because the
  // result is dereferenced unchecked.
  db::ScheduledTask get(int64_t id) { return *Must(db::GetTaskByID(database, id)); }
};

TEST_F(TaskStoreTest, StoresTimesAsUTCTextAndReadsTheRecordBack) {
  auto t = newTask();
  EXPECT_GT(t.ID, 0);
  // The column keeps plain text with a space, while the JSON below shows the same moment as
  // 2026-01-02T03:04:05Z.
  EXPECT_EQ(Text("SELECT created_at FROM scheduled_tasks WHERE id = ?", {t.ID}), "2026-01-02 03:04:05");
  EXPECT_EQ(Text("SELECT next_run_at FROM scheduled_tasks WHERE id = ?", {t.ID}), "2026-01-02 04:00:00");
  // The ordered JSON type keeps insertion order, so comparing the dumped text fixes the order of
  // the fields as well as their values.
  nlohmann::ordered_json j = get(t.ID);
  EXPECT_EQ(j.dump(),
            "{\"id\":" + std::to_string(t.ID) +
                ",\"projectPath\":\"/p\",\"name\":\"t\",\"cronExpr\":\"0 * * * *\",\"agentId\":\"fake\","
                "\"prompt\":\"hello\",\"status\":\"active\",\"repeatMode\":\"unlimited\",\"maxRuns\":0,\"autoApprove\":false,"
                "\"nextRunAt\":\"2026-01-02T04:00:00Z\",\"runCount\":0,\"createdAt\":\"2026-01-02T03:04:05Z\","
                "\"updatedAt\":\"2026-01-02T03:04:05Z\"}");
  EXPECT_FALSE(Must(db::GetTaskByID(database, t.ID + 100)).has_value());
}

TEST_F(TaskStoreTest, ListsByProjectNewestFirst) {
  auto a = newTask("/p", "a");
  auto b = newTask("/q", "b");
  auto c = newTask("/p", "c");
  // The three tasks share one creation time, so "c" before "a" shows that the later insert wins a
  // tie.
  auto p = Must(db::GetTasks(database, "/p"));
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].ID, c.ID);
  EXPECT_EQ(p[1].ID, a.ID);
  // An empty project switches the filter off.
  EXPECT_EQ(Must(db::GetTasks(database, "")).size(), 3u);
  EXPECT_TRUE(Must(db::GetTasks(database, "/none")).empty());
  (void)b;
}

TEST_F(TaskStoreTest, UnreadRuleAndReadMarks) {
  auto t = newTask();
  auto other = newTask("/p", "other");
  int64_t done1 = run(t, "completed", "2026-01-02 05:00:00");
  int64_t done2 = run(t, "failed", "2026-01-02 06:00:00");
  run(t, "running", "2026-01-02 07:00:00");
  // The completed and the failed run count, the running one does not: 2 of 3.
  EXPECT_EQ(get(t.ID).UnreadCount, 2);
  EXPECT_EQ(get(other.ID).UnreadCount, 0);
  nlohmann::ordered_json j = get(other.ID);
  EXPECT_FALSE(j.contains("unreadCount"));

  // One run read; an id of another task changes nothing.
  EXPECT_TRUE(Must(db::MarkExecutionRead(database, t.ID, done1)));
  EXPECT_FALSE(Must(db::MarkExecutionRead(database, other.ID, done2)));
  EXPECT_EQ(get(t.ID).UnreadCount, 1);
  // A limit of 0 returns the three runs here, newest first: 07:00 running, 06:00 failed, 05:00
  // completed.
  auto page = Must(db::ListExecutions(database, get(t.ID), 0, "", 0));
  ASSERT_EQ(page.Executions.size(), 3u);
  EXPECT_FALSE(page.Executions[0].IsUnread);  // running
  EXPECT_TRUE(page.Executions[1].IsUnread);
  EXPECT_FALSE(page.Executions[2].IsUnread);

  // The whole task read: runs that exist now are read, later ones are not.
  database.WriteExec("UPDATE scheduled_tasks SET last_read_at = '2026-01-02 06:30:00' WHERE id = ?", {t.ID});
  // The mark at 06:30 lies after the failed run of 06:00, the last one still unread.
  EXPECT_EQ(get(t.ID).UnreadCount, 0);
  run(t, "completed", "2026-01-02 08:00:00");
  EXPECT_EQ(get(t.ID).UnreadCount, 1);
  // The run of 08:00 now leads, so index 2 is the 06:00 run, read through the task's mark and not
  // by one of its own.
  page = Must(db::ListExecutions(database, get(t.ID), 0, "", 0));
  EXPECT_TRUE(page.Executions[0].IsUnread);
  EXPECT_FALSE(page.Executions[2].IsUnread);
}

TEST_F(TaskStoreTest, DeletingExecutions) {
  auto t = newTask();
  auto other = newTask("/p", "other");
  int64_t running = run(t, "running", "2026-01-02 05:00:00");
  int64_t done = run(t, "completed", "2026-01-02 06:00:00");
  // Fetched now, because the link to the session goes away with the execution row.
  std::string doneSession = Text("SELECT session_id FROM task_executions WHERE id = ?", {done});

  auto st = db::DeleteTaskExecution(database, t.ID, running);
  EXPECT_EQ(st.error(), "cannot delete a running execution");
  // The run exists but belongs to another task, and is reported as if it did not exist.
  st = db::DeleteTaskExecution(database, other.ID, done);
  EXPECT_EQ(st.error(), "execution not found");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_executions"), 2);

  // run_count never goes below 0.
  Must(db::DeleteTaskExecution(database, t.ID, done));
  EXPECT_EQ(get(t.ID).RunCount, 0);
  // The chat session outlives its run as a row marked deleted.
  EXPECT_EQ(Count("SELECT deleted FROM chat_sessions WHERE id = ?", {doneSession}), 1);

  run(t, "completed", "2026-01-02 07:00:00");
  run(t, "cancelled", "2026-01-02 08:00:00");
  database.WriteExec("UPDATE scheduled_tasks SET run_count = 5 WHERE id = ?", {t.ID});
  Must(db::DeleteAllTaskExecutions(database, t.ID));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_executions WHERE task_id = ?", {t.ID}), 1);
  // Two finished runs went and the running one stayed. The counter is set to the 1 row left and
  // not lowered by two, which would give 3 from 5.
  EXPECT_EQ(get(t.ID).RunCount, 1);
  (void)running;
}

TEST_F(TaskStoreTest, DeletingATaskSoftDeletesItsRunSessions) {
  auto t = newTask();
  auto keep = newTask("/p", "keep");
  run(t, "completed", "2026-01-02 05:00:00");
  run(keep, "completed", "2026-01-02 05:00:00");
  Must(db::DeleteTask(database, t.ID));
  EXPECT_FALSE(Must(db::GetTaskByID(database, t.ID)).has_value());
  // Only the run of the kept task remains, and its session is the one not marked deleted.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_executions"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_sessions WHERE deleted = 1"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_sessions WHERE deleted = 0"), 1);
}

TEST_F(TaskStoreTest, ExecutionsArePagedByCursor) {
  auto t = newTask();
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; i++) ids.push_back(run(t, "completed", "2026-01-02 0" + std::to_string(i) + ":00:00"));
  // Two rows share a time: the id orders them.
  database.WriteExec("UPDATE task_executions SET created_at = '2026-01-02 03:00:00' WHERE id = ?", {ids[4]});
  // The order is now ids 4 and 3, both at 03:00 with the higher ID first, then 2, 1 and 0, read in
  // pages of two.
  auto p1 = Must(db::ListExecutions(database, t, 2, "", 0));
  ASSERT_EQ(p1.Executions.size(), 2u);
  EXPECT_TRUE(p1.HasMore);
  EXPECT_EQ(p1.Executions[0].ID, ids[4]);
  EXPECT_EQ(p1.Executions[1].ID, ids[3]);
  // The cursor is taken from the JSON form, as a client would have it, so its time has the T and Z
  // notation.
  nlohmann::ordered_json last = p1.Executions[1];
  auto p2 = Must(db::ListExecutions(database, t, 2, last["createdAt"], last["id"]));
  ASSERT_EQ(p2.Executions.size(), 2u);
  EXPECT_EQ(p2.Executions[0].ID, ids[2]);
  EXPECT_EQ(p2.Executions[1].ID, ids[1]);
  // The same kind of cursor in the database's own notation. After ids 1 at 01:00 just ids 0
  // remains, so there is no further page.
  auto p3 = Must(db::ListExecutions(database, t, 2, "2026-01-02 01:00:00", p2.Executions[1].ID));
  ASSERT_EQ(p3.Executions.size(), 1u);
  EXPECT_FALSE(p3.HasMore);
  // A cursor without an id is ignored.
  EXPECT_EQ(Must(db::ListExecutions(database, t, 0, "2026-01-02T01:00:00Z", 0)).Executions.size(), 5u);
}

TEST_F(TaskStoreTest, AnswerOfAnExecutionIsTheNewestFinishedAssistantMessage) {
  auto t = newTask();
  int64_t id = run(t, "completed", "2026-01-02 05:00:00");
  std::string sid = Text("SELECT session_id FROM task_executions WHERE id = ?", {id});
  auto page = Must(db::ListExecutions(database, t, 0, "", 0));
  EXPECT_EQ(page.Executions[0].MessageID, 0);
  EXPECT_FALSE(page.Executions[0].Content.has_value());
  int64_t streaming = Must(db::AddChatMessage(database, "/p", "claude", sid, "assistant", true, "{\"blocks\":[]}", {}, ""));
  page = Must(db::ListExecutions(database, t, 0, "", 0));
  // While no finished answer exists, the message still being streamed stands in for it.
  EXPECT_EQ(page.Executions[0].MessageID, streaming);
  int64_t fin = Must(db::AddChatMessage(database, "/p", "claude", sid, "assistant", false, "{\"blocks\":[1]}", {}, ""));
  database.WriteExec("INSERT INTO summaries (target_type, target_id, summary) VALUES ('chat_message', ?, 'short')", {fin});
  page = Must(db::ListExecutions(database, t, 0, "", 0));
  // Once a finished answer is there it is reported, together with its content and its summary.
  EXPECT_EQ(page.Executions[0].MessageID, fin);
  EXPECT_EQ(page.Executions[0].Content.value_or(""), "{\"blocks\":[1]}");
  EXPECT_EQ(page.Executions[0].Summary.value_or(""), "short");
}

TEST_F(TaskStoreTest, RunBookkeeping) {
  auto t = newTask();
  auto now = *db::ParseDBTime("2026-01-03 00:00:00");
  // No next time is passed, which clears the one newTask set; the given status is stored and the
  // run count goes from 0 to 1.
  Must(db::RecordCompletedRun(database, t.ID, now, std::nullopt, "completed"));
  auto g = get(t.ID);
  EXPECT_EQ(g.Status, "completed");
  EXPECT_EQ(g.RunCount, 1);
  EXPECT_FALSE(g.NextRunAt.has_value());
  EXPECT_EQ(Text("SELECT last_run_at FROM scheduled_tasks WHERE id = ?", {t.ID}), "2026-01-03 00:00:00");
  Must(db::UpdateTaskStats(database, t.ID, now));
  EXPECT_EQ(get(t.ID).RunCount, 2);
  run(t, "running", "2026-01-02 05:00:00");
  // The result is the number of runs changed, here the single running one.
  EXPECT_EQ(Must(db::FailRunningExecutions(database)), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM task_executions WHERE status = 'failed'"), 1);
  // Writes on a deleted task find no row and change nothing.
  Must(db::DeleteTask(database, t.ID));
  Must(db::UpdateTaskStats(database, t.ID, now));
  EXPECT_FALSE(Must(db::GetTaskStatus(database, t.ID)).has_value());
}

}  // namespace
