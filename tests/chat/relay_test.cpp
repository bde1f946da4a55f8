// The stream's wire form of live events.
#include <gtest/gtest.h>

#include "handler/chat.h"

using namespace fl;
using ai::StreamEvent;

namespace {

// Builds an event carrying both a tool call and its metadata, so one helper serves the tool_use
// and tool_result rows. The output text is a marker: rows compare whole frames, so a leak of it
// would fail them. The input is JSON text; an object shows up for permissionapproval, "[1]" turns
// into {} for AskUserQuestion, and for Read it is left out.
StreamEvent tool(const std::string& type, const std::string& name, const std::string& input) {
  StreamEvent e = StreamEvent::Of(type);
  // The values are matched by position. The frames show the first as name, "t1" as id, "success"
  // as status and true as done.
  e.Tool = ai::ToolCall{name, "t1", input, "secret output", "success", true};
  // "sum" comes out as summary and "/f" as file_path, so Read's path is still sent although its
  // input is dropped.
  e.ToolMeta = ai::ToolCallMeta{"t1", "sum", "", "/f"};
  return e;
}

TEST(Relay, Table) {
  StreamEvent warn = StreamEvent::Text("warning", "careful");
  StreamEvent err = StreamEvent::Of("error");
  err.Error = "bad";
  err.Reason = "backend_exit";
  StreamEvent drain = StreamEvent::Of("queue_drain");
  // The two empty lists are expected as null, not [], under filePaths and queue. The 7 does not
  // appear in the expected frame.
  drain.QueueEvent = ai::QueueEventData{"next", 7, {}, {"u.png"}, {}};
  StreamEvent bareTool = StreamEvent::Of("tool_use");
  struct Row {
    const char* name;
    StreamEvent ev;
    std::string want;
    bool ends;
  } rows[] = {
      {"content", StreamEvent::Text("content", "a<b"), "event: content\ndata: {\"content\":\"a\\u003cb\"}\n\n", false},
      {"thinking", StreamEvent::Text("thinking", "hm"), "event: thinking\ndata: {\"text\":\"hm\"}\n\n", false},
      {"ordinary tool has no input",
       tool("tool_use", "Read", "{\"file_path\":\"/f\"}"),
       "event: tool_use\ndata: {\"name\":\"Read\",\"id\":\"t1\",\"done\":true,\"status\":\"success\",\"summary\":\"sum\","
       "\"file_path\":\"/f\"}\n\n",
       false},
      {"permission keeps input",
       tool("tool_use", "permissionapproval", "{\"a\":1}"),
       "event: tool_use\ndata: {\"name\":\"permissionapproval\",\"id\":\"t1\",\"done\":true,\"status\":\"success\","
       "\"summary\":\"sum\",\"file_path\":\"/f\",\"input\":{\"a\":1}}\n\n",
       false},
      {"non-object input becomes {}",
       tool("tool_use", "AskUserQuestion", "[1]"),
       "event: tool_use\ndata: {\"name\":\"AskUserQuestion\",\"id\":\"t1\",\"done\":true,\"status\":\"success\","
       "\"summary\":\"sum\",\"file_path\":\"/f\",\"input\":{}}\n\n",
       false},
      {"tool without record", bareTool, "", false},
      {"result carries no output",
       tool("tool_result", "Read", ""),
       "event: tool_result\ndata: {\"id\":\"t1\",\"name\":\"Read\",\"status\":\"success\",\"summary\":\"sum\","
       "\"file_path\":\"/f\"}\n\n",
       false},
      {"warning", warn, "event: warning\ndata: {\"text\":\"careful\"}\n\n", false},
      {"error ends", err, "event: error\ndata: {\"error\":\"bad\",\"reason\":\"backend_exit\"}\n\n", true},
      {"cancelled ends", StreamEvent::Of("cancelled"), "event: cancelled\ndata: {\"reason\":\"cancelled\"}\n\n", true},
      {"done ends", StreamEvent::Of("done"), "event: done\ndata: {}\n\n", true},
      {"drain", drain,
       "event: queue_drain\ndata: {\"text\":\"next\",\"filePaths\":null,\"files\":[\"u.png\"],\"queue\":null}\n\n", false},
      {"resume split without answer", StreamEvent::Of("resume_split"), "event: resume_split\ndata: {}\n\n", false},
      {"raw output is never sent", StreamEvent::Of("raw_output"), "", false},
      {"empty command list", StreamEvent::Of("commands_update"), "event: commands_update\ndata: {\"commands\":[]}\n\n",
       false},
  };
  for (const auto& r : rows) {
    // Starts as the opposite of the expected value, so a call that leaves the flag untouched fails
    // its row.
    bool ends = !r.ends;
    EXPECT_EQ(handler::RelayFrame(r.ev, [] { return int64_t(0); }, &ends), r.want) << r.name;
    EXPECT_EQ(ends, r.ends) << r.name;
  }
}

}  // namespace
