/*
 * Builds an answer's content blocks from stream events and tidies them afterwards. AccumulateBlock
 * folds each event into the list, by extending text, updating a tool call found by id, or adding a
 * block, and reports the index it touched. Two senders push events to the live queue without
 * waiting for room. The clean-ups work on a list passed by value: one joins thinking blocks,
 * another turns ask-question markup inside text into AskUserQuestion tool calls and ends by
 * removing rejected tool calls. The markup is located by three finders, screened as a candidate,
 * then parsed as XML or JSON into one common record.
 */
#include "ai/blocks.h"
#include "core/strings.h"
#include "platform/random.h"

#include <openssl/rand.h>

#include <random>

#include "ai/tool_summary.h"
#include "log/log.h"

namespace fl::ai {

using model::ContentBlock;
using OJson = nlohmann::ordered_json;

namespace {

// Empty text, malformed JSON and values such as "[1]" all give nullopt, without an exception. "{}"
// does give an object, so callers test for emptiness separately. The ordered type keeps keys in
// the order they arrived.
std::optional<OJson> decodeObject(const std::string& input) {
  if (input.empty()) return std::nullopt;
  OJson j = OJson::parse(input, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// Searches from the newest block, so with a repeated id the latest call wins. The pointer goes
// into the vector and is valid only until a block is added or removed.
ContentBlock* findToolBlock(Blocks& blocks, const std::string& id) {
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
    if (it->Type == "tool_use" && it->ID == id) return &*it;
  return nullptr;
}

// Appends to the newest block of `type` unless a tool call stands after it;
// returns the index of the block that took the text.
size_t appendText(Blocks& blocks, const char* type, const std::string& text) {
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    // Blocks of other types, tool calls aside, are stepped over. With text "a" followed by
    // thinking "b", new text "c" joins the first block as "ac" and the index returned is 0.
    if (it->Type == type) {
      it->Text += text;
      // Turns the reverse position into a forward index: in a list of three, the newest block is
      // at distance 3 from rend, which gives 2.
      return size_t(blocks.rend() - it) - 1;
    }
    if (it->Type == "tool_use") break;
  }
  ContentBlock b;
  b.Type = type;
  b.Text = text;
  blocks.push_back(std::move(b));
  return blocks.size() - 1;
}


bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

constexpr std::string_view kAskOpen = "<ask-question";

// When an <ask-question ...> start tag begins at pos, the index just after
// its '>'. kNoTagEnd when no '>' follows at all: then no later start can
// match either, and the scan stops (keeps text without any '>' linear).
constexpr size_t kNoTagEnd = std::string_view::npos;
std::optional<size_t> askOpenTagEnd(std::string_view text, size_t pos) {
  size_t after = pos + kAskOpen.size();
  // The name must end here: "<ask-questions>" is refused because 's' is a word byte, while
  // "<ask-question>" has '>' at offset 13 and gives pos + 14.
  if (after < text.size() && isWordByte(text[after])) return std::nullopt;  // the \b after the name
  size_t gt = text.find('>', after);
  if (gt == std::string_view::npos) return kNoTagEnd;
  return gt + 1;
}

// The inner text of the first <tag>...</tag> (shortest), if any.
std::optional<std::string_view> firstElement(std::string_view text, std::string_view open, std::string_view close) {
  size_t a = text.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  size_t from = a + open.size();
  size_t b = text.find(close, from);
  if (b == std::string_view::npos) return std::nullopt;
  return text.substr(from, b - from);
}

// Elements do not overlap, as each search starts behind the previous closing tag. An opening tag
// without a closing one ends the scan, since no later one could be closed either.
std::vector<std::string_view> allElements(std::string_view text, std::string_view open, std::string_view close) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (true) {
    size_t a = text.find(open, pos);
    if (a == std::string_view::npos) break;
    size_t from = a + open.size();
    size_t b = text.find(close, from);
    if (b == std::string_view::npos) break;
    out.push_back(text.substr(from, b - from));
    pos = b + close.size();
  }
  return out;
}


}  // namespace

// ---- accumulation --------------------------------------------------------------

void upsertToolCallMeta(ContentBlock& b) {
  // Recomputes the fields derived from name, id and input. AccumulateBlock calls it after each
  // change to a tool block so that they do not go stale; blocks without an id keep what they have.
  if (b.Type != "tool_use" || b.ID.empty()) return;
  const OJson* in = b.Input ? &*b.Input : nullptr;
  auto meta = ExtractToolCallMetaFromInput(b.Name, b.ID, in);
  b.Summary = meta.Summary;
  b.DisplayName = meta.DisplayName;
  b.FilePath = meta.FilePath;
}

// Returns the index of the block that was added or changed, or kNoBlock when the event left the
// list alone.
size_t AccumulateBlock(Blocks& blocks, const StreamEvent& ev) {
  auto indexOf = [&](const ContentBlock* b) { return size_t(b - blocks.data()); };
  if (ev.Type == ev::Content) return appendText(blocks, "text", ev.Content);
  if (ev.Type == ev::Thinking) return appendText(blocks, "thinking", ev.Content);
  if (ev.Type == ev::ThinkingDone) {
    // Marks the newest thinking block even when other blocks, tool calls included, stand after it.
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
      if (it->Type == "thinking") {
        it->Done = true;
        return size_t(blocks.rend() - it) - 1;
      }
    return kNoBlock;
  }
  if (ev.Type == ev::ToolUse) {
    if (!ev.Tool) return kNoBlock;
    const ToolCall& t = *ev.Tool;
    auto decoded = decodeObject(t.Input);
    if (ContentBlock* b = findToolBlock(blocks, t.ID)) {
      // Input that is empty or not an object leaves the stored input as it was.
      if (decoded && !decoded->empty()) {
        if (!b->Input) {
          b->Input = std::move(*decoded);
        } else {
          // Later input is merged key by key: {"a":1} followed by {"b":2} gives both keys, and a
          // repeated key takes the newer value.
          for (auto it = decoded->begin(); it != decoded->end(); ++it) (*b->Input)[it.key()] = it.value();
        }
      }
      // Empty name, output and status mean "no news" and keep the old values. Done has no such
      // state and is copied each time.
      if (!t.Name.empty()) b->Name = t.Name;
      b->Done = t.Done;
      if (!t.Output.empty()) b->Output = t.Output;
      if (!t.Status.empty()) b->Status = t.Status;
      upsertToolCallMeta(*b);
      return indexOf(b);
    }
    ContentBlock nb;
    nb.Type = "tool_use";
    nb.Name = t.Name;
    nb.ID = t.ID;
    // A new tool block starts with an object as input, empty if nothing could be decoded.
    nb.Input = decoded ? std::move(*decoded) : OJson::object();
    nb.Done = t.Done;
    nb.Output = t.Output;
    nb.Status = t.Status;
    upsertToolCallMeta(nb);
    blocks.push_back(std::move(nb));
    return blocks.size() - 1;
  }
  if (ev.Type == ev::ToolResult) {
    if (!ev.Tool) return kNoBlock;
    const ToolCall& t = *ev.Tool;
    auto decoded = decodeObject(t.Input);
    ContentBlock* b = findToolBlock(blocks, t.ID);
    if (!b) return kNoBlock;  // a result never creates a block
    // Unlike a ToolUse update, a result's input replaces the stored one as a whole.
    if (decoded && !decoded->empty()) b->Input = std::move(*decoded);
    if (!t.Name.empty()) b->Name = t.Name;
    // Output and status are taken even when empty, because the result closes the call.
    b->Output = t.Output;
    b->Status = t.Status;
    b->Done = true;
    upsertToolCallMeta(*b);
    return indexOf(b);
  }
  // Each error or warning gets a block of its own and is never joined to an earlier one. Only the
  // source of the text differs between the two.
  if (ev.Type == ev::Error || ev.Type == ev::Warning) {
    ContentBlock w;
    w.Type = "warning";
    w.Text = ev.Type == ev::Error ? ev.Error : ev.Content;
    w.Reason = ev.Reason;
    blocks.push_back(std::move(w));
    return blocks.size() - 1;
  }
  return kNoBlock;
}

// Joins neighbouring thinking blocks into one, which is done if any of them was. Those with no
// text are dropped, but a list of fewer than two blocks is returned unchanged.
Blocks MergeConsecutiveThinkingBlocks(Blocks blocks) {
  if (blocks.size() < 2) return blocks;
  Blocks out;
  out.reserve(blocks.size());
  std::optional<ContentBlock> pending;
  for (auto& b : blocks) {
    if (b.Type == "thinking") {
      if (!pending) {
        pending = std::move(b);
      } else {
        pending->Text += b.Text;
        if (b.Done) pending->Done = true;
      }
      continue;
    }
    if (pending && !pending->Text.empty()) {
      out.push_back(std::move(*pending));
      pending.reset();
    }
    out.push_back(std::move(b));
  }
  // The loop writes a pending block only when another type follows, so thinking at the end of the
  // list is written here.
  if (pending && !pending->Text.empty()) out.push_back(std::move(*pending));
  return out;
}

// ---- sending -----------------------------------------------------------------------

bool SendStreamEvent(const ContextPtr& ctx, EventQueue& live, StreamEvent ev) {
  // A cancelled context is the one case that returns false; an event dropped by a full or closed
  // queue still returns true, so the caller carries on.
  if (ctx && ctx->Done()) return false;
  // Copied before the event is moved into the queue, because the log lines below still need them.
  std::string type = ev.Type;
  std::string toolID = ev.Tool ? ev.Tool->ID : "";
  switch (live.TryPush(std::move(ev))) {
    case PushResult::Ok: return true;
    case PushResult::Full:
      log::Warn("SSE event dropped — channel full", {{"type", type}, {"tool_id", toolID}});
      return true;
    default:
      // The live queue is closed only once its session has stopped reading.
      log::Debug("SSE event dropped — channel closed", {{"type", type}});
      return true;
  }
}

// Takes no context, so the closing event of a cancelled run can still be delivered.
void SendFinalStreamEvent(EventQueue& live, StreamEvent ev) {
  std::string type = ev.Type;
  auto r = live.TryPush(std::move(ev));
  if (r == PushResult::Full) log::Warn("SSE terminal event dropped — channel full", {{"type", type}});
}

// ---- clean-ups ---------------------------------------------------------------------

bool StringsContainsAnyBlock(const Blocks& blocks, std::string_view needle) {
  for (const auto& b : blocks)
    if (b.Type == "text" && b.Text.find(needle) != std::string::npos) return true;
  return false;
}

// Works in two passes: the first gathers the names of tools the agent reported as not found, the
// second removes blocks by those names. A block can therefore be removed because of a rejection
// that comes later in the list.
Blocks RemoveRejectedToolBlocks(Blocks blocks) {
  std::vector<std::string> rejected;
  for (const auto& b : blocks)
    if (b.Type == "tool_use" && b.Status == "error" && b.Output.find("not found in agent cli") != std::string::npos)
      if (std::find(rejected.begin(), rejected.end(), b.Name) == rejected.end()) rejected.push_back(b.Name);
  if (rejected.empty()) return blocks;
  auto isRejected = [&](const std::string& name) {
    return std::find(rejected.begin(), rejected.end(), name) != rejected.end();
  };
  Blocks out;
  out.reserve(blocks.size());
  for (auto& b : blocks) {
    // Any failed call of a rejected tool goes, whatever its output says; calls of the same name
    // with another status stay.
    if (b.Type == "tool_use" && b.Status == "error" && isRejected(b.Name)) {
      log::Info("removing rejected tool_use block from CLI", {{"name", b.Name}, {"id", b.ID}, {"output", b.Output}});
      continue;
    }
    // A warning is removed only if it says "not found" and also names one of the rejected tools,
    // so unrelated warnings survive.
    if (b.Type == "warning" && b.Text.find("not found") != std::string::npos) {
      bool mentions = false;
      for (const auto& n : rejected)
        if (b.Text.find(n) != std::string::npos) mentions = true;
      if (mentions) {
        log::Info("removing rejected-tool warning block", {{"text", b.Text}});
        continue;
      }
    }
    out.push_back(std::move(b));
  }
  return out;
}

// The three element shapes are scanned by hand: answers can be long, and a
// backtracking regex engine recurses per character on [\s\S]*? and
// overflows the stack on texts of a few hundred kilobytes.

std::vector<ElementMatch> findClosedAskQuestion(std::string_view text) {
  constexpr std::string_view close = "</ask-question>";
  std::vector<ElementMatch> out;
  size_t pos = 0;
  while (true) {
    size_t s = text.find(kAskOpen, pos);
    if (s == std::string_view::npos) break;
    auto open = askOpenTagEnd(text, s);
    if (!open) {
      // Here the name only began like the tag, so the search moves on by one byte.
      pos = s + 1;
      continue;
    }
    if (*open == kNoTagEnd) break;
    size_t c = text.find(close, *open);
    if (c == std::string_view::npos) break;  // no later start can close either
    // begin and end cover the whole element, inner only its content.
    // "<ask-question>Q</ask-question>" gives begin 0, end 30 and inner "Q".
    out.push_back({s, c + close.size(), text.substr(*open, c - *open)});
    pos = c + close.size();
  }
  return out;
}

// Accepts a wrong closing tag: "<ask-question>x</question>" gives begin 0, end 26 and inner "x".
// The first closing tag ends the match, so XML content is cut short at its first inner element,
// and the candidate check then turns it down.
std::vector<ElementMatch> findAskQuestionEndedByAnyTag(std::string_view text) {
  std::vector<ElementMatch> out;
  size_t pos = 0;
  while (true) {
    size_t s = text.find(kAskOpen, pos);
    if (s == std::string_view::npos) break;
    auto open = askOpenTagEnd(text, s);
    if (!open) {
      pos = s + 1;
      continue;
    }
    if (*open == kNoTagEnd) break;
    // The shortest inner text followed by "</", at least one byte other
    // than '>', and '>'.
    std::optional<size_t> end;
    size_t p = *open;
    while ((p = text.find("</", p)) != std::string_view::npos) {
      size_t q = text.find('>', p + 2);
      if (q == std::string_view::npos) break;
      // "</>" has no name and does not count as a closing tag; the search goes on one byte
      // further.
      if (q > p + 2) {
        end = q + 1;
        break;
      }
      ++p;
    }
    if (!end) break;
    out.push_back({s, *end, text.substr(*open, p - *open)});
    pos = *end;
  }
  return out;
}

// Handles markup that was never closed by taking everything to the end of the text as content. It
// gives at most one match, from the first start tag that has something behind it.
std::vector<ElementMatch> findOpenAskQuestion(std::string_view text) {
  size_t pos = 0;
  while (true) {
    size_t s = text.find(kAskOpen, pos);
    if (s == std::string_view::npos) return {};
    auto open = askOpenTagEnd(text, s);
    if (open && *open == kNoTagEnd) return {};
    if (open && *open < text.size()) return {{s, text.size(), text.substr(*open)}};
    pos = s + 1;
  }
}

// A quick screen that needs just one entry with a "question" key and a non-empty "options" array.
// It does not look at their types or labels, so the parser can still refuse text that passes here.
bool validateAskQuestionJSON(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto qs = j.find("questions");
  if (qs == j.end() || !qs->is_array() || qs->empty()) return false;
  for (const auto& q : *qs) {
    if (!q.is_object() || !q.contains("question")) continue;
    auto opts = q.find("options");
    if (opts != q.end() && opts->is_array() && !opts->empty()) return true;
  }
  return false;
}

// Returns the trimmed content if it looks like a question in XML or JSON, and an empty string
// otherwise. This keeps prose that merely mentions the tag from being converted.
std::string extractXMLCandidate(std::string_view text) {
  std::string_view t = TrimSpaceView(text);
  if (t.empty()) return "";
  // An item tag settles the form as XML: without a question and an option the text is refused, and
  // JSON is not tried.
  if (t.find("<item>") != std::string_view::npos || t.find("<item ") != std::string_view::npos) {
    if (t.find("<question>") != std::string_view::npos && t.find("<option>") != std::string_view::npos)
      return std::string(t);
    return "";
  }
  if (t.front() == '{' && t.find("\"questions\"") != std::string_view::npos && validateAskQuestionJSON(t))
    return std::string(t);
  return "";
}

namespace {
// Both parsers build their records here, so XML and JSON questions have the same keys in the same
// order.
OJson questionRecord(std::string header, bool multi, std::string question, OJson options) {
  OJson q = OJson::object();
  q["header"] = std::move(header);
  q["multiSelect"] = multi;
  q["question"] = std::move(question);
  q["options"] = std::move(options);
  return q;
}
}  // namespace

// Items without a question or without a labelled option are skipped, and the rest are kept. The
// result is nullopt only when no item is left.
std::optional<OJson> parseAskQuestionXML(std::string_view text) {
  OJson questions = OJson::array();
  for (std::string_view item : allElements(text, "<item>", "</item>")) {
    auto question = firstElement(item, "<question>", "</question>");
    if (!question) continue;
    std::string header;
    if (auto h = firstElement(item, "<header>", "</header>")) header = std::string(TrimSpaceView(*h));
    bool multi = false;
    // Anything but "true" after trimming, such as "True" or "1", means single choice.
    if (auto m = firstElement(item, "<multi-select>", "</multi-select>")) multi = TrimSpaceView(*m) == "true";
    OJson options = OJson::array();
    for (std::string_view opt : allElements(item, "<option>", "</option>")) {
      auto label = firstElement(opt, "<label>", "</label>");
      if (!label) continue;
      OJson o = OJson::object();
      o["label"] = std::string(TrimSpaceView(*label));
      if (auto d = firstElement(opt, "<description>", "</description>")) o["description"] = std::string(TrimSpaceView(*d));
      options.push_back(std::move(o));
    }
    if (options.empty()) continue;
    questions.push_back(questionRecord(std::move(header), multi, std::string(TrimSpaceView(*question)), std::move(options)));
  }
  if (questions.empty()) return std::nullopt;
  OJson rec = OJson::object();
  rec["questions"] = std::move(questions);
  return rec;
}

// Options without a non-empty string label are left out, and an empty description is omitted
// rather than stored.
OJson parseJSONOptions(const nlohmann::json& options) {
  OJson out = OJson::array();
  if (!options.is_array()) return out;
  for (const auto& o : options) {
    if (!o.is_object()) continue;
    auto label = o.find("label");
    if (label == o.end() || !label->is_string() || label->get<std::string>().empty()) continue;
    OJson opt = OJson::object();
    opt["label"] = label->get<std::string>();
    auto d = o.find("description");
    if (d != o.end() && d->is_string() && !d->get<std::string>().empty()) opt["description"] = d->get<std::string>();
    out.push_back(std::move(opt));
  }
  return out;
}

// The question has to be a non-empty string with at least one usable option, or the entry is
// skipped. Header and multiSelect are optional, and a value of the wrong type counts as absent:
// "multiSelect":"true" as a string gives false.
std::optional<OJson> parseAskQuestionJSON(std::string_view text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto qs = j.find("questions");
  if (qs == j.end() || !qs->is_array() || qs->empty()) return std::nullopt;
  OJson questions = OJson::array();
  for (const auto& q : *qs) {
    if (!q.is_object()) continue;
    auto question = q.find("question");
    if (question == q.end() || !question->is_string() || question->get<std::string>().empty()) continue;
    std::string header;
    if (auto h = q.find("header"); h != q.end() && h->is_string()) header = h->get<std::string>();
    bool multi = false;
    if (auto m = q.find("multiSelect"); m != q.end() && m->is_boolean()) multi = m->get<bool>();
    auto opts = q.find("options");
    if (opts == q.end() || !opts->is_array() || opts->empty()) continue;
    OJson options = parseJSONOptions(*opts);
    if (options.empty()) continue;
    questions.push_back(questionRecord(std::move(header), multi, question->get<std::string>(), std::move(options)));
  }
  if (questions.empty()) return std::nullopt;
  OJson rec = OJson::object();
  rec["questions"] = std::move(questions);
  return rec;
}

// Works in two phases: the first loop only reads the blocks and records what to change, the second
// applies it. The string views of the first phase point into block text, so nothing may be altered
// while they are in use.
Blocks ConvertAskQuestionBlocks(Blocks blocks) {
  struct Conversion {
    size_t index;
    std::string clean;
    OJson record;
  };
  std::vector<Conversion> conversions;
  using Finder = std::vector<ElementMatch> (*)(std::string_view);
  // Ordered from strict to lenient: a proper closing tag, any closing tag, then none. A later
  // finder is tried only if no match of the earlier ones held a usable candidate.
  const Finder finders[] = {findClosedAskQuestion, findAskQuestionEndedByAnyTag, findOpenAskQuestion};

  for (size_t i = 0; i < blocks.size(); ++i) {
    const auto& b = blocks[i];
    if (b.Type != "text" || b.Text.find(kAskOpen) == std::string::npos) continue;
    std::string_view text = b.Text;
    std::optional<ElementMatch> chosen;
    std::string candidate;
    for (Finder find : finders) {
      auto matches = find(text);
      // The last usable match wins, and at most one question per text block is converted.
      for (auto m = matches.rbegin(); m != matches.rend(); ++m) {
        candidate = extractXMLCandidate(m->inner);
        if (!candidate.empty()) {
          chosen = *m;
          break;
        }
      }
      if (chosen) break;
    }
    if (!chosen) continue;
    auto record = parseAskQuestionXML(candidate);
    // The candidate's form is not passed along, so XML is tried first and JSON second. If both
    // fail, the block keeps its original text.
    if (!record) record = parseAskQuestionJSON(candidate);
    if (!record) {
      log::Error("failed to parse ask-question content (tried XML and JSON)");
      continue;
    }
    // Removes the element and joins what stood around it; only the outer ends are trimmed
    // afterwards.
    std::string joined = std::string(text.substr(0, chosen->begin)) + std::string(text.substr(chosen->end));
    conversions.push_back({i, std::string(TrimSpaceView(joined)), std::move(*record)});
  }

  // Applied from back to front because an insertion shifts all later blocks. With changes at 1 and
  // 3, inserting after 1 first would move the other block to 4 and make its stored index wrong.
  for (auto c = conversions.rbegin(); c != conversions.rend(); ++c) {
    ContentBlock ask;
    ask.Type = "tool_use";
    ask.Name = "AskUserQuestion";
    ask.ID = "ask-" + platform::NewUUIDv4();
    ask.Input = std::move(c->record);
    ask.Done = true;
    // Text that remains stays in its block with the question right after it. If nothing remains,
    // the question takes the block's place, so no empty text block is left.
    if (!c->clean.empty()) {
      blocks[c->index].Text = std::move(c->clean);
      blocks.insert(blocks.begin() + c->index + 1, std::move(ask));
    } else {
      blocks[c->index] = std::move(ask);
    }
  }
  // Runs even when no question was converted, so callers get both clean-ups from one call.
  return RemoveRejectedToolBlocks(std::move(blocks));
}

}  // namespace fl::ai
