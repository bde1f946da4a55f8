#include "support/db_fixture.h"
#include "db/quick_commands.h"

namespace fl::test {
namespace {

using PresetTest = DbTest;

TEST_F(PresetTest, QuickSendSortOrders) {
  auto a = Must(db::AddChatQuickSend("a", "A"));
  auto b = Must(db::AddChatQuickSend("b", "B"));
  auto c = Must(db::AddChatQuickSend("c", "C"));
  auto items = Must(db::GetChatQuickSend());
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].SortOrder, 0);
  EXPECT_EQ(items[1].SortOrder, 1);
  Must(db::ReorderChatQuickSend({c, a, b}));
  items = Must(db::GetChatQuickSend());
  EXPECT_EQ(items[0].ID, c);
  EXPECT_EQ(items[1].ID, a);
  EXPECT_EQ(items[2].ID, b);
  auto d = Must(db::AddChatQuickSend("d", "D"));
  EXPECT_EQ(Must(db::GetChatQuickSend()).back().ID, d);
  EXPECT_EQ(Must(db::GetChatQuickSend()).back().SortOrder, 3);
  EXPECT_TRUE(Must(db::UpdateChatQuickSend(a, "a2", "A2")));
  items = Must(db::GetChatQuickSend());
  EXPECT_EQ(items[1].Label, "a2");
  EXPECT_EQ(items[1].SortOrder, 1) << "update keeps the sort order";
  EXPECT_TRUE(db::ReorderChatQuickSend({}).ok());
  Must(db::DeleteChatQuickSend(d));
  EXPECT_TRUE(db::DeleteChatQuickSend(d).ok()) << "deleting a missing item is no error";
  EXPECT_EQ(Must(db::GetChatQuickSend()).size(), 3u);
}

TEST_F(PresetTest, AutoExecuteMarkMovesAtomically) {
  auto a = Must(db::AddQuickCommand("a", "ls", false, true));
  auto b = Must(db::AddQuickCommand("b", "pwd", true, true));
  auto marked = [] {
    std::vector<int64_t> out;
    for (const auto& q : Must(db::GetQuickCommands()))
      if (q.AutoExecute) out.push_back(q.ID);
    return out;
  };
  EXPECT_EQ(marked(), std::vector<int64_t>{b});
  EXPECT_TRUE(Must(db::GetQuickCommands())[1].Hidden);

  EXPECT_TRUE(Must(db::UpdateQuickCommand(a, "a", "ls -l", false, true)));
  EXPECT_EQ(marked(), std::vector<int64_t>{a});

  // An update of a missing id is reported and takes no mark away.
  EXPECT_FALSE(Must(db::UpdateQuickCommand(9999, "x", "x", false, true))) << "missing id reported as done";
  EXPECT_EQ(marked(), std::vector<int64_t>{a});
  EXPECT_FALSE(Must(db::UpdateChatQuickSend(9999, "x", "x")));

  // A stored hidden value other than 0 or 1 reads as false.
  db::WriteExec("UPDATE terminal_quick_commands SET hidden = 2 WHERE id = ?", {b});
  EXPECT_FALSE(Must(db::GetQuickCommands())[1].Hidden);
}

TEST_F(PresetTest, KeyLayoutReplacement) {
  Must(db::ReplaceKeyConfig("key", {"esc", "tab", "ctrl"}));
  Must(db::ReplaceKeyConfig("symbol", {"|", "~"}));
  auto keys = Must(db::GetKeyConfig("key"));
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[2].KeyID, "ctrl");
  EXPECT_EQ(keys[2].SortOrder, 2);

  auto dup = db::ReplaceKeyConfig("key", {"up", "up"});
  EXPECT_NE(dup.error().find("UNIQUE"), std::string::npos) << dup.error();
  EXPECT_EQ(Must(db::GetKeyConfig("key")).size(), 3u) << "a failed replacement keeps the old layout";

  Must(db::ReplaceKeyConfig("key", {}));
  EXPECT_TRUE(Must(db::GetKeyConfig("key")).empty());
  EXPECT_EQ(Must(db::GetKeyConfig("symbol")).size(), 2u);
  EXPECT_TRUE(Must(db::GetKeyConfig("never")).empty());
}

}  // namespace
}  // namespace fl::test
