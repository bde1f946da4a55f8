/*
 * Turns cline's JSON lines into the stream events of a chat turn. ParseLine sorts the lines by
 * "type": agent events go to agentEvent, the closing result to runResult, hook events are dropped
 * and the rest passes through the shared stream-JSON parser. Between lines the parser remembers
 * the text already sent, the last tool id and the running token and cost sums, which runResult
 * reports as Metadata before Done or Error. The sums and ended_ are never reset, so one parser
 * serves one run.
 */
#include "ai/backends/cline/cline_parser.h"

#include "ai/dialect_util.h"
#include "ai/tools.h"
#include "log/log.h"

namespace fl::ai {

using dialect::json;

namespace {

// The first of the keys that holds a text.
std::string firstText(const json& j, std::initializer_list<const char*> keys) {
  // A key with a value of another type is passed over, but an empty string counts as found and
  // ends the search.
  if (!j.is_object()) return "";
  for (const char* k : keys) {
    auto it = j.find(k);
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  return "";
}

// The first of the keys that is present and not null.
const json* firstValue(const json& j, std::initializer_list<const char*> keys) {
  // The result points into j and is valid only while j lives unchanged.
  if (!j.is_object()) return nullptr;
  for (const char* k : keys) {
    auto it = j.find(k);
    if (it != j.end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

// A value of another type, such as the string "true", gives the default as well.
bool boolOf(const json& j, const char* key, bool def) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : def;
}

// Missing or non-numeric values count as 0, so callers can add the result to a sum unchecked.
int64_t intOf(const json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
}

// A value shown as text: a string as it is, anything else as its JSON.
std::string shown(const json* v) {
  if (!v) return "";
  return v->is_string() ? v->get<std::string>() : dialect::Dump(*v);
}

// An error's text; "" for none (a "false" flag included).
std::string errorText(const json* v) { return v ? dialect::ErrorText(*v) : ""; }

}  // namespace

// Prefers the accumulated text: with "Hel" sent and "Hello" accumulated it returns "lo". Without
// accumulated text the piece itself is returned and appended to sent, so that content_end can
// still tell what was shown.
std::string ClineStreamParser::unsent(const std::string& kind, const json& ev) {
  std::string piece = firstText(ev, {"text", "delta"});
  std::string whole = firstText(ev, {"accumulated"});
  std::string& sent = sent_[kind];
  if (whole.empty()) {
    sent += piece;
    return piece;
  }
  std::string out;
  // A whole shorter than sent compares unequal, so substr never starts past its end.
  if (whole.compare(0, sent.size(), sent) == 0)
    out = whole.substr(sent.size());
  else
    out = piece.empty() ? whole : piece;  // a new block began
  sent = whole;
  return out;
}

void ClineStreamParser::agentEvent(const json& ev, EventSink& out) {
  std::string type = firstText(ev, {"type"});
  std::string ctype = firstText(ev, {"contentType"});
  bool reasoning = ctype == "reasoning" || ctype == "thinking";
  if (type == "content_start" || type == "content_delta") {
    if (ctype == "text") {
      if (std::string d = unsent("text", ev); !d.empty()) out.Send(StreamEvent::Text(ev::Content, d));
    } else if (reasoning) {
      if (std::string d = unsent("reasoning", ev); !d.empty()) {
        // Set only when reasoning text goes out, so an empty reasoning block brings no
        // ThinkingDone.
        thinkingOpen_ = true;
        out.Send(StreamEvent::Text(ev::Thinking, d));
      }
    } else if (ctype == "tool") {
      ToolCall t;
      t.ID = firstText(ev, {"toolCallId", "toolUseId", "callId", "id"});
      // Without an id from cline one is made up, "cline-tool-1" first. lastToolID_ keeps it so
      // that a content_end without an id still closes the same call.
      if (t.ID.empty()) t.ID = "cline-tool-" + std::to_string(++toolCount_);
      lastToolID_ = t.ID;
      t.Name = normalizeToolName(firstText(ev, {"toolName", "name"}));
      const json* input = firstValue(ev, {"input", "args", "arguments", "parameters"});
      t.Input = input && input->is_object() ? normalizeToolInput(dialect::Dump(*input)).json : "{}";
      StreamEvent e = StreamEvent::Of(ev::ToolUse);
      e.Tool = std::move(t);
      out.Send(std::move(e));
    }
  } else if (type == "content_end") {
    if (ctype == "text" || reasoning) {
      // The end may repeat the block whole; only what was not shown yet is
      // sent.
      std::string& sent = sent_[reasoning ? "reasoning" : "text"];
      // With "Hel" sent and "Hello" here, "lo" goes out. A text equal to what was sent, or one
      // that does not begin with it, sends nothing.
      std::string whole = firstText(ev, {"accumulated", "text"});
      if (!whole.empty() && whole.size() > sent.size() && whole.compare(0, sent.size(), sent) == 0)
        out.Send(StreamEvent::Text(reasoning ? ev::Thinking : ev::Content, whole.substr(sent.size())));
      // The next block of this kind must start from nothing, or its text would be compared with
      // this one's.
      sent.clear();
      if (reasoning && thinkingOpen_) {
        thinkingOpen_ = false;
        out.Send(StreamEvent::Of(ev::ThinkingDone));
      }
    } else if (ctype == "tool") {
      // The end of a tool call becomes two events under one id: the ToolUse again, now marked
      // Done, then the ToolResult.
      ToolCall t;
      t.ID = firstText(ev, {"toolCallId", "toolUseId", "callId", "id"});
      if (t.ID.empty()) t.ID = lastToolID_;
      t.Name = normalizeToolName(firstText(ev, {"toolName", "name"}));
      const json* input = firstValue(ev, {"input", "args", "arguments", "parameters"});
      if (input && input->is_object()) t.Input = normalizeToolInput(dialect::Dump(*input)).json;
      t.Done = true;
      StreamEvent use = StreamEvent::Of(ev::ToolUse);
      // Copied, not moved: the result below still needs t.ID.
      use.Tool = t;
      out.Send(std::move(use));
      std::string failure = errorText(firstValue(ev, {"error"}));
      // One sign of failure is enough. A missing "success" counts as true, so silence means the
      // tool succeeded.
      bool failed = !failure.empty() || boolOf(ev, "isError", false) || !boolOf(ev, "success", true);
      ToolCall r;
      r.ID = t.ID;
      r.Output = truncateToolOutput(shown(firstValue(ev, {"output", "result", "content"})));
      if (r.Output.empty()) r.Output = truncateToolOutput(failure);
      r.Status = failed ? "error" : "success";
      StreamEvent res = StreamEvent::Of(ev::ToolResult);
      res.Tool = std::move(r);
      out.Send(std::move(res));
    }
  } else if (type == "usage") {
    // One model call's tokens; a turn's usage is the sum of its calls.
    inputTokens_ += intOf(ev, "inputTokens");
    outputTokens_ += intOf(ev, "outputTokens");
    if (auto c = firstValue(ev, {"totalCost", "cost"}); c && c->is_number()) cost_ += c->get<double>();
    if (std::string m = firstText(ev, {"modelId", "model"}); !m.empty()) model_ = m;
  } else if (type == "error") {
    std::string msg = errorText(firstValue(ev, {"error", "message"}));
    StreamEvent e = StreamEvent::Of(ev::Error);
    e.Error = msg.empty() ? "AI request failed" : msg;
    e.Reason = std::string(reason::RequestFailed);
    // Makes runResult ignore a later result line, so the failed run gets neither a Done nor a
    // second report.
    ended_ = true;
    out.Send(std::move(e));
  }
  // iteration_start / iteration_end and other events carry nothing to show.
}

void ClineStreamParser::runResult(const json& line, EventSink& out) {
  if (ended_) return;
  // The fields may lie in a "result" object or on the line itself; a "result" that is not an
  // object is passed over.
  const json* nested = firstValue(line, {"result"});
  const json& r = nested && nested->is_object() ? *nested : line;
  std::string status = firstText(r, {"status", "finishReason", "stopReason"});
  std::string failure = errorText(firstValue(r, {"error"}));
  bool failed = !failure.empty() || boolOf(r, "isError", false) || boolOf(r, "is_error", false) ||
                status == "error" || status == "failed" || status == "failure" || status == "aborted";
  // A failed model call leaves its reason in the result's text
  // ("finishReason":"error","text":"<the provider's message>").
  if (failed && failure.empty()) failure = dialect::TrimSpace(firstText(r, {"text"}));
  // The result's own usage is taken only when no usage event counted tokens; adding it to the sums
  // could count the same calls twice.
  if (const json* u = firstValue(r, {"usage"}); u && u->is_object() && inputTokens_ == 0 && outputTokens_ == 0) {
    inputTokens_ = intOf(*u, "inputTokens");
    outputTokens_ = intOf(*u, "outputTokens");
  }
  Metadata m;
  m.Model = model_;
  m.InputTokens = inputTokens_;
  m.OutputTokens = outputTokens_;
  m.CostUSD = cost_;
  m.StopReason = status;
  m.IsError = failed;
  m.ErrorMessage = failure;
  StreamEvent me = StreamEvent::Of(ev::Metadata);
  me.Meta = std::move(m);
  out.Send(std::move(me));
  ended_ = true;
  // A failed run ends with Error in place of Done. With status "aborted" and no text, the message
  // is "AI request failed: aborted".
  if (failed) {
    StreamEvent e = StreamEvent::Of(ev::Error);
    e.Error = failure.empty() ? "AI request failed: " + status : failure;
    e.Reason = std::string(reason::RequestFailed);
    out.Send(std::move(e));
    return;
  }
  out.Send(StreamEvent::Of(ev::Done));
}

void ClineStreamParser::ParseLine(const std::string& line, EventSink& out) {
  json j;
  std::string err;
  // A line that does not parse is logged and skipped, with the parser's state untouched.
  if (!dialect::ParseObjectLine(line, j, err)) {
    log::Debug("cline stream: skipping unparseable line", {{"line", line}, {"error", err}});
    return;
  }
  std::string type = firstText(j, {"type"});
  if (type == "agent_event") {
    if (const json* e = firstValue(j, {"event"}); e && e->is_object()) agentEvent(*e, out);
    return;
  }
  if (type == "hook_event") return;
  if (type == "run_result") return runResult(j, out);
  // The older stream-JSON dialect; the session id it names is not kept (see
  // the header).
  EventQueuePtr q = MakeQueue<StreamEvent>(1 << 16);
  // The shared parser writes to a queue of its own, so that its events can be changed before they
  // reach out.
  EventSink stage(q, out.Ctx());
  legacy_.ParseLine(line, stage);
  // Emptied before returning, which keeps the events in the order of their lines.
  while (auto e = q->TryPop()) {
    if (e->Meta) e->Meta->SessionID.clear();
    out.Send(std::move(*e));
  }
}

LineParserPtr NewClineStreamParser() { return std::make_unique<ClineStreamParser>(); }

}  // namespace fl::ai
