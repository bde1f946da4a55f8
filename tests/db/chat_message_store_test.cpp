/*
 * Checks how chat messages are stored, streamed, paged and offered for indexing, using the
 * database that the DbTest fixture provides. The tests create a session, add messages under its
 * id, and read them back through the store's calls or plain SQL. A streaming answer begins as a
 * placeholder row, takes updates or pieces, and is either closed or finalised; once it is
 * finalised, late writes leave it unchanged. Steps within a test build on the rows written before
 * them, so their order matters.
 */
#include "support/db_fixture.h"
#include "db/chat_store.h"
#include "db/summaries.h"

namespace fl::test {
namespace {

using MessageStoreTest = DbTest;

// Counts copies, not bytes: 51 copies of a three-byte character make 153 bytes. Zero or a negative
// n gives an empty string.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each case gets its own session, so one title cannot leak into the next. The title comes from the
// text if there is any, then from the file names, then from the fallback.
TEST_F(MessageStoreTest, FirstUserMessageSetsTitle) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<std::string> files;
    std::string fallback;
    std::string want;
  };
  // The limit is 50 characters, with "..." added only when something was cut. The multibyte case
  // shows that characters are counted: 150 of its 153 bytes stay. File names are split at both
  // kinds of slash, and a path ending in a slash or a lone "." adds no name.
  const Case cases[] = {
      {"60 characters", Repeat("a", 60), {}, "", Repeat("a", 50) + "..."},
      {"exactly 50", Repeat("b", 50), {}, "", Repeat("b", 50)},
      {"51 multibyte", Repeat("\xe5\xad\x97", 51), {}, "", Repeat("\xe5\xad\x97", 50) + "..."},
      {"files", "", {"/a/b/one.txt", "C:\\x\\two.png", "/trailing/", "."}, "fb", "one.txt, two.png"},
      {"fallback", "", {}, "File message", "File message"},
      {"nothing", "", {}, "", ""},
      {"block content", R"({"blocks":[{"type":"text","text":"hi"}]})", {}, "", "hi"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The starting title "initial" matches no expected value, so each check proves that the title
    // was written. In the "nothing" case it is even replaced by an empty one.
    auto s = Must(db::CreateSession(database, "/p", "claude", "initial", "", "", "", ""));
    Must(db::AddChatMessage(database, "/p", "claude", s, "user", false, c.content, c.files, c.fallback));
    EXPECT_EQ(Must(db::GetSessionTitle(database, s)), c.want);
    Must(db::AddChatMessage(database, "/p", "claude", s, "user", false, "second message", {}, ""));
    EXPECT_EQ(Must(db::GetSessionTitle(database, s)), c.want) << "only the first message names the session";
  }
  // An answer comes first here, so the user's question is not the first message of the session and
  // the title stays.
  auto s = Must(db::CreateSession(database, "/p", "claude", "kept", "", "", "", ""));
  Must(db::AddChatMessage(database, "/p", "claude", s, "assistant", false, "answer first", {}, ""));
  Must(db::AddChatMessage(database, "/p", "claude", s, "user", false, "then a question", {}, ""));
  EXPECT_EQ(Must(db::GetSessionTitle(database, s)), "kept");
}

TEST_F(MessageStoreTest, DeletedSessionRefusesMessages) {
  auto s = Must(db::CreateSession(database, "/p", "claude", "t", "", "", "", ""));
  Must(db::DeleteSession(database, "/p", s));
  // The result is kept without Must because the error text itself is checked.
  auto refused = db::AddChatMessage(database, "/p", "claude", s, "user", false, "x", {}, "");
  EXPECT_EQ(refused.error(), "cannot add message to deleted session " + s);
  EXPECT_EQ(db::GetChatMessageCount(database, s), 0);
  // Only a session row marked deleted blocks the insert; an id with no session row at all is
  // accepted. The next call differs only in its role, so "system" is what gets it refused.
  EXPECT_GT(Must(db::AddChatMessage(database, "/p", "claude", "no-row", "user", false, "x", {}, "")), 0);
  EXPECT_FALSE(db::AddChatMessage(database, "/p", "claude", "no-row", "system", false, "x", {}, "").ok());
}

TEST_F(MessageStoreTest, PlaceholderProtocol) {
  auto s = Must(db::CreateSession(database, "/p", "claude", "t", "", "", "", ""));
  Must(db::AddChatMessage(database, "/p", "claude", s, "user", false, "q", {"/p/a.txt"}, ""));
  // The true flag makes this a streaming placeholder, and the returned id is what the later calls
  // must lead back to.
  auto id = Must(db::AddChatMessage(database, "/p", "claude", s, "assistant", true, R"({"blocks":[]})", {}, ""));
  EXPECT_EQ(db::GetStreamingMessageID(database, s), id);
  Must(db::UpdateStreamingMessage(database, "/p", "claude", s, R"({"blocks":[{"type":"text","text":"par"}]})"));
  // An update replaces the stored content instead of adding to it: "par" followed by "partial"
  // reads back as "partial", not "parpartial".
  Must(db::UpdateStreamingMessage(database, "/p", "claude", s, R"({"blocks":[{"type":"text","text":"partial"}]})"));
  auto page = Must(db::GetChatHistoryPaged(database, "/p", "claude", s, 20, 0));
  ASSERT_EQ(page.Messages.size(), 2u);
  EXPECT_TRUE(page.Messages[1].Streaming);
  EXPECT_EQ(model::ExtractPlainText(page.Messages[1].Content), "partial");
  EXPECT_EQ(page.Messages[0].Files, std::vector<std::string>{"/p/a.txt"});
  // The answer is still streaming, so it does not count as an assistant message yet.
  EXPECT_EQ(db::GetAssistantMessageCount(database, s), 0);

  // The mark is set first so that the 0 read after finalising proves a reset, not merely a mark
  // that was never set.
  Must(db::MarkMessageIndexed(database, id));
  EXPECT_EQ(Must(db::FinalizeStreamingMessage(database, "/p", "claude", s, R"({"blocks":[{"type":"text","text":"done"}]})")), id);
  auto r = database.ReadRow("SELECT streaming, indexed FROM chat_history WHERE id = ?", {id});
  EXPECT_EQ(r.Int(0), 0);
  EXPECT_EQ(r.Int(1), 0) << "a finalised answer is indexed again";
  // The id is still returned after streaming has ended, so a non-zero result does not prove that
  // an answer is in progress.
  EXPECT_EQ(db::GetStreamingMessageID(database, s), id);
  EXPECT_EQ(Must(db::GetMessageContent(database, id, s)), "done");
  // The session id must match the row as well; a mismatch gives empty text.
  EXPECT_EQ(Must(db::GetMessageContent(database, id, "other")), "");
  EXPECT_TRUE(db::SessionHasAssistant(database, s));
  EXPECT_EQ(Must(db::FinalizeStreamingMessage(database, "/p", "claude", s, "again")), 0) << "no streaming row left";
  EXPECT_EQ(Must(db::GetMessageContent(database, id, s)), "done");
  EXPECT_EQ(db::GetStreamingMessageID(database, "nobody"), 0);

  // A placeholder known by id: written while it streams, untouched after.
  auto byID = Must(db::AddChatMessage(database, "/p", "claude", s, "assistant", true, R"({"blocks":[]})", {}, ""));
  // With the first answer finalised, this is the only streaming row, which is why the list below
  // holds exactly one.
  Must(db::UpdateStreamingMessageByID(database, byID, "live"));
  auto streaming = Must(db::GetStreamingMessages(database, s));
  ASSERT_EQ(streaming.size(), 1u);
  EXPECT_EQ(streaming[0].ID, byID);
  EXPECT_EQ(streaming[0].Content, "live");
  EXPECT_TRUE(Must(db::FinalizeStreamingMessageByID(database, byID, "final")));
  EXPECT_FALSE(Must(db::FinalizeStreamingMessageByID(database, byID, "twice"))) << "a finished row is not finalised again";
  // The row is no longer streaming, so this text is dropped and "final" stays.
  Must(db::UpdateStreamingMessageByID(database, byID, "late"));
  EXPECT_EQ(Text("SELECT content FROM chat_history WHERE id = ?", {byID}), "final");

  // Closing an orphan ends streaming but keeps its index mark.
  auto orphan = Must(db::AddChatMessage(database, "/p", "claude", s, "assistant", true, "cut", {}, ""));
  Must(db::MarkMessageIndexed(database, orphan));
  Must(db::CloseStreamingMessage(database, orphan, "closed"));
  // Joins three columns into one string: content "closed", streaming 0 and indexed 1 give
  // "closed01".
  EXPECT_EQ(Text("SELECT content || streaming || indexed FROM chat_history WHERE id = ?", {orphan}), "closed01");
  EXPECT_TRUE(Must(db::GetStreamingMessages(database, s)).empty());
}

TEST_F(MessageStoreTest, HistoryPagesAndSummaries) {
  auto s = Must(db::CreateSession(database, "/p", "claude", "t", "", "", "", ""));
  std::vector<int64_t> ids;
  // Even numbers are user messages and odd ones answers, 15 of each. Multiples of three are stored
  // with backend "claude", the rest with "codex", so ids[2] belongs to "codex".
  for (int i = 0; i < 30; ++i)
    ids.push_back(Must(db::AddChatMessage(database, "/p", i % 3 ? "codex" : "claude", s, i % 2 ? "assistant" : "user", false,
                                           "m" + std::to_string(i), {}, "")));
  // Same session id but another project: session-wide reads include this row, project reads leave
  // it out.
  Must(db::AddChatMessage(database, "/q", "claude", s, "user", false, "other project", {}, ""));
  Must(db::SaveSummary(database, "chat_message", ids[1], "sum1"));
  // An empty summary is stored on purpose, to tell it apart from a message without one.
  Must(db::SaveSummary(database, "chat_message", ids[3], ""));

  // A last argument of 0 sets no upper bound, so the newest 20 of the 30 messages come back,
  // oldest first: ids[10] to ids[29]. Total is 31 because it also counts the row stored under
  // "/q".
  auto latest = Must(db::GetChatHistoryPaged(database, "/p", "claude", s, 20, 0));
  EXPECT_EQ(latest.Total, 31);
  ASSERT_EQ(latest.Messages.size(), 20u);
  EXPECT_EQ(latest.Messages.front().ID, ids[10]);
  EXPECT_EQ(latest.Messages.back().ID, ids[29]);

  // The bound is exclusive. Passing the first id of the previous page gives ids[0] to ids[9],
  // without repeating ids[10].
  auto before = Must(db::GetChatHistoryPaged(database, "/p", "claude", s, 20, ids[10]));
  ASSERT_EQ(before.Messages.size(), 10u);
  EXPECT_EQ(before.Messages.front().ID, ids[0]);
  EXPECT_EQ(before.Messages[1].Summary, std::optional<std::string>("sum1"));
  EXPECT_EQ(before.Messages[3].Summary, std::optional<std::string>(""));
  EXPECT_FALSE(before.Messages[0].Summary);
  EXPECT_FALSE(before.Messages[5].Summary);
  EXPECT_EQ(before.Messages[0].SessionID, s);
  // Paged rows leave the project path empty, while GetMessageByID below fills it in.
  EXPECT_EQ(before.Messages[0].ProjectPath, "");

  // All 30 rows return although 20 were stored with "codex", so the backend argument does not
  // filter here.
  EXPECT_EQ(Must(db::GetChatHistory(database, "/p", "claude", s)).size(), 30u);
  EXPECT_TRUE(Must(db::GetChatHistory(database, "/q2", "claude", s)).empty());
  EXPECT_EQ(Must(db::GetMessagesBySessionID(database, s)).size(), 31u);
  // The 15 user messages of "/p" plus the one of "/q".
  EXPECT_EQ(Must(db::GetUserMessageIndex(database, s)).size(), 16u);

  auto m = Must(db::GetMessageByID(database, ids[2]));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ProjectPath, "/p");
  EXPECT_EQ(m->SessionID, s);
  EXPECT_EQ(m->Backend, "codex");
  EXPECT_FALSE(Must(db::GetMessageByID(database, 999999)));
}

