#include <gtest/gtest.h>

#include "ai/blocks.h"

using namespace fl::ai;
using fl::model::ContentBlock;
using OJson = nlohmann::ordered_json;

namespace {

ContentBlock B(std::string type, std::string text = "", bool done = false) {
  ContentBlock b;
  b.Type = std::move(type);
  b.Text = std::move(text);
  b.Done = done;
  return b;
}
ContentBlock Tool(std::string id, std::string input = "{}", std::string name = "Read") {
  ContentBlock b;
  b.Type = "tool_use";
  b.ID = std::move(id);
  b.Name = std::move(name);
  b.Input = OJson::parse(input);
  return b;
}
StreamEvent E(std::string_view type, std::string content = "") { return StreamEvent::Text(type, std::move(content)); }
StreamEvent T(std::string_view type, std::string id, std::string input, bool done = false, std::string output = "",
              std::string status = "", std::string name = "") {
  StreamEvent e = StreamEvent::Of(type);
  e.Tool = ToolCall{std::move(name), std::move(id), std::move(input), std::move(output), std::move(status), done};
  return e;
}

// A compact picture of a block list: "text:AB|thinking:T*|tool:1{a,b}" (* = done).
std::string show(const Blocks& bs) {
  std::string out;
  for (const auto& b : bs) {
    if (!out.empty()) out += "|";
    if (b.Type == "tool_use") {
      out += "tool:" + b.ID + "{";
      if (b.Input) {
        bool first = true;
        for (auto it = b.Input->begin(); it != b.Input->end(); ++it) {
          out += (first ? "" : ",") + it.key();
          first = false;
        }
      }
      out += "}";
      if (!b.Output.empty()) out += "o=" + b.Output;
      if (!b.Status.empty()) out += "s=" + b.Status;
    } else {
      out += b.Type + ":" + b.Text;
      if (!b.Reason.empty()) out += "(" + b.Reason + ")";
    }
    if (b.Done) out += "*";
  }
  return out;
}

}  // namespace

TEST(BlocksAccumulate, Table) {
  struct Case {
    const char* name;
    Blocks start;
    std::vector<StreamEvent> events;
    std::string want;
  };
  StreamEvent err = StreamEvent::Of(ev::Error);
  err.Error = "boom";
  err.Reason = "request_failed";
  StreamEvent noTool = StreamEvent::Of(ev::ToolUse);
  std::vector<Case> cases = {
      {"text continues past thinking", {B("text", "A"), B("thinking", "T")}, {E(ev::Content, "B")},
       "text:AB|thinking:T"},
      {"tool call stops text", {B("text", "A"), Tool("X")}, {E(ev::Content, "B")}, "text:A|tool:X{}|text:B"},
      {"thinking continues past text", {B("thinking", "T1"), B("text", "A")}, {E(ev::Thinking, "T2")},
       "thinking:T1T2|text:A"},
      {"warning does not split text", {B("text", "A"), B("warning", "w")}, {E(ev::Content, "B")},
       "text:AB|warning:w"},
      {"empty content opens a block", {}, {E(ev::Content, "")}, "text:"},
      {"tool inputs merge", {},
       {T(ev::ToolUse, "1", R"({"a":1})"), T(ev::ToolUse, "1", R"({"b":2})"), T(ev::ToolUse, "1", "")},
       "tool:1{a,b}"},
      {"done follows the latest update", {}, {T(ev::ToolUse, "1", "{}", true), T(ev::ToolUse, "1", "{}", false)},
       "tool:1{}"},
      {"result replaces input whole", {Tool("1", R"({"a":1})")}, {T(ev::ToolResult, "1", R"({"c":3})", false, "out", "success")},
       "tool:1{c}o=outs=success*"},
      {"result with empty input keeps input", {Tool("1", R"({"a":1})")}, {T(ev::ToolResult, "1", "", false, "out", "ok")},
       "tool:1{a}o=outs=ok*"},
      {"result clears output and status", {},
       {T(ev::ToolUse, "1", "{}", false, "partial", "running"), T(ev::ToolResult, "1", "")}, "tool:1{}*"},
      {"result for unknown id changes nothing", {B("text", "A")}, {T(ev::ToolResult, "9", "{}", true, "x")}, "text:A"},
      {"non-object input gives empty map", {}, {T(ev::ToolUse, "1", "[1,2]")}, "tool:1{}"},
      {"thinking_done passes tool blocks", {B("thinking", "T"), Tool("1")}, {E(ev::ThinkingDone)}, "thinking:T*|tool:1{}"},
      {"thinking_done without thinking", {B("text", "A")}, {E(ev::ThinkingDone)}, "text:A"},
      {"error becomes warning block", {}, {err}, "warning:boom(request_failed)"},
      {"tool event without tool ignored", {}, {noTool}, ""},
      {"other kinds ignored", {B("text", "A")}, {E(ev::Metadata), E(ev::Done), E(ev::RawOutput), E(ev::SessionCapture)},
       "text:A"},
  };
  for (auto& c : cases) {
    Blocks bs = c.start;
    for (const auto& e : c.events) AccumulateBlock(bs, e);
    EXPECT_EQ(show(bs), c.want) << c.name;
  }
}

