// Table tests of the kimi kind's parser: each row feeds the lines the program
// printed and compares the events sent, one canonical line per event.
#include <gtest/gtest.h>

#include "ai/backends/kimi/kimi_parser.h"
#include "ai/dialect_test_util.h"

namespace fl::ai {
namespace {

using dialect_test::RunTable;

// Checks that the kimi parser gathers the session id and model from init lines silently and sends
// them in the metadata of the closing result line. Messages, tool calls and errors become events
// as their lines arrive. A later init with empty values does not wipe the stored ones, and an id
// that is not plain is dropped without losing the model on the same line. Each result ends with
// done, also a failed one, so the failure is told by isError in the metadata sent just before it.
TEST(DialectKimi, Table) {
  // A result without a status counts as a success and gets stopReason "stop"; a failed one has no
  // stopReason, and its message is sent first as a warning and again as errorMessage. For error
  // lines, only severity "error" gives an error event, while a missing severity gives a warning.
  // Tool calls arrive with their whole input and are therefore done at once: missing parameters
  // become {}, an array is kept, and renaming turns dir_path into path and filePath into
  // file_path. A tool name found in no table, such as frobnicate, is passed on unchanged.
  RunTable(NewKimiStreamParser, {
      {"init then successful result",
       {R"({"type":"init","session_id":"s1","model":"kimi-k2"})",
        R"({"type":"result","status":"success","stats":{"input_tokens":3,"output_tokens":4,"duration_ms":50,"models":{"kimi-k2":{"total_tokens":7}}}})"},
       {R"(metadata {"durationMs":50,"inputTokens":3,"model":"kimi-k2","outputTokens":4,"sessionId":"s1","stopReason":"stop"})",
        "done"}},
      {"later init without values keeps earlier ones",
       {R"({"type":"init","session_id":"s1","model":"m1"})", R"({"type":"init","session_id":"","model":""})",
        R"({"type":"result"})"},
       {R"(metadata {"model":"m1","sessionId":"s1","stopReason":"stop"})", "done"}},
      {"assistant text only",
       {R"({"type":"message","role":"user","content":"q"})", R"({"type":"message","role":"assistant","content":""})",
        R"({"type":"message","role":"assistant","content":"Hi","delta":true})"},
       {R"(content "Hi")"}},
      {"tool names: kind table, common table, unknown",
       {R"({"type":"tool_use","tool_id":"1","tool_name":"run_shell_command","parameters":{"command":"ls"}})",
        R"({"type":"tool_use","tool_id":"2","tool_name":"ask","parameters":{}})",
        R"({"type":"tool_use","tool_id":"3","tool_name":"web_search","parameters":{"query":"q"}})",
        R"({"type":"tool_use","tool_id":"4","tool_name":"frobnicate","parameters":{"a":1}})"},
       {R"(tool_use name=Bash id=1 input={"command":"ls"} out="" status= done=1)",
        R"(tool_use name=AskUserQuestion id=2 input={} out="" status= done=1)",
        R"(tool_use name=WebSearch id=3 input={"query":"q"} out="" status= done=1)",
        R"(tool_use name=frobnicate id=4 input={"a":1} out="" status= done=1)"}},
      {"tool inputs: renames, none, not an object",
       {R"({"type":"tool_use","tool_id":"1","tool_name":"list_directory","parameters":{"dir_path":"/p","filePath":"f"}})",
        R"({"type":"tool_use","tool_id":"2","tool_name":"glob"})",
        R"({"type":"tool_use","tool_id":"3","tool_name":"glob","parameters":[1,2]})"},
       {R"(tool_use name=LS id=1 input={"file_path":"f","path":"/p"} out="" status= done=1)",
        R"(tool_use name=Glob id=2 input={} out="" status= done=1)",
        R"(tool_use name=Glob id=3 input=[1,2] out="" status= done=1)"}},
      {"tool results",
       {R"({"type":"tool_result","tool_id":"1","status":"error","output":"boom"})",
        R"({"type":"tool_result","tool_id":"","status":"success","output":"lost"})",
        R"({"type":"tool_result","tool_id":"2","status":"success","output":"ok"})"},
       {R"(tool_result name= id=1 input= out="boom" status=error done=0)",
        R"(tool_result name= id=2 input= out="ok" status=success done=0)"}},
      {"errors by severity",
       {R"({"type":"error","severity":"warning","message":"slow"})", R"({"type":"error","message":"note"})",
        R"({"type":"error","severity":"error","message":"bad"})", R"({"type":"error","severity":"error","message":""})"},
       {R"(warning "slow")", R"(warning "note")", R"(error "bad")"}},
      {"failed result with and without an error object",
       {R"({"type":"result","status":"error"})",
        R"({"type":"result","status":"error","error":{"type":"api","message":"rate limited"}})"},
       {R"(metadata {"isError":true})", "done", R"(warning "rate limited")",
        R"(metadata {"errorMessage":"rate limited","isError":true})", "done"}},
      {"lines that do not decode or are unknown",
       {"not json", "[1,2]", R"({"type":"message","role":"assistant","content":5})", R"({"type":"status"})"},
       {}},
      {"session id that is not a plain id is not kept",
       {R"({"type":"init","session_id":"--rm -rf","model":"m"})", R"({"type":"result"})"},
       {R"(metadata {"model":"m","stopReason":"stop"})", "done"}},
  });
}

}  // namespace
}  // namespace fl::ai
