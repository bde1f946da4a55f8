#include "ai/backends/vecli/vecli.h"

#include "ai/backends/args_util.h"
#include "ai/backends/vecli/vecli_runner.h"

namespace fl::ai {

using detail::addIf;

std::vector<std::string> buildVeCLIArgs(const ChatRequest& req) {
  // The prompt is glued to its option ("--prompt=..."): the program's option
  // parser would read a separate word such as "--version" as an option.
  std::vector<std::string> args = {"--yolo", "--prompt=" + InjectSystemPrompt(req)};
  addIf(args, "--include-directories", req.WorkDir);
  addIf(args, "--model", req.Model);
  return args;
}

const KindDescriptor& VeCLIKind() {
  static const KindDescriptor k{
      .Spec = {.ID = "vecli", .Backend = "vecli", .DefaultCmd = "vecli", .AltCmd = "", .NoCLI = false,
               .Name = "VeCLI", .Icon = "🌿", .Specialty = "字节跳动 AI 助手",
               .ThinkingEffortLevels = {},
               .AcpCommand = "",
               .InstallCmd = "npm install -g @volcengine/vecli", .SortOrder = 6},
      .BuildArgs = buildVeCLIArgs,
      .NewParser = [] { return LineParserPtr(std::make_unique<VeCLIStreamParser>()); },
      // The shared runner wrapped for the session summary.
      .NewRunner = newVeCLIBackend,
      .NeedsAutoResume = false,
      .DiscoverModels = DiscoverVeCLIModels,
  };
  return k;
}

}  // namespace fl::ai
