/*
 * Turns the lines of a stream-JSON program into events. ParseLine decodes a line completely before
 * it sends anything, then hands it to the handler for its type. Stream events send text and
 * thinking as they arrive, gather tool input and tool results per block index until the block
 * stops, and set flags; the whole message that follows is checked against those flags so its text
 * and thinking are not sent twice. A message_start resets the flags, so the order of lines
 * matters. A result line yields metadata, then either Done or Error.
 */
#include "ai/parser_streamjson.h"

#include <optional>
#include <stdexcept>
#include <vector>

#include "ai/dialect_util.h"
#include "log/log.h"

namespace fl::ai {

using OJson = nlohmann::ordered_json;

// ---- typed decoding ---------------------------------------------------------------
//
// A line is decoded into fixed shapes; a member of the wrong JSON type makes
// the whole line undecodable (and skipped), while null and absent members
// read as empty.

namespace {

// Thrown by the typed readers below. ParseLine catches it together with the JSON library's own
// exceptions, while extractContentText catches it to fall back to the raw text.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The pointer leads into the parsed document, so it must not outlive it. Null and absent both give
// nullptr, which is what lets the readers below return their empty values for either.
const OJson* member(const OJson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}
std::string str(const OJson& obj, const char* key) {
  const OJson* v = member(obj, key);
  if (!v) return "";
  if (!v->is_string()) throw DecodeError(std::string("\"") + key + "\" is not a string");
  return v->get<std::string>();
}
int64_t integer(const OJson& obj, const char* key) {
  const OJson* v = member(obj, key);
  if (!v) return 0;
  // A number written with a fraction, such as 12.0, is not an integer to the JSON library and
  // makes the line undecodable.
  if (!v->is_number_integer()) throw DecodeError(std::string("\"") + key + "\" is not an integer");
  return v->get<int64_t>();
}
double number(const OJson& obj, const char* key) {
  const OJson* v = member(obj, key);
  if (!v) return 0;
  if (!v->is_number()) throw DecodeError(std::string("\"") + key + "\" is not a number");
  return v->get<double>();
}
bool boolean(const OJson& obj, const char* key) {
  const OJson* v = member(obj, key);
  if (!v) return false;
  if (!v->is_boolean()) throw DecodeError(std::string("\"") + key + "\" is not a boolean");
  return v->get<bool>();
}
// Like array below, tells two cases apart: nullptr means there is nothing to read, a value of
// another type throws. Callers therefore need only test the pointer.
const OJson* object(const OJson& obj, const char* key) {
  const OJson* v = member(obj, key);
  if (v && !v->is_object()) throw DecodeError(std::string("\"") + key + "\" is not an object");
  return v;
}
const OJson* array(const OJson& obj, const char* key) {
  const OJson* v = member(obj, key);
  if (v && !v->is_array()) throw DecodeError(std::string("\"") + key + "\" is not an array");
  return v;
}
// Any JSON value kept as its (compact) text; "" when absent.
std::string raw(const OJson& obj, const char* key) {
  // Looks the key up directly instead of through member, so an explicit null comes back as the
  // text "null" and not as "". extractContentText turns that text into an empty string again.
  auto it = obj.find(key);
  if (it == obj.end()) return "";
  return it->dump(-1, ' ', false, OJson::error_handler_t::replace);
}

}  // namespace

// Used for the content of both user and assistant messages. The tool result content may be a text
// or an array of parts, so it stays raw JSON here and is resolved later by extractContentText.
struct StreamParser::Block {  // an element of a message's content
  std::string type, text, thinking, id, name, input, content, toolUseID;
  bool isError = false;
  static Block From(const OJson& j) {
    if (!j.is_object()) throw DecodeError("content block is not an object");
    Block b;
    b.type = str(j, "type");
    b.text = str(j, "text");
    b.thinking = str(j, "thinking");
    b.id = str(j, "id");
    b.name = str(j, "name");
    b.input = raw(j, "input");
    b.content = raw(j, "content");
    b.toolUseID = str(j, "tool_use_id");
    b.isError = boolean(j, "is_error");
    return b;
  }
};

struct StreamParser::Event {  // the "event" of a stream_event line
  std::string type;
  int64_t index = 0;
  struct ContentBlock {
    std::string type, text, thinking, name, id, input, toolUseID, content;
    bool isError = false;
  };
  // Left empty when the member is absent or null; handleStreamEvent ignores a content_block_start
  // without a block, and likewise a content_block_delta without a delta.
  std::optional<ContentBlock> contentBlock;
  struct Delta {
    std::string type, text, thinking, partialJSON;
  };
  std::optional<Delta> delta;
  std::string messageModel;
  bool hasMessage = false;

