#include "ai/backends/args_util.h"
#include "ai/backends/kinds.h"

namespace fl::ai {

using detail::addIf;

const model::BackendSpec& VeCLISpec() {
  static const model::BackendSpec s{
      .ID = "vecli", .Backend = "vecli", .DefaultCmd = "vecli", .AltCmd = "", .NoCLI = false,
      .Name = "VeCLI", .Icon = "🌿", .Specialty = "字节跳动 AI 助手",
      .ThinkingEffortLevels = {},
      .AcpCommand = "",
      .InstallCmd = "npm install -g @volcengine/vecli", .SortOrder = 6};
  return s;
}

std::vector<std::string> buildVeCLIArgs(const ChatRequest& req) {
  std::vector<std::string> args = {"--yolo", "--prompt", InjectSystemPrompt(req)};
  addIf(args, "--include-directories", req.WorkDir);
  addIf(args, "--model", req.Model);
  return args;
}

}  // namespace fl::ai
