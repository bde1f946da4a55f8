#include "ai/backends/kinds.h"

namespace fl::ai {

const model::BackendSpec& MimoSpec() {
  static const model::BackendSpec s{
      .ID = "mimo", .Backend = "mimo", .DefaultCmd = "mimo", .AltCmd = "", .NoCLI = false,
      .Name = "MiMo-Code", .Icon = "🚀", .Specialty = "小米 MiMo 编码助手",
      .ThinkingEffortLevels = {"minimal", "high", "max"},
      .AcpCommand = "mimo acp",
      .InstallCmd = "npm install -g @mimo-ai/cli", .SortOrder = 12};
  return s;
}

// mimo is an opencode derivative: same arguments, filter and tool tables.
std::vector<std::string> buildMimoStreamArgs(const ChatRequest& req) { return buildOpenCodeStreamArgs(req); }

}  // namespace fl::ai
