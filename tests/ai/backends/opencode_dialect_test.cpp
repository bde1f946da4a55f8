// Table tests of the opencode dialect's parser (opencode and mimo): each row
// feeds the lines the program printed and compares the events sent, one
// canonical line per event.
#include <gtest/gtest.h>

#include "ai/backends/opencode_dialect.h"
#include "ai/dialect_test_util.h"

namespace fl::ai {
namespace {

using dialect_test::Feed;
using dialect_test::RunTable;

// Checks the parser shared by opencode and mimo, where a tool call is reported again at each
// change of state and a run spans several steps. Token counts and costs are summed over the steps
// and sent once, with the session id seen on an earlier line, when a step finishes with reason
// "stop". A line with a field of the wrong type is dropped whole, so a final step with unreadable
// tokens sends neither metadata nor done. The second test follows the session id alone, since it
// is also taken from lines that send no event.
TEST(DialectOpenCode, Table) {
  // The two steps give 100 + 10 = 110 input tokens, 7 + 20 = 27 output tokens and a cost of 0.25 +
  // 0.5 = 0.75; these fractions are exact in binary, so the printed sum is stable. Just one pair
  // of line feeds is removed from each text, so four of them before X leave two. A completed tool
  // has status success only if it has output. A failed one shows its error text as output, or else
  // the output it had. A model error takes data.message, then the error's name, then a general
  // text.
  RunTable(NewOpenCodeStreamParser, {
      {"text loses one leading pair of line feeds",
       {R"({"type":"text","sessionID":"ses_1","part":{"type":"text","text":"\n\nHello"}})",
        R"({"type":"text","part":{"type":"text","text":"\n\n"}})",
        R"({"type":"text","part":{"type":"text","text":"\n\n\n\nX"}})", R"({"type":"text","part":{"type":"text","text":""}})"},
       {R"(content "Hello")", R"(content "\n\nX")"}},
      {"reasoning is thinking",
       {R"({"type":"reasoning","part":{"type":"reasoning","text":"ponder"}})",
        R"({"type":"reasoning","part":{"type":"reasoning","text":7}})"},
       {R"(thinking "ponder")"}},
      {"a tool moving from pending to completed",
       {R"({"type":"tool_use","part":{"type":"tool","tool":"bash","callID":"c1","state":{"status":"pending","input":{}}}})",
        R"({"type":"tool_use","part":{"type":"tool","tool":"bash","callID":"c1","state":{"status":"running","input":{"command":"ls"}}}})",
        R"({"type":"tool_use","part":{"type":"tool","tool":"bash","callID":"c1","state":{"status":"completed","input":{"command":"ls"},"output":"a\nb"}}})"},
       {R"(tool_use name=Bash id=c1 input={} out="" status= done=0)",
        R"(tool_use name=Bash id=c1 input={"command":"ls"} out="" status= done=0)",
        R"(tool_use name=Bash id=c1 input={"command":"ls"} out="a\nb" status=success done=1)"}},
      {"completed without output; failed call ends as an error",
       {R"({"type":"tool_use","part":{"tool":"read_file","callID":"c2","state":{"status":"completed","input":{"filePath":"/a","oldString":"x"}}}})",
        R"({"type":"tool_use","part":{"tool":"edit_file","callID":"c3","state":{"status":"error","input":null,"error":"no such file"}}})",
        R"({"type":"tool_use","part":{"tool":"grep","callID":"c4","state":{"status":"error","input":{"include":"*.go"},"output":"partial"}}})"},
       {R"(tool_use name=Read id=c2 input={"file_path":"/a","old_string":"x"} out="" status= done=1)",
        R"(tool_use name=Edit id=c3 input={} out="no such file" status=error done=1)",
        R"(tool_use name=Grep id=c4 input={"glob":"*.go"} out="partial" status=error done=1)"}},
      {"tools without state or with unknown names",
       {R"({"type":"tool_use","part":{"tool":"webfetch","callID":"c5"}})",
        R"({"type":"tool_use","part":{"tool":"mystery","callID":"c6","state":{"status":"running","input":"text"}}})",
        R"({"type":"tool_use","part":{"tool":"bash","callID":"c7","state":"bad"}})"},
       {R"(tool_use name=WebFetch id=c5 input={} out="" status= done=0)",
        R"(tool_use name=mystery id=c6 input="text" out="" status= done=0)"}},
      {"only the final step ends the run; the usage is every step's",
       {R"({"type":"step_start","sessionID":"ses_9","part":{}})",
        R"({"type":"step_finish","part":{"reason":"tool-calls","cost":0.25,"tokens":{"input":100,"output":7}}})",
        R"({"type":"step_finish","part":{"reason":"stop","cost":0.5,"tokens":{"total":30,"input":10,"output":20,"reasoning":0}}})"},
       {R"(metadata {"costUsd":0.75,"inputTokens":110,"outputTokens":27,"sessionId":"ses_9","stopReason":"stop"})", "done"}},
      {"a model failure ends the turn with its message (opencode 1.19.5)",
       {R"({"type":"step_start","timestamp":1,"sessionID":"ses_d7b1","part":{}})",
        R"({"type":"error","timestamp":2,"sessionID":"ses_d7b1","error":{"name":"APIError","data":{"message":"fake upstream failure 500","statusCode":500,"isRetryable":false}}})",
        R"({"type":"error","error":{"name":"UnknownError"}})", R"({"type":"error"})"},
       {R"(error "fake upstream failure 500" reason=request_failed)", R"(error "UnknownError" reason=request_failed)",
        R"(error "AI request failed" reason=request_failed)"}},
      {"undecodable and unknown lines",
       {"[loomcaster] not json", R"({"type":"snapshot","part":{}})", R"({"type":5})",
        R"({"type":"step_finish","part":{"reason":"stop","tokens":"x"}})"},
       {}},
  });
}

// One parser is used throughout, so each check depends on the id left by the lines before it.
TEST(DialectOpenCode, SessionIDCapturedFromAnyLineAndOnlyWhenPlain) {
  auto p = NewOpenCodeStreamParser();
  Feed(*p, {R"({"type":"step_start","sessionID":"ses_1","part":{}})"});
  EXPECT_EQ(p->GetCapturedSessionID(), "ses_1");
  // An empty id means no new value and must not clear the stored one.
  Feed(*p, {R"({"type":"text","sessionID":"","part":{"text":"x"}})"});
  EXPECT_EQ(p->GetCapturedSessionID(), "ses_1");
  // The refused id does not replace ses_1, even though it comes on a line of a known type.
  Feed(*p, {R"({"type":"text","sessionID":"../../etc/passwd","part":{"text":"x"}})"});
  EXPECT_EQ(p->GetCapturedSessionID(), "ses_1");
  // The type is unknown and gives no event, but the id is read before that matters, so the newest
  // plain one still wins.
  Feed(*p, {R"({"type":"mystery","sessionID":"ses_2"})"});
  EXPECT_EQ(p->GetCapturedSessionID(), "ses_2");
}

}  // namespace
}  // namespace fl::ai