  static Event From(const OJson& j) {
    if (!j.is_object()) throw DecodeError("event is not an object");
    Event e;
    e.type = str(j, "type");
    e.index = integer(j, "index");
    if (const OJson* cb = object(j, "content_block")) {
      ContentBlock c;
      c.type = str(*cb, "type");
      c.text = str(*cb, "text");
      c.thinking = str(*cb, "thinking");
      // The value is dropped; the call is made for its type check, so a signature that is not a
      // string still rejects the line.
      str(*cb, "signature");
      c.name = str(*cb, "name");
      c.id = str(*cb, "id");
      c.input = raw(*cb, "input");
      c.toolUseID = str(*cb, "tool_use_id");
      c.content = str(*cb, "content");  // must be a text in this shape
      c.isError = boolean(*cb, "is_error");
      e.contentBlock = std::move(c);
    }
    if (const OJson* d = object(j, "delta")) {
      e.delta = Delta{str(*d, "type"), str(*d, "text"), str(*d, "thinking"), str(*d, "partial_json")};
    }
    if (const OJson* m = object(j, "message")) {
      e.hasMessage = true;
      e.messageModel = str(*m, "model");
    }
    return e;
  }
};

// One flat shape for all line types. Apart from retry notices, every member is decoded whatever
// the type says, so a wrongly typed member rejects the line even if that line's handler would
// never read it.
struct StreamParser::Line {
  std::string type, subtype, text, result, sessionID, stopReason;
  bool hasMessage = false;
  bool synthetic = false;  // a message the program made up itself, not the model's
  std::vector<Block> content;
  bool isError = false;
  int64_t durationMs = 0;
  double costUSD = 0;
  std::vector<std::string> errors;
  bool hasUsage = false;
  int64_t inputTokens = 0, outputTokens = 0;
  struct ModelUsage {
    std::string model;
    int64_t inputTokens = 0, outputTokens = 0;
  };
  std::vector<ModelUsage> modelUsage;  // in the order the line lists them
  std::string providerModel;
  bool hasProviderUsage = false;
  int64_t providerIn = 0, providerOut = 0;
  std::optional<Event> event;
  // A "system" line with subtype "api_retry": the program calls the model
  // again after a failed call (attempt n of m, and why).
  struct Retry {
    int64_t attempt = 0, most = 0;
    std::string why;
  };
  std::optional<Retry> retry;

  // Read leniently: a retry notice whose members have other shapes is still
  // a retry.
  static Retry RetryFrom(const OJson& j) {
    Retry r;
    // Gives the first key that holds an integer; a key with another type is passed over, not
    // rejected. With "max_retries": "5" and "maxRetries": 5 the result is 5, and with neither
    // usable it is 0.
    auto count = [&](std::initializer_list<const char*> keys) -> int64_t {
      for (const char* k : keys)
        if (auto it = j.find(k); it != j.end() && it->is_number_integer()) return it->get<int64_t>();
      return 0;
    };
    r.attempt = count({"attempt"});
    r.most = count({"max_retries", "maxRetries"});
    if (auto it = j.find("error"); it != j.end()) {
      if (it->is_string()) {
        r.why = it->get<std::string>();
      } else if (it->is_object()) {
        if (auto m = it->find("message"); m != it->end() && m->is_string()) r.why = m->get<std::string>();
      }
    }
    int64_t status = count({"error_status", "status"});
    // The status goes in front of the message: 503 and "overloaded" become "503 overloaded", and
    // 503 alone becomes "503".
    if (status > 0) r.why = r.why.empty() ? std::to_string(status) : std::to_string(status) + " " + r.why;
    return r;
  }

