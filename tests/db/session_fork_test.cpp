/*
 * Exercises two ways of copying a chat session: forking it at a user message and continuing it
 * from a task run. The fixture stores one source session of four messages with a summary on the
 * first answer, and the tests copy it and compare messages, summaries and session columns. Refused
 * calls are recognised by a fragment of their error text. The last test is one long sequence in
 * which each step relies on the rows left by the earlier ones.
 */
#include "support/db_fixture.h"
#include "db/chat_store.h"
#include "db/session_fork.h"
#include "db/summaries.h"

namespace fl::test {
namespace {

class ForkTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    src = Must(db::CreateSession(database, "/p", "claude", "Source", "fake", "m1", "user", "chat"));
    u1 = Must(db::AddChatMessage(database, "/p", "claude", src, "user", false, "first question", {}, ""));
    a1 = Must(db::AddChatMessage(database, "/p", "claude", src, "assistant", false, "first answer", {}, ""));
    u2 = Must(db::AddChatMessage(database, "/p", "claude", src, "user", false, "second question", {}, ""));
    a2 = Must(db::AddChatMessage(database, "/p", "claude", src, "assistant", false, "second answer", {}, ""));
    // A summary is looked up by message ID, so a copied message shows one only when it is stored
    // again under the copy's own ID.
    Must(db::SaveSummary(database, "chat_message", a1, "summary of a1"));
  }
  std::vector<std::string> contents(const std::string& sid) {
    std::vector<std::string> out;
    // Keeps the order the store returns, so comparing the result checks the sequence of the copies
    // too.
    for (const auto& m : Must(db::GetMessagesBySessionID(database, sid))) out.push_back(m.Content);
    return out;
  }
  std::string src;
  int64_t u1 = 0, a1 = 0, u2 = 0, a2 = 0;
};

TEST_F(ForkTest, CopiesUpToTheAnswerOfTheForkPointWithSummaries) {
  // The fork point is the question u1: the copy takes it and its answer a1 and stops before u2,
  // giving 2 of the 4 messages. The last argument is the session limit.
  std::string fork = Must(db::ForkSession(database, src, "/p", "[Fork] first", u1, 10));
  EXPECT_EQ(contents(fork), (std::vector<std::string>{"first question", "first answer"}));
  auto copies = Must(db::GetMessagesBySessionID(database, fork));
  EXPECT_EQ(db::GetSummary(database, "chat_message", copies[1].ID), "summary of a1");
  EXPECT_EQ(Text("SELECT source_session_id FROM chat_sessions WHERE id = ?", {fork}), src);
  EXPECT_EQ(Text("SELECT agent_id || '/' || model FROM chat_sessions WHERE id = ?", {fork}), "fake/m1");
  // The whole conversation with 0; the source is unchanged.
  EXPECT_EQ(contents(Must(db::ForkSession(database, src, "/p", "t", 0, 10))).size(), 4u);
  EXPECT_EQ(contents(src).size(), 4u);
}

TEST_F(ForkTest, RefusalsNameTheirCause) {
  // With src this makes two sessions in /p, which is what the limit case reports as 2/2; the
  // session in /q is not counted there.
  std::string other = Must(db::CreateSession(database, "/p", "claude", "Other", "", "", "default", "chat"));
  int64_t foreign = Must(db::AddChatMessage(database, "/p", "claude", other, "user", false, "x", {}, ""));
  std::string elsewhere = Must(db::CreateSession(database, "/q", "claude", "Q", "", "", "default", "chat"));
  struct Case {
    std::string source;
    int64_t at;
    int64_t max;
    std::string want;
  } cases[] = {
      {src, a1, 10, "must be a user message"},
      {src, foreign, 10, "not found in session"},
      {"missing", 0, 10, "source session missing not found"},
      {elsewhere, 0, 10, "does not belong"},
      {src, u1, 2, "session limit reached (2/2)"},
  };
  int64_t before = Count("SELECT COUNT(*) FROM chat_sessions");
  // The missing and the elsewhere source use 0 as fork point, meaning the whole conversation, so
  // no message check can be what refuses them.
  for (const auto& c : cases) {
    auto fork = db::ForkSession(database, c.source, "/p", "t", c.at, c.max);
    ASSERT_FALSE(fork.ok()) << c.want;
    EXPECT_NE(fork.error().find(c.want), std::string::npos) << fork.error();
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_sessions"), before);
}

}  // namespace
}  // namespace fl::test

