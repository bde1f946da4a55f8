#include "ai/backends/args_util.h"
#include "ai/backends/kinds.h"

namespace fl::ai {

using detail::addIf;

const model::BackendSpec& OpenCodeSpec() {
  static const model::BackendSpec s{
      .ID = "opencode", .Backend = "opencode", .DefaultCmd = "opencode", .AltCmd = "", .NoCLI = false,
      .Name = "OpenCode", .Icon = "📟", .Specialty = "终端编码工具",
      .ThinkingEffortLevels = {"minimal", "high", "max"},
      .AcpCommand = "opencode acp",
      .InstallCmd = "npm install -g opencode-ai", .SortOrder = 3};
  return s;
}

std::vector<std::string> buildOpenCodeStreamArgs(const ChatRequest& req) {
  std::vector<std::string> args = {"run", InjectSystemPrompt(req), "--format", "json",
                                   "--dangerously-skip-permissions"};
  if (req.Resume) addIf(args, "--session", req.SessionID);
  addIf(args, "--dir", req.WorkDir);
  addIf(args, "--model", req.Model);
  addIf(args, "--variant", req.ThinkingEffort);
  return args;
}

std::optional<std::string> filterOpenCodeLine(const std::string& line) {
  // An agent-side plugin writes its log lines to standard output.
  if (line.rfind("[loomcaster]", 0) == 0) return std::nullopt;
  if (line.empty() || line[0] != '{') return std::nullopt;
  return line;
}

const RenameTable& OpenCodeACPRemaps() {
  static const RenameTable t = {
      {"oldString", "old_string"}, {"newString", "new_string"}, {"replaceAll", "replace_all"},
      {"dirPath", "path"},         {"filePath", "file_path"},   {"cellIndex", "cell_index"},
      {"cellType", "cell_type"},
  };
  return t;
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

}  // namespace fl::ai
