// Table tests of the BrindLeap (deepseek kind) parser: each row feeds the lines
// the program printed and compares the events sent, one canonical line per
// event.
#include <gtest/gtest.h>

#include "ai/backends/deepseek/brindleap_parser.h"
#include "ai/dialect_test_util.h"

namespace fl::ai {
namespace {

using dialect_test::Feed;
using dialect_test::RunTable;
using dialect_test::Big;

// Checks how the BrindLeap parser turns each printed line into at most one event, with tool names
// and input keys changed to the common ones. Lines with an empty or missing value, such as
// content, an error text or a result's id, send nothing. Two further tests hold what the table
// does not show: which line type sets the captured session id, and the exact byte at which tool
// output is cut.
TEST(DialectBrindLeap, Table) {
  // Key renaming applies to objects alone: an array or string input passes through as it is, and a
  // missing input stays empty instead of becoming {}. Result statuses are not checked against a
  // list, so "weird" comes out unchanged. A field of the wrong type, such as an object as content,
  // drops the whole line.
  RunTable(NewDeepSeekStreamParser, {
      {"text and thinking",
       {R"({"type":"content","content":"Hi"})", R"({"type":"content","content":""})",
        R"({"type":"thinking","content":"hmm"})", R"({"type":"thinking"})"},
       {R"(content "Hi")", R"(thinking "hmm")"}},
      {"edit renames by tool name",
       {R"({"type":"tool_use","name":"edit_file","id":"e1","done":true,"input":{"path":"a","search":"x","replace":"y"}})"},
       {R"(tool_use name=Edit id=e1 input={"file_path":"a","new_string":"y","old_string":"x"} out="" status= done=1)"}},
      {"path moves for every tool with the kind's table; odd inputs kept",
       {R"({"type":"tool_use","name":"grep_files","id":"g1","input":{"path":"src","pattern":"x"}})",
        R"({"type":"tool_use","name":"file_search","id":"g2","done":false,"input":{"path":"src"}})",
        R"({"type":"tool_use","name":"bash","id":"b1","input":["ls"]})",
        R"({"type":"tool_use","name":"bash","id":"b2","input":"ls"})", R"({"type":"tool_use","name":"bash","id":"b3"})"},
       {R"(tool_use name=Grep id=g1 input={"file_path":"src","pattern":"x"} out="" status= done=0)",
        R"(tool_use name=Glob id=g2 input={"file_path":"src"} out="" status= done=0)",
        R"(tool_use name=Bash id=b1 input=["ls"] out="" status= done=0)",
        R"(tool_use name=Bash id=b2 input="ls" out="" status= done=0)",
        R"(tool_use name=Bash id=b3 input= out="" status= done=0)"}},
      {"tool results",
       {R"({"type":"tool_result","output":"lost"})", R"({"type":"tool_result","id":"t","output":"ok","status":"weird"})"},
       {R"(tool_result name= id=t input= out="ok" status=weird done=0)"}},
      {"metadata, done, errors",
       {R"({"type":"metadata"})",
        R"({"type":"metadata","meta":{"model":"bl","input_tokens":1,"output_tokens":2,"session_id":"s9"}})",
        R"({"type":"error","error":""})", R"({"type":"error","error":"broken"})", R"({"type":"done"})"},
       {R"(metadata {"inputTokens":1,"model":"bl","outputTokens":2,"sessionId":"s9"})", R"(error "broken")", "done"}},
      {"session capture",
       {R"({"type":"session_capture","content":""})", R"({"type":"session_capture","content":"bl-1"})",
        R"({"type":"session_capture","content":"-x"})"},
       {R"(session_capture "bl-1")"}},
      {"unknown and undecodable lines",
       {R"({"type":"thinking_done"})", "nope", R"({"type":"content","content":{"a":1}})",
        R"({"type":"tool_use","done":"yes"})"},
       {}},
  });
}

TEST(DialectBrindLeap, SessionIDFromCaptureLinesOnly) {
  auto p = NewDeepSeekStreamParser();
  // The metadata line comes second on purpose: if it could set the id too, s2 would replace s1.
  Feed(*p, {R"({"type":"session_capture","content":"s1"})",
            R"({"type":"metadata","meta":{"session_id":"s2"}})"});
  EXPECT_EQ(p->GetCapturedSessionID(), "s1");
}

TEST(DialectBrindLeap, ResultOneByteOverTheCapIsCut) {
  auto p = NewDeepSeekStreamParser();
  // One byte more than the cap of 51200 is the smallest input that must be cut.
  nlohmann::json line = {{"type", "tool_result"}, {"id", "t"}, {"output", Big(51201)}};
  auto evs = Feed(*p, {line.dump()});
  ASSERT_EQ(evs.size(), 1u);
  // One byte is lost and the note is added, so here the cut text is longer than the input; the
  // note gives the size before the cut.
  EXPECT_EQ(evs[0].Tool->Output, Big(51200) + "\n[truncated: original 51201 bytes]");
}

}  // namespace
}  // namespace fl::ai
