/*
 * Turns the JSON lines of a new codex run into stream events, one line per ParseLine call. A line
 * is first read completely into locals, and only if its fields are well formed does its type
 * decide which events go to the sink. Finished agent messages are split into thinking and content,
 * and command executions become Bash tool calls. The only state kept between lines is the thread
 * id, so the line announcing it must come before the turn's end for the closing metadata to carry
 * it.
 */
#include "ai/backends/codex/codex_parser.h"

#include "ai/dialect_util.h"
#include "ai/tools.h"
#include "log/log.h"

namespace fl::ai {

using dialect::Fields;
using dialect::json;

namespace {

bool readItem(const json& j, CodexItem& item, Fields& parent) {
  Fields f(j);
  item.ID = f.Str("id");
  item.Type = f.Str("type");
  item.Text = f.Str("text");
  item.Command = f.Str("command");
  item.AggregatedOutput = f.Str("aggregated_output");
  item.ExitCode = f.OptInt("exit_code");
  item.Status = f.Str("status");
  item.Message = f.Str("message");
  // Field errors of the item are handed to the parent, so the caller relies on its own ok() check
  // and can ignore the result returned here.
  parent.Absorb(f);
  return f.ok();
}

}  // namespace

std::pair<std::string, std::string> codexSplitThinking(const std::string& s) {
  static const std::string open = "<think>", close = "</think>";
  size_t a = s.find(open);
  size_t b = s.find(close);
  // Both tags must be present and in order: "Hi<think>plan</think>Done" gives thinking "plan" and
  // content "Hi", a blank line, "Done".
  if (a != std::string::npos && b != std::string::npos && a < b) {
    std::string thinking = dialect::TrimSpace(std::string_view(s).substr(a + open.size(), b - a - open.size()));
    std::string after = dialect::TrimSpace(std::string_view(s).substr(b + close.size()));
    // Words the agent wrote before the block belong to the answer too.
    std::string before = dialect::TrimSpace(std::string_view(s).substr(0, a));
    std::string content = before;
    if (!before.empty() && !after.empty()) content += "\n\n";
    content += after;
    return {thinking, content};
  }
  // An opening tag at the very start that is never closed makes the whole rest thinking, with no
  // content.
  if (a == 0 && b == std::string::npos) return {dialect::TrimSpace(std::string_view(s).substr(open.size())), ""};
  // Also reached when the tags are reversed, or when an unclosed one stands later in the text; the
  // tags then stay in the result. "plan\n\nanswer" gives ("plan", "answer"), and without a blank
  // line everything is content.
  size_t c = s.find("\n\n");
  if (c == std::string::npos) return {"", s};
  return {s.substr(0, c), s.substr(c + 2)};
}

std::optional<ToolCall> parseCodexToolStart(const CodexItem& item) {
  if (item.Type != "command_execution") return std::nullopt;
  ToolCall t;
  t.Name = "Bash";
  // The completed call carries the same item id, which ties the two events together.
  t.ID = item.ID;
  t.Input = execCommandJSON(item.Command);
  return t;
}

std::optional<ToolCall> parseCodexToolComplete(const CodexItem& item) {
  if (item.Type != "command_execution") return std::nullopt;
  ToolCall t;
  t.Name = "Bash";
  t.ID = item.ID;
  t.Input = execCommandJSON(item.Command);
  t.Output = truncateToolOutput(item.AggregatedOutput);
  t.Done = true;
  // A missing exit code counts as no failure. A command that did not fail and printed nothing gets
  // no status here, only Done.
  if (item.ExitCode && *item.ExitCode != 0)
    t.Status = "error";
  else if (!t.Output.empty())
    t.Status = "success";
  return t;
}

void CodexStreamParser::ParseLine(const std::string& line, EventSink& out) {
  json j;
  std::string err;
  if (!dialect::ParseObjectLine(line, j, err)) {
    log::Debug("codex stream: skipping unparseable line", {{"line", line}, {"error", err}});
    return;
  }
  Fields f(j);
  std::string type = f.Str("type");
  std::string threadID = f.Str("thread_id");
  std::string message = f.Str("message");
  const json* errJ = f.Object("error");
  std::string errMessage;
  if (errJ) {
    Fields ef(*errJ);
    errMessage = ef.Str("message");
    f.Absorb(ef);
  }
  std::optional<CodexItem> item;
  if (const json* itemJ = f.Object("item")) {
    item.emplace();
    readItem(*itemJ, *item, f);
  }
  const json* usage = f.Object("usage");
  int64_t inTok = 0, outTok = 0;
  if (usage) {
    Fields uf(*usage);
    inTok = uf.Int("input_tokens");
    outTok = uf.Int("output_tokens");
    f.Absorb(uf);
  }
  // This check stands before the first event and before sessionID_ changes, so a malformed line
  // has no partial effect.
  if (!f.ok()) {
    log::Debug("codex stream: skipping unparseable line", {{"line", line}, {"error", f.error()}});
    return;
  }

  auto sendTool = [&](std::optional<ToolCall> t) {
    if (!t) return;
    StreamEvent e = StreamEvent::Of(ev::ToolUse);
    e.Tool = std::move(*t);
    out.Send(std::move(e));
  };

  if (type == "thread.started") {
    if (threadID.empty()) return;
    // The thread id becomes a positional argument of "codex exec resume":
    // only a plain id is taken.
    if (dialect::IsSafeSessionID(threadID))
      sessionID_ = threadID;
    else
      log::Warn("codex stream: ignoring unsafe thread id", {{"thread_id", threadID}});
  } else if (type == "turn.started") {
  } else if (type == "item.started") {
    if (item) sendTool(parseCodexToolStart(*item));
  } else if (type == "item.completed") {
    if (!item) return;
    if (item->Type == "agent_message") {
      if (item->Text.empty()) return;
      auto [thinking, content] = codexSplitThinking(item->Text);
      // Thinking goes out ahead of the content, and an empty half sends no event.
      if (!thinking.empty()) out.Send(StreamEvent::Text(ev::Thinking, thinking));
      if (!content.empty()) out.Send(StreamEvent::Text(ev::Content, content));
    } else if (item->Type == "error") {
      // A failure the program reports inside the turn (a refused model, a
      // lost connection); the turn may still go on, so it is a warning.
      if (item->Message.empty()) return;
      StreamEvent w = StreamEvent::Text(ev::Warning, item->Message);
      w.Reason = std::string(reason::RequestFailed);
      out.Send(std::move(w));
    } else {
      sendTool(parseCodexToolComplete(*item));
    }
  } else if (type == "turn.completed") {
    Metadata m;
    // Empty when no thread id was accepted earlier in the stream.
    m.SessionID = sessionID_;
    // Tests for the object rather than the numbers, so absent usage is not reported as zero
    // tokens.
    if (usage) {
      m.InputTokens = inTok;
      m.OutputTokens = outTok;
    }
    StreamEvent me = StreamEvent::Of(ev::Metadata);
    me.Meta = std::move(m);
    out.Send(std::move(me));
    out.Send(StreamEvent::Of(ev::Done));
  } else if (type == "turn.failed") {
    StreamEvent e = StreamEvent::Of(ev::Error);
    e.Error = errMessage.empty() ? "AI request failed" : errMessage;
    e.Reason = std::string(reason::RequestFailed);
    out.Send(std::move(e));
    out.Send(StreamEvent::Of(ev::Done));
  } else if (type == "error") {
    // Unlike turn.failed, this sends neither an error nor a done event, so the stream stays open
    // for what follows.
    if (message.empty()) return;
    StreamEvent w = StreamEvent::Text(ev::Warning, message);
    w.Reason = std::string(reason::RequestFailed);
    out.Send(std::move(w));
  } else {
    log::Debug("codex stream: skipping unknown message type", {{"type", type}});
  }
}

LineParserPtr NewCodexStreamParser() { return std::make_unique<CodexStreamParser>(); }

}  // namespace fl::ai
