// Table tests of the codex kind's parser of a new run: each row feeds the lines
// the program printed and compares the events sent, one canonical line per
// event.
#include <gtest/gtest.h>

#include "ai/backends/codex/codex_parser.h"
#include "ai/dialect_test_util.h"

namespace fl::ai {
namespace {

using dialect_test::Feed;
using dialect_test::RunTable;
using dialect_test::Big;

// Drives the codex parser with complete JSON lines and checks the events, the captured thread id,
// the cap on command output and the splitting of thinking from the answer. The table covers the
// order and form of events; the tests after it feed a parser by hand, or call the splitter
// directly, where a value outside the event list matters. State such as the thread id lasts across
// the lines of one parser, so the row that expects an empty metadata object needs a parser that
// has not seen the row before it.
TEST(DialectCodex, Table) {
  // A command's status comes from its exit code and output together: code 2 is an error, output
  // "o" without a code is a success, and code 0 without output leaves the status empty. A message
  // without think tags is split at its first blank line, so p1 is thinking and p2 with p3 is the
  // answer, while one without a blank line is all answer. An unclosed think tag runs to the end of
  // the message. A failed turn sends an error and then done, but an error line is just a warning.
  RunTable(NewCodexStreamParser, {
      {"a whole turn",
       {R"({"type":"thread.started","thread_id":"thr-1"})", R"({"type":"turn.started"})",
        R"({"type":"item.started","item":{"id":"c1","type":"command_execution","command":"ls","status":"in_progress"}})",
        R"({"type":"item.completed","item":{"id":"c1","type":"command_execution","command":"ls","aggregated_output":"a\n","exit_code":0}})",
        R"({"type":"item.completed","item":{"id":"m1","type":"agent_message","text":"Done."}})",
        R"({"type":"item.completed","item":{"id":"r1","type":"reasoning","text":"thinking"}})",
        R"({"type":"turn.completed","usage":{"input_tokens":10,"cached_input_tokens":3,"output_tokens":5}})"},
       {R"(tool_use name=Bash id=c1 input={"command":"ls"} out="" status= done=0)",
        R"(tool_use name=Bash id=c1 input={"command":"ls"} out="a\n" status=success done=1)",
        R"(content "Done.")",
        R"(metadata {"inputTokens":10,"outputTokens":5,"sessionId":"thr-1"})", "done"}},
      {"completion before any thread id",
       {R"({"type":"turn.completed"})"}, {"metadata {}", "done"}},
      {"failed turns",
       {R"({"type":"turn.failed","error":{"message":""}})", R"({"type":"turn.failed"})",
        R"({"type":"turn.failed","error":{"message":"quota"}})"},
       {R"(error "AI request failed" reason=request_failed)", "done", R"(error "AI request failed" reason=request_failed)",
        "done", R"(error "quota" reason=request_failed)", "done"}},
      {"error lines",
       {R"({"type":"error","message":""})", R"({"type":"error","message":"reconnecting"})"},
       {R"(warning "reconnecting" reason=request_failed)"}},
      {"command statuses",
       {R"({"type":"item.completed","item":{"id":"a","type":"command_execution","command":"x","exit_code":2}})",
        R"({"type":"item.completed","item":{"id":"b","type":"command_execution","command":"y","aggregated_output":"o"}})",
        R"({"type":"item.completed","item":{"id":"c","type":"command_execution","command":"z","exit_code":0}})"},
       {R"(tool_use name=Bash id=a input={"command":"x"} out="" status=error done=1)",
        R"(tool_use name=Bash id=b input={"command":"y"} out="o" status=success done=1)",
        R"(tool_use name=Bash id=c input={"command":"z"} out="" status= done=1)"}},
      {"thinking and answer in one message",
       {R"({"type":"item.completed","item":{"type":"agent_message","text":"<think> plan </think>\n\n answer "}})",
        R"({"type":"item.completed","item":{"type":"agent_message","text":"<think>never closed  "}})",
        R"({"type":"item.completed","item":{"type":"agent_message","text":"p1\n\np2\n\np3"}})",
        R"({"type":"item.completed","item":{"type":"agent_message","text":""}})"},
       {R"(thinking "plan")", R"(content "answer")", R"(thinking "never closed")", R"(thinking "p1")",
        R"(content "p2\n\np3")"}},
      {"text before a think block is kept",
       {R"({"type":"item.completed","item":{"type":"agent_message","text":"Intro. <think>why</think> Answer."}})"},
       {R"(thinking "why")", R"(content "Intro.\n\nAnswer.")"}},
      {"undecodable and unknown lines",
       {"{", R"({"type":"item.completed","item":"x"})", R"({"type":"session.configured"})",
        R"({"type":"item.started"})"},
       {}},
  });
}

// The newest acceptable id wins, and a refused one leaves the earlier id in place instead of
// clearing it.
TEST(DialectCodex, ThreadIDKeptUntilAnotherPlainOne) {
  auto p = NewCodexStreamParser();
  Feed(*p, {R"({"type":"thread.started","thread_id":"a-1"})", R"({"type":"thread.started","thread_id":""})"});
  EXPECT_EQ(p->GetCapturedSessionID(), "a-1");
  // A leading dash is refused, though a dash inside an id is fine, as a-1 shows; the second value
  // has slashes and dots.
  Feed(*p, {R"({"type":"thread.started","thread_id":"-c"})", R"({"type":"thread.started","thread_id":"x/../y"})"});
  EXPECT_EQ(p->GetCapturedSessionID(), "a-1");
  Feed(*p, {R"({"type":"thread.started","thread_id":"b_2"})"});
  EXPECT_EQ(p->GetCapturedSessionID(), "b_2");
}

TEST(DialectCodex, LongCommandOutputIsCut) {
  auto p = NewCodexStreamParser();
  // Building the line through the JSON library escapes the long text properly. The nested pairs
  // with string keys become objects, not arrays.
  nlohmann::json line = {{"type", "item.completed"},
                         {"item", {{"id", "c"}, {"type", "command_execution"}, {"aggregated_output", Big(60000)}}}};
  auto evs = Feed(*p, {line.dump()});
  // A fatal check, because the next line reads the first element and must not run on an empty
  // vector.
  ASSERT_EQ(evs.size(), 1u);
  // The first 51200 of 60000 bytes stay and the note comes on top, so the result is a little
  // longer than the cap.
  EXPECT_EQ(evs[0].Tool->Output, Big(51200) + "\n[truncated: original 60000 bytes]");
}

TEST(DialectCodex, LongLinesNeedNoRecursion) {
  // Several megabytes of text in one message are split without a regular
  // expression engine (which would exhaust the stack on such input).
  std::string body = "<think>" + Big(3 << 20) + "</think>" + Big(3 << 20);
  // Calls the splitter itself, with 3145728 bytes on each side of the closing tag.
  auto [thinking, content] = codexSplitThinking(body);
  // Comparing sizes keeps megabytes of text out of a failure message, and equal sizes show that
  // the tags are gone and that nothing was cut.
  EXPECT_EQ(thinking.size(), size_t(3) << 20);
  EXPECT_EQ(content.size(), size_t(3) << 20);
}

}  // namespace
}  // namespace fl::ai
