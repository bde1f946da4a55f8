/*
 * Checks how a replayed run of session updates folds into stored chat messages. The tests build
 * updates as JSON, pass them to FoldReplay in arrival order, then compare the roles and parse the
 * content of the messages that come back. A last test covers where CutTitle shortens a title.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "chat/acp_import.h"

namespace fl::chat {
namespace {

using json = nlohmann::json;

json chunk(const std::string& kind, const std::string& text) {
  return json{{"sessionUpdate", kind}, {"content", {{"type", "text"}, {"text", text}}}};
}

std::vector<std::string> roles(const std::vector<PersistedMessage>& v) {
  std::vector<std::string> out;
  for (const auto& m : v) out.push_back(m.Role);
  return out;
}

TEST(FoldReplay, RunsOfOneRoleBecomeOneMessage) {
  auto out = FoldReplay({chunk("user_message_chunk", "hello "), chunk("user_message_chunk", "there"),
                         chunk("agent_thought_chunk", "hmm"), chunk("agent_message_chunk", "an "),
                         chunk("agent_message_chunk", "answer")});
  // Thought and answer chunks share the assistant role, so they land in one message as separate
  // blocks.
  ASSERT_EQ(roles(out), (std::vector<std::string>{"user", "assistant"}));
  auto user = json::parse(out[0].Content);
  ASSERT_EQ(user["blocks"].size(), 1u) << out[0].Content;
  EXPECT_EQ(user["blocks"][0]["type"], "text");
  EXPECT_EQ(user["blocks"][0]["text"], "hello there");
  EXPECT_FALSE(user.contains("metadata"));
  auto answer = json::parse(out[1].Content);
  EXPECT_EQ(answer["metadata"], (json{{"transport", "acp-stdio"}}));
  ASSERT_EQ(answer["blocks"].size(), 2u) << out[1].Content;
  EXPECT_EQ(answer["blocks"][0]["type"], "thinking");
  EXPECT_EQ(answer["blocks"][1]["text"], "an answer");
}

TEST(FoldReplay, AnUpdateBetweenUserChunksSplitsThemAndFoldsNothing) {
  json commands{{"sessionUpdate", "available_commands_update"}, {"availableCommands", json::array()}};
  json image{{"sessionUpdate", "user_message_chunk"}, {"content", {{"type", "image"}, {"data", "x"}}}};
  // The commands update yields no message but ends the first user run; the trailing image chunk
  // adds no third message.
  auto out = FoldReplay({chunk("user_message_chunk", "one"), commands, chunk("user_message_chunk", "two"), image});
  EXPECT_EQ(roles(out), (std::vector<std::string>{"user", "user"}));
  EXPECT_TRUE(FoldReplay({}).empty());
  EXPECT_TRUE(FoldReplay({commands, image}).empty());
}

TEST(FoldReplay, TitlesAreCutAtFiftyCodePoints) {
  std::string fifty(50, 'a');
  EXPECT_EQ(CutTitle(fifty), fifty);
  EXPECT_EQ(CutTitle(fifty + "b"), fifty + "...");
  std::string wide;
  // One three-byte UTF-8 character per pass: 51 characters make 153 bytes, and the cut after 50
  // falls at byte 150. Counting bytes would split a character.
  for (int i = 0; i < 51; i++) wide += "\xe5\xad\x97";
  EXPECT_EQ(CutTitle(wide), wide.substr(0, 150) + "...");
}

}  // namespace
}  // namespace fl::chat