  static Line From(const OJson& j) {
    if (!j.is_object()) throw DecodeError("line is not an object");
    Line l;
    l.type = str(j, "type");
    l.subtype = str(j, "subtype");
    // Must come before the strict reads below: they would throw on a notice with unusual members,
    // and the retry would be lost. The rest of the line keeps its defaults.
    if (l.type == "system" && l.subtype == "api_retry") {
      l.retry = RetryFrom(j);
      return l;
    }
    l.text = str(j, "text");
    if (const OJson* m = object(j, "message")) {
      l.hasMessage = true;
      const OJson* model = member(*m, "model");
      // Read without str on purpose of leniency: a model that is not a string leaves the flag
      // false instead of rejecting the whole message.
      l.synthetic = model && model->is_string() && model->get_ref<const std::string&>() == "<synthetic>";
      if (const OJson* c = array(*m, "content"))
        for (const auto& b : *c) l.content.push_back(Block::From(b));
    }
    l.isError = boolean(j, "is_error");
    l.result = str(j, "result");
    l.sessionID = str(j, "session_id");
    l.durationMs = integer(j, "duration_ms");
    l.costUSD = number(j, "total_cost_usd");
    l.stopReason = str(j, "stop_reason");
    if (const OJson* errs = array(j, "errors")) {
      for (const auto& e : *errs) {
        // A null keeps its place as an empty text, whereas a number or an object rejects the line.
        if (e.is_null()) {
          l.errors.emplace_back();
          continue;
        }
        if (!e.is_string()) throw DecodeError("\"errors\" holds a non-string");
        l.errors.push_back(e.get<std::string>());
      }
    }
    if (const OJson* u = object(j, "usage")) {
      l.hasUsage = true;
      l.inputTokens = integer(*u, "input_tokens");
      l.outputTokens = integer(*u, "output_tokens");
    }
    if (const OJson* mu = object(j, "modelUsage")) {
      for (auto it = mu->begin(); it != mu->end(); ++it) {
        // The key is the model name, and a null entry still counts, with zero tokens. The ordered
        // JSON type keeps the members as written; the default type would sort them by name, and
        // handleResult relies on the first one.
        ModelUsage m{it.key()};
        if (!it->is_null()) {
          if (!it->is_object()) throw DecodeError("modelUsage entry is not an object");
          m.inputTokens = integer(*it, "inputTokens");
          m.outputTokens = integer(*it, "outputTokens");
        }
        l.modelUsage.push_back(std::move(m));
      }
    }
    if (const OJson* pd = object(j, "providerData")) {
      l.providerModel = str(*pd, "model");
      if (const OJson* u = object(*pd, "usage")) {
        l.hasProviderUsage = true;
        l.providerIn = integer(*u, "inputTokens");
        l.providerOut = integer(*u, "outputTokens");
      }
    }
    if (const OJson* e = object(j, "event")) l.event = Event::From(*e);
    return l;
  }
};

// ---- helpers ----------------------------------------------------------------------

std::string extractContentText(const std::string& rawJSON) {
  if (rawJSON.empty()) return "";
  OJson j = OJson::parse(rawJSON, nullptr, false);
  if (j.is_discarded()) return rawJSON;
  if (j.is_null()) return "";
  if (j.is_string()) return j.get<std::string>();
  if (j.is_array()) {
    std::string out;
    for (size_t i = 0; i < j.size(); ++i) {
      const OJson& el = j[i];
      if (el.is_null()) continue;
      // One element that is not an object gives up on the parts gathered so far and returns the
      // entire array as raw JSON, so nothing is lost silently.
      if (!el.is_object()) return rawJSON;
      std::string type, text;
      try {
        type = str(el, "type");
        text = str(el, "text");
      } catch (const DecodeError&) {
        return rawJSON;
      }
      if (type != "text") continue;
      // The test is on the position in the array, not on whether text was already added: an image
      // part followed by the text "a" gives a line feed and then "a".
      if (i > 0) out += "\n";
      out += text;
    }
    return out;
  }
  return rawJSON;
}

namespace {

StreamEvent toolEvent(std::string_view type, ToolCall t) {
  StreamEvent e = StreamEvent::Of(type);
  e.Tool = std::move(t);
  return e;
}

StreamEvent toolResultEvent(const std::string& toolUseID, const std::string& id, const std::string& output,
                            bool isError) {
  ToolCall t;
  // The reference to the call is preferred; the block's own id stands in when there is none, so
  // the result can still carry an id.
  t.ID = toolUseID.empty() ? id : toolUseID;
  t.Output = truncateToolOutput(output);
  t.Status = isError ? "error" : "success";
  return toolEvent(ev::ToolResult, std::move(t));
}

}  // namespace

// ---- parsing -----------------------------------------------------------------------

void StreamParser::ParseLine(const std::string& text, EventSink& out) {
  // Filled completely inside the try block before any event goes out, so a line that fails halfway
  // through decoding sends nothing at all.
  Line l;
  try {
    OJson j = OJson::parse(text);
    l = Line::From(j);
  } catch (const std::exception& e) {
    log::Debug("stream: skipping unparseable line", {{"line", text}, {"error", e.what()}});
    return;
  }
  if (l.type == "user") {
    handleUser(l, out);
  } else if (l.type == "assistant") {
    handleAssistant(l, out);
  } else if (l.type == "stream_event") {
    if (l.event) {
      handleStreamEvent(*l.event, out);
      // Kept across lines for handleResult, where it takes precedence over the models named in the
      // result line. A message_start without a model leaves the earlier one in place.
      if (l.event->type == "message_start" && !l.event->messageModel.empty()) model_ = l.event->messageModel;
    }
  } else if (l.type == "result") {
    handleResult(l, out);
  } else if (l.retry) {
    // The program retries a failed model call on its own, which can take
    // minutes: each attempt is shown, so the wait is never silent.
    StreamEvent w = StreamEvent::Text(ev::Warning, dialect::ModelRetryText(l.retry->attempt, l.retry->most, l.retry->why));
    // The same reason that handleResult gives a failed run; here the event is a Warning, so the
    // type tells a retry from the final failure.
    w.Reason = std::string(reason::RequestFailed);
    out.Send(std::move(w));
  } else if (l.type == "system" || l.type == "file-history-snapshot") {
    // nothing to show
  } else {
    log::Debug("stream: skipping unknown message type", {{"type", l.type}});
  }
}

void StreamParser::handleUser(const Line& l, EventSink& out) {
  for (const auto& b : l.content) {
    if (b.type != "tool_result") continue;
    std::string output = extractContentText(b.content);
    // Content that is missing, null, an empty array or made only of parts other than text can
    // leave nothing, and then the block's own text is used.
    if (output.empty()) output = b.text;
    StreamEvent e = toolResultEvent(b.toolUseID, b.id, output, b.isError);
    log::Debug("stream: emitting tool_result from user message",
               {{"tool_use_id", e.Tool->ID}, {"output_len", e.Tool->Output.size()}, {"status", e.Tool->Status}});
    out.Send(std::move(e));
  }
}

void StreamParser::handleAssistant(const Line& l, EventSink& out) {
  // The program's own message about a failure (a missing login, say)
  // repeats the error of the result line that follows; it is not an answer.
  if (l.synthetic) return;
  for (const auto& b : l.content) {
    if (b.type == "text") {
      // If any text of this message was already streamed, the whole text is a repeat. The flag
      // covers the message, not the single block, and thinking below has a flag of its own, so
      // streamed thinking does not hold back unstreamed text.
      if (!b.text.empty() && !receivedPartial_) out.Send(StreamEvent::Text(ev::Content, b.text));
    } else if (b.type == "thinking") {
      if (!b.thinking.empty() && !receivedPartialThinking_) out.Send(StreamEvent::Text(ev::Thinking, b.thinking));
    } else if (b.type == "tool_use") {
      appendToolUseEvents(b, out);
    } else if (b.type == "tool_result") {
      std::string output = extractContentText(b.content);
      if (output.empty()) output = b.text;
      out.Send(toolResultEvent(b.toolUseID, b.id, output, b.isError));
    }
  }
  // Covers a line that carries its text at the top level and has no "message" member, again only
  // if no text was streamed.
  if (!l.hasMessage && !receivedPartial_ && l.subtype == "text" && !l.text.empty())
    out.Send(StreamEvent::Text(ev::Content, l.text));
}

void StreamParser::appendToolUseEvents(const Block& b, EventSink& out) {
  // Without streamed tool calls since the last message_start, the whole message is the only
  // source, and the call is sent once, already done. Otherwise the streamed events have covered
  // it, except for the input handled below.
  if (!receivedPartialToolUse_) {
    out.Send(toolEvent(ev::ToolUse, ToolCall{b.name, b.id, b.input, "", "", true}));
  } else if (emittedToolInputEmpty_.count(b.id) && !b.input.empty() && b.input != "{}") {
    // The streamed start carried no input and no deltas followed: the whole
    // message is the only place the input shows up.
    log::Debug("stream: supplementing empty tool_use input from assistant message",
               {{"tool_id", b.id}, {"tool_name", b.name}, {"input_len", b.input.size()}});
    out.Send(toolEvent(ev::ToolUse, ToolCall{b.name, b.id, b.input, "", "", true}));
  }
  // Forgotten after the first whole message with this id, so a repeated message cannot supplement
  // the same call again.
  emittedToolInputEmpty_.erase(b.id);
}

void StreamParser::handleStreamEvent(const Event& e, EventSink& out) {
  if (e.type == "message_start") {
    // Only the flags start afresh. Blocks still open stay in the index maps, so a tool that never
    // got its stop is closed when its index is used again.
    receivedPartial_ = receivedPartialThinking_ = receivedPartialToolUse_ = false;
  } else if (e.type == "content_block_start") {
    if (!e.contentBlock) return;
    const auto& cb = *e.contentBlock;
    if (cb.type == "thinking") {
      activeThinkingBlocks_[e.index] = true;
    } else if (cb.type == "tool_use") {
      receivedPartialToolUse_ = true;
      ToolCall t;
      t.Name = cb.name;
      t.ID = cb.id;
      // An empty object counts as no input, because deltas are appended to this text: keeping it
      // would turn a streamed {"a":1} into {}{"a":1}, which is not valid JSON.
      if (!cb.input.empty() && cb.input != "{}") t.Input = cb.input;
      // The map holds one tool per index, so the old call has to be sent as done, with the input
      // gathered so far, before the new one overwrites it.
      if (auto it = activeTools_.find(e.index); it != activeTools_.end()) {
        log::Debug("stream: auto-closing tool at reused index",
                   {{"index", e.index}, {"tool_id", it->second.ID}, {"tool_name", it->second.Name}});
        ToolCall old = it->second;
        old.Done = true;
        out.Send(toolEvent(ev::ToolUse, std::move(old)));
      }
      activeTools_[e.index] = t;
      out.Send(toolEvent(ev::ToolUse, t));
      // Noted so that appendToolUseEvents can send the call again with the input from the whole
      // message.
      if (t.Input.empty()) emittedToolInputEmpty_.insert(t.ID);
    } else if (cb.type == "tool_result") {
      activeToolResults_[e.index] = ToolResultAccum{cb.toolUseID.empty() ? cb.id : cb.toolUseID, cb.content, cb.isError};
    }
  } else if (e.type == "content_block_delta") {
    if (!e.delta) return;
    const auto& d = *e.delta;
    if (d.type == "text_delta") {
      // Text at the index of an open tool result belongs to that result. It is gathered for the
      // stop event and neither shown as an answer nor counted as streamed text.
      if (auto it = activeToolResults_.find(e.index); it != activeToolResults_.end()) {
        it->second.Output += d.text;
      } else if (!d.text.empty()) {
        receivedPartial_ = true;
        out.Send(StreamEvent::Text(ev::Content, d.text));
      }
    } else if (d.type == "thinking_delta") {
      if (!d.thinking.empty()) {
        receivedPartialThinking_ = true;
        out.Send(StreamEvent::Text(ev::Thinking, d.thinking));
      }
    } else if (d.type == "input_json_delta") {
      // The pieces are fragments that need not be valid JSON alone, such as {"a" and then :1}, so
      // nothing is sent until the block stops.
      if (auto it = activeTools_.find(e.index); it != activeTools_.end()) it->second.Input += d.partialJSON;
    }
  } else if (e.type == "content_block_stop") {
    if (auto it = activeToolResults_.find(e.index); it != activeToolResults_.end()) {
      // The id was already chosen when the block started, so there is no second id to fall back on
      // here.
      out.Send(toolResultEvent(it->second.ToolUseID, "", it->second.Output, it->second.IsError));
      activeToolResults_.erase(it);
    }
    if (auto it = activeTools_.find(e.index); it != activeTools_.end()) {
      // Copied before the erase below, which destroys the map's entry. This event repeats the one
      // sent at the start under the same id, now with the full input and marked done.
      ToolCall t = it->second;
      t.Done = true;
      if (t.Input.empty()) emittedToolInputEmpty_.insert(t.ID);
      activeTools_.erase(it);
      out.Send(toolEvent(ev::ToolUse, std::move(t)));
    } else if (auto th = activeThinkingBlocks_.find(e.index); th != activeThinkingBlocks_.end()) {
      activeThinkingBlocks_.erase(th);
      out.Send(StreamEvent::Of(ev::ThinkingDone));
    } else {
      // Text blocks are not recorded when they start, so their stop also ends here; it needs no
      // event.
      log::Debug("stream: content_block_stop for unknown index", {{"index", e.index}});
    }
  }
}

void StreamParser::handleResult(const Line& l, EventSink& out) {
  Metadata meta;
  meta.SessionID = l.sessionID;
  meta.DurationMs = l.durationMs;
  meta.CostUSD = l.costUSD;
  meta.StopReason = l.stopReason;
  meta.IsError = l.isError;
  if (l.hasUsage) {
    meta.InputTokens = l.inputTokens;
    meta.OutputTokens = l.outputTokens;
  }
  // The model streamed last wins, then the first modelUsage entry, then the provider's.
  std::string model = model_;
  if (!l.modelUsage.empty()) {
    // The first entry as the line lists it.
    const auto& mu = l.modelUsage.front();
    if (model.empty()) model = mu.model;
    // Each further source of token counts is used only while both counts are zero, so numbers from
    // two sources are never mixed. With usage 0 and 0 and a first entry of 120 and 30, the result
    // is 120 and 30; with usage 5 and 0, it stays 5 and 0.
    if (meta.InputTokens == 0 && meta.OutputTokens == 0) {
      meta.InputTokens = mu.inputTokens;
      meta.OutputTokens = mu.outputTokens;
    }
  }
  if (model.empty()) model = l.providerModel;
  if (l.hasProviderUsage && meta.InputTokens == 0 && meta.OutputTokens == 0) {
    meta.InputTokens = l.providerIn;
    meta.OutputTokens = l.providerOut;
  }
  meta.Model = model;
  if (l.isError) {
    std::string msg = l.result;
    if (msg.empty()) {
      // Used when the result text is empty: the errors "a" and "b" become "a; b".
      for (size_t i = 0; i < l.errors.size(); ++i) msg += (i ? "; " : "") + l.errors[i];
    }
    meta.ErrorMessage = msg;
    // A failed run ends the turn as an error, never as an answer; the
    // session it names may never have been saved, so it is not reported.
    meta.SessionID.clear();
    log::Warn("stream: CLI returned is_error result", {{"result", msg}});
    StreamEvent m = StreamEvent::Of(ev::Metadata);
    m.Meta = std::move(meta);
    // Metadata goes first on both paths, ahead of the event that ends the run. This path returns
    // after the Error, so a failed run never sends Done.
    out.Send(std::move(m));
    StreamEvent e = StreamEvent::Of(ev::Error);
    // The fallback text reaches only this event; the metadata keeps the empty message.
    e.Error = msg.empty() ? "AI request failed" : msg;
    e.Reason = std::string(reason::RequestFailed);
    out.Send(std::move(e));
    return;
  }
  log::Info("stream: emitting done event", {{"is_error", l.isError}});
  StreamEvent m = StreamEvent::Of(ev::Metadata);
  m.Meta = std::move(meta);
  out.Send(std::move(m));
  out.Send(StreamEvent::Of(ev::Done));
}

// The parser carries flags, open blocks and the model from line to line, so each stream needs an
// instance of its own.
LineParserPtr NewStreamParser() { return std::make_unique<StreamParser>(); }

}  // namespace fl::ai
