// Table tests of the dialect parsers: each row feeds the lines a program
// printed and compares the events sent, one canonical line per event.
#include <gtest/gtest.h>

#include <functional>

#include "ai/dialect_util.h"
#include "ai/backends/codex/codex_parser.h"
#include "ai/backends/deepseek/brindleap_parser.h"
#include "ai/backends/kimi/kimi_parser.h"
#include "ai/backends/opencode_dialect.h"
#include "ai/backends/pi/pi_parser.h"
#include "ai/backends/vecli/vecli_runner.h"
#include "dialect_test_util.h"

namespace fl::ai {
namespace {

using dialect_test::Canon;
using dialect_test::Case;
using dialect_test::Feed;

void RunTable(const std::function<LineParserPtr()>& make, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = make();
    EXPECT_EQ(Canon(Feed(*p, c.lines)), c.want);
  }
}

std::string Big(size_t n) { return std::string(n, 'x'); }

// ---- kimi -------------------------------------------------------------------------

TEST(DialectKimi, Table) {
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

// ---- opencode / mimo -----------------------------------------------------------------

TEST(DialectOpenCode, Table) {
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
      {"only the final step ends the run",
       {R"({"type":"step_start","sessionID":"ses_9","part":{}})",
        R"({"type":"step_finish","part":{"reason":"tool-calls","cost":0.1}})",
        R"({"type":"step_finish","part":{"reason":"stop","cost":0.01,"tokens":{"total":30,"input":10,"output":20,"reasoning":0}}})"},
       {R"(metadata {"costUsd":0.01,"inputTokens":10,"outputTokens":20,"sessionId":"ses_9","stopReason":"stop"})", "done"}},
      {"undecodable and unknown lines",
       {"[loomcaster] not json", R"({"type":"snapshot","part":{}})", R"({"type":5})",
        R"({"type":"step_finish","part":{"reason":"stop","tokens":"x"}})"},
       {}},
  });
}

TEST(DialectOpenCode, SessionIDCapturedFromAnyLineAndOnlyWhenPlain) {
  auto p = NewOpenCodeStreamParser();
  Feed(*p, {R"({"type":"step_start","sessionID":"ses_1","part":{}})"});
  EXPECT_EQ(p->GetCapturedSessionID(), "ses_1");
  Feed(*p, {R"({"type":"text","sessionID":"","part":{"text":"x"}})"});
  EXPECT_EQ(p->GetCapturedSessionID(), "ses_1");
  Feed(*p, {R"({"type":"text","sessionID":"../../etc/passwd","part":{"text":"x"}})"});
  EXPECT_EQ(p->GetCapturedSessionID(), "ses_1");
  Feed(*p, {R"({"type":"mystery","sessionID":"ses_2"})"});
  EXPECT_EQ(p->GetCapturedSessionID(), "ses_2");
}

// ---- codex ----------------------------------------------------------------------------

TEST(DialectCodex, Table) {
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

TEST(DialectCodex, ThreadIDKeptUntilAnotherPlainOne) {
  auto p = NewCodexStreamParser();
  Feed(*p, {R"({"type":"thread.started","thread_id":"a-1"})", R"({"type":"thread.started","thread_id":""})"});
  EXPECT_EQ(p->GetCapturedSessionID(), "a-1");
  Feed(*p, {R"({"type":"thread.started","thread_id":"-c"})", R"({"type":"thread.started","thread_id":"x/../y"})"});
  EXPECT_EQ(p->GetCapturedSessionID(), "a-1");
  Feed(*p, {R"({"type":"thread.started","thread_id":"b_2"})"});
  EXPECT_EQ(p->GetCapturedSessionID(), "b_2");
}

TEST(DialectCodex, LongCommandOutputIsCut) {
  auto p = NewCodexStreamParser();
  nlohmann::json line = {{"type", "item.completed"},
                         {"item", {{"id", "c"}, {"type", "command_execution"}, {"aggregated_output", Big(60000)}}}};
  auto evs = Feed(*p, {line.dump()});
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Tool->Output, Big(51200) + "\n[truncated: original 60000 bytes]");
}

