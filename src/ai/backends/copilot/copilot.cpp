#include "ai/backends/args_util.h"
#include "ai/backends/kinds.h"

namespace fl::ai {

using detail::addIf;

const model::BackendSpec& CopilotSpec() {
  static const model::BackendSpec s{
      .ID = "copilot", .Backend = "copilot", .DefaultCmd = "copilot", .AltCmd = "", .NoCLI = false,
      .Name = "Copilot", .Icon = "🤝", .Specialty = "GitHub Copilot 编码助手",
      .ThinkingEffortLevels = {"none", "low", "medium", "high", "xhigh", "max"},
      .AcpCommand = "copilot --acp",
      .InstallCmd = "npm install -g @github/copilot", .SortOrder = 11};
  return s;
}

std::vector<std::string> buildCopilotStreamArgs(const ChatRequest& req) {
  std::vector<std::string> args = {"--output-format", "json", "--allow-all", "-p", req.Prompt};
  if (req.Resume) addIf(args, "--resume", req.SessionID);
  addIf(args, "-C", req.WorkDir);
  addIf(args, "--model", req.Model);
  addIf(args, "--effort", req.ThinkingEffort);
  return args;
}

std::optional<std::string> filterJSONLine(const std::string& line) {
  if (line.empty() || line[0] != '{') return std::nullopt;
  return line;
}

}  // namespace fl::ai
