/*
 * Translates kimi's flat JSON lines into events, one line at a time. The init line sends nothing:
 * its session id and model are held until the result line, which reports them with the usage
 * figures and ends the answer. Lines in between become text, tool, error or warning events without
 * touching that state. A line with a malformed field is dropped before any branch runs.
 */
#include "ai/backends/kimi/kimi_parser.h"

#include "ai/backends/kimi/kimi.h"
#include "ai/dialect_util.h"
#include "log/log.h"

namespace fl::ai {

using dialect::Fields;
using dialect::json;

void StreamJSONParser::ParseLine(const std::string& line, EventSink& out) {
  json j;
  std::string err;
  if (!dialect::ParseObjectLine(line, j, err)) {
    log::Debug("stream-json parser: skipping unparseable line", {{"line", line}, {"error", err}});
    return;
  }
  Fields f(j);
  std::string type = f.Str("type");
  std::string sessionID = f.Str("session_id");
  std::string model = f.Str("model");
  std::string role = f.Str("role");
  std::string content = f.Str("content");
  std::string toolID = f.Str("tool_id");
  std::string toolName = f.Str("tool_name");
  std::optional<std::string> params = f.Raw("parameters");
  std::string status = f.Str("status");
  std::string output = f.Str("output");
  std::string severity = f.Str("severity");
  std::string message = f.Str("message");
  // The pointer is kept beyond this block because the result branch must tell a missing error
  // object from one with an empty message.
  const json* errJ = f.Object("error");
  std::string errMessage;
  if (errJ) {
    Fields ef(*errJ);
    errMessage = ef.Str("message");
    f.Absorb(ef);
  }
  const json* stats = f.Object("stats");
  int64_t inTok = 0, outTok = 0, durMs = 0;
  if (stats) {
    Fields sf(*stats);
    inTok = sf.Int("input_tokens");
    outTok = sf.Int("output_tokens");
    durMs = sf.Int("duration_ms");
    f.Absorb(sf);
  }
  if (!f.ok()) {
    log::Debug("stream-json parser: skipping unparseable line", {{"line", line}, {"error", f.error()}});
    return;
  }

  if (type == "init") {
    if (!sessionID.empty()) {
      // The id is stored with the answer and handed back on the command line
      // of the next turn: only a plain id is taken.
      if (dialect::IsSafeSessionID(sessionID))
        sessionID_ = sessionID;
      else
        log::Warn("stream-json parser: ignoring unsafe session id", {{"session_id", sessionID}});
    }
    // An init line without a model leaves the earlier value in place.
    if (!model.empty()) model_ = model;
  } else if (type == "message") {
    // Messages of other roles are dropped, so an echoed user prompt does not show up as answer
    // text.
    if (role == "assistant" && !content.empty()) out.Send(StreamEvent::Text(ev::Content, content));
  } else if (type == "tool_use") {
    ToolCall t;
    // The kind's own table is tried first: "shell" becomes "Bash" here, and only names it lacks go
    // to normalizeToolName.
    auto it = toolNames_.find(toolName);
    t.Name = it != toolNames_.end() ? it->second : normalizeToolName(toolName);
    t.ID = toolID;
    // A call without parameters still gets a valid JSON object as its input.
    if (!params || params->empty()) {
      t.Input = "{}";
    } else {
      t.Input = normalizeToolInput(*params, &inputRemaps_).json;
    }
    t.Done = true;
    StreamEvent e = StreamEvent::Of(ev::ToolUse);
    e.Tool = std::move(t);
    out.Send(std::move(e));
  } else if (type == "tool_result") {
    if (toolID.empty()) return;
    ToolCall t;
    t.ID = toolID;
    t.Output = truncateToolOutput(output);
    t.Status = status;
    StreamEvent e = StreamEvent::Of(ev::ToolResult);
    e.Tool = std::move(t);
    out.Send(std::move(e));
  } else if (type == "error") {
    if (message.empty()) return;
    // Only severity "error" produces an Error event; any other value, even a missing one, is
    // passed on as a warning.
    if (severity == "error") {
      StreamEvent e = StreamEvent::Of(ev::Error);
      e.Error = message;
      out.Send(std::move(e));
    } else {
      out.Send(StreamEvent::Text(ev::Warning, message));
    }
  } else if (type == "result") {
    Metadata m;
    m.SessionID = sessionID_;
    m.Model = model_;
    // Without stats the counts are left at the Metadata defaults instead of being set from the
    // local zeros.
    if (stats) {
      m.InputTokens = inTok;
      m.OutputTokens = outTok;
      m.DurationMs = durMs;
    }
    // A failed run sends its message as a Warning, and only if there is one. IsError is set either
    // way, and StopReason is filled only on the other path.
    if (status == "error") {
      m.IsError = true;
      if (errJ) m.ErrorMessage = errMessage;
      if (!m.ErrorMessage.empty()) out.Send(StreamEvent::Text(ev::Warning, m.ErrorMessage));
    } else {
      m.StopReason = "stop";
    }
    // Metadata must precede Done: it is the only event carrying the session id to the runtime.
    StreamEvent me = StreamEvent::Of(ev::Metadata);
    me.Meta = std::move(m);
    out.Send(std::move(me));
    out.Send(StreamEvent::Of(ev::Done));
  } else {
    log::Debug("stream-json parser: skipping unknown message type", {{"type", type}});
  }
}

LineParserPtr NewKimiStreamParser() {
  return std::make_unique<StreamJSONParser>(KimiToolNames(), KimiInputRemaps());
}

}  // namespace fl::ai