TEST(BlocksAccumulate, ToolDisplayFieldsFollowNameAndInput) {
  Blocks bs;
  AccumulateBlock(bs, T(ev::ToolUse, "t1", R"({"file_path":"/a/b.go"})", false, "", "", "Read"));
  ASSERT_EQ(bs.size(), 1u);
  EXPECT_EQ(bs[0].Summary, "b.go");
  EXPECT_EQ(bs[0].FilePath, "/a/b.go");
  AccumulateBlock(bs, T(ev::ToolUse, "t1", R"({"description":"look"})", false, "", "", "Agent"));
  EXPECT_EQ(bs[0].Name, "Agent");
  EXPECT_EQ(bs[0].Summary, "look");
  AccumulateBlock(bs, T(ev::ToolResult, "t1", R"({"command":"ls"})", false, "x", "success"));
  EXPECT_EQ(bs[0].Summary, "ls");
  EXPECT_EQ(bs[0].FilePath, "");  // overwritten even with empty values
}

TEST(BlocksMerge, Table) {
  struct Case {
    const char* name;
    Blocks in;
    std::string want;
  };
  std::vector<Case> cases = {
      {"adjacent thinking joined", {B("thinking", "a"), B("thinking", "b", true), B("text", "x")},
       "thinking:ab*|text:x"},
      {"empty thinking dropped", {B("thinking", ""), B("text", "x")}, "text:x"},
      {"single empty thinking unchanged", {B("thinking", "")}, "thinking:"},
      {"empty pending joins a later run", {B("thinking", "", true), B("text", "x"), B("thinking", "y")},
       "text:x|thinking:y*"},
      {"separated runs stay apart", {B("thinking", "a"), B("text", "x"), B("thinking", "b")},
       "thinking:a|text:x|thinking:b"},
  };
  for (auto& c : cases) EXPECT_EQ(show(MergeConsecutiveThinkingBlocks(c.in)), c.want) << c.name;
}

TEST(BlocksSend, NeverWaits) {
  EventQueue live(1);
  auto ctx = fl::Context::WithCancel(fl::Context::Background());
  EXPECT_TRUE(SendStreamEvent(ctx, live, E(ev::Content, "a")));
  EXPECT_TRUE(SendStreamEvent(ctx, live, E(ev::Content, "dropped")));  // full: lost, still true
  EXPECT_EQ(live.Size(), 1u);
  SendFinalStreamEvent(live, E(ev::Done));  // full: dropped without waiting
  EXPECT_EQ(live.Size(), 1u);
  ctx->Cancel();
  EXPECT_FALSE(SendStreamEvent(ctx, live, E(ev::Content, "b")));
  live.TryPop();
  SendFinalStreamEvent(live, E(ev::Done));
  EXPECT_EQ(live.TryPop()->Type, "done");
}

// ---- clean-ups -----------------------------------------------------------------------

namespace {
const char* kXmlItem =
    "<item><question>Which?</question><option><label>A</label></option></item>";
}