// The whole history read page by page is the history read at once, a
// streaming answer shown as its stored pieces; finishing it drops them.
TEST_F(MessageStoreTest, HistoryWalkedByPagesAndStreamingPieces) {
  auto sid = Must(db::CreateSession(database, "/p", "claude", "t", "", "", "user", ""));
  for (int i = 0; i < 23; ++i)
    Must(db::AddChatMessage(database, "/p", "claude", sid, i % 2 ? "assistant" : "user", false, "m" + std::to_string(i), {}, ""));
  int64_t live = Must(db::AddChatMessage(database, "/p", "claude", sid, "assistant", true, "{\"blocks\":[]}", {}, ""));
  // The number after the id is the index of the first piece written, and the last argument is how
  // many pieces remain. The second call rewrites piece 1 and keeps two, so "stale" at index 2
  // disappears and pieces 0 and 1 join into valid JSON.
  EXPECT_TRUE(Must(db::SaveStreamingPieces(database, live, 0, {"{\"blocks\":[{\"text\":\"gro", "wing\"}]}", "stale"}, 3)));
  EXPECT_TRUE(Must(db::SaveStreamingPieces(database, live, 1, {"wing\",\"type\":\"text\"}]}"}, 2))) << "later pieces go";

  auto whole = Must(db::GetChatHistory(database, "/p", "", sid));
  ASSERT_EQ(whole.size(), 24u);
  EXPECT_EQ(whole.back().Content, "{\"blocks\":[{\"text\":\"growing\",\"type\":\"text\"}]}");
  std::vector<int64_t> ids;
  std::vector<size_t> sizes;
  Must(db::ForEachChatHistoryPage(database, "/p", sid, 10, [&](std::vector<model::ChatMessage>& page) {
    sizes.push_back(page.size());
    // ids.size() is the number of messages seen on all pages so far, so it must be read before the
    // push to pick the matching entry of whole.
    for (size_t i = 0; i < page.size(); ++i) {
      EXPECT_EQ(page[i].Content, whole[ids.size()].Content);
      ids.push_back(page[i].ID);
    }
    return true;
  }));
  // 23 finished messages and one streaming answer make 24, hence 10, 10 and 4.
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 4}));
  ASSERT_EQ(ids.size(), whole.size());
  EXPECT_EQ(ids.back(), live);
  // Another project's walk sees nothing.
  size_t other = 0;
  Must(db::ForEachChatHistoryPage(database, "/q", sid, 10, [&](auto& page) { return (other += page.size()), true; }));
  EXPECT_EQ(other, 0u);

  EXPECT_TRUE(Must(db::FinalizeStreamingMessageByID(database, live, "final")));
  EXPECT_FALSE(Must(db::SaveStreamingPieces(database, live, 0, {"late"}, 1))) << "a final row takes no pieces";
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_answer_pieces"), 0);
  EXPECT_EQ(Must(db::GetMessageByID(database, live))->Content, "final");
}