namespace fl::test {
namespace {

TEST_F(ForkTest, ContinuingARunCopiesItOnceAndComesBackWhenDeleted) {
  database.WriteExec("UPDATE chat_sessions SET external_session_id = 'agent-77' WHERE id = ?", {src});
  int64_t task = database.WriteExec(
                     "INSERT INTO scheduled_tasks (project_path, name, cron_expr, agent_id, prompt) VALUES "
                     "('/p', 'Nightly', '* * * * *', 'fake', 'go')")
                     .lastInsertId;
  // The fixed time feeds the title checked below: 2026-03-04 05:06:07 becomes "[03-04 05:06]",
  // without year and seconds, followed by the task name.
  int64_t run = database.WriteExec(
                    "INSERT INTO task_executions (task_id, session_id, status, created_at) VALUES (?, ?, 'failed', "
                    "'2026-03-04 05:06:07')",
                    {task, src})
                    .lastInsertId;
  // Shares the task and the session with the failed run, so its later refusal can only come from
  // its status.
  int64_t busy = database.WriteExec("INSERT INTO task_executions (task_id, session_id, status) VALUES (?, ?, 'running')",
                               {task, src})
                     .lastInsertId;
  EXPECT_FALSE(Must(db::CheckContinueSession(database, run)));
  auto c = Must(db::ContinueFromExecution(database, run, "/p", 10));
  EXPECT_FALSE(c.Existed);
  EXPECT_EQ(contents(c.SessionID).size(), 4u);
  EXPECT_EQ(Text("SELECT title FROM chat_sessions WHERE id = ?", {c.SessionID}), "[03-04 05:06] Nightly");
  EXPECT_EQ(db::GetExternalSessionID(database, c.SessionID), "agent-77");
  auto copies = Must(db::GetMessagesBySessionID(database, c.SessionID));
  EXPECT_EQ(db::GetSummary(database, "chat_message", copies[1].ID), "summary of a1");

  // Asked again (even at the limit, even after deleting it): the same one.
  // The check only reads: a deleted continuation is none until continued.
  EXPECT_EQ(Must(db::CheckContinueSession(database, run)), c.SessionID);
  // Deleting keeps the row and sets its flag, which is what lets the same ID come back later.
  Must(db::DeleteSession(database, "/p", c.SessionID));
  EXPECT_FALSE(Must(db::CheckContinueSession(database, run)));
  EXPECT_EQ(Count("SELECT deleted FROM chat_sessions WHERE id = ?", {c.SessionID}), 1);
  // With a limit of 1, src alone already fills /p, so a new copy would be refused; bringing the
  // old one back is not.
  auto again = Must(db::ContinueFromExecution(database, run, "/p", 1));
  EXPECT_EQ(Count("SELECT deleted FROM chat_sessions WHERE id = ?", {c.SessionID}), 0);
  EXPECT_TRUE(again.Existed);
  EXPECT_EQ(again.SessionID, c.SessionID);

  for (auto [id, project, want] : std::vector<std::tuple<int64_t, std::string, std::string>>{
           {busy, "/p", "is still running"}, {run, "/q", "does not belong"}, {999, "/p", "not found"}}) {
    auto refused = db::ContinueFromExecution(database, id, project, 10);
    ASSERT_FALSE(refused.ok()) << want;
    EXPECT_NE(refused.error().find(want), std::string::npos) << refused.error();
  }
}

}  // namespace
}  // namespace fl::test