TEST(BlocksAskQuestion, ConversionTable) {
  struct Case {
    const char* name;
    std::string text;
    std::string wantShape;  // blocks after conversion: t=text, q=ask
    std::string wantText;   // text of the first block when it stays text
  };
  std::string xml = kXmlItem;
  std::string json = R"({"questions":[{"question":"Q?","options":[{"label":"L"}]}]})";
  std::vector<Case> cases = {
      {"text then closed element", "Pick one\n<ask-question>" + xml + "</ask-question>", "tq", "Pick one"},
      {"element alone replaces block", "<ask-question>" + xml + "</ask-question>", "q", ""},
      {"never closed", "Choose: <ask-question>\n" + xml, "tq", "Choose:"},
      {"xml ended by another closing tag falls to the open form", "x <ask-question>" + xml + "</ask> tail", "tq", "x"},
      {"json ended by another closing tag", "x <ask-question>" + json + "</ask> tail", "tq", "x  tail"},
      {"json element", "<ask-question>" + json + "</ask-question>", "q", ""},
      {"json with empty options stays", R"(<ask-question>{"questions":[{"question":"Q","options":[]}]}</ask-question>)",
       "t", R"(<ask-question>{"questions":[{"question":"Q","options":[]}]}</ask-question>)"},
      {"attributes on the start tag", "<ask-question id=\"1\">" + xml + "</ask-question>", "q", ""},
      {"longer tag name is not the element", "<ask-questions>" + xml + "</ask-questions>", "t",
       "<ask-questions>" + xml + "</ask-questions>"},
  };
  for (const auto& c : cases) {
    auto out = ConvertAskQuestionBlocks({B("text", c.text)});
    std::string shape;
    for (const auto& b : out) shape += b.Type == "text" ? "t" : (b.Name == "AskUserQuestion" ? "q" : "?");
    EXPECT_EQ(shape, c.wantShape) << c.name;
    if (!out.empty() && out[0].Type == "text") {
      EXPECT_EQ(out[0].Text, c.wantText) << c.name;
    }
  }
}

TEST(BlocksAskQuestion, ConvertedBlockShape) {
  auto out = ConvertAskQuestionBlocks({B("text", std::string("Pick one <ask-question>") + kXmlItem + "</ask-question>")});
  ASSERT_EQ(out.size(), 2u);
  const auto& q = out[1];
  EXPECT_EQ(q.Type, "tool_use");
  EXPECT_TRUE(q.Done);
  ASSERT_EQ(q.ID.size(), 4u + 36u);
  EXPECT_EQ(q.ID.substr(0, 4), "ask-");
  EXPECT_EQ(q.ID[4 + 14], '4');  // version-4 UUID
  EXPECT_TRUE(q.Output.empty() && q.Status.empty() && q.Summary.empty());
  EXPECT_EQ(q.Input->dump(),
            R"({"questions":[{"header":"","multiSelect":false,"question":"Which?","options":[{"label":"A"}]}]})");
}

TEST(BlocksAskQuestion, OnlyLastUsableElementIsTaken) {
  std::string first = "<ask-question><item><question>One</question><option><label>1</label></option></item></ask-question>";
  std::string second = "<ask-question><item><question>Two</question><option><label>2</label></option></item></ask-question>";
  auto out = ConvertAskQuestionBlocks({B("text", first + " mid " + second)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Text, first + " mid");
  EXPECT_EQ((*out[1].Input)["questions"][0]["question"], "Two");

  // When the taken element cannot be read the block stays, and the earlier
  // element is not tried.
  std::string broken = "<ask-question><item><question>Bad</question><option>no label</option></item></ask-question>";
  auto kept = ConvertAskQuestionBlocks({B("text", first + broken)});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Text, first + broken);
}

TEST(BlocksAskQuestion, ElementsInTwoBlocksBothConverted) {
  std::string el = std::string("<ask-question>") + kXmlItem + "</ask-question>";
  auto out = ConvertAskQuestionBlocks({B("text", "a " + el), Tool("t"), B("text", "b " + el)});
  std::string shape;
  for (const auto& b : out) shape += b.Type == "text" ? "t" : (b.Name == "AskUserQuestion" ? "q" : "x");
  EXPECT_EQ(shape, "tqxtq");
}

