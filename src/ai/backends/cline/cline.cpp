#include "ai/backends/args_util.h"
#include "ai/backends/kinds.h"

namespace fl::ai {

using detail::addIf;

const model::BackendSpec& ClineSpec() {
  static const model::BackendSpec s{
      .ID = "cline", .Backend = "cline", .DefaultCmd = "cline", .AltCmd = "", .NoCLI = false,
      .Name = "Cline", .Icon = "🔮", .Specialty = "自主编码智能体",
      .ThinkingEffortLevels = {"none", "low", "medium", "high", "xhigh"},
      .AcpCommand = "cline --acp",
      .InstallCmd = "npm install -g cline", .SortOrder = 9};
  return s;
}

std::vector<std::string> buildClineStreamArgs(const ChatRequest& req) {
  std::vector<std::string> args = {"--json", "--auto-approve", "true"};
  if (req.Resume) addIf(args, "--id", req.SessionID);
  addIf(args, "--cwd", req.WorkDir);
  addIf(args, "--model", req.Model);
  addIf(args, "--thinking", req.ThinkingEffort);
  return args;
}

}  // namespace fl::ai
