/*
 * Turns pi's JSON lines into stream events, holding back the end of the run until a failure can no
 * longer be retried. ParseLine first decodes the members that several line types use, then acts on
 * the type. Tool inputs pass through the two normalize functions on the way to a ToolUse event. A
 * model failure waits in pendingError_, which agent_end, the retry lines and Finish consult.
 * Finish belongs after the last line, and ended_ lets at most one Done or final Error out.
 */
#include "ai/backends/pi/pi_parser.h"

#include "ai/backends/pi/pi.h"
#include "ai/dialect_util.h"
#include "log/log.h"

namespace fl::ai {

using dialect::Fields;
using dialect::json;

// Text that does not parse, or is not an object, comes back unchanged, so a malformed call still
// shows what the model wrote.
std::string normalizePiEditInput(const std::string& arguments, const RenameTable& table) {
  json obj = json::parse(arguments, nullptr, false);
  if (obj.is_discarded() || !obj.is_object()) return arguments;
  // Each rename moves a key that is present at that moment; the keys are
  // taken in the table's (sorted) order.
  for (const auto& [from, to] : table) {
    auto it = obj.find(from);
    if (it == obj.end()) continue;
    // The value is moved out before the erase, which destroys the element and invalidates the
    // iterator. A target key already present is overwritten: with path to file_path,
    // {"path":"a","file_path":"b"} becomes {"file_path":"a"}.
    json v = std::move(*it);
    obj.erase(from);
    obj[to] = std::move(v);
  }
  // Looked up after the renames, which may change the object.
  // {"edits":[{"oldText":"a","newText":"b"}]} becomes
  // {"edits":[{"old_string":"a","new_string":"b"}]}; elements that are not objects stay as they
  // are.
  auto edits = obj.find("edits");
  if (edits != obj.end() && edits->is_array()) {
    for (auto& el : *edits) {
      if (!el.is_object()) continue;
      for (const auto& [from, to] : {std::pair<const char*, const char*>{"oldText", "old_string"},
                                     std::pair<const char*, const char*>{"newText", "new_string"}}) {
        auto it = el.find(from);
        if (it == el.end()) continue;
        json v = std::move(*it);
        el.erase(from);
        el[to] = std::move(v);
      }
    }
  }
  try {
    return encodeCompactJSON(obj);
  } catch (const json::exception&) {
    return arguments;
  }
}

// Expects the name as pi prints it, before normalizeToolName, since the comparisons are with pi's
// own lower-case names. The additions go into a copy, so one tool's rename cannot leak into the
// parser's table.
std::string normalizePiToolInput(const std::string& name, const std::string& arguments, const RenameTable& table) {
  if (arguments.empty()) return "{}";
  RenameTable copy = table;
  if (name == "read" || name == "write") {
    copy["path"] = "file_path";
  } else if (name == "edit") {
    copy["path"] = "file_path";
    return normalizePiEditInput(arguments, copy);
  }
  return normalizeToolInput(arguments, &copy).json;
}

void PiStreamParser::ParseLine(const std::string& line, EventSink& out) {
  json j;
  std::string err;
  if (!dialect::ParseObjectLine(line, j, err)) {
    log::Debug("pi stream: skipping unparseable line", {{"line", line}, {"error", err}});
    return;
  }
  Fields f(j);
  std::string type = f.Str("type");
  std::string id = f.Str("id");
  std::string toolCallID = f.Str("toolCallId");
  bool isError = f.Bool("isError");

  // message_update
  const json* ame = f.Object("assistantMessageEvent");
  std::string ameType, delta;
  bool hasToolCall = false;
  std::string tcID, tcName, tcArgs;
  if (ame) {
    Fields af(*ame);
    ameType = af.Str("type");
    delta = af.Str("delta");
    if (const json* tc = af.Object("toolCall")) {
      Fields tf(*tc);
      tcID = tf.Str("id");
      tcName = tf.Str("name");
      // A "null" arguments member counts as none.
      auto raw = tf.Raw("arguments");
      if (raw && *raw != "null") tcArgs = *raw;
      hasToolCall = true;
      // Nested decode errors are passed up level by level, so the single f.ok() test below covers
      // them too.
      af.Absorb(tf);
    }
    f.Absorb(af);
  }

  // message_end
  const json* msg = f.Object("message");
  // Tells absent usage from usage of zero: without a usage object, message_end sends no Metadata.
  bool hasUsage = false;
  int64_t usageIn = 0, usageOut = 0;
  double costTotal = 0;
  std::string stopReason, errorMessage;
  if (msg) {
    Fields mf(*msg);
    stopReason = mf.Str("stopReason");
    errorMessage = mf.Str("errorMessage");
    if (const json* u = mf.Object("usage")) {
      hasUsage = true;
      Fields uf(*u);
      usageIn = uf.Int("input");
      usageOut = uf.Int("output");
      if (const json* c = uf.Object("cost")) {
        Fields cf(*c);
        costTotal = cf.Num("total");
        uf.Absorb(cf);
      }
      mf.Absorb(uf);
    }
    f.Absorb(mf);
  }

  // tool_execution_end
  std::string resultText;
  if (const json* res = f.Object("result")) {
    Fields rf(*res);
    if (const json* content = rf.Array("content")) {
      for (const auto& el : *content) {
        if (el.is_null()) continue;
        Fields ef(el);
        std::string t = ef.Str("type");
        std::string text = ef.Str("text");
        // Absorbed before the filter, so a badly typed element spoils the line even if its text
        // would be skipped. Texts "a", "" and "b" join as "a", a newline, "b".
        rf.Absorb(ef);
        if (t != "text" || text.empty()) continue;
        if (!resultText.empty()) resultText += '\n';
        resultText += text;
      }
    }
    f.Absorb(rf);
  }
  // Tested before any parser state changes, so a rejected line adds no tokens and sends no event.
  if (!f.ok()) {
    log::Debug("pi stream: skipping unparseable line", {{"line", line}, {"error", f.error()}});
    return;
  }

  if (type == "session") {
    if (id.empty()) return;
    // The id goes back on the next turn's command line ("--session <id>"):
    // only a plain id is taken.
    if (!dialect::IsSafeSessionID(id)) {
      log::Warn("pi stream: ignoring unsafe session id", {{"session_id", id}});
      return;
    }
    sessionID_ = id;
    log::Debug("pi stream: captured session ID", {{"session_id", id}});
  } else if (type == "message_update") {
    if (!ame) return;
    if (ameType == "text_delta") {
      if (!delta.empty()) out.Send(StreamEvent::Text(ev::Content, delta));
    } else if (ameType == "thinking_delta") {
      if (!delta.empty()) out.Send(StreamEvent::Text(ev::Thinking, delta));
    } else if (ameType == "thinking_end") {
      out.Send(StreamEvent::Of(ev::ThinkingDone));
    } else if (ameType == "toolcall_end") {
      if (!hasToolCall) return;
      // Name and input are sent only here; the later ToolResult carries just the id, output and
      // status.
      ToolCall t;
      t.Name = normalizeToolName(tcName);
      t.ID = tcID;
      t.Input = normalizePiToolInput(tcName, tcArgs, inputRemaps_);
      t.Done = true;
      StreamEvent e = StreamEvent::Of(ev::ToolUse);
      e.Tool = std::move(t);
      out.Send(std::move(e));
    }
  } else if (type == "message_end") {
    if (!msg) return;
    if (hasUsage) {
      // Metadata carries running totals, not increments: calls with 100 and then 50 input tokens
      // report 100 and then 150.
      inputTokens_ += usageIn;
      outputTokens_ += usageOut;
      cost_ += costTotal;
      Metadata m;
      m.InputTokens = inputTokens_;
      m.OutputTokens = outputTokens_;
      m.CostUSD = cost_;
      m.StopReason = stopReason;
      StreamEvent e = StreamEvent::Of(ev::Metadata);
      e.Meta = std::move(m);
      out.Send(std::move(e));
    }
    // A model call that succeeded (a retry's) ends any failure before it.
    if (stopReason == "error")
      pendingError_ = errorMessage.empty() ? "unknown error" : errorMessage;
    else
      pendingError_.clear();
  } else if (type == "auto_retry_start") {
    // Read straight from the line rather than through Fields, so a missing or non-numeric counter
    // gives 0 and the warning is still sent.
    auto intAt = [&](const char* k) -> int64_t {
      auto it = j.find(k);
      return it != j.end() && it->is_number() ? it->get<int64_t>() : 0;
    };
    int64_t attempt = intAt("attempt"), most = intAt("maxAttempts");
    // The failure already recorded takes precedence over the line's own errorMessage. It stays
    // pending after the warning, so an agent_end arriving now still sends no Done.
    std::string why = pendingError_;
    if (auto it = j.find("errorMessage"); why.empty() && it != j.end() && it->is_string()) why = it->get<std::string>();
    StreamEvent w = StreamEvent::Text(ev::Warning, dialect::ModelRetryText(attempt, most, why));
    w.Reason = std::string(reason::RequestFailed);
    out.Send(std::move(w));
  } else if (type == "auto_retry_end") {
    // A missing or non-boolean "success" counts as failure. Without a non-empty finalError, the
    // earlier pending error is kept.
    auto ok = j.find("success");
    if (ok != j.end() && ok->is_boolean() && ok->get<bool>()) {
      pendingError_.clear();
    } else if (auto it = j.find("finalError"); it != j.end() && it->is_string() && !it->get<std::string>().empty()) {
      pendingError_ = it->get<std::string>();
    }
  } else if (type == "tool_execution_start") {
  } else if (type == "tool_execution_end") {
    // With no id the result could not be matched to its call, so it is dropped.
    if (toolCallID.empty()) return;
    ToolCall t;
    t.ID = toolCallID;
    t.Output = truncateToolOutput(resultText);
    t.Status = isError ? "error" : "success";
    StreamEvent e = StreamEvent::Of(ev::ToolResult);
    e.Tool = std::move(t);
    out.Send(std::move(e));
  } else if (type == "agent_end") {
    // After a failed model call pi may still retry; the run then ends at the
    // retry's agent_end, or when the program ends.
    sawEnd_ = true;
    if (!pendingError_.empty() || ended_) return;
    ended_ = true;
    out.Send(StreamEvent::Of(ev::Done));
  } else {
    log::Debug("pi stream: skipping unknown message type", {{"type", type}});
  }
}

void PiStreamParser::Finish(EventSink& out) {
  // With neither a pending error nor an agent_end seen, nothing is sent: output that merely
  // stopped is not reported as Done.
  if (ended_ || (pendingError_.empty() && !sawEnd_)) return;
  ended_ = true;
  if (pendingError_.empty()) {
    // A retry recovered after the last agent_end was printed.
    out.Send(StreamEvent::Of(ev::Done));
    return;
  }
  // The model call failed for good (pi gave up retrying and still exits 0):
  // the turn failed, it is no answer with a warning in it.
  StreamEvent e = StreamEvent::Of(ev::Error);
  e.Error = pendingError_;
  e.Reason = std::string(reason::RequestFailed);
  out.Send(std::move(e));
}

// Totals and ended_ are never reset, so every run needs a new parser.
LineParserPtr NewPiStreamParser() { return std::make_unique<PiStreamParser>(PiInputRemaps()); }

}  // namespace fl::ai
