/*
 * Turns an agent's tool_call and tool_call_update messages into ToolUse and ToolResult events with
 * one set of tool names and input fields. The agent's kind selects a dialect, which decides where
 * the name is looked for and which tables rename the input. Names are worked out from metadata,
 * the call id's prefix, the title and the kind, in that order; input comes from rawInput or is
 * rebuilt from content, title and locations. Output is read only once an update reports the call
 * as finished. Only constant tables are shared, so each message is parsed on its own.
 */
#include "ai/acp/toolnames.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "ai/plugins.h"
#include "log/log.h"

namespace fl::ai::acp {

namespace {

// Keyed by the part of a call id before its first "-". It is the fallback after the kind's own
// registered prefixes.
const std::map<std::string, std::string> kToolCallIDPrefixNames = {
    {"read_file", "Read"},  {"list_directory", "LS"}, {"glob", "Glob"},        {"run_shell_command", "Bash"},
    {"ask", "AskUserQuestion"}, {"write_file", "Write"}, {"edit_file", "Edit"}, {"replace", "Edit"},
    {"search_file", "Grep"}, {"search_directory", "Grep"},
};

// Keys are lower case and must match a whole word; the title is lowered before the lookup.
const std::map<std::string, std::string> kTitleWordToolNames = {
    {"bash", "Bash"}, {"terminal", "Bash"}, {"shell", "Bash"}, {"read", "Read"},   {"write", "Write"},
    {"edit", "Edit"}, {"glob", "Glob"},     {"grep", "Grep"},  {"ls", "LS"},       {"list", "LS"},
    {"agent", "Agent"}, {"skill", "Skill"},
};

// A title that is just one of these names, in whatever letter case, is reported as the Agent tool.
const std::vector<std::string> kSubAgentTypes = {"explore", "plan", "general-purpose", "general",
                                                 "claude",  "code-reviewer", "statusline-setup", "fork"};

// Last table consulted, when neither id nor title gives a name. A kind missing here is used as the
// name itself.
const std::map<std::string, std::string> kToolKindNames = {
    {"read", "Read"},      {"edit", "Edit"},        {"delete", "Edit"},          {"move", "Edit"},
    {"search", "Grep"},    {"execute", "Bash"},     {"think", "DeepThink"},      {"fetch", "WebFetch"},
    {"switch_mode", "EnterPlanMode"}, {"other", "Skill"},
};

// Longer prefixes stand before the shorter ones they begin with.
const std::vector<std::pair<std::string, std::string>> kTitlePrefixToolNames = {
    {"NotebookEdit", "NotebookEdit"}, {"MultiEdit", "MultiEdit"}, {"TodoWrite", "TodoWrite"},
    {"TodoRead", "TodoRead"}, {"WebSearch", "WebSearch"}, {"WebFetch", "WebFetch"},
    {"AskUserQuestion", "AskUserQuestion"}, {"EnterPlanMode", "EnterPlanMode"}, {"ExitPlanMode", "ExitPlanMode"},
    {"EnterWorktree", "EnterWorktree"}, {"LeaveWorktree", "LeaveWorktree"}, {"SendMessage", "SendMessage"},
    {"TaskCreate", "TaskCreate"}, {"TaskUpdate", "TaskUpdate"}, {"TaskList", "TaskList"}, {"TaskGet", "TaskGet"},
    {"TaskStop", "TaskStop"}, {"TaskOutput", "TaskOutput"}, {"Task", "Agent"}, {"ComputerUse", "ComputerUse"},
    {"TeamCreate", "TeamCreate"}, {"TeamDelete", "TeamDelete"}, {"StructuredOutput", "StructuredOutput"},
    {"SkillManage", "SkillManage"}, {"DeepThink", "DeepThink"}, {"ImageGen", "ImageGen"},
    {"PermissionApproval", "PermissionApproval"}, {"WeChatReply", "WeChatReply"}, {"WeComReply", "WeComReply"},
    {"save_memory", "save_memory"}, {"Read", "Read"}, {"Write", "Write"}, {"Edit", "Edit"}, {"Bash", "Bash"},
    {"Terminal", "Bash"}, {"Glob", "Glob"}, {"Grep", "Grep"}, {"LSP", "LSP"}, {"LS", "LS"}, {"List", "LS"},
    {"Agent", "Agent"}, {"Skill", "Skill"}, {"Monitor", "Monitor"}, {"PowerShell", "PowerShell"}, {"Git", "Git"},
};

// Order is priority: the first key holding something other than null or an empty string supplies
// the output.
const std::vector<std::string> kMapOutputKeys = {"result", "output", "content", "text", "message", "stdout"};

std::string str(const json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool hasUpper(const std::string& s) {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

// An explicit null counts as absent. The contains test must come before the [] access, which on a
// const json is undefined for a missing key.
bool hasRaw(const json& o, const char* key) { return o.is_object() && o.contains(key) && !o[key].is_null(); }

// The replace handler swaps invalid UTF-8 for a replacement character, where the default strict
// one would throw.
std::string indented(const json& v) { return v.dump(2, ' ', false, json::error_handler_t::replace); }

// The id's part before its first "-", when that part is not empty.
std::string idPrefix(const std::string& id) {
  size_t dash = id.find('-');
  if (dash == std::string::npos || dash == 0) return "";
  return id.substr(0, dash);
}

using Parser = ACPToolCallDialect;
struct ParserChoice {
  Parser p;
  // The kind whose registered tables name the call and rename its input;
  // the generic reading consults no kind's tables.
  std::string namingKind;
  std::string renamesRow;
};
// The dialect comes from the kind's descriptor (the plugin registry).
ParserChoice choose(const std::string& kind) {
  switch (LookupACPToolCallDialect(kind)) {
    case Parser::Claude: return {Parser::Claude, kind, "claude_acp"};
    case Parser::CodeBuddy: return {Parser::CodeBuddy, kind, "codebuddy_acp"};
    // No rename row is needed: the Kimi branch of parseACPToolCall does not call
    // resolveACPToolInput, the one place the row is used.
    case Parser::Kimi: return {Parser::Kimi, kind, ""};
    case Parser::OpenCode: return {Parser::OpenCode, kind, "opencode_acp"};
    case Parser::Generic: break;
  }
  return {Parser::Generic, "", "generic_acp"};
}

// Gives the name the agent states in its metadata, or an empty string, which sends the caller on
// to guessing from id and title. Dialects other than Claude and CodeBuddy get the empty string.
std::string metaToolName(Parser p, const json& tc) {
  if (!tc.is_object() || !tc.contains("_meta") || !tc["_meta"].is_object()) return "";
  const json& meta = tc["_meta"];
  if (p == Parser::Claude) {
    if (meta.contains("claudeCode") && meta["claudeCode"].is_object()) return str(meta["claudeCode"], "toolName");
    return "";
  }
  if (p == Parser::CodeBuddy) {
    static const std::string kSuffix = "/toolName";
    for (auto it = meta.begin(); it != meta.end(); ++it) {
      const std::string& k = it.key();
      // Something must stand before the suffix: "x/toolName" matches, a bare "/toolName" does not.
      // Entries whose value is not a string are passed over.
      if (k.size() > kSuffix.size() && k.compare(k.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0 &&
          it->is_string())
        return it->get<std::string>();
    }
  }
  return "";
}

// Only the two final states are acted on; with another status, or none, the call stays open and
// its Status is left alone.
void statusFromUpdate(ToolCall& call, const json& u) {
  std::string st = str(u, "status");
  if (st == "completed") {
    call.Done = true;
    call.Status = "success";
  } else if (st == "failed") {
    call.Done = true;
    call.Status = "error";
  }
}

// *ok is false only when strict encoding throws, as it does on invalid UTF-8. A failed
// normalization still counts as success and returns the compact text with its original field
// names.
std::string encodeInput(const json& raw, const RenameTable* renames, bool* ok) {
  std::string text;
  try {
    text = raw.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const std::exception&) {
    *ok = false;
    return "";
  }
  *ok = true;
  NormalizedInput n = normalizeToolInput(text, renames);
  return n.error.empty() ? n.json : text;
}

}  // namespace

// Only the first id is looked at, and the kind's own table goes before the common one.
// "read_file-17" has the prefix "read_file" and gives "Read" unless the kind maps it otherwise; an
// id without a dash gives nothing.
std::string lookupByToolCallID(const std::vector<std::string>& ids, const std::string& backendKind) {
  if (ids.empty()) return "";
  std::string prefix = idPrefix(ids[0]);
  if (prefix.empty()) return "";
  if (!backendKind.empty()) {
    if (auto table = lookupToolCallIDPrefixes(backendKind)) {
      auto it = table->find(prefix);
      if (it != table->end()) return it->second;
    }
  }
  auto it = kToolCallIDPrefixNames.find(prefix);
  return it != kToolCallIDPrefixNames.end() ? it->second : "";
}

std::string lookupByTitle(const std::string& title) {
  if (title.find(' ') == std::string::npos) {
    auto it = kTitleWordToolNames.find(lower(title));
    if (it != kTitleWordToolNames.end()) return it->second;
  }
  // The first match wins and case matters, so table order counts: "TaskList x" must meet TaskList
  // before Task, which would make it "Agent", and LSP must come before LS.
  for (const auto& [prefix, name] : kTitlePrefixToolNames)
    if (title.rfind(prefix, 0) == 0) return name;
  // "read_files: {}": the tool's own name, then its arguments (cline).
  if (size_t colon = title.find(": "); colon != std::string::npos && colon > 0) {
    std::string word = title.substr(0, colon);
    bool ident = true;
    for (char ch : word) ident = ident && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '_' || ch == '-');
    if (ident) {
      auto it = kTitleWordToolNames.find(lower(word));
      // A known word gets its common name and an unknown one stays as written: "bash: ls" gives
      // "Bash", "read_files: {}" gives "read_files".
      return it != kTitleWordToolNames.end() ? it->second : word;
    }
  }
  // A space, dot or slash suggests a sentence or a path rather than a tool name, so the empty
  // result lets the caller fall back to the kind. What passes this test is returned as the name
  // itself.
  if (title.find_first_of(" ./") != std::string::npos) return "";
  std::string l = lower(title);
  for (const auto& s : kSubAgentTypes)
    if (l == s) return "Agent";
  return title;
}

// The sources are tried from id to title to kind. A call with kind "execute" titled "npm run
// build" and no known id prefix fails the first two and ends as "Bash".
std::string extractToolName(const std::string& title, const std::string& kind, const std::string& backendKind,
                            const std::vector<std::string>& ids) {
  if (auto n = lookupByToolCallID(ids, backendKind); !n.empty()) return n;
  if (!title.empty())
    if (auto n = lookupByTitle(title); !n.empty()) return n;
  auto it = kToolKindNames.find(kind);
  if (it != kToolKindNames.end()) return it->second;
  return kind;
}

// Rebuilds an input object for the kinds edit, read and search; others give nullopt. Only the
// first location is used. An edit needs a location, while a read without one takes its title as
// the path.
std::optional<json> extractInputFromLocationsAndTitle(const json& locations, const std::string& title,
                                                      const std::string& kind, const std::string& id) {
  std::string firstPath;
  bool hasLoc = locations.is_array() && !locations.empty();
  if (hasLoc) firstPath = str(locations[0], "path");
  json out = json::object();
  if (kind == "edit") {
    if (hasLoc) out["file_path"] = firstPath;
  } else if (kind == "read") {
    if (hasLoc) out["file_path"] = firstPath;
    else if (!title.empty()) out["file_path"] = title;
  } else if (kind == "search") {
    if (!title.empty()) {
      // The id tells the two searches apart: with title "*.cpp", id "glob-3" gives
      // {"pattern":"*.cpp"} and other prefixes give {"path":"*.cpp"}.
      if (idPrefix(id) == "glob") out["pattern"] = title;
      else out["path"] = title;
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// Tries rawInput, then content, then title and locations. The first source present ends the search
// even if it yields nothing: rawInput that cannot be encoded leaves Input as it was, and a
// non-empty content list keeps the title and location fallbacks from running.
void resolveACPToolInput(ToolCall& call, const RenameTable* renames, const json& tc) {
  if (hasRaw(tc, "rawInput")) {
    bool ok = false;
    std::string s = encodeInput(tc["rawInput"], renames, &ok);
    if (ok) call.Input = s;
    return;
  }
  std::string title = str(tc, "title");
  if (tc.contains("content") && tc["content"].is_array() && !tc["content"].empty()) {
    json obj = json::object();
    bool terminal = false;
    for (const auto& item : tc["content"]) {
      std::string type = str(item, "type");
      if (type == "content" && item.contains("content") && str(item["content"], "type") == "text") {
        std::string text = str(item["content"], "text");
        // A later text block overwrites an earlier one, so the last non-empty text before a
        // terminal item becomes the description.
        if (!text.empty()) obj["description"] = text;
      } else if (type == "terminal") {
        terminal = true;
        if (!title.empty()) obj["command"] = title;
        break;
      }
    }
    // A terminal item gets an input stored even when there is no title to use as command; without
    // one, content that gave no text leaves Input unset.
    if (!terminal && obj.empty()) return;
    call.Input = encodeCompactJSON(obj);
    return;
  }
  std::string kind = str(tc, "kind");
  if (call.Input.empty() && kind == "execute" && !title.empty()) call.Input = execCommandJSON(title);
  if (call.Input.empty()) {
    if (auto in = extractInputFromLocationsAndTitle(tc.value("locations", json()), title, kind, str(tc, "toolCallId")))
      call.Input = encodeCompactJSON(*in);
  }
}

void mapToolCallInputFromExecute(ToolCall& call, const json& u) {
  std::string title = str(u, "title");
  if (!title.empty()) call.Input = execCommandJSON(title);
}

void mapToolCallInputFromLocations(ToolCall& call, const json& u) {
  if (!call.Input.empty()) return;
  std::string kind = str(u, "kind");
  if (kind.empty()) kind = "other";
  if (auto in = extractInputFromLocationsAndTitle(u.value("locations", json()), str(u, "title"), kind,
                                                  str(u, "toolCallId")))
    call.Input = encodeCompactJSON(*in);
}

// Reads the input of an update. Unlike resolveACPToolInput it ignores the content list and treats
// an empty rawInput object as no input. Once rawInput is present, title and locations are not
// consulted, whatever it holds.
void mapToolCallInput(ToolCall& call, const std::string& backendKind, const json& u) {
  if (hasRaw(u, "rawInput")) {
    std::string text;
    try {
      text = u["rawInput"].dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const std::exception&) {
      return;
    }
    if (text == "{}") return;
    // The kind's own renames win over the generic row; the two are not merged. With neither, the
    // table stays empty.
    RenameTable renames;
    if (auto r = lookupInputRemaps(backendKind)) renames = *r;
    else if (auto g = getRemaps("generic_acp")) renames = *g;
    NormalizedInput n = normalizeToolInput(text, &renames);
    call.Input = n.error.empty() ? n.json : text;
    return;
  }
  if (str(u, "kind") == "execute") {
    mapToolCallInputFromExecute(call, u);
    return;
  }
  mapToolCallInputFromLocations(call, u);
}

// Leaves the name alone when there is no title, when the call is finished, or when a name with an
// upper-case letter is already set. A missing kind counts as "execute", so a title that names no
// tool ends as "Bash".
void mapToolCallName(ToolCall& call, const std::string& backendKind, const json& u) {
  std::string title = str(u, "title");
  if (title.empty() || call.Done) return;
  if (!call.Name.empty() && hasUpper(call.Name)) return;
  std::string kind = str(u, "kind");
  if (kind.empty()) kind = "execute";
  call.Name = extractToolName(title, kind, backendKind, {str(u, "toolCallId")});
}

std::string plainText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number()) {
    double x = v.get<double>();
    if (x == 0) return "0";
    if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
    if (std::isnan(x)) return "NaN";
    char buf[64];
    int prec = 1;
    // Looks for the fewest digits that read back as the same double; 17 significant digits are
    // enough for every finite one, so the loop ends on a match.
    for (; prec <= 17; ++prec) {
      std::snprintf(buf, sizeof buf, "%.*e", prec - 1, x);
      if (std::strtod(buf, nullptr) == x) break;
    }
    int exp = static_cast<int>(std::floor(std::log10(std::fabs(x))));
    // the rounded mantissa may carry into the next power of ten
    std::string e = buf;
    exp = std::atoi(e.substr(e.find('e') + 1).c_str());
    if (exp < -4 || exp >= 6) return buf;
    // Digits left after the decimal point: 12.5 is found as 1.25e+01 with prec 3 and exp 1, giving
    // 3-1-1 = 1 and "12.5". For 1500, 1.5e+03 gives 2-1-3 = -2, raised to 0, and "1500". From
    // 1000000 up the exponent form stays: "1e+06".
    int decimals = std::max(0, prec - 1 - exp);
    std::snprintf(buf, sizeof buf, "%.*f", decimals, x);
    return buf;
  }
  if (v.is_null()) return "<nil>";
  return indented(v);
}

// A list made only of strings is joined by line breaks; an empty or mixed list is shown as JSON,
// so [] gives "[]".
std::string extractArrayOutput(const json& arr) {
  if (!arr.empty()) {
    bool allStrings = true;
    for (const auto& e : arr) allStrings = allStrings && e.is_string();
    if (allStrings) {
      std::string out;
      for (size_t i = 0; i < arr.size(); ++i) out += (i ? "\n" : "") + arr[i].get<std::string>();
      return out;
    }
  }
  return indented(arr);
}

// Picks the text that best stands for a result object: the listed keys first, then "error", then
// the whole object as JSON. {"message":"x","error":"y"} gives "x", since an error is read only
// when no listed key gave text.
std::string extractMapOutput(const json& obj) {
  for (const auto& key : kMapOutputKeys) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) continue;
    if (it->is_object() || it->is_array()) return indented(*it);
    if (it->is_string()) {
      std::string s = it->get<std::string>();
      if (s.empty()) continue;
      // Only stdout brings stderr along: "a" and "b" give "a", a line break, "b". With an empty
      // stdout this step is not reached, so stderr alone is not picked out.
      if (key == "stdout") {
        std::string err = str(obj, "stderr");
        if (!err.empty()) return s + "\n" + err;
      }
      return s;
    }
    std::string t = plainText(*it);
    if (!t.empty()) return t;
  }
  auto e = obj.find("error");
  if (e != obj.end() && !e->is_null()) {
    if (e->is_string()) return e->get<std::string>();
    if (e->is_object() && e->contains("message")) return plainText((*e)["message"]);
    return plainText(*e);
  }
  if (e != obj.end()) return indented(obj);
  return indented(obj);
}

std::string extractACPToolOutput(const json& raw) {
  if (raw.is_string() || raw.is_number() || raw.is_boolean()) return plainText(raw);
  if (raw.is_object()) return extractMapOutput(raw);
  if (raw.is_array()) return extractArrayOutput(raw);
  return indented(raw);
}

// Empty texts are skipped before the separator is added, so they leave no blank lines. Items that
// are not text blocks are ignored.
std::string extractACPToolOutputFromContent(const json& content) {
  std::string out;
  bool first = true;
  for (const auto& item : content) {
    if (str(item, "type") != "content" || !item.contains("content")) continue;
    const json& block = item["content"];
    if (str(block, "type") != "text") continue;
    std::string t = str(block, "text");
    if (t.empty()) continue;
    out += (first ? "" : "\n") + t;
    first = false;
  }
  return out;
}

// rawOutput wins over the content list even when it yields empty text. With neither present,
// Output is left untouched.
void mapToolCallOutput(ToolCall& call, const json& u) {
  std::string text;
  if (hasRaw(u, "rawOutput")) text = extractACPToolOutput(u["rawOutput"]);
  else if (u.contains("content") && u["content"].is_array() && !u["content"].empty())
    text = extractACPToolOutputFromContent(u["content"]);
  else return;
  call.Output = truncateToolOutput(text);
}

// tc must be a JSON object, because json::value throws on other types. The metadata name comes
// first and the derived one only fills a gap.
ToolCall parseACPToolCall(const std::string& backendKind, const json& tc) {
  ParserChoice c = choose(backendKind);
  ToolCall call;
  call.ID = str(tc, "toolCallId");
  call.Name = metaToolName(c.p, tc);
  if (call.Name.empty()) call.Name = extractToolName(str(tc, "title"), str(tc, "kind"), c.namingKind, {call.ID});
  if (c.p == Parser::Kimi) {
    std::string title = str(tc, "title"), kind = str(tc, "kind");
    // Kimi calls are read from locations and title only, not from rawInput. The execute case can
    // stand second because the helper gives nullopt for that kind.
    if (auto in = extractInputFromLocationsAndTitle(tc.value("locations", json()), title, kind, call.ID))
      call.Input = encodeCompactJSON(*in);
    else if (kind == "execute" && !title.empty())
      call.Input = execCommandJSON(title);
  } else {
    resolveACPToolInput(call, getRemaps(c.renamesRow), tc);
  }
  return call;
}

ToolCall parseACPToolCallUpdate(const std::string& backendKind, const json& u) {
  ParserChoice c = choose(backendKind);
  ToolCall call;
  call.ID = str(u, "toolCallId");
  // Has to run before the switch: call.Done decides below whether a title may name the call, and
  // at the end whether output is read.
  statusFromUpdate(call, u);
  std::string title = str(u, "title");
  switch (c.p) {
    case Parser::Claude:
    case Parser::CodeBuddy: {
      call.Name = metaToolName(c.p, u);
      // A finished call gets no name from its title, so Name stays empty unless the metadata
      // carries one.
      if (call.Name.empty() && !call.Done && !title.empty()) {
        std::string kind = str(u, "kind");
        if (kind.empty()) kind = "execute";
        call.Name = extractToolName(title, kind, c.namingKind, {call.ID});
      }
      mapToolCallInput(call, c.namingKind, u);
      break;
    }
    case Parser::OpenCode:
      mapToolCallName(call, c.namingKind, u);
      mapToolCallInput(call, c.namingKind, u);
      break;
    case Parser::Kimi: {
      if (!call.Done && !title.empty()) {
        std::string kind = str(u, "kind");
        if (kind.empty()) kind = "other";
        call.Name = extractToolName(title, kind, c.namingKind, {call.ID});
      }
      mapToolCallInputFromLocations(call, u);
      break;
    }
    // The empty kind skips the registered prefix tables when naming the call.
    case Parser::Generic:
      mapToolCallInput(call, "", u);
      mapToolCallName(call, "", u);
      break;
  }
  if (call.Done) mapToolCallOutput(call, u);
  return call;
}

StreamEvent mapACPToolCall(const std::string& backendKind, const json& tc) {
  StreamEvent e = StreamEvent::Of(ev::ToolUse);
  e.Tool = parseACPToolCall(backendKind, tc);
  return e;
}

// The event type follows the status: a completed or failed update becomes a ToolResult, and
// anything else is another ToolUse with the same call id.
StreamEvent mapACPToolCallUpdate(const std::string& backendKind, const json& u) {
  ToolCall call = parseACPToolCallUpdate(backendKind, u);
  size_t contentCount = u.contains("content") && u["content"].is_array() ? u["content"].size() : 0;
  log::Debug("acp: tool_call_update", {{"tool_call_id", call.ID}, {"done", call.Done},
                                       {"event_type", std::string(call.Done ? ev::ToolResult : ev::ToolUse)},
                                       {"has_output", !call.Output.empty()}, {"status", str(u, "status")},
                                       {"content_count", contentCount}, {"title", str(u, "title")},
                                       {"raw_input", hasRaw(u, "rawInput") ? u["rawInput"].dump() : std::string()}});
  StreamEvent e = StreamEvent::Of(call.Done ? ev::ToolResult : ev::ToolUse);
  e.Tool = std::move(call);
  return e;
}

}  // namespace fl::ai::acp
