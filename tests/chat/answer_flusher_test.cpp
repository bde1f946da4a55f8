// The flusher that writes the growing answers of many turns in one
// transaction, against a fresh database.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/db_fixture.h"
#include "chat/answer_flusher.h"
#include "chat/streaming_answer.h"
#include "db/chat_store.h"

using namespace fl;
using namespace fl::chat;

namespace {

class AnswerFlusherTest : public test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    sid = test::Must(db::CreateSession(database, "/p", "claude", "t", "", "", "default", "chat"));
  }
  int64_t newAnswer() {
    return test::Must(db::AddChatMessage(database, "/p", "claude", sid, "assistant", true, "{\"blocks\":[]}", {}, ""));
  }
  std::string stored(int64_t id) { return db::StreamingAnswerPieces(database, id).value_or(""); }
  static model::ContentBlock textBlock(std::string t) {
    model::ContentBlock b;
    b.Type = "text";
    b.Text = std::move(t);
    return b;
  }

  std::string sid;
};

// Flushes handed over while the writer is held up (here: by the write lock)
// are merged per answer; once it writes, each answer's stored pieces are
// exactly its encoding, whatever the growth between the flushes.
TEST_F(AnswerFlusherTest, MergedFlushesStoreTheWholeAnswer) {
  struct Step {
    size_t block;  // the block that grows (a new one when past the end)
    size_t bytes;  // text appended to it
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"one block growing across pieces", {{0, 10}, {0, 5000}, {0, 1}, {0, 9000}}},
      {"new blocks after a long one", {{0, 6000}, {1, 10}, {2, 4100}, {2, 3}}},
      {"an early block grows after later ones", {{0, 100}, {1, 8200}, {0, 5000}}},
  };
  AnswerFlusher flusher(database);
  std::vector<std::pair<int64_t, StreamingAnswer>> answers;
  for (const auto& c : cases) {
    int64_t id = newAnswer();
    StreamingAnswer enc;
    ai::Blocks blocks;
    {
      auto hold = database.WriteBegin();  // the writer waits behind this
      char fill = 'a';
      for (const auto& s : c.steps) {
        if (s.block >= blocks.size()) blocks.push_back(textBlock(""));
        blocks[s.block].Text += std::string(s.bytes, fill++);
        enc.Touch(s.block);
        flusher.Submit(id, enc.Encode(blocks, nullptr));
      }
      hold.Rollback();
    }
    flusher.Drain();
    EXPECT_EQ(stored(id), enc.Encoded()) << c.name;
    answers.emplace_back(id, std::move(enc));
  }
  for (const auto& [id, enc] : answers) EXPECT_EQ(stored(id), enc.Encoded()) << "another answer's write left it alone";
}

// Answers handed over within the gather time go in one later write; a
// Drain takes it at once, and a stop does not wait for the time either.
TEST_F(AnswerFlusherTest, WritesWaitToGatherButDrainAndStopDoNot) {
  const auto begin = std::chrono::steady_clock::now();
  ai::Blocks blocks{textBlock("text")};
  StreamingAnswer enc;
  enc.Touch(0);
  AnswerPieces p = enc.Encode(blocks, nullptr);
  {
    AnswerFlusher flusher(database, std::chrono::seconds(60));
    int64_t a = newAnswer(), b = newAnswer();
    flusher.Submit(a, p);
    flusher.Submit(b, p);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(stored(a), "") << "written before the gather time";
    EXPECT_EQ(stored(b), "");
    flusher.Drain();
    EXPECT_EQ(stored(a), enc.Encoded());
    EXPECT_EQ(stored(b), enc.Encoded());
    flusher.Submit(newAnswer(), p);
  }  // stops with a write gathering
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
}

// A finished answer keeps its final content: pieces queued for it are
// dropped by Forget, and pieces that arrive after it finished are not
// written.
TEST_F(AnswerFlusherTest, FinishedAnswerKeepsItsFinalContent) {
  AnswerFlusher flusher(database);
  ai::Blocks blocks{textBlock("partial")};
  StreamingAnswer enc;
  enc.Touch(0);
  AnswerPieces early = enc.Encode(blocks, nullptr);

  int64_t forgotten = newAnswer();
  {
    auto hold = database.WriteBegin();
    flusher.Submit(forgotten, early);
    flusher.Forget(forgotten);
    hold.Rollback();
  }
  flusher.Drain();
  EXPECT_FALSE(db::StreamingAnswerPieces(database, forgotten)) << "nothing written for a forgotten answer";

  int64_t late = newAnswer();
  ASSERT_TRUE(test::Must(db::FinalizeStreamingMessageByID(database, late, "{\"blocks\":[]}")));
  flusher.Submit(late, early);
  flusher.Drain();
  EXPECT_FALSE(db::StreamingAnswerPieces(database, late));
  EXPECT_EQ(Text("SELECT content FROM chat_history WHERE id = ?", {late}), "{\"blocks\":[]}");
}

// A write that fails is reported once to each answer it carried, so that
// its executor hands over the whole answer again.
TEST_F(AnswerFlusherTest, FailedWriteIsReportedOncePerAnswer) {
  AnswerFlusher flusher(database);
  int64_t a = newAnswer(), b = newAnswer(), untouched = newAnswer();
  ai::Blocks blocks{textBlock("text")};
  StreamingAnswer enc;
  enc.Touch(0);
  AnswerPieces p = enc.Encode(blocks, nullptr);
  database.WriteExec("ALTER TABLE chat_answer_pieces RENAME TO pieces_away");
  {
    auto hold = database.WriteBegin();  // both go in one failing write
    flusher.Submit(a, p);
    flusher.Submit(b, p);
    hold.Rollback();
  }
  flusher.Drain();
  database.WriteExec("ALTER TABLE pieces_away RENAME TO chat_answer_pieces");
  EXPECT_TRUE(flusher.TakeFailed(a));
  EXPECT_FALSE(flusher.TakeFailed(a)) << "reported once";
  EXPECT_TRUE(flusher.TakeFailed(b));
  EXPECT_FALSE(flusher.TakeFailed(untouched));

  flusher.Submit(a, p);
  flusher.Drain();
  EXPECT_FALSE(flusher.TakeFailed(a));
  EXPECT_EQ(stored(a), enc.Encoded());
}

}  // namespace
