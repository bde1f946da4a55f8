/*
 * Defines the kimi kind: its command line, its tool-name and input-key tables, and the descriptor
 * that joins them to the parser and model discovery. The command-line parser takes KimiToolNames
 * and KimiInputRemaps, while the ACP side takes KimiToolCallIDPrefixes. Each table is a constant
 * built on first use.
 */
#include "ai/backends/kimi/kimi.h"

#include "ai/backends/args_util.h"
#include "ai/backends/kimi/kimi_parser.h"

namespace fl::ai {

using detail::addIf;

// The system prompt has no option of its own here; InjectSystemPrompt supplies the text for the
// one prompt argument. A session id is passed only on resume, and there is no "--continue"
// fallback.
std::vector<std::string> buildKimiStreamArgs(const ChatRequest& req) {
  // The prompt is glued to its option ("--prompt=..."): as a separate word,
  // a message such as "--version" could be read as an option of its own.
  std::vector<std::string> args = {"--print", "--prompt=" + InjectSystemPrompt(req), "--output-format",
                                   "stream-json", "--yes"};
  if (req.Resume) addIf(args, "--session", req.SessionID);
  addIf(args, "--work-dir", req.WorkDir);
  addIf(args, "--model", req.Model);
  // Thinking has three outcomes: "off" gives --no-thinking, any other non-empty level such as "on"
  // gives --thinking, and an empty level adds neither flag.
  if (req.ThinkingEffort == "off")
    args.push_back("--no-thinking");
  else if (!req.ThinkingEffort.empty())
    args.push_back("--thinking");
  return args;
}

const PrefixTable& KimiToolCallIDPrefixes() {
  static const PrefixTable t = {
      {"read_file", "Read"},      {"list_directory", "LS"}, {"glob", "Glob"},          {"run_shell_command", "Bash"},
      {"ask", "AskUserQuestion"}, {"write_file", "Write"},  {"edit_file", "Edit"},     {"replace", "Edit"},
      {"search_file", "Grep"},    {"search_directory", "Grep"},
  };
  return t;
}

// Repeats the ten pairs of KimiToolCallIDPrefixes and adds file_search, list_files and shell. A
// tool added to one table does not appear in the other by itself.
const ToolNameTable& KimiToolNames() {
  static const ToolNameTable t = {
      {"read_file", "Read"},   {"write_file", "Write"},      {"edit_file", "Edit"},     {"replace", "Edit"},
      {"run_shell_command", "Bash"}, {"list_directory", "LS"}, {"search_file", "Grep"}, {"search_directory", "Grep"},
      {"glob", "Glob"},        {"ask", "AskUserQuestion"},   {"file_search", "Glob"},   {"list_files", "LS"},
      {"shell", "Bash"},
  };
  return t;
}

// The parser applies these renames whatever the tool is, so an input key "name" is mapped to
// "skill" for every tool call.
const RenameTable& KimiInputRemaps() {
  static const RenameTable t = {
      {"dirPath", "path"},           {"dir_path", "path"},   {"allow_multiple", "replace_all"},
      {"is_background", "run_in_background"}, {"include_pattern", "glob"}, {"name", "skill"},
  };
  return t;
}

const KindDescriptor& KimiKind() {
  static const KindDescriptor k{
      .Spec = {.ID = "kimi", .Backend = "kimi", .DefaultCmd = "kimi", .AltCmd = "", .NoCLI = false,
               .Name = "Kimi", .Icon = "🌙", .Specialty = "Kimi AI 编码助手",
               .ThinkingEffortLevels = {"off", "on"},
               .AcpCommand = "kimi acp",
               .InstallCmd = "npm install -g kimiai-cli", .SortOrder = 10},
      .BuildArgs = buildKimiStreamArgs,
      .FilterLine = filterJSONLine,
      .NewParser = NewKimiStreamParser,
      .NeedsAutoResume = true,
      .DiscoverModels = DiscoverKimiModels,
      // The empty rename table lets the registry's defaults apply.
      .ACP = MakeACPTables(KimiToolCallIDPrefixes(), RenameTable{}, ACPToolCallDialect::Kimi),
  };
  return k;
}

}  // namespace fl::ai
