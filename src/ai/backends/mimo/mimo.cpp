/*
 * Describes the mimo kind by joining its own arguments and model discovery to the line filter,
 * parser and stdin text of the shared opencode dialect.
 */
#include "ai/backends/mimo/mimo.h"

#include "ai/backends/opencode_dialect.h"

namespace fl::ai {

// ACP stays null, so the registry's default renames and the generic reading apply.
const KindDescriptor& MimoKind() {
  static const KindDescriptor k{
      .Spec = {.ID = "mimo", .Backend = "mimo", .DefaultCmd = "mimo", .AltCmd = "", .NoCLI = false,
               .Name = "MiMo-Code", .Icon = "🚀", .Specialty = "小米 MiMo 编码助手",
               .ThinkingEffortLevels = {"minimal", "high", "max"},
               .AcpCommand = "mimo acp",
               .InstallCmd = "npm install -g @mimo-ai/cli", .SortOrder = 12},
      .BuildArgs = buildMimoStreamArgs,
      .FilterLine = filterOpenCodeLine,
      .NewParser = NewOpenCodeStreamParser,
      .StdinText = openCodeStdin,
      .NeedsAutoResume = true,
      .DiscoverModels = DiscoverMimoModels,
  };
  return k;
}

}  // namespace fl::ai
