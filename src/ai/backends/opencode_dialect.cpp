#include "ai/backends/opencode_dialect.h"

#include "ai/backends/args_util.h"
#include "ai/dialect_util.h"
#include "log/log.h"

namespace fl::ai {

using dialect::Fields;
using dialect::json;
using detail::addIf;

// The message goes on standard input (openCodeStdin), never on the command
// line: the program joins its message arguments after wrapping each one
// that holds a blank in double quotes (for words split by a shell), so a
// prompt passed as one argument would reach the model quoted, and one that
// starts with "-" would be read as an option.
std::vector<std::string> buildOpenCodeStreamArgs(const ChatRequest& req) {
  std::vector<std::string> args = buildMimoStreamArgs(req);
  // The program prints its reasoning only when asked to show it.
  if (!req.ThinkingEffort.empty()) args.push_back("--thinking");
  return args;
}

std::vector<std::string> buildMimoStreamArgs(const ChatRequest& req) {
  std::vector<std::string> args = {"run", "--format", "json", "--dangerously-skip-permissions"};
  if (req.Resume) addIf(args, "--session", req.SessionID);
  addIf(args, "--dir", req.WorkDir);
  addIf(args, "--model", req.Model);
  addIf(args, "--variant", req.ThinkingEffort);
  return args;
}

std::string openCodeStdin(const ChatRequest& req) { return InjectSystemPrompt(req); }

std::optional<std::string> filterOpenCodeLine(const std::string& line) {
  // An agent-side plugin writes its log lines to standard output.
  if (line.rfind("[loomcaster]", 0) == 0) return std::nullopt;
  if (line.empty() || line[0] != '{') return std::nullopt;
  return line;
}

const ToolNameTable& OpenCodeToolNames() {
  static const ToolNameTable t = {
      {"read_file", "Read"}, {"write_file", "Write"}, {"edit_file", "Edit"}, {"replace", "Edit"},
      {"bash", "Bash"},      {"list_files", "LS"},    {"grep", "Grep"},      {"glob", "Glob"},
      {"web_fetch", "WebFetch"}, {"agent", "Agent"},  {"skill", "Skill"},
  };
  return t;
}

const RenameTable& OpenCodeInputRemaps() {
  static const RenameTable t = {
      {"oldString", "old_string"}, {"newString", "new_string"}, {"replaceAll", "replace_all"},
      {"include", "glob"},         {"name", "skill"},
  };
  return t;
}

namespace {

const json& nullJSON() {
  static const json n;
  return n;
}

}  // namespace

std::optional<ToolCall> parseOpenCodeToolEvent(const json& part, const ToolNameTable& toolNames,
                                               const RenameTable& inputRemaps) {
  Fields f(part);
  std::string tool = f.Str("tool");
  std::string callID = f.Str("callID");
  const json* state = f.Object("state");
  std::string status, output, failure;
  std::optional<std::string> input;
  if (state) {
    Fields sf(*state);
    status = sf.Str("status");
    input = sf.Raw("input");
    output = sf.Str("output");
    // A failed call reports its reason in "error"; any shape is tolerated
    // since only its text is shown.
    auto errIt = state->find("error");
    if (errIt != state->end() && errIt->is_string()) failure = errIt->get<std::string>();
    f.Absorb(sf);
  }
  if (!f.ok()) {
    log::Debug("opencode tool: skipping unparseable tool_use part", {{"error", f.error()}});
    return std::nullopt;
  }

  ToolCall t;
  if (!state || !input || input->empty() || *input == "null") {
    t.Input = "{}";
  } else {
    t.Input = normalizeToolInput(*input, &inputRemaps).json;
  }
  if (status == "error") {
    // A call that failed is over: it must end as a finished call marked
    // "error" rather than stay "running" in the answer forever.
    t.Done = true;
    t.Status = "error";
    t.Output = truncateToolOutput(output.empty() ? failure : output);
  } else {
    t.Done = status == "completed";
    t.Output = truncateToolOutput(output);
    t.Status = t.Done && !output.empty() ? "success" : "";
  }
  auto it = toolNames.find(tool);
  t.Name = it != toolNames.end() ? it->second : normalizeToolName(tool);
  t.ID = callID;
  return t;
}

void OpenCodeStreamParser::ParseLine(const std::string& line, EventSink& out) {
  json j;
  std::string err;
  if (!dialect::ParseObjectLine(line, j, err)) {
    log::Debug("opencode stream: skipping unparseable line", {{"line", line}, {"error", err}});
    return;
  }
  Fields f(j);
  std::string type = f.Str("type");
  std::string sid = f.Str("sessionID");
  auto partIt = j.find("part");
  const json& part = partIt != j.end() ? *partIt : nullJSON();
  if (!f.ok()) {
    log::Debug("opencode stream: skipping unparseable line", {{"line", line}, {"error", f.error()}});
    return;
  }

  if (!sid.empty()) {
    // The id goes back on the next turn's command line: only a plain id is
    // taken.
    if (dialect::IsSafeSessionID(sid))
      sessionID_ = sid;
    else
      log::Warn("opencode stream: ignoring unsafe session id", {{"session_id", sid}});
  }

  if (type == "text" || type == "reasoning") {
    Fields pf(part);
    std::string text = pf.Str("text");
    if (!pf.ok()) {
      log::Debug(type == "text" ? "opencode stream: skipping unparseable text part"
                                : "opencode stream: skipping unparseable reasoning part",
                 {{"error", pf.error()}});
      return;
    }
    if (text.empty()) return;
    if (text.size() >= 2 && text[0] == '\n' && text[1] == '\n') text.erase(0, 2);
    if (text.empty()) return;
    out.Send(StreamEvent::Text(type == "text" ? ev::Content : ev::Thinking, std::move(text)));
  } else if (type == "tool_use") {
    auto t = parseOpenCodeToolEvent(part, toolNames_, inputRemaps_);
    if (!t) return;
    StreamEvent e = StreamEvent::Of(ev::ToolUse);
    e.Tool = std::move(*t);
    out.Send(std::move(e));
  } else if (type == "step_start") {
    // nothing to show
  } else if (type == "step_finish") {
    Fields pf(part);
    std::string reason = pf.Str("reason");
    double cost = pf.Num("cost");
    const json* tokens = pf.Object("tokens");
    int64_t in = 0, outTok = 0;
    if (tokens) {
      Fields tf(*tokens);
      in = tf.Int("input");
      outTok = tf.Int("output");
      pf.Absorb(tf);
    }
    if (!pf.ok()) {
      log::Debug("opencode stream: skipping unparseable step_finish part", {{"error", pf.error()}});
      return;
    }
    inputTokens_ += in;
    outputTokens_ += outTok;
    cost_ += cost;
    // A step that ends in tool calls is followed by more steps; only the
    // final one ends the run.
    if (reason != "stop") return;
    Metadata m;
    m.SessionID = sessionID_;
    m.StopReason = "stop";
    m.CostUSD = cost_;
    m.InputTokens = inputTokens_;
    m.OutputTokens = outputTokens_;
    StreamEvent me = StreamEvent::Of(ev::Metadata);
    me.Meta = std::move(m);
    out.Send(std::move(me));
    out.Send(StreamEvent::Of(ev::Done));
  } else if (type == "error") {
    // A failed model call ({"error":{"name":"APIError","data":{"message":
    // ...}}}): the program gives up on the turn, so the turn ends here with
    // its message.
    auto it = j.find("error");
    std::string msg = it != j.end() ? dialect::ErrorText(*it) : "";
    StreamEvent e = StreamEvent::Of(ev::Error);
    e.Error = msg.empty() ? "AI request failed" : msg;
    e.Reason = std::string(reason::RequestFailed);
    out.Send(std::move(e));
  } else {
    log::Debug("opencode stream: skipping unknown message type", {{"type", type}});
  }
}

LineParserPtr NewOpenCodeStreamParser() {
  return std::make_unique<OpenCodeStreamParser>(OpenCodeToolNames(), OpenCodeInputRemaps());
}

}  // namespace fl::ai