// ---- BrindLeap -------------------------------------------------------------------------

TEST(DialectBrindLeap, Table) {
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
  Feed(*p, {R"({"type":"session_capture","content":"s1"})",
            R"({"type":"metadata","meta":{"session_id":"s2"}})"});
  EXPECT_EQ(p->GetCapturedSessionID(), "s1");
}

TEST(DialectBrindLeap, ResultOneByteOverTheCapIsCut) {
  auto p = NewDeepSeekStreamParser();
  nlohmann::json line = {{"type", "tool_result"}, {"id", "t"}, {"output", Big(51201)}};
  auto evs = Feed(*p, {line.dump()});
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].Tool->Output, Big(51200) + "\n[truncated: original 51201 bytes]");
}

// ---- pi ---------------------------------------------------------------------------------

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

// ---- vecli -------------------------------------------------------------------------------

TEST(DialectVeCLI, EveryLineIsText) {
  VeCLIStreamParser p;
  EXPECT_EQ(Canon(Feed(p, {"First.", "  indented {json}"})),
            (std::vector<std::string>{R"(content "First.\n")", R"(content "  indented {json}\n")"}));
  EXPECT_EQ(p.GetCapturedSessionID(), "");
}

TEST(DialectVeCLI, SummaryToMetadata) {
  struct Row {
    std::string name, file, model, want;
  };
  std::vector<Row> rows = {
      {"request's model among two",
       R"({"sessionMetrics":{"models":{"a":{"api":{"totalLatencyMs":1},"tokens":{"prompt":2,"candidates":3}},"b":{"api":{"totalRequests":4,"totalLatencyMs":10},"tokens":{"prompt":20,"candidates":30,"thoughts":1}}},"tools":{"totalCalls":2},"files":{"totalLinesAdded":1}}})",
       "b", R"({"durationMs":10,"inputTokens":20,"model":"b","outputTokens":30,"stopReason":"stop"})"},
      {"request's model not listed: the first by name",
       R"({"sessionMetrics":{"models":{"z":{"tokens":{"prompt":9}},"a":{"tokens":{"prompt":1}}}}})", "m",
       R"({"inputTokens":1,"model":"a","stopReason":"stop"})"},
      {"no models", R"({"sessionMetrics":{"models":{}}})", "m", R"({"model":"m","stopReason":"stop"})"},
      {"no models, no request model", R"({})", "", R"({"stopReason":"stop"})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    std::string err;
    auto s = parseVeCLISessionSummary(r.file, &err);
    ASSERT_TRUE(s) << err;
    EXPECT_EQ(nlohmann::json(s->extractMetadata(r.model)).dump(), r.want);
  }
  for (std::string bad : {"", "[]", R"({"sessionMetrics":{"models":{"a":{"tokens":{"prompt":"x"}}}}})"}) {
    std::string err;
    EXPECT_FALSE(parseVeCLISessionSummary(bad, &err)) << bad;
    EXPECT_EQ(err.rfind("vecli: failed to parse session-summary: ", 0), 0u) << err;
  }
}

// ---- shared ------------------------------------------------------------------------------

TEST(DialectShared, SafeSessionIDs) {
  for (std::string ok : {"a", "thr-123", "vecli-0b7e", "A_b-9", "019a2b3c-4d5e"}) EXPECT_TRUE(dialect::IsSafeSessionID(ok)) << ok;
  for (std::string bad : std::vector<std::string>{"", "-rf", "--help", "a b", "../x", "a/b", "a.json", "x;y", "é", std::string("a\0b", 3)})
    EXPECT_FALSE(dialect::IsSafeSessionID(bad)) << bad;
}

TEST(DialectShared, LongLinesNeedNoRecursion) {
  // Several megabytes of text in one message are split without a regular
  // expression engine (which would exhaust the stack on such input).
  std::string body = "<think>" + Big(3 << 20) + "</think>" + Big(3 << 20);
  auto [thinking, content] = codexSplitThinking(body);
  EXPECT_EQ(thinking.size(), size_t(3) << 20);
  EXPECT_EQ(content.size(), size_t(3) << 20);
}

}  // namespace
}  // namespace fl::ai
