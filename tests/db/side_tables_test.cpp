/*
 * Checks the tables that sit beside the chat messages (summaries, tool calls, metadata, raw
 * replies) and the list of recent projects. The message tables are mostly tested by writing the
 * same key twice and reading back what the second write replaced. The project tests work on real
 * folders, because the list drops paths that no longer exist, and on HOME, which is saved before
 * each test and put back afterwards. Access times are shifted by hand to give the list a definite
 * order.
 */
#include <cstdlib>
#include <filesystem>

#include "support/db_fixture.h"
#include "model/config.h"
#include "db/chat_store.h"
#include "db/projects.h"
#include "db/summaries.h"
#include "db/tool_calls.h"

namespace fl::test {
namespace {

using SideTableTest = DbTest;

TEST_F(SideTableTest, Summaries) {
  EXPECT_FALSE(db::GetSummary(database, "chat_message", 1));
  Must(db::SaveSummary(database, "chat_message", 1, "first"));
  // Same type and ID: the text is replaced and no row is added, hence the count of 1.
  Must(db::SaveSummary(database, "chat_message", 1, "second"));
  EXPECT_EQ(db::GetSummary(database, "chat_message", 1), std::optional<std::string>("second"));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM summaries"), 1);
  // An empty summary is a stored value and stays distinct from having none.
  Must(db::SaveSummary(database, "chat_message", 2, ""));
  EXPECT_EQ(db::GetSummary(database, "chat_message", 2), std::optional<std::string>(""));
  Must(db::SaveTTSSummaryByMessageID(database, 5, "read me"));
  EXPECT_EQ(db::GetTTSSummaryByMessageID(database, 5), std::optional<std::string>("read me"));
  database.Close();
  EXPECT_FALSE(db::GetTTSSummaryByMessageID(database, 5)) << "a database error reads as not found";
}

TEST_F(SideTableTest, ToolCallUpserts) {
  auto s = Must(db::CreateSession(database, "/p", "claude", "t", "", "", "", ""));
  auto m1 = Must(db::AddChatMessage(database, "/p", "claude", s, "assistant", true, R"({"blocks":[]})", {}, ""));
  auto m2 = Must(db::AddChatMessage(database, "/p", "claude", s, "assistant", false, "x", {}, ""));
  Must(db::UpsertToolCall(database, m1, s, "t1", "Bash", "first output", R"({"command":"ls"})", "", "", false));
  // Same message and tool ID, so the row is updated: the empty output keeps "first output" and the
  // name stays "Bash", while status, summary and the done flag take the new values.
  Must(db::UpsertToolCall(database, m1, s, "t1", "Renamed", "", R"({"command":"ls -l"})", "success", "ran ls", true));
  auto r = Must(db::GetToolCall(database, "t1", m1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Output, "first output");
  EXPECT_EQ(r->Name, "Bash");
  EXPECT_EQ(r->Status, "success");
  EXPECT_TRUE(r->Done);
  EXPECT_EQ(r->Summary, "ran ls");
  Must(db::UpsertToolCall(database, m1, s, "t1", "Bash", "second output", "{}", "success", "", true));
  EXPECT_EQ(Must(db::GetToolCall(database, "t1", m1))->Output, "second output");

  // The key is the message together with the tool ID, so "t1" under m2 becomes a second row.
  Must(db::UpsertToolCall(database, m2, s, "t1", "Bash", "", "{}", "", "", false));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_tool_calls"), 2);
  EXPECT_FALSE(Must(db::GetToolCall(database, "t9", m1)));

  // The stored input is text; the conversion parses it into an object. The first key also pins the
  // order in which the fields are written.
  model::Json j = *Must(db::GetToolCall(database, "t1", m1));
  EXPECT_TRUE(j["input"].is_object());
  EXPECT_EQ(j.begin().key(), "id");

  // No message has this ID, so the write fails. rfind from position 0 matches only a prefix, so 0
  // means the error starts with the function's name.
  auto orphan = db::UpsertToolCall(database, 999999, s, "t", "Bash", "", "{}", "", "", false);
  EXPECT_EQ(orphan.error().rfind("UpsertToolCall: ", 0), 0u) << orphan.error();
}

TEST_F(SideTableTest, MetadataAndRawOutput) {
  auto s = Must(db::CreateSession(database, "/p", "claude", "t", "", "", "", ""));
  auto m = Must(db::AddChatMessage(database, "/p", "claude", s, "assistant", false, "x", {}, ""));
  ai::Metadata meta;
  meta.Model = "m1";
  meta.CostUSD = 0.5;
  meta.IsError = true;
  // Message ID 0 and null metadata are both accepted without an error and write nothing.
  Must(db::SaveMetadata(database, 0, &meta));
  Must(db::SaveMetadata(database, m, nullptr));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_metadata"), 0);
  Must(db::SaveMetadata(database, m, &meta));
  meta.Model = "m2";
  Must(db::SaveMetadata(database, m, &meta));
  // typeof shows how SQLite stored the cost: as a real number, not as text.
  auto r = database.ReadRow("SELECT model, cost_usd, typeof(cost_usd), is_error FROM chat_metadata WHERE message_id = ?", {m});
  EXPECT_EQ(r.Text(0), "m2");
  EXPECT_DOUBLE_EQ(r.Real(1), 0.5);
  EXPECT_EQ(r.Text(2), "real");
  EXPECT_EQ(r.Int(3), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_metadata"), 1);

  Must(db::SaveRawResponse(database, s, m, "claude", "raw text"));
  EXPECT_EQ(Text("SELECT raw_output FROM ai_raw_responses WHERE message_id = ?", {m}), "raw text");
}

struct ProjectTest : DbTest {
  void SetUp() override {
    DbTest::SetUp();
    const char* h = std::getenv("HOME");
    // Copied into a string because a later setenv may invalidate the pointer, and null must not
    // reach the string constructor.
    savedHome = h ? h : "";
  }
  // HOME belongs to the whole process, so later tests would otherwise see the value set here.
  void TearDown() override {
    ::setenv("HOME", savedHome.c_str(), 1);
    DbTest::TearDown();
  }
  void SetHome(const std::string& h) { ::setenv("HOME", h.c_str(), 1); }
  std::string Folder(const std::string& name) {
    auto p = dir.path() / name;
    std::filesystem::create_directories(p);
    return p.string();
  }
  // Spreads access times one second apart without waiting.
  void Age(const std::string& path, int secondsAgo) {
    // SQLite takes the shift as a text modifier: 5 becomes "-5 seconds".
    database.WriteExec("UPDATE recent_projects SET accessed_at = datetime('now', ?) WHERE project_path = ?",
                  {"-" + std::to_string(secondsAgo) + " seconds", path});
  }
  std::string savedHome;
  const int64_t maxCount = 3;
  const std::vector<std::string> roots{"/"};
};

TEST_F(ProjectTest, RecentListTrimsAndDropsStaleFolders) {
  std::vector<std::string> ps{Folder("a"), Folder("b"), Folder("c"), Folder("d")};
  for (size_t i = 0; i < ps.size(); ++i) {
    Must(db::AddRecentProject(database, ps[i], maxCount));
    // Ages run from 10 seconds for the first folder to 7 for the last, so adding the fourth one
    // pushes out "a", the oldest.
    Age(ps[i], int(10 - i));
  }
  auto list = Must(db::GetRecentProjects(database, maxCount));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (std::vector<std::string>{ps[3], ps[2], ps[1]}));

  // Adding a known path renews its access time and moves it to the front; the number of rows stays
  // 3.
  Must(db::AddRecentProject(database, ps[1], maxCount));
  EXPECT_EQ(Must(db::GetRecentProjects(database, maxCount))->front(), ps[1]);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM recent_projects"), 3);

  // Reading the list also deletes the row of a folder that has vanished, so the count falls from 3
  // to 2.
  std::filesystem::remove_all(ps[2]);
  EXPECT_EQ(*Must(db::GetRecentProjects(database, maxCount)), (std::vector<std::string>{ps[1], ps[3]}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM recent_projects"), 2);

  EXPECT_EQ(db::RecentProjectsMaxCount(0), 10);
  EXPECT_EQ(db::RecentProjectsMaxCount(-4), 10);
}

TEST_F(ProjectTest, DefaultProjectFallbacks) {
  SetHome("/home/someone");
  EXPECT_EQ(Must(db::GetDefaultProject(database, maxCount, roots)), "/home/someone");
  auto a = Folder("a");
  auto b = Folder("b");
  Must(db::AddRecentProject(database, a, maxCount));
  // Makes "a" older than "b", which the fallback to the newest folder below depends on.
  Age(a, 5);
  Must(db::SetDefaultProject(database, b, maxCount));
  EXPECT_EQ(Must(db::GetDefaultProject(database, maxCount, roots)), b);
  Must(db::SetDefaultProject(database, a, maxCount));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM recent_projects WHERE is_default = 1"), 1);
  Must(db::AddRecentProject(database, a, maxCount));
  EXPECT_EQ(Text("SELECT project_path FROM recent_projects WHERE is_default = 1"), a) << "re-adding keeps the mark";

  std::filesystem::remove_all(a);
  EXPECT_EQ(Must(db::GetDefaultProject(database, maxCount, roots)), b) << "a vanished default falls back to the newest folder";
  // The fallback to "b" is only an answer: it does not mark "b" as the default.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM recent_projects WHERE is_default = 1"), 0);

  Must(db::RemoveRecentProject(database, b));
  EXPECT_EQ(Must(db::GetDefaultProject(database, maxCount, roots)), "/home/someone");
}

}  // namespace
}  // namespace fl::test