TEST(BlocksAskQuestion, ParsersTable) {
  struct Case {
    const char* name;
    std::string text;
    bool xml;
    std::string want;  // "" = none
  };
  std::vector<Case> cases = {
      {"xml multi-select true", "<item><header> H </header><multi-select>true</multi-select><question> Q </question>"
                                "<option><label>A</label><description>d</description></option></item>",
       true, R"({"questions":[{"header":"H","multiSelect":true,"question":"Q","options":[{"label":"A","description":"d"}]}]})"},
      {"xml multi-select other text is false", "<item><multi-select>yes</multi-select><question>Q</question>"
                                               "<option><label></label></option></item>",
       true, R"({"questions":[{"header":"","multiSelect":false,"question":"Q","options":[{"label":""}]}]})"},
      {"xml item without question skipped", "<item><option><label>A</label></option></item>", true, ""},
      {"xml item without options skipped", "<item><question>Q</question></item>", true, ""},
      {"json multiSelect false", R"({"questions":[{"question":"Q","multiSelect":false,"options":[{"label":"A","description":""}]}]})",
       false, R"({"questions":[{"header":"","multiSelect":false,"question":"Q","options":[{"label":"A"}]}]})"},
      {"json empty question skipped", R"({"questions":[{"question":"","options":[{"label":"A"}]}]})", false, ""},
      {"json labels missing", R"({"questions":[{"question":"Q","options":[{"x":1}]}]})", false, ""},
      {"json not an object", "[1]", false, ""},
  };
  for (const auto& c : cases) {
    auto r = c.xml ? parseAskQuestionXML(c.text) : parseAskQuestionJSON(c.text);
    EXPECT_EQ(r ? r->dump() : "", c.want) << c.name;
  }
  EXPECT_EQ(extractXMLCandidate("  <item><question>q</question><option>o</option></item> "),
            "<item><question>q</question><option>o</option></item>");
  EXPECT_EQ(extractXMLCandidate("<item><question>q</question></item>"), "");
  EXPECT_EQ(extractXMLCandidate("   "), "");
  EXPECT_FALSE(validateAskQuestionJSON(R"({"questions":[]})"));
  EXPECT_TRUE(validateAskQuestionJSON(R"({"questions":[{"x":1},{"question":null,"options":[1]}]})"));
}

TEST(BlocksAskQuestion, LongAnswersDoNotExhaustTheStack) {
  // Several megabytes of text around an unclosed element: a recursive regex
  // engine would overflow here.
  std::string big(4 << 20, 'x');
  std::string text = "intro <ask-question>" + big + std::string(kXmlItem);
  auto out = ConvertAskQuestionBlocks({B("text", text)});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Text, "intro");
  std::string noClose = "<ask-question>" + big + "</";
  auto kept = ConvertAskQuestionBlocks({B("text", noClose)});
  EXPECT_EQ(kept.size(), 1u);
}

TEST(BlocksRejected, Table) {
  auto errTool = [](std::string id, std::string name, std::string output) {
    ContentBlock b = Tool(std::move(id), "{}", std::move(name));
    b.Status = "error";
    b.Output = std::move(output);
    return b;
  };
  struct Case {
    const char* name;
    Blocks in;
    std::string want;
  };
  std::vector<Case> cases = {
      {"rejected Bash removed with its kin and warnings",
       {errTool("1", "Bash", "tool Bash not found in agent cli"), errTool("2", "Bash", "other failure"),
        errTool("3", "Read", "x"), B("warning", "Bash not found"), B("warning", "Read not found"), B("text", "ok")},
       "tool:3{}o=xs=error|warning:Read not found|text:ok"},
      {"nothing rejected: unchanged", {errTool("1", "Bash", "boom"), B("warning", "Bash not found")},
       "tool:1{}o=booms=error|warning:Bash not found"},
      {"empty rejected name takes every not-found warning",
       {errTool("1", "", "not found in agent cli"), B("warning", "x not found"), B("warning", "other")},
       "warning:other"},
  };
  for (auto& c : cases) EXPECT_EQ(show(RemoveRejectedToolBlocks(c.in)), c.want) << c.name;
  EXPECT_TRUE(StringsContainsAnyBlock({B("thinking", "<ask-question"), B("text", "a <ask-question")}, "<ask-question"));
  EXPECT_FALSE(StringsContainsAnyBlock({B("thinking", "<ask-question")}, "<ask-question"));
}

TEST(BlocksScanners, MatchSpans) {
  std::string t = "a<ask-question x>in1</ask-question>b<ask-question>in2</ask-question>";
  auto m = findClosedAskQuestion(t);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].inner, "in1");
  EXPECT_EQ(m[1].inner, "in2");
  EXPECT_EQ(m[1].end, t.size());
  auto any = findAskQuestionEndedByAnyTag("<ask-question>in</>more</b>z");
  ASSERT_EQ(any.size(), 1u);
  EXPECT_EQ(any[0].inner, "in</>more");  // "</>" is not a closing tag
  EXPECT_TRUE(findOpenAskQuestion("<ask-question>").empty());  // the inner text may not be empty
  EXPECT_EQ(findOpenAskQuestion("<ask-question>tail")[0].inner, "tail");
}

TEST(BlocksAskQuestion, ManyUnclosedStartTagsStayLinear) {
  // A long run of start tags without any '>' must not make each start scan
  // the rest of the text.
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "<ask-question ";
  auto out = ConvertAskQuestionBlocks({B("text", text)});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Text.size(), text.size());
}
