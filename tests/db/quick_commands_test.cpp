#include "support/db_fixture.h"
#include "db/quick_commands.h"

namespace fl::test {
namespace {

using PresetTest = DbTest;

TEST_F(PresetTest, QuickSendSortOrders) {
  auto a = db::AddChatQuickSend("a", "A");
  auto b = db::AddChatQuickSend("b", "B");
  auto c = db::AddChatQuickSend("c", "C");
  auto items = db::GetChatQuickSend();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].SortOrder, 0);
  EXPECT_EQ(items[1].SortOrder, 1);
  db::ReorderChatQuickSend({c, a, b});
  items = db::GetChatQuickSend();
  EXPECT_EQ(items[0].ID, c);
  EXPECT_EQ(items[1].ID, a);
  EXPECT_EQ(items[2].ID, b);
  auto d = db::AddChatQuickSend("d", "D");
  EXPECT_EQ(db::GetChatQuickSend().back().ID, d);
  EXPECT_EQ(db::GetChatQuickSend().back().SortOrder, 3);
  db::UpdateChatQuickSend(a, "a2", "A2");
  items = db::GetChatQuickSend();
  EXPECT_EQ(items[1].Label, "a2");
  EXPECT_EQ(items[1].SortOrder, 1) << "update keeps the sort order";
  EXPECT_NO_THROW(db::ReorderChatQuickSend({}));
  db::DeleteChatQuickSend(d);
  db::DeleteChatQuickSend(d);
  EXPECT_EQ(db::GetChatQuickSend().size(), 3u);
}

TEST_F(PresetTest, AutoExecuteMarkMovesAtomically) {
  auto a = db::AddQuickCommand("a", "ls", false, true);
  auto b = db::AddQuickCommand("b", "pwd", true, true);
  auto marked = [] {
    std::vector<int64_t> out;
    for (const auto& q : db::GetQuickCommands())
      if (q.AutoExecute) out.push_back(q.ID);
    return out;
  };
  EXPECT_EQ(marked(), std::vector<int64_t>{b});
  EXPECT_TRUE(db::GetQuickCommands()[1].Hidden);

  db::UpdateQuickCommand(a, "a", "ls -l", false, true);
  EXPECT_EQ(marked(), std::vector<int64_t>{a});

  // An update of a missing id is reported and takes no mark away.
  try {
    db::UpdateQuickCommand(9999, "x", "x", false, true);
    ADD_FAILURE() << "missing id reported as done";
  } catch (const sqlite::Error& e) {
    EXPECT_TRUE(e.NoRows());
  }
  EXPECT_EQ(marked(), std::vector<int64_t>{a});
  EXPECT_THROW(db::UpdateChatQuickSend(9999, "x", "x"), sqlite::Error);

  // A stored hidden value other than 0 or 1 reads as false.
  db::WriteExec("UPDATE terminal_quick_commands SET hidden = 2 WHERE id = ?", {b});
  EXPECT_FALSE(db::GetQuickCommands()[1].Hidden);
}

TEST_F(PresetTest, KeyLayoutReplacement) {
  db::ReplaceKeyConfig("key", {"esc", "tab", "ctrl"});
  db::ReplaceKeyConfig("symbol", {"|", "~"});
  auto keys = db::GetKeyConfig("key");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[2].KeyID, "ctrl");
  EXPECT_EQ(keys[2].SortOrder, 2);

  EXPECT_THROW(db::ReplaceKeyConfig("key", {"up", "up"}), sqlite::Error);
  EXPECT_EQ(db::GetKeyConfig("key").size(), 3u) << "a failed replacement keeps the old layout";

  db::ReplaceKeyConfig("key", {});
  EXPECT_TRUE(db::GetKeyConfig("key").empty());
  EXPECT_EQ(db::GetKeyConfig("symbol").size(), 2u);
  EXPECT_TRUE(db::GetKeyConfig("never").empty());
}

}  // namespace
}  // namespace fl::test
