// Table tests of the pi kind's parser: each row feeds the lines the program
// printed and compares the events sent, one canonical line per event.
#include <gtest/gtest.h>

#include "ai/backends/pi/pi.h"
#include "ai/backends/pi/pi_parser.h"
#include "ai/dialect_test_util.h"

namespace fl::ai {
namespace {

using dialect_test::Feed;
using dialect_test::RunTable;

// Checks the pi parser in three parts: single line types in a table, failed model calls with their
// retries, and the captured session id. Text, thinking and tool calls come wrapped in
// message_update lines, tool results and usage on lines of their own. A failed message_end is
// remembered instead of reported at once, because a retry may follow; the outcome is settled by
// later lines or by Finish. Usage adds up within one parser, so a parser must not be shared
// between runs.
TEST(DialectPi, Table) {
  // Wraps raw JSON text without escaping it, so the argument must be a complete object.
  auto upd = [](const std::string& inner) { return R"({"type":"message_update","assistantMessageEvent":)" + inner + "}"; };
  // Each message_end with usage sends the running total: 32, then 32 + 33 = 65, then 66 input
  // tokens, with the cost of 0.25 carried along. One without usage sends no metadata. A tool call
  // is sent at toolcall_end, when its arguments are whole, and its partial deltas are ignored.
  // Renaming also reaches into the list of edits, where the entry 3 is no object and stays. Text
  // parts of a result are joined by a line feed, while images and empty parts are skipped, giving
  // "a\nb".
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
      {"message ends: the usage adds up over the turn's model calls; a failure waits for the run's end",
       {R"({"type":"message_end","message":{"role":"assistant","stopReason":"toolUse","usage":{"input":32,"output":9,"cost":{"total":0.25}}}})",
        R"({"type":"message_end","message":{"stopReason":"stop","usage":{"input":33,"output":9}}})",
        R"({"type":"message_end","message":{"stopReason":"error"}})",
        R"({"type":"message_end","message":{"stopReason":"error","errorMessage":"overloaded","usage":{"input":1}}})",
        R"({"type":"message_end"})"},
       {R"(metadata {"costUsd":0.25,"inputTokens":32,"outputTokens":9,"stopReason":"toolUse"})",
        R"(metadata {"costUsd":0.25,"inputTokens":65,"outputTokens":18,"stopReason":"stop"})",
        R"(metadata {"costUsd":0.25,"inputTokens":66,"outputTokens":18,"stopReason":"error"})"}},
      {"end, unknown and undecodable lines",
       {R"({"type":"agent_start"})", "x", R"({"type":"session","id":7})", R"({"type":"agent_end"})"}, {"done"}},
  });
}

// pi 0.73.1 retries a failed model call itself: the failure's agent_end is
// not the run's end.
TEST(DialectPi, RetriesAndFailuresEndTheRunAtItsEnd) {
  // The usage is present but zero, so metadata is still sent, with the stop reason and no counts.
  const std::string failed =
      R"({"type":"message_end","message":{"role":"assistant","stopReason":"error","errorMessage":"500 fake transient failure 500","usage":{"input":0,"output":0}}})";
  const std::string retry = R"({"type":"auto_retry_start","attempt":1,"maxAttempts":3,"delayMs":2000,"errorMessage":"500 fake transient failure 500"})";
  const std::string answer = R"({"type":"message_update","assistantMessageEvent":{"type":"text_delta","delta":"Recovered."}})";
  const std::string ok = R"({"type":"message_end","message":{"role":"assistant","stopReason":"stop","usage":{"input":20,"output":3}}})";
  const std::string end = R"({"type":"agent_end","messages":[]})";
  const std::string meta0 = R"(metadata {"stopReason":"error"})";
  // The text itself holds a closing parenthesis followed by a quote, which would end a plain raw
  // string, hence the delimiter x.
  const std::string warn =
      R"x(warning "The model call failed (500 fake transient failure 500); retrying (attempt 1 of 3)" reason=request_failed)x";
  struct Row {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> want;  // the program's output ended after the lines
  };
  // After a failure, agent_end sends no done, since a retry may still come; after a success it
  // does, and a late auto_retry_end adds nothing. When the retries are given up, the finalError
  // text replaces the message of the failed call, and there is one error event and no done.
  const std::vector<Row> rows = {
      {"retried and recovered", {failed, end, retry, R"({"type":"auto_retry_end","success":true,"attempt":1})", answer, ok, end},
       {meta0, warn, R"(content "Recovered.")", R"(metadata {"inputTokens":20,"outputTokens":3,"stopReason":"stop"})", "done"}},
      {"recovered, the retry's end printed last", {failed, end, retry, answer, ok, end, R"({"type":"auto_retry_end","success":true})"},
       {meta0, warn, R"(content "Recovered.")", R"(metadata {"inputTokens":20,"outputTokens":3,"stopReason":"stop"})", "done"}},
      {"retries given up", {failed, end, retry, failed, end, R"({"type":"auto_retry_end","success":false,"finalError":"gave up after 3 attempts"})"},
       {meta0, warn, meta0, R"(error "gave up after 3 attempts" reason=request_failed)"}},
      {"a failure without a retry ends the run when the program ends", {failed, end},
       {meta0, R"(error "500 fake transient failure 500" reason=request_failed)"}},
      {"a run that ends without agent_end sends no end", {answer}, {R"(content "Recovered.")"}},
  };
  for (const auto& row : rows) {
    // All rows share one check, so the trace is what names the failing row.
    SCOPED_TRACE(row.name);
    // A new parser for each row keeps a held failure and the summed usage apart; with a shared
    // one, the second recovered row would report 40 input tokens instead of 20.
    PiStreamParser p(PiInputRemaps());
    auto q = NewEventQueue();
    EventSink sink(q, Context::Background());
    for (const auto& l : row.lines) p.ParseLine(l, sink);
    // Stands for the end of the program's output and must come after the last line. For a failure
    // without a retry this call brings the error out, while in the row without agent_end it must
    // not make up a done.
    p.Finish(sink);
    std::vector<StreamEvent> evs;
    while (auto e = q->TryPop()) evs.push_back(std::move(*e));
    // Events from the lines and from Finish are compared as one list, so their order across both
    // is checked too.
    EXPECT_EQ(dialect_test::Canon(evs), row.want);
  }
}

// Session lines change the captured id and send no event.
TEST(DialectPi, SessionLines) {
  auto p = NewPiStreamParser();
  auto evs = Feed(*p, {R"({"type":"session","id":"a"})", R"({"type":"session","id":""})"});
  EXPECT_TRUE(evs.empty());
  EXPECT_EQ(p->GetCapturedSessionID(), "a");
  // The refused "-b" comes after "b" in the same feed, so the check also shows that it does not
  // undo the id just taken.
  Feed(*p, {R"({"type":"session","id":"b"})", R"({"type":"session","id":"-b"})"});
  EXPECT_EQ(p->GetCapturedSessionID(), "b");
}

}  // namespace
}  // namespace fl::ai
