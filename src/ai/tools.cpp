/*
 * Holds what the agent kinds share when starting a program and reading its tool calls. One half
 * turns a ChatRequest into arguments or a prompt with the system text in front; the other maps
 * tool names and input keys to canonical spellings. Input normalisation combines the base renames
 * with an optional table, such as a row from getRemaps, and writes its result through
 * encodeCompactJSON, as execCommandJSON does, so both have the same escaping.
 */
#include "ai/tools.h"

#include <unordered_map>

#include "log/log.h"

namespace fl::ai {

using nlohmann::json;

std::vector<std::string> BuildBaseStreamArgs(const ChatRequest& req, const ArgsBuilder& extra) {
  std::vector<std::string> args = {"--print", "--output-format", "stream-json", "--include-partial-messages"};
  // One branch of this chain runs, so it never adds both --resume and --session-id. Without a
  // session ID it adds neither.
  if (req.Resume && req.SessionID.empty()) {
    // An empty --resume value makes the program fail or offer an interactive
    // session picker; without an id the turn starts a conversation of its own.
    log::Warn("cli: resume requested without session ID, starting fresh CLI session", {{"backend", req.AgentID}});
  } else if (req.Resume) {
    args.push_back("--resume");
    args.push_back(req.SessionID);
    log::Info("cli: --resume", {{"backend", req.AgentID},
                                {"session_id", req.SessionID},
                                {"assistant_msg_count", req.AssistantMessageCount}});
  } else if (!req.SessionID.empty()) {
    args.push_back("--session-id");
    args.push_back(req.SessionID);
    log::Info("cli: --session-id (new conversation)", {{"backend", req.AgentID}, {"session_id", req.SessionID}});
  } else {
    log::Warn("cli: no session ID, starting fresh CLI session", {{"backend", req.AgentID}});
  }
  if (!req.WorkDir.empty()) {
    // Option and value are separate elements, so a directory name with spaces stays one argument.
    args.push_back("--add-dir");
    args.push_back(req.WorkDir);
  }
  args.push_back("--dangerously-skip-permissions");
  if (!req.SystemPrompt.empty()) {
    args.push_back("--system-prompt");
    args.push_back(req.SystemPrompt);
  }
  if (!req.Model.empty()) {
    args.push_back("--model");
    args.push_back(req.Model);
  }
  if (!req.ThinkingEffort.empty()) {
    args.push_back("--effort");
    args.push_back(req.ThinkingEffort);
  }
  // An empty std::function throws when called, hence the test. The extra arguments come after all
  // the common ones.
  if (extra) {
    auto more = extra(req);
    args.insert(args.end(), more.begin(), more.end());
  }
  return args;
}

std::string InjectSystemPrompt(const ChatRequest& req) {
  if (!req.ShouldInjectSystemPrompt()) return req.Prompt;
  return "[System Instructions: " + req.SystemPrompt + "]\n\n" + req.Prompt;
}

namespace {

const std::unordered_map<std::string_view, std::string_view>& toolNameTable() {
  // Built once on first use; the language makes this initialisation thread-safe. The views refer
  // to string literals, so they stay valid after the temporary rows are gone.
  static const std::unordered_map<std::string_view, std::string_view> table = [] {
    struct Row {
      std::string_view canonical;
      std::vector<std::string_view> variants;
    };
    const Row rows[] = {
        {"Read", {"read", "read_file", "look_at"}},
        {"Write", {"write", "write_file"}},
        {"Edit", {"edit", "edit_file", "replace", "apply_patch"}},
        {"Bash", {"bash", "shell", "terminal", "exec_shell", "run_command", "run_shell_command"}},
        {"Grep", {"grep", "grep_files", "grep_search", "search_file", "search_files", "search_directory"}},
        {"Glob", {"glob", "find", "file_search"}},
        {"LS", {"ls", "list", "list_dir", "list_files", "list_directory"}},
        {"Agent", {"agent", "task", "spawn_agent", "agent_spawn", "invoke_agent", "delegate_to_agent"}},
        {"Skill", {"skill", "load_skill", "activate_skill"}},
        {"WebFetch", {"webfetch", "web_fetch", "fetch_url"}},
        {"WebSearch", {"websearch", "web_search", "google_web_search"}},
        {"TodoWrite", {"todowrite", "todo_write", "checklist_write"}},
        {"Git", {"git_log", "git_diff", "git_show", "git_blame", "git_status"}},
        {"ExitPlanMode", {"exitplanmode", "exit_plan_mode"}},
        {"EnterPlanMode", {"enterplanmode", "enter_plan_mode"}},
    };
    // Inverts the rows into variant -> canonical. A variant listed in two rows would take the name
    // of the later row.
    std::unordered_map<std::string_view, std::string_view> m;
    for (const auto& r : rows)
      for (auto v : r.variants) m[v] = r.canonical;
    return m;
  }();
  return table;
}

// Initialised at program start, so normalizeToolInput must not be called from static initialisers
// of other source files.
const RenameTable kBaseRenames = {{"filePath", "file_path"}, {"cmd", "command"}, {"exec", "command"}};

}  // namespace

std::string normalizeToolName(std::string_view name) {
  // "read_file" gives "Read"; "Read" itself is not a key and comes back as it is, and so does
  // "READ".
  const auto& t = toolNameTable();
  auto it = t.find(name);
  return std::string(it == t.end() ? name : it->second);
}

std::string encodeCompactJSON(const json& j) {
  // The replace handler matters: with the default one, dump throws on invalid UTF-8.
  std::string raw = j.dump(-1, ' ', false, json::error_handler_t::replace);
  // <, > and & can only occur inside strings in the encoded text, so a plain
  // substitution escapes exactly those characters.
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

NormalizedInput normalizeToolInput(std::string_view input, const RenameTable* renames) {
  // Must come before the parse, which would report empty text as an error.
  if (input.empty()) return {std::string(input), ""};
  json obj;
  try {
    obj = json::parse(input);
  } catch (const json::exception& e) {
    return {std::string(input), e.what()};
  }
  if (!obj.is_object()) return {std::string(input), "tool input is not a JSON object"};

  // Works on a copy, so the caller's renames override the base ones for this call only.
  RenameTable table = kBaseRenames;
  if (renames)
    for (const auto& [k, v] : *renames) table[k] = v;

  // Renames apply once, to the keys as written: keys without a rename are kept
  // first, then every renamed value is stored under its target, replacing what
  // is there. Two keys with one target: the later key in byte order wins.
  json out = json::object();
  // The first loop moves out only values whose keys have no rename, so the second still finds its
  // own intact. {"cmd":"ls","command":"x"} first stores "x" under "command", then replaces it with
  // "ls".
  for (auto it = obj.begin(); it != obj.end(); ++it)
    if (!table.count(it.key())) out[it.key()] = std::move(it.value());
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    auto r = table.find(it.key());
    if (r != table.end()) out[r->second] = std::move(it.value());
  }
  try {
    return {encodeCompactJSON(out), ""};
  } catch (const json::exception& e) {
    return {std::string(input), e.what()};
  }
}

const RenameTable* getRemaps(std::string_view row) {
  // The transparent comparator allows lookup by string_view without building a string. The table
  // is static, so returned pointers stay valid until program exit. An empty row and a null result
  // both leave normalizeToolInput with just the base renames.
  static const std::map<std::string, RenameTable, std::less<>> rows = {
      {"claude_acp", {}},
      {"codebuddy_acp", {}},
      {"opencode_acp", {{"oldString", "old_string"}, {"newString", "new_string"}}},
      {"generic_acp",
       {{"oldString", "old_string"},
        {"newString", "new_string"},
        {"dirPath", "path"},
        {"cellIndex", "cell_index"},
        {"cellType", "cell_type"}}},
  };
  auto it = rows.find(row);
  return it == rows.end() ? nullptr : &it->second;
}

std::string execCommandJSON(std::string_view command) {
  json j = json::object();
  j["command"] = std::string(command);
  return encodeCompactJSON(j);
}

}  // namespace fl::ai