TEST_F(MessageStoreTest, ManySummariesAreAttachedInSlices) {
  auto s = Must(db::CreateSession(database, "/p", "claude", "t", "", "", "", ""));
  {
    // One transaction spares a commit for each of the 2400 inserts. It must commit before the
    // history is read, as readers do not see uncommitted rows.
    auto tx = database.WriteBegin();
    for (int i = 0; i < 1200; ++i) {
      auto id = tx.Exec("INSERT INTO chat_history (project_path, role, content, session_id) VALUES ('/p', 'assistant', 'a', ?)",
                        {s}).lastInsertId;
      tx.Exec("INSERT INTO summaries (target_type, target_id, summary) VALUES ('chat_message', ?, 's')", {id});
    }
    tx.Commit();
  }
  auto all = Must(db::GetChatHistory(database, "/p", "claude", s));
  ASSERT_EQ(all.size(), 1200u);
  for (const auto& m : all) ASSERT_TRUE(m.Summary) << m.ID;
}

TEST_F(MessageStoreTest, UpdatesAndIndexFeed) {
  auto s = Must(db::CreateSession(database, "/p", "claude", "t", "", "", "", ""));
  auto a = Must(db::AddChatMessage(database, "/p", "claude", s, "user", false, "a", {}, ""));
  // Fixed times a day apart give a and b a certain order, which the feed and the time lookup below
  // depend on.
  database.WriteExec("UPDATE chat_history SET created_at = '2025-01-01 00:00:00' WHERE id = ?", {a});
  auto b = Must(db::AddChatMessage(database, "/p", "claude", s, "assistant", false, "b", {}, ""));
  database.WriteExec("UPDATE chat_history SET created_at = '2025-01-02 00:00:00' WHERE id = ?", {b});
  Must(db::AddChatMessage(database, "/p", "claude", s, "assistant", true, "streaming", {}, ""));

  Must(db::UpdateMessageContent(database, a, "edited"));
  EXPECT_EQ(Must(db::GetMessageContent(database, a, s)), "edited");
  EXPECT_EQ(db::UpdateMessageContent(database, 424242, "x").error(), "message 424242 not found")
      << "update of a missing message reported success";

  // Counts a and b; the streaming row is not offered for indexing.
  EXPECT_EQ(Must(db::UnindexedCount(database)), 2);
  auto feed = Must(db::GetUnindexedMessages(database, 5));
  ASSERT_EQ(feed.size(), 2u);
  // The feed starts with the newest message, and b is dated a day after a.
  EXPECT_EQ(feed[0].ID, b);
  Must(db::MarkMessageIndexed(database, b));
  EXPECT_EQ(Must(db::UnindexedCount(database)), 1);

  // Noon on 1 January lies between a and b, so a is the last message before it. The form with T
  // and Z must give the same answer, and a time before both gives 0.
  EXPECT_EQ(Must(db::GetMessageIDBeforeTime(database, "/p", "claude", s, "2025-01-01 12:00:00")), a);
  EXPECT_EQ(Must(db::GetMessageIDBeforeTime(database, "/p", "claude", s, "2025-01-01T12:00:00Z")), a);
  EXPECT_EQ(Must(db::GetMessageIDBeforeTime(database, "/p", "claude", s, "2024-01-01 00:00:00")), 0);
}

}  // namespace
}  // namespace fl::test
