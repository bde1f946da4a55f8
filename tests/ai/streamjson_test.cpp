/*
 * Feeds lines of stream-json output to StreamParser and compares the events it sends with the
 * expected ones. The table cases go through run(), which gives each case its own parser and queue,
 * parses all its lines, closes the queue and turns the events into short strings. Lines of one
 * case share the parser's state, which is how a whole message is told from a repeat of streamed
 * pieces, so their order matters. The cutting of a long tool result and the helper that reads text
 * out of raw content JSON are checked apart from the table.
 */
#include <gtest/gtest.h>

#include "ai/parser_streamjson.h"

using namespace fl::ai;

namespace {

// Runs lines through one parser and renders the events compactly:
//   content:T  thinking:T  thinking_done  tool_use:id|name|input|done
//   tool_result:id|output|status  warning:T  metadata:{json}  done
std::vector<std::string> run(const std::vector<std::string>& lines) {
  // Nothing is popped until the last line is parsed, so a case must not produce more events than
  // the queue can hold.
  auto q = NewEventQueue();
  EventSink sink(q, fl::Context::Background());
  // One parser takes all the lines because earlier ones change what later ones yield: after a
  // text_delta, a bare assistant text line adds no content.
  StreamParser p;
  for (const auto& l : lines) p.ParseLine(l, sink);
  // Closing comes before reading: Pop hands out what is still queued and then returns empty, which
  // ends the loop below. With the queue left open, the loop would wait for more events once it had
  // emptied it.
  q->Close();
  std::vector<std::string> out;
  while (auto e = q->Pop()) {
    // For done and thinking_done the type is the whole rendering. Fields not added below, such as
    // a warning's Reason, take no part in the comparison.
    std::string s = e->Type;
    if (e->Type == "content" || e->Type == "thinking" || e->Type == "warning") s += ":" + e->Content;
    // An error carries its text in Error, not in Content, hence a branch of its own.
    if (e->Type == "error") s += ":" + e->Error;
    // Relies on a tool event carrying its Tool. Input is the JSON text known so far, so a tool
    // that has just begun prints as t1|Bash||open, with nothing between the last two bars.
    if (e->Type == "tool_use")
      s += ":" + e->Tool->ID + "|" + e->Tool->Name + "|" + e->Tool->Input + "|" + (e->Tool->Done ? "done" : "open");
    if (e->Type == "tool_result") s += ":" + e->Tool->ID + "|" + e->Tool->Output + "|" + e->Tool->Status;
    if (e->Type == "metadata") {
      // nlohmann::json keeps object keys sorted, so the dump does not depend on the order in which
      // fields were set, and expected strings must list keys alphabetically. Values the lines did
      // not supply are absent, not null or zero.
      nlohmann::json j = *e->Meta;
      s += ":" + j.dump();
    }
    out.push_back(s);
  }
  return out;
}

// Plain text joining, so event must already be a complete JSON object; a broken one would make the
// whole line unreadable to the parser.
std::string se(const std::string& event) { return R"({"type":"stream_event","event":)" + event + "}"; }

}  // namespace

