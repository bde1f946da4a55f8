#include "ai/backends/cline/cline.h"

#include "ai/backends/args_util.h"
#include "ai/parser_streamjson.h"

namespace fl::ai {

using detail::addIf;

std::vector<std::string> buildClineStreamArgs(const ChatRequest& req) {
  std::vector<std::string> args = {"--json", "--auto-approve", "true"};
  if (req.Resume) addIf(args, "--id", req.SessionID);
  addIf(args, "--cwd", req.WorkDir);
  addIf(args, "--model", req.Model);
  addIf(args, "--thinking", req.ThinkingEffort);
  return args;
}

const KindDescriptor& ClineKind() {
  static const KindDescriptor k{
      .Spec = {.ID = "cline", .Backend = "cline", .DefaultCmd = "cline", .AltCmd = "", .NoCLI = false,
               .Name = "Cline", .Icon = "🔮", .Specialty = "自主编码智能体",
               .ThinkingEffortLevels = {"none", "low", "medium", "high", "xhigh"},
               .AcpCommand = "cline --acp",
               .InstallCmd = "npm install -g cline", .SortOrder = 9},
      .BuildArgs = buildClineStreamArgs,
      .NewParser = NewStreamParser,
      .PromptOnStdin = true,
      .NeedsAutoResume = true,
      .DiscoverModels = DiscoverClineModels,
  };
  return k;
}

}  // namespace fl::ai
