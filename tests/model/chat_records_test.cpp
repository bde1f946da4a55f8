/*
 * Pins the JSON text of content blocks, sessions and messages, and the plain text drawn from
 * stored message content. Output is compared as dumped strings, so key order and left-out keys
 * matter as much as values. A tool block is written in a slim form without input and output unless
 * its name is one of the interactive ones; blocks of other types keep the full form. Text
 * extraction hands its argument back unchanged when it gets no block text out of it.
 */
#include <gtest/gtest.h>

// Blocks are built with designated initializers naming only the fields a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "model/chat.h"

namespace fl::model {
namespace {

std::string Dump(const ContentBlock& b) { return Json(b).dump(); }

TEST(ContentBlockJSON, FormsFollowTheBlock) {
  ContentBlock text{.Type = "text", .Text = "hi"};
  // Sets both input and output, the two keys the slim form drops, so that copies of this block
  // under other names reveal which form was chosen.
  ContentBlock bash{.Type = "tool_use", .Name = "Bash", .ID = "t1", .Input = Json{{"command", "ls"}},
                    .Output = "files", .Status = "success", .Done = true, .Summary = "ls",
                    .DisplayName = "Run", .FilePath = "/p"};
  auto ask = bash;
  ask.Name = "AskUserQuestion";
  auto askLower = bash;
  // Interactive names match without regard to case, but the letters must agree: "askuserquestion"
  // counts, while "ask_user_question" below does not.
  askLower.Name = "askuserquestion";
  auto permUpper = bash;
  permUpper.Name = "PERMISSIONAPPROVAL";
  auto underscored = bash;
  underscored.Name = "ask_user_question";
  auto capitalType = bash;
  // The type, unlike the name, is compared with case. "TOOL_USE" is not taken as a tool block, so
  // Bash keeps its input and output here.
  capitalType.Type = "TOOL_USE";
  ContentBlock slimNotDone{.Type = "tool_use", .Name = "Read", .ID = "t2"};
  ContentBlock interactiveNoInput{.Type = "tool_use", .Name = "AskUserQuestion", .ID = "t3"};

  const std::string interactive =
      R"({"type":"tool_use","name":"%s","id":"t1","input":{"command":"ls"},"output":"files","status":"success","done":true,"summary":"ls","display_name":"Run","file_path":"/p"})";
  auto withName = [&](const std::string& n) {
    std::string s = interactive;
    // The "%s" is a plain marker, not a printf format; 2 is its length. If the marker were absent,
    // find would return npos and replace would throw.
    s.replace(s.find("%s"), 2, n);
    return s;
  };
  const std::string slim =
      R"({"type":"tool_use","name":"%s","id":"t1","status":"success","done":true,"summary":"ls","display_name":"Run","file_path":"/p"})";
  auto slimName = [&](const std::string& n) {
    std::string s = slim;
    s.replace(s.find("%s"), 2, n);
    return s;
  };

  struct Case {
    const char* name;
    ContentBlock block;
    std::string want;
  };
  // Empty text fields are left out, but "done" is written even when false. The full form also
  // writes "input", as null when the block has none, whereas the slim form has no such key at all.
  const Case cases[] = {
      {"text", text, R"({"type":"text","text":"hi","input":null,"done":false})"},
      {"ordinary tool is slim", bash, slimName("Bash")},
      {"AskUserQuestion", ask, withName("AskUserQuestion")},
      {"lower-case interactive", askLower, withName("askuserquestion")},
      {"upper-case permission", permUpper, withName("PERMISSIONAPPROVAL")},
      {"underscored name is slim", underscored, slimName("ask_user_question")},
      {"capital type is full",
       capitalType,
       R"({"type":"TOOL_USE","name":"Bash","id":"t1","input":{"command":"ls"},"output":"files","status":"success","done":true,"summary":"ls","display_name":"Run","file_path":"/p"})"},
      {"slim not done", slimNotDone, R"({"type":"tool_use","name":"Read","id":"t2","done":false})"},
      {"interactive without input", interactiveNoInput,
       R"({"type":"tool_use","name":"AskUserQuestion","id":"t3","input":null,"done":false})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Dump(c.block), c.want) << c.name;
}

TEST(ContentBlockJSON, ReadsPartialBlocks) {
  auto b = Json::parse(R"({"type":"warning","text":"t","reason":"restart"})").get<ContentBlock>();
  EXPECT_EQ(b.Type, "warning");
  EXPECT_EQ(b.Reason, "restart");
  // Keys missing from the JSON leave their fields at the defaults: not done, and no input at all.
  EXPECT_FALSE(b.Done);
  EXPECT_FALSE(b.Input);
  auto full = Json::parse(R"({"type":"tool_use","name":"Bash","input":{"a":1},"done":true,"display_name":"D"})").get<ContentBlock>();
  EXPECT_TRUE(full.Done);
  // Must be an ASSERT, because the next line dereferences the input.
  ASSERT_TRUE(full.Input);
  EXPECT_EQ((*full.Input)["a"], 1);
  EXPECT_EQ(full.DisplayName, "D");
}

TEST(ExtractPlainText, Cases) {
  struct Case {
    const char* name;
    std::string content;
    std::string want;
  };
  const std::string placeholder = R"({"blocks":[]})";
  const std::string toolsOnly = R"({"blocks":[{"type":"tool_use","name":"Bash","id":"1","done":true}]})";
  // Content is unpacked only when it starts with {"blocks": exactly as stored. A leading space or
  // a metadata key in front returns the raw string, even though the JSON is valid and holds text.
  // Broken JSON also comes back as it is, without an exception. Texts are joined by a blank line,
  // so "one" and "two" give "one\n\ntwo", and empty texts are dropped before joining, so no stray
  // separator is left.
  const Case cases[] = {
      {"short plain", "hello", "hello"},
      {"plain", "just a longer message", "just a longer message"},
      {"placeholder", placeholder, placeholder},
      {"only tools", toolsOnly, toolsOnly},
      {"two texts around a tool",
       R"({"blocks":[{"type":"text","text":"one"},{"type":"tool_use","name":"Bash"},{"type":"text","text":"two"}],"metadata":{}})",
       "one\n\ntwo"},
      {"leading space", R"( {"blocks":[{"type":"text","text":"x"}]})", R"( {"blocks":[{"type":"text","text":"x"}]})"},
      {"metadata first", R"({"metadata":{},"blocks":[{"type":"text","text":"x"}]})",
       R"({"metadata":{},"blocks":[{"type":"text","text":"x"}]})"},
      {"broken json", R"({"blocks":[{"type":"text")", R"({"blocks":[{"type":"text")"},
      {"blocks not a list", R"({"blocks":{"type":"text"}})", R"({"blocks":{"type":"text"}})"},
      {"empty text skipped", R"({"blocks":[{"type":"text","text":""},{"type":"text","text":"b"}]})", "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractPlainText(c.content), c.want) << c.name;
}

TEST(ChatRecordsJSON, SessionAndMessageKeys) {
  ChatSession s;
  s.ID = "id1";
  s.Title = "t";
  s.Backend = "claude";
  s.CreatedAt = std::chrono::system_clock::from_time_t(1735732800);  // 2025-01-01T12:00:00Z
  // The fraction loses its trailing zeros: 250 ms is printed as ".25", and a whole second has no
  // fraction at all.
  s.UpdatedAt = s.CreatedAt + std::chrono::milliseconds(250);
  s.UnreadCount = 2;
  // Set on purpose although the expected JSON has no key for it: the last read time is not written
  // out.
  s.LastReadAt = s.CreatedAt;
  EXPECT_EQ(Json(s).dump(),
            R"({"id":"id1","title":"t","backend":"claude","createdAt":"2025-01-01T12:00:00Z","updatedAt":"2025-01-01T12:00:00.25Z","unreadCount":2})");

  ChatMessage m;
  m.Role = "user";
  m.Content = "c";
  m.Files = {"a"};
  m.CreatedAt = s.CreatedAt;
  // A summary that was set to an empty string is still written, unlike the empty text fields of a
  // content block.
  m.Summary = "";
  EXPECT_EQ(Json(m).dump(), R"({"role":"user","content":"c","files":["a"],"createdAt":"2025-01-01T12:00:00Z","summary":""})");
}

}  // namespace
}  // namespace fl::model
