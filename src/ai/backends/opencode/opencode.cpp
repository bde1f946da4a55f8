/*
 * Builds the opencode descriptor, which joins the argument builder, line filter, stream parser and
 * stdin text of the shared dialect with this kind's own model discovery and ACP tables.
 */
#include "ai/backends/opencode/opencode.h"

#include "ai/backends/opencode_dialect.h"

namespace fl::ai {

// Separate from the stream parser's OpenCodeInputRemaps: this table also renames path and cell
// keys, but leaves "include" and "name" alone.
const RenameTable& OpenCodeACPRemaps() {
  static const RenameTable t = {
      {"oldString", "old_string"}, {"newString", "new_string"}, {"replaceAll", "replace_all"},
      {"dirPath", "path"},         {"filePath", "file_path"},   {"cellIndex", "cell_index"},
      {"cellType", "cell_type"},
  };
  return t;
}

// Built on the first call, then shared; the reference stays valid until process exit.
const KindDescriptor& OpenCodeKind() {
  static const KindDescriptor k{
      .Spec = {.ID = "opencode", .Backend = "opencode", .DefaultCmd = "opencode", .AltCmd = "", .NoCLI = false,
               .Name = "OpenCode", .Icon = "📟", .Specialty = "终端编码工具",
               .ThinkingEffortLevels = {"minimal", "high", "max"},
               .AcpCommand = "opencode acp",
               .InstallCmd = "npm install -g opencode-ai", .SortOrder = 3},
      .BuildArgs = buildOpenCodeStreamArgs,
      .FilterLine = filterOpenCodeLine,
      .NewParser = NewOpenCodeStreamParser,
      .StdinText = openCodeStdin,
      .NeedsAutoResume = false,
      .DiscoverModels = DiscoverOpenCodeModels,
      .ACP = MakeACPTables(std::nullopt, OpenCodeACPRemaps(), ACPToolCallDialect::OpenCode),
  };
  return k;
}

}  // namespace fl::ai
