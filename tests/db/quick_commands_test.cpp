/*
 * Runs stored presets (quick-send texts, terminal commands and key layouts) through add, update,
 * reorder, replace and delete, reading the lists back after the writes. Lists come back in a fixed
 * order, so the tests find items by index. Two rules need several rows changed together: a single
 * command holds the auto-execute mark, and a key layout is replaced as a whole or not at all.
 */
#include "support/db_fixture.h"
#include "db/quick_commands.h"

namespace fl::test {
namespace {

using PresetTest = DbTest;

TEST_F(PresetTest, QuickSendSortOrders) {
  auto a = Must(db::AddChatQuickSend(database, "a", "A"));
  auto b = Must(db::AddChatQuickSend(database, "b", "B"));
  auto c = Must(db::AddChatQuickSend(database, "c", "C"));
  auto items = Must(db::GetChatQuickSend(database));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].SortOrder, 0);
  EXPECT_EQ(items[1].SortOrder, 1);
  // The position in the list becomes the sort order: c gets 0, a 1 and b 2. The next added item
  // then goes to 3, one past the highest.
  Must(db::ReorderChatQuickSend(database, {c, a, b}));
  items = Must(db::GetChatQuickSend(database));
  EXPECT_EQ(items[0].ID, c);
  EXPECT_EQ(items[1].ID, a);
  EXPECT_EQ(items[2].ID, b);
  auto d = Must(db::AddChatQuickSend(database, "d", "D"));
  EXPECT_EQ(Must(db::GetChatQuickSend(database)).back().ID, d);
  EXPECT_EQ(Must(db::GetChatQuickSend(database)).back().SortOrder, 3);
  EXPECT_TRUE(Must(db::UpdateChatQuickSend(database, a, "a2", "A2")));
  items = Must(db::GetChatQuickSend(database));
  EXPECT_EQ(items[1].Label, "a2");
  EXPECT_EQ(items[1].SortOrder, 1) << "update keeps the sort order";
  EXPECT_TRUE(db::ReorderChatQuickSend(database, {}).ok());
  Must(db::DeleteChatQuickSend(database, d));
  EXPECT_TRUE(db::DeleteChatQuickSend(database, d).ok()) << "deleting a missing item is no error";
  EXPECT_EQ(Must(db::GetChatQuickSend(database)).size(), 3u);
}

TEST_F(PresetTest, AutoExecuteMarkMovesAtomically) {
  auto a = Must(db::AddQuickCommand(database, "a", "ls", false, true));
  // Both commands ask for the mark; adding b takes it from a, so marked() holds one id.
  auto b = Must(db::AddQuickCommand(database, "b", "pwd", true, true));
  auto marked = [&] {
    std::vector<int64_t> out;
    for (const auto& q : Must(db::GetQuickCommands(database)))
      if (q.AutoExecute) out.push_back(q.ID);
    return out;
  };
  EXPECT_EQ(marked(), std::vector<int64_t>{b});
  EXPECT_TRUE(Must(db::GetQuickCommands(database))[1].Hidden);

  EXPECT_TRUE(Must(db::UpdateQuickCommand(database, a, "a", "ls -l", false, true)));
  EXPECT_EQ(marked(), std::vector<int64_t>{a});

  // An update of a missing id is reported and takes no mark away.
  EXPECT_FALSE(Must(db::UpdateQuickCommand(database, 9999, "x", "x", false, true))) << "missing id reported as done";
  // The update must find its row before it clears other marks, or undo the clearing when there is
  // none.
  EXPECT_EQ(marked(), std::vector<int64_t>{a});
  EXPECT_FALSE(Must(db::UpdateChatQuickSend(database, 9999, "x", "x")));

  // A stored hidden value other than 0 or 1 reads as false.
  database.WriteExec("UPDATE terminal_quick_commands SET hidden = 2 WHERE id = ?", {b});
  // b was added hidden, so false here comes from the 2 and not from a default.
  EXPECT_FALSE(Must(db::GetQuickCommands(database))[1].Hidden);
}

TEST_F(PresetTest, KeyLayoutReplacement) {
  Must(db::ReplaceKeyConfig(database, "key", {"esc", "tab", "ctrl"}));
  Must(db::ReplaceKeyConfig(database, "symbol", {"|", "~"}));
  auto keys = Must(db::GetKeyConfig(database, "key"));
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[2].KeyID, "ctrl");
  EXPECT_EQ(keys[2].SortOrder, 2);

  // The second "up" breaks a unique constraint; the three old keys survive only if their removal
  // and the inserts succeed or fail together.
  auto dup = db::ReplaceKeyConfig(database, "key", {"up", "up"});
  EXPECT_NE(dup.error().find("UNIQUE"), std::string::npos) << dup.error();
  EXPECT_EQ(Must(db::GetKeyConfig(database, "key")).size(), 3u) << "a failed replacement keeps the old layout";

  // An empty list clears the one type and leaves the other alone.
  Must(db::ReplaceKeyConfig(database, "key", {}));
  EXPECT_TRUE(Must(db::GetKeyConfig(database, "key")).empty());
  EXPECT_EQ(Must(db::GetKeyConfig(database, "symbol")).size(), 2u);
  EXPECT_TRUE(Must(db::GetKeyConfig(database, "never")).empty());
}

}  // namespace
}  // namespace fl::test
