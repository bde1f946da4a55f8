// Final answers whose write failed: kept, shown, written once the database
// takes writes again, and bounded. The database is closed to make every
// write fail, and opened again to give it room.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "chat/unsaved_answers.h"
#include "db/chat_store.h"
#include "support/db_fixture.h"

using namespace fl;
using namespace fl::chat;
using namespace std::chrono_literals;

namespace {

class UnsavedAnswersTest : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    sid = test::Must(db::CreateSession(database, "/p", "claude", "t", "", "", "default", "chat"));
    row = test::Must(db::AddChatMessage(database, "/p", "claude", sid, "assistant", true, "{\"blocks\":[]}", {}, ""));
  }
  // Waits (bounded) until nothing is kept any more.
  static bool drained(UnsavedAnswers& u) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(5ms))
      if (u.Count() == 0) return true;
    return false;
  }
  std::string storedRow(int64_t id) {
    return Text("SELECT streaming || ':' || content FROM chat_history WHERE id = ?", {id});
  }

  std::string sid;
  int64_t row = 0;
};

TEST_F(UnsavedAnswersTest, KeptWhileWritesFailThenWrittenWhole) {
  UnsavedAnswers u(database, 10ms);
  database.Close();  // every write fails from here
  u.Keep({row, "/p", "claude", sid, R"({"blocks":[{"type":"text","text":"whole"}]})"});
  u.Keep({0, "/p", "claude", sid, R"({"blocks":[{"type":"text","text":"rowless"}]})"});
  EXPECT_EQ(u.Content(row), R"({"blocks":[{"type":"text","text":"whole"}]})");
  EXPECT_FALSE(u.Content(0)) << "an answer without a row is written, not shown by id";
  // A newer answer of the same row replaces the kept one.
  u.Keep({row, "/p", "claude", sid, R"({"blocks":[{"type":"text","text":"whole, final"}]})"});
  EXPECT_EQ(u.Count(), 2u);

  test::Must(database.Open(dir.str()));  // room again
  ASSERT_TRUE(drained(u));
  EXPECT_EQ(storedRow(row), R"(0:{"blocks":[{"type":"text","text":"whole, final"}]})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_history WHERE session_id = ? AND streaming = 0 AND content LIKE "
                  "'%rowless%'",
                  {sid}),
            1);
}

// Closing the row meanwhile (the stopped turn's own clean-up) does not win
// over the turn's answer.
TEST_F(UnsavedAnswersTest, TheKeptAnswerReplacesAClosedRow) {
  UnsavedAnswers u(database, 10ms);
  database.Close();
  u.Keep({row, "/p", "claude", sid, "{\"blocks\":[],\"kept\":1}"});
  test::Must(database.Open(dir.str()));
  ASSERT_TRUE(db::FinalizeStreamingMessageByID(database, row, "{\"blocks\":[],\"cancelled\":true}").ok());
  ASSERT_TRUE(drained(u));
  EXPECT_EQ(storedRow(row), "0:{\"blocks\":[],\"kept\":1}");
}

TEST_F(UnsavedAnswersTest, BoundedAndStopGivesUpWhatStillFails) {
  UnsavedAnswers u(database, 1h, 100);
  database.Close();
  std::string sixty(60, 'x');
  u.Keep({row, "/p", "claude", sid, sixty});
  u.Keep({row + 1, "/p", "claude", sid, sixty});  // over the bound: the oldest goes
  EXPECT_EQ(u.Count(), 1u);
  EXPECT_FALSE(u.Content(row));
  EXPECT_EQ(u.Content(row + 1), sixty);
  u.Stop();  // a last attempt, which fails: logged as lost
  EXPECT_EQ(u.Count(), 0u);
  u.Stop();
}

}  // namespace
