// Table tests of the cline kind's parser over the lines cline 3.0.65 prints
// in its JSON mode.
#include <gtest/gtest.h>

#include "ai/backends/cline/cline_parser.h"
#include "ai/dialect_test_util.h"

namespace fl::ai {
namespace {

using dialect_test::RunTable;

// Runs whole sequences of printed lines through the cline parser, so block, tool and usage state
// left by one line shows in the events of later ones. This helper puts its argument as raw text
// into the event field of an agent_event envelope, so the argument must be a complete JSON object
// with its own escaping. The run_result, hook_event and older stream-JSON lines stand at the top
// level and are written without it. RunTable takes the parser's factory and the rows, each a name,
// its input lines and the events expected in order.
std::string agentEvent(const std::string& inner) { return R"({"type":"agent_event","event":)" + inner + "}"; }

// Text is sent piece by piece, and the end of a block sends just the part still unsent: after
// "Hel", an end with "Hello" adds "lo", while an end equal to the pieces adds nothing. The end
// also closes the block, so "Next" afterwards comes out whole. A tool's end gives two events, a
// tool_use with done=1 and then a tool_result; without a toolCallId it goes to the open call, here
// cline-tool-1.
TEST(DialectCline, Table) {
  // Usage is summed and held until run_result: 120 + 140 gives 260 input tokens and 15 + 4 gives
  // 19 output tokens, in one metadata event. A failed run ends with an error and no done, and a
  // second run_result after it sends nothing. Failure may show in status or in finishReason. The
  // message is taken from the error field or the result's text, and with neither it is built from
  // the status word.
  RunTable(NewClineStreamParser, {
      {"a turn: reasoning, text in pieces, a tool and its result, usage of two model calls",
       {agentEvent(R"({"type":"iteration_start","iteration":1})"),
        agentEvent(R"({"type":"content_start","contentType":"reasoning","text":"Let me look","accumulated":"Let me look"})"),
        agentEvent(R"({"type":"content_end","contentType":"reasoning","text":"Let me look"})"),
        agentEvent(R"({"type":"content_start","contentType":"text","text":"Hello ","accumulated":"Hello "})"),
        agentEvent(R"({"type":"content_start","contentType":"text","text":"world","accumulated":"Hello world"})"),
        agentEvent(R"({"type":"content_end","contentType":"text","text":"Hello world"})"),
        agentEvent(R"({"type":"content_start","contentType":"tool","toolName":"read_files","toolCallId":"call_1","input":{"paths":["README.md"]}})"),
        agentEvent(R"({"type":"content_end","contentType":"tool","toolName":"read_files","toolCallId":"call_1","output":"# readme"})"),
        agentEvent(R"({"type":"usage","inputTokens":120,"outputTokens":15})"),
        agentEvent(R"({"type":"iteration_end","iteration":1})"),
        agentEvent(R"({"type":"usage","inputTokens":140,"outputTokens":4})"),
        R"({"type":"hook_event","hookName":"TaskComplete","status":"ok"})",
        R"({"type":"run_result","result":{"status":"completed","text":"Hello world"}})"},
       {R"(thinking "Let me look")", "thinking_done", R"(content "Hello ")", R"(content "world")",
        R"(tool_use name=read_files id=call_1 input={"paths":["README.md"]} out="" status= done=0)",
        R"(tool_use name=read_files id=call_1 input= out="" status= done=1)",
        R"(tool_result name= id=call_1 input= out="# readme" status=success done=0)",
        R"(metadata {"inputTokens":260,"outputTokens":19,"stopReason":"completed"})", "done"}},
      {"the end of a block brings what its pieces did not",
       {agentEvent(R"({"type":"content_start","contentType":"text","text":"Hel"})"),
        agentEvent(R"({"type":"content_end","contentType":"text","text":"Hello"})"),
        agentEvent(R"({"type":"content_start","contentType":"text","text":"Next","accumulated":"Next"})")},
       {R"(content "Hel")", R"(content "lo")", R"(content "Next")"}},
      {"a failed tool and a failed run",
       {agentEvent(R"({"type":"content_start","contentType":"tool","toolName":"read_files"})"),
        agentEvent(R"({"type":"content_end","contentType":"tool","error":{"message":"Invalid input"}})"),
        R"({"type":"run_result","result":{"status":"failed","error":"Cannot connect to API"}})",
        R"({"type":"run_result","result":{"status":"completed"}})"},
       {R"(tool_use name=read_files id=cline-tool-1 input={} out="" status= done=0)",
        R"(tool_use name= id=cline-tool-1 input= out="" status= done=1)",
        R"(tool_result name= id=cline-tool-1 input= out="Invalid input" status=error done=0)",
        R"(metadata {"errorMessage":"Cannot connect to API","isError":true,"stopReason":"failed"})",
        R"(error "Cannot connect to API" reason=request_failed)"}},
      {"a failed model call: its reason is the result's text",
       {R"({"type":"run_result","result":{"finishReason":"error","text":"fake upstream failure 500"}})"},
       {R"(metadata {"errorMessage":"fake upstream failure 500","isError":true,"stopReason":"error"})",
        R"(error "fake upstream failure 500" reason=request_failed)"}},
      {"a failure without any text keeps its status",
       {R"({"type":"run_result","result":{"finishReason":"error","text":""}})"},
       {R"(metadata {"isError":true,"stopReason":"error"})", R"(error "AI request failed: error" reason=request_failed)"}},
      {"older stream-JSON lines still parse, without a session id to resume",
       {R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})",
        R"({"type":"result","subtype":"success","is_error":false,"result":"hi","session_id":"s-1"})"},
       {R"(content "hi")", R"(metadata {})", "done"}},
  });
}

}  // namespace
}  // namespace fl::ai
