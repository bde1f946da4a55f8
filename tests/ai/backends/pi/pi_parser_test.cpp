// Table tests of the pi kind's parser: each row feeds the lines the program
// printed and compares the events sent, one canonical line per event.
#include <gtest/gtest.h>

#include "ai/backends/pi/pi_parser.h"
#include "ai/dialect_test_util.h"

namespace fl::ai {
namespace {

using dialect_test::Feed;
using dialect_test::RunTable;

TEST(DialectPi, Table) {
  auto upd = [](const std::string& inner) { return R"({"type":"message_update","assistantMessageEvent":)" + inner + "}"; };
  RunTable(NewPiStreamParser, {
      {"deltas",
       {upd(R"({"type":"text_start"})"), upd(R"({"type":"text_delta","delta":"Hel","contentIndex":0})"),
        upd(R"({"type":"text_delta","delta":""})"), upd(R"({"type":"thinking_delta","delta":"t"})"),
        upd(R"({"type":"thinking_delta","delta":""})"), upd(R"({"type":"thinking_end"})"),
        upd(R"({"type":"toolcall_delta","delta":"{\"pa"})"), R"({"type":"message_update"})"},
       {R"(content "Hel")", R"(thinking "t")", "thinking_done"}},
      {"tool calls",
       {upd(R"({"type":"toolcall_end","toolCall":{"type":"toolCall","id":"r1","name":"read","arguments":{"path":"a"}}})"),
        upd(R"({"type":"toolcall_end","toolCall":{"id":"b1","name":"bash","arguments":{"cmd":"ls","path":"d"}}})"),
        upd(R"({"type":"toolcall_end","toolCall":{"id":"g1","name":"grep","arguments":{"path":"d","pattern":"p"}}})"),
        upd(R"({"type":"toolcall_end","toolCall":{"id":"n1","name":"ls"}})"), upd(R"({"type":"toolcall_end"})")},
       {R"(tool_use name=Read id=r1 input={"file_path":"a"} out="" status= done=1)",
        R"(tool_use name=Bash id=b1 input={"command":"ls","file_path":"d"} out="" status= done=1)",
        R"(tool_use name=Grep id=g1 input={"file_path":"d","pattern":"p"} out="" status= done=1)",
        R"(tool_use name=LS id=n1 input={} out="" status= done=1)"}},
      {"edit with a list of edits",
       {upd(R"({"type":"toolcall_end","toolCall":{"id":"e1","name":"edit","arguments":{"path":"f","edits":[{"oldText":"a","newText":"b"},{"oldText":"c","newText":"d"},3]}}})")},
       {R"(tool_use name=Edit id=e1 input={"edits":[{"new_string":"b","old_string":"a"},{"new_string":"d","old_string":"c"},3],"file_path":"f"} out="" status= done=1)"}},
      {"tool results",
       {R"({"type":"tool_execution_start","toolCallId":"r1","toolName":"read","args":{}})",
        R"({"type":"tool_execution_end","toolCallId":"r1","result":{"content":[{"type":"text","text":"a"},{"type":"image","data":"..."},{"type":"text","text":""},{"type":"text","text":"b"}]}})",
        R"({"type":"tool_execution_end","toolCallId":"r2","isError":true})", R"({"type":"tool_execution_end","isError":true})"},
       {R"(tool_result name= id=r1 input= out="a\nb" status=success done=0)",
        R"(tool_result name= id=r2 input= out="" status=error done=0)"}},
      {"message ends",
       {R"({"type":"message_end","message":{"role":"assistant","stopReason":"stop","usage":{"input":5,"output":6,"cost":{"total":0.25}}}})",
        R"({"type":"message_end","message":{"stopReason":"toolUse","usage":{"input":1,"output":2}}})",
        R"({"type":"message_end","message":{"stopReason":"error"}})",
        R"({"type":"message_end","message":{"stopReason":"error","errorMessage":"overloaded","usage":{"input":1}}})",
        R"({"type":"message_end"})"},
       {R"(metadata {"costUsd":0.25,"inputTokens":5,"outputTokens":6,"stopReason":"stop"})",
        R"(metadata {"inputTokens":1,"outputTokens":2,"stopReason":"toolUse"})", R"(error "unknown error")",
        R"(metadata {"inputTokens":1,"stopReason":"error"})", R"(error "overloaded")"}},
      {"end, unknown and undecodable lines",
       {R"({"type":"agent_start"})", "x", R"({"type":"session","id":7})", R"({"type":"agent_end"})"}, {"done"}},
  });
}

TEST(DialectPi, SessionLines) {
  auto p = NewPiStreamParser();
  auto evs = Feed(*p, {R"({"type":"session","id":"a"})", R"({"type":"session","id":""})"});
  EXPECT_TRUE(evs.empty());
  EXPECT_EQ(p->GetCapturedSessionID(), "a");
  Feed(*p, {R"({"type":"session","id":"b"})", R"({"type":"session","id":"-b"})"});
  EXPECT_EQ(p->GetCapturedSessionID(), "b");
}

}  // namespace
}  // namespace fl::ai
