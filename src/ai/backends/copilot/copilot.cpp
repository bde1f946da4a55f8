/*
 * Describes the copilot command line program to the rest of the application: how a chat request
 * becomes its arguments, and which shared line filter, stream parser and model discovery serve its
 * runs.
 */
#include "ai/backends/copilot/copilot.h"

#include "ai/backends/args_util.h"
#include "ai/parser_streamjson.h"

namespace fl::ai {

using detail::addIf;

std::vector<std::string> buildCopilotStreamArgs(const ChatRequest& req) {
  std::vector<std::string> args = {"--output-format", "json", "--allow-all", "-p", req.Prompt};
  // A session id in a request that does not ask to resume is left out, so the run starts fresh.
  if (req.Resume) addIf(args, "--resume", req.SessionID);
  addIf(args, "-C", req.WorkDir);
  addIf(args, "--model", req.Model);
  addIf(args, "--effort", req.ThinkingEffort);
  return args;
}

const KindDescriptor& CopilotKind() {
  // Built once, on the first call; later calls return a reference to the same constant object,
  // which stays valid until the program's static objects are destroyed.
  static const KindDescriptor k{
      .Spec = {.ID = "copilot", .Backend = "copilot", .DefaultCmd = "copilot", .AltCmd = "", .NoCLI = false,
               .Name = "Copilot", .Icon = "🤝", .Specialty = "GitHub Copilot 编码助手",
               .ThinkingEffortLevels = {"none", "low", "medium", "high", "xhigh", "max"},
               .AcpCommand = "copilot --acp",
               .InstallCmd = "npm install -g @github/copilot", .SortOrder = 11},
      .BuildArgs = buildCopilotStreamArgs,
      .FilterLine = filterJSONLine,
      .NewParser = NewStreamParser,
      .PromptOnStdin = true,
      .NeedsAutoResume = true,
      .DiscoverModels = DiscoverCopilotModels,
  };
  return k;
}

}  // namespace fl::ai