// The result line closes a run in one of two ways: metadata then done, or, with is_error, metadata
// then error and no done. In the error case the metadata leaves out the session id even when the
// line has one. The model from message_start beats the modelUsage key, and usage counts beat
// modelUsage counts, so 1 and 2 are reported rather than 9 and 9. A result whose duration_ms is
// 1.5 is skipped entirely, so it yields no done either.
TEST(StreamJSONParser, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    // The exact list in order: an extra, missing or moved event fails the case. An empty list
    // means the lines are passed over without even a warning.
    std::vector<std::string> want;
  };
  // Tool input arrives in pieces. In the Bash case the block start sends an open tool with empty
  // input, the two deltas send nothing, and the stop sends the joined {"command":"ls"} as done.
  // The first whole message repeats that once and the second is dropped by its known id. Tool
  // results are held back too: "a" from the start and "b" from the delta come out as one "ab" at
  // the stop. In a user message an image part counts as empty text, so image plus "x" gives a line
  // feed and then x.
  std::vector<Case> cases = {
      {"partial text is not repeated by the whole message",
       {se(R"({"type":"message_start","message":{"model":"m1"}})"),
        se(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})"),
        se(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hel"}})"),
        se(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"lo"}})"),
        se(R"({"type":"content_block_stop","index":0})"),
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"Hello"}]}})"},
       {"content:Hel", "content:lo"}},
      {"retries of a failed model call are shown one by one, whatever shape their reason has",
       {R"({"type":"system","subtype":"api_retry","attempt":1,"max_retries":10,"retry_delay_ms":500,"error_status":500,"error":"api_error","session_id":"s"})",
        R"({"type":"system","subtype":"api_retry","attempt":2,"max_retries":10,"error":{"message":"Overloaded"}})",
        R"({"type":"system","subtype":"api_retry"})",
        R"({"type":"system","subtype":"init","session_id":"s"})"},
       {"warning:The model call failed (500 api_error); retrying (attempt 1 of 10)",
        "warning:The model call failed (Overloaded); retrying (attempt 2 of 10)", "warning:The model call failed; retrying"}},
      {"whole messages only",
       {R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"hmm"},{"type":"text","text":"Hi"},{"type":"tool_use","id":"t1","name":"Read","input":{"file_path":"/a"}}]}})"},
       {"thinking:hmm", "content:Hi", R"(tool_use:t1|Read|{"file_path":"/a"}|done)"}},
      {"streamed tool with deltas; the whole message repeats it once, a second one adds nothing",
       {se(R"({"type":"message_start","message":{}})"),
        se(R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"t1","name":"Bash","input":{}}})"),
        se(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"command\":"}})"),
        se(R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"ls\"}"}})"),
        se(R"({"type":"content_block_stop","index":1})"),
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})",
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})"},
       {"tool_use:t1|Bash||open", R"(tool_use:t1|Bash|{"command":"ls"}|done)", R"(tool_use:t1|Bash|{"command":"ls"}|done)"}},
      {"streamed tool without deltas gets its input from the whole message, once",
       {se(R"({"type":"message_start","message":{}})"),
        se(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"t2","name":"Read","input":{}}})"),
        se(R"({"type":"content_block_stop","index":0})"),
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t2","name":"Read","input":{"file_path":"/x"}}]}})",
        R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t2","name":"Read","input":{"file_path":"/x"}}]}})"},
       {"tool_use:t2|Read||open", "tool_use:t2|Read||done", R"(tool_use:t2|Read|{"file_path":"/x"}|done)"}},
      {"reused index closes the old tool first",
       {se(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"a","name":"Read"}})"),
        se(R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"b","name":"Grep"}})")},
       {"tool_use:a|Read||open", "tool_use:a|Read||done", "tool_use:b|Grep||open"}},
      {"thinking block start, delta, stop",
       {se(R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"),
        se(R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"x"}})"),
        se(R"({"type":"content_block_stop","index":0})"),
        R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"x"}]}})"},
       {"thinking:x", "thinking_done"}},
      {"streamed tool result",
       {se(R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_result","tool_use_id":"t1","content":"a"}})"),
        se(R"({"type":"content_block_delta","index":2,"delta":{"type":"text_delta","text":"b"}})"),
        se(R"({"type":"content_block_stop","index":2})")},
       {"tool_result:t1|ab|success"}},
      {"user tool results",
       {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":[{"type":"image","source":{}},{"type":"text","text":"x"}]},{"type":"tool_result","id":"t2","content":"","text":"fallback","is_error":true},{"type":"text","text":"ignored"}]}})"},
       {"tool_result:t1|\nx|success", "tool_result:t2|fallback|error"}},
      {"an error result ends the run as an error, naming no session",
       {R"({"type":"result","is_error":true,"result":"","errors":["a","b"],"session_id":"s1","duration_ms":12})"},
       {R"(metadata:{"durationMs":12,"errorMessage":"a; b","isError":true})", "error:a; b"}},
      {"qodercli 1.1.52 without a login: its own message is no answer",
       {R"({"type":"assistant","message":{"model":"<synthetic>","role":"assistant","content":[{"type":"text","text":"Not logged in · Please run /login"}]},"session_id":"9bdda47e"})",
        R"({"type":"result","subtype":"success","is_error":true,"duration_ms":12,"result":"Not logged in · Please run /login","session_id":"9bdda47e","total_cost_usd":0,"usage":{"input_tokens":0,"output_tokens":0}})"},
       {R"(metadata:{"durationMs":12,"errorMessage":"Not logged in · Please run /login","isError":true})",
        "error:Not logged in · Please run /login"}},
      {"result takes model and tokens from modelUsage",
       {R"({"type":"result","session_id":"s","total_cost_usd":0.5,"stop_reason":"end","modelUsage":{"opus":{"inputTokens":3,"outputTokens":4}}})"},
       {R"(metadata:{"costUsd":0.5,"inputTokens":3,"model":"opus","outputTokens":4,"sessionId":"s","stopReason":"end"})",
        "done"}},
      {"message_start model wins; usage wins over modelUsage counts",
       {se(R"({"type":"message_start","message":{"model":"m1"}})"),
        R"({"type":"result","usage":{"input_tokens":1,"output_tokens":2},"modelUsage":{"x":{"inputTokens":9,"outputTokens":9}}})"},
       {R"(metadata:{"inputTokens":1,"model":"m1","outputTokens":2})", "done"}},
      {"providerData fills what is missing",
       {R"({"type":"result","providerData":{"model":"pm","usage":{"inputTokens":5,"outputTokens":6}}})"},
       {R"(metadata:{"inputTokens":5,"model":"pm","outputTokens":6})", "done"}},
      {"bare assistant text unless partial text arrived",
       {R"({"type":"assistant","subtype":"text","text":"T"})"}, {"content:T"}},
      {"bare assistant text after partial text",
       {se(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"p"}})"),
        R"({"type":"assistant","subtype":"text","text":"T"})"},
       {"content:p"}},
      {"skipped lines", {"not json", R"({"type":"system","subtype":"init"})", R"({"type":"mystery"})", "[1,2]",
                          R"({"type":"stream_event","event":{"type":"content_block_start","index":0,"content_block":{"type":"tool_result","content":[1]}}})",
                          R"({"type":"result","duration_ms":1.5})"},
       {}},
      {"input delta without active tool is ignored",
       {se(R"({"type":"content_block_delta","index":5,"delta":{"type":"input_json_delta","partial_json":"{}"}})"),
        se(R"({"type":"content_block_stop","index":5})")},
       {}},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name tells
  // which one failed.
  for (const auto& c : cases) EXPECT_EQ(run(c.lines), c.want) << c.name;
}

