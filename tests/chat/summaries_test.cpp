/*
 * Covers the path from a finished chat answer to its stored summary: choosing the concluding text
 * among the content blocks, then saving it as it stands ("simple") or passing it to a summarizer
 * ("ai"). The fixture tests store an assistant message with answer(), run OnCompleted for its
 * session and read the outcome back from a temporary database. Announcements are collected in a
 * list under a mutex. In "ai" mode Stop has to come before the checks, which need the work
 * finished; "simple" results are checked right after OnCompleted.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "chat/summaries.h"
#include "db/chat_store.h"
#include "db/database.h"
#include "db/summaries.h"
#include "support/support.h"

namespace fl::chat {
namespace {

model::ContentBlock text(const std::string& t) {
  model::ContentBlock b;
  b.Type = "text";
  b.Text = t;
  return b;
}
model::ContentBlock tool() {
  model::ContentBlock b;
  b.Type = "tool_use";
  b.Name = "Read";
  b.ID = "t1";
  return b;
}

// Blank text does not count, so the first case skips "" and takes "second", the first real text
// after the tool, although a longer one follows. Without tools the longest text wins and the
// earlier one on a tie: "abcd" and "wxyz" both have four characters.
TEST(ChatSummaryText, LastConclusion) {
  struct Case {
    const char* name;
    std::vector<model::ContentBlock> blocks;
    std::string want;
  } cases[] = {
      {"after the last tool", {text("first"), tool(), text(""), text("second"), text("third, longer")}, "second"},
      {"longest without tools", {text("ab"), text("abcd"), text("wxyz")}, "abcd"},
      {"no text after the tool", {text("only before"), tool()}, "only before"},
      {"nothing", {tool()}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractLastAnswerFromBlocks(c.blocks), c.want) << c.name;
}

class FakeSummarizer : public TaskSummarizer {
 public:
  // The reply carries the length of the text received, so "short: 300" shows that all 300
  // characters arrived. A failing call is counted too. The plain fields are set before a
  // ChatSummaries starts and read after its Stop.
  Result<std::string> Summarize(const ContextPtr&, const std::string& t, const std::string& language) override {
    calls++;
    lastLanguage = language;
    if (fail) return Err("backend down");
    return "short: " + std::to_string(t.size());
  }
  std::atomic<int> calls{0};
  std::string lastLanguage = "unset";
  bool fail = false;
};

class SummariesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(database.Open(dir.str(), true).ok());
    sid = *db::CreateSession(database, "/p", "claude", "t", "", "", "default", "chat");
  }
  void TearDown() override { database.Close(); }
  int64_t answer(const std::vector<model::ContentBlock>& blocks) {
    model::Json list = model::Json::array();
    for (const auto& b : blocks) {
      model::Json j;
      to_json(j, b);
      list.push_back(j);
    }
    return *db::AddChatMessage(database, "/p", "claude", sid, "assistant", false, model::Json{{"blocks", list}}.dump(), {}, "");
  }
  // Announce captures the fixture, so a ChatSummaries built from these options must not outlive
  // the test.
  ChatSummaries::Options opts(const std::string& mode) {
    ChatSummaries::Options o;
    o.DB = &database;
    o.Mode = mode;
    o.Summarizer = fake;
    o.Announce = [this](const SummaryUpdate& u) {
      std::lock_guard lk(mu);
      announced.push_back(u);
    };
    return o;
  }
  size_t announcedCount() {
    std::lock_guard lk(mu);
    return announced.size();
  }

  test::TempDir dir;
  db::Database database;
  std::string sid;
  std::shared_ptr<FakeSummarizer> fake = std::make_shared<FakeSummarizer>();
  std::mutex mu;
  std::vector<SummaryUpdate> announced;
};

TEST_F(SummariesTest, SimpleModeStoresAndAnnouncesTheConclusion) {
  int64_t id = answer({text("looking"), tool(), text("done: all green")});
  ChatSummaries s(opts("simple"));
  s.OnCompleted(sid);
  EXPECT_EQ(db::GetSummary(database, "chat_message", id), "done: all green");
  ASSERT_EQ(announcedCount(), 1u);
  EXPECT_EQ(announced[0].TargetID, id);
  EXPECT_EQ(announced[0].ProjectPath, "/p");
  EXPECT_EQ(announced[0].SessionID, sid);
  s.OnCompleted(sid);  // already summarised
  EXPECT_EQ(announcedCount(), 1u);
}

// The summary must be absent here, which differs from the empty one that "ai" mode stores for a
// short answer.
TEST_F(SummariesTest, OffOrDisabledMakesNothing) {
  int64_t id = answer({text("x")});
  auto o = opts("simple");
  o.Enabled = false;
  ChatSummaries(o).OnCompleted(sid);
  ChatSummaries(opts("")).OnCompleted(sid);
  EXPECT_FALSE(db::GetSummary(database, "chat_message", id));
  EXPECT_EQ(announcedCount(), 0u);
}

// A new ChatSummaries per step shows that what is done or still open is remembered in the
// database, not in the object.
TEST_F(SummariesTest, ModelMadeSummaries) {
  // Below 300 characters: an empty summary marks it done, without a call.
  int64_t shortID = answer({text(std::string(299, 's'))});
  {
    ChatSummaries s(opts("ai"));
    s.OnCompleted(sid);
    s.Stop();
  }
  EXPECT_EQ(db::GetSummary(database, "chat_message", shortID), "");
  EXPECT_EQ(fake->calls, 0);
  EXPECT_EQ(announcedCount(), 0u);

  int64_t longID = answer({text(std::string(300, 'l'))});
  fake->fail = true;
  {
    ChatSummaries s(opts("ai"));
    s.OnCompleted(sid);
    s.Stop();
  }
  EXPECT_FALSE(db::GetSummary(database, "chat_message", longID));  // tried again next time
  EXPECT_EQ(announcedCount(), 0u);
  fake->fail = false;
  {
    ChatSummaries s(opts("ai"));
    s.OnCompleted(sid);
    s.Stop();
  }
  // One failed and one successful call for the 300-character answer; the 299-character one added
  // none.
  EXPECT_EQ(fake->calls, 2);
  EXPECT_EQ(fake->lastLanguage, "");
  EXPECT_EQ(db::GetSummary(database, "chat_message", longID), "short: 300");
  ASSERT_EQ(announcedCount(), 1u);
  EXPECT_EQ(announced[0].Summary, "short: 300");
}

// New settings reach the next completion: the scheduler's runs and the chat
// turns summarise with whatever the last Reconfigure installed.
TEST_F(SummariesTest, ReconfigureSwapsModeAndSummarizer) {
  ChatSummaries s(opts(""));
  int64_t first = answer({text(std::string(300, 'a'))});
  s.OnCompleted(sid);
  EXPECT_FALSE(db::GetSummary(database, "chat_message", first)) << "no mode: nothing";
  auto other = std::make_shared<FakeSummarizer>();
  // The first completion stored nothing, not even an empty marker, so the same message is still
  // open for the new summarizer.
  s.Reconfigure("ai", true, other);
  s.OnCompleted(sid);
  s.Stop();
  EXPECT_EQ(other->calls, 1);
  EXPECT_EQ(fake->calls, 0);
  EXPECT_EQ(db::GetSummary(database, "chat_message", first), "short: 300");
}

}  // namespace
}  // namespace fl::chat
