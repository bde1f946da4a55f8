#include "ai/backends/cline/cline.h"

#include "ai/backends/args_util.h"
#include "ai/backends/cline/cline_parser.h"

namespace fl::ai {

using detail::addIf;

// cline 3 takes its message as an argument (its JSON mode refuses to run
// without one); after "--" a message such as "--version" is never read as an
// option. Two of the older options are left out on purpose:
// - "--id": resuming by id starts cline's interactive mode, and cline prints
//   no id to resume; every turn runs afresh, with the earlier conversation
//   in front of the prompt.
// - "--model": cline writes the model it is given into the user's own
//   settings, replacing the model configured there; the program's
//   configuration is the user's, so cline runs with its own.
std::vector<std::string> buildClineStreamArgs(const ChatRequest& req) {
  std::vector<std::string> args = {"--json", "--auto-approve", "true"};
  addIf(args, "--cwd", req.WorkDir);
  addIf(args, "--thinking", req.ThinkingEffort);
  args.push_back("--");
  args.push_back(req.Prompt);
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
      .NewParser = NewClineStreamParser,
      .NeedsAutoResume = true,
      .DiscoverModels = DiscoverClineModels,
  };
  return k;
}

}  // namespace fl::ai