// The limit is 51200 bytes of the tool's own output; the marker comes on top of it and gives the
// size before the cut. With 60000 bytes in, 8800 are dropped.
TEST(StreamJSONParser, LongToolResultIsCut) {
  std::string big(60000, 'x');
  // The nested braces matter: the outer pair after "content" makes an array, the next makes its
  // single object, and the innermost ones are key and value pairs. One pair fewer would turn the
  // array into a bare object.
  nlohmann::json line = {{"type", "user"},
                         {"message", {{"content", {{{"type", "tool_result"}, {"tool_use_id", "t"}, {"content", big}}}}}}};
  auto q = NewEventQueue();
  EventSink sink(q, fl::Context::Background());
  StreamParser p;
  p.ParseLine(line.dump(), sink);
  // The queue is not closed here, so TryPop is used: if the parser sent nothing, the test fails at
  // the next line instead of waiting.
  auto e = q->TryPop();
  // Stops the test before the checks below dereference a missing event or tool.
  ASSERT_TRUE(e && e->Tool);
  EXPECT_EQ(e->Tool->Output.size(), 51200 + std::string("\n[truncated: original 60000 bytes]").size());
  // Compares everything after byte 51200, so the marker must begin exactly there and be the end of
  // the output.
  EXPECT_EQ(e->Tool->Output.substr(51200), "\n[truncated: original 60000 bytes]");
}

// The argument is raw JSON text, not a parsed value. A JSON string loses its quotes and text parts
// of an array are joined by line feeds; what fits neither shape comes back as it was given.
TEST(StreamJSONParser, ContentText) {
  EXPECT_EQ(extractContentText(""), "");
  EXPECT_EQ(extractContentText("\"plain\""), "plain");
  EXPECT_EQ(extractContentText(R"([{"type":"text","text":"a"},{"type":"text","text":"b"}])"), "a\nb");
  EXPECT_EQ(extractContentText("42"), "42");
  // The text value is a number, not a string, so the array gives no text and its JSON is returned
  // unchanged instead of an empty string.
  EXPECT_EQ(extractContentText(R"([{"type":"text","text":5}])"), R"([{"type":"text","text":5}])");
}
