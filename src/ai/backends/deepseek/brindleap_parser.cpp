/*
 * Turns each line of the agent's JSON output into at most one event. ParseLine reads the fields of
 * all line types up front, drops the line if reading failed, then branches on its type. Tool lines
 * go through two free functions that build the ToolCall. The parser keeps only the captured
 * session id between lines; its rename table is fixed at construction.
 */
#include "ai/backends/deepseek/brindleap_parser.h"

#include "ai/backends/deepseek/deepseek.h"
#include "ai/dialect_util.h"
#include "log/log.h"

namespace fl::ai {

using dialect::Fields;
using dialect::json;

ToolCall parseDeepSeekToolUse(const DeepSeekToolLine& m, const RenameTable& inputRemaps) {
  // Later entries win: these built-in renames come first, then the caller's, then those for the
  // tool at hand. The table is a local copy, so a rename for one tool never leaks into the next
  // call.
  RenameTable table = {
      {"filePaths", "file_paths"}, {"oldString", "old_string"}, {"newString", "new_string"}, {"dirPath", "path"}};
  for (const auto& [k, v] : inputRemaps) table[k] = v;
  // The comparison uses the agent's own tool name, before normalizeToolName changes it below.
  if (m.Name == "read_file" || m.Name == "write_file" || m.Name == "list_dir") {
    table["path"] = "file_path";
  } else if (m.Name == "edit_file") {
    table["path"] = "file_path";
    table["search"] = "old_string";
    table["replace"] = "new_string";
  }
  ToolCall t;
  t.Name = normalizeToolName(m.Name);
  t.ID = m.ID;
  if (m.Input) t.Input = normalizeToolInput(*m.Input, &table).json;
  t.Done = m.Done;
  return t;
}

// A result without an id gives nullopt, since nothing would tie it to its call; ParseLine then
// sends no event.
std::optional<ToolCall> parseDeepSeekToolResult(const DeepSeekToolLine& m) {
  if (m.ID.empty()) return std::nullopt;
  ToolCall t;
  t.ID = m.ID;
  t.Output = truncateToolOutput(m.Output);
  t.Status = m.Status;
  return t;
}

void DeepSeekStreamParser::ParseLine(const std::string& line, EventSink& out) {
  json j;
  std::string err;
  if (!dialect::ParseObjectLine(line, j, err)) {
    log::Debug("deepseek stream: skipping unparseable line", {{"line", line}, {"error", err}});
    return;
  }
  Fields f(j);
  std::string type = f.Str("type");
  std::string content = f.Str("content");
  DeepSeekToolLine tl;
  tl.Name = f.Str("name");
  tl.ID = f.Str("id");
  tl.Input = f.Raw("input");
  tl.Done = f.Bool("done");
  tl.Output = f.Str("output");
  tl.Status = f.Str("status");
  std::string errText = f.Str("error");
  std::optional<Metadata> meta;
  if (const json* mj = f.Object("meta")) {
    Fields mf(*mj);
    meta.emplace();
    meta->Model = mf.Str("model");
    meta->InputTokens = mf.Int("input_tokens");
    meta->OutputTokens = mf.Int("output_tokens");
    meta->SessionID = mf.Str("session_id");
    f.Absorb(mf);
  }
  // Checked after the nested meta fields are absorbed and before any event goes out, so a
  // malformed line has no partial effect.
  if (!f.ok()) {
    log::Debug("deepseek stream: skipping unparseable line", {{"line", line}, {"error", f.error()}});
    return;
  }

  if (type == "content" || type == "thinking") {
    if (!content.empty()) out.Send(StreamEvent::Text(type == "content" ? ev::Content : ev::Thinking, content));
  } else if (type == "tool_use") {
    StreamEvent e = StreamEvent::Of(ev::ToolUse);
    e.Tool = parseDeepSeekToolUse(tl, inputRemaps_);
    out.Send(std::move(e));
  } else if (type == "tool_result") {
    auto t = parseDeepSeekToolResult(tl);
    if (!t) return;
    StreamEvent e = StreamEvent::Of(ev::ToolResult);
    e.Tool = std::move(*t);
    out.Send(std::move(e));
  } else if (type == "metadata") {
    // A metadata line without a meta object sends nothing. An unsafe id is only blanked, so the
    // model and token counts still get through.
    if (!meta) return;
    if (!meta->SessionID.empty() && !dialect::IsSafeSessionID(meta->SessionID)) {
      log::Warn("deepseek stream: ignoring unsafe session id", {{"session_id", meta->SessionID}});
      meta->SessionID.clear();
    }
    StreamEvent e = StreamEvent::Of(ev::Metadata);
    e.Meta = std::move(meta);
    out.Send(std::move(e));
  } else if (type == "done") {
    out.Send(StreamEvent::Of(ev::Done));
  } else if (type == "error") {
    if (errText.empty()) return;
    StreamEvent e = StreamEvent::Of(ev::Error);
    e.Error = errText;
    out.Send(std::move(e));
  } else if (type == "session_capture") {
    if (content.empty()) return;
    // The id goes back on the next turn's command line ("--resume <id>"):
    // only a plain id is taken.
    if (!dialect::IsSafeSessionID(content)) {
      log::Warn("deepseek stream: ignoring unsafe session id", {{"session_id", content}});
      return;
    }
    // Only this branch sets the id that GetCapturedSessionID returns; an id inside a metadata line
    // travels in its event alone. A later capture line replaces an earlier one.
    sessionID_ = content;
    log::Debug("deepseek stream: captured session ID", {{"session_id", content}});
    out.Send(StreamEvent::Text(ev::SessionCapture, content));
  } else {
    log::Debug("deepseek stream: skipping unknown message type", {{"type", type}});
  }
}

LineParserPtr NewDeepSeekStreamParser() { return std::make_unique<DeepSeekStreamParser>(DeepSeekInputRemaps()); }

}  // namespace fl::ai
