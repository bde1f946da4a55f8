/*
 * Describes how codebuddy is run and read: the shared stream-JSON arguments, a filter that cleans
 * each output line, and the shared stream parser behind it. CodebuddyKind ties these together in
 * one descriptor.
 */
#include "ai/backends/codebuddy/codebuddy.h"

#include "ai/parser_streamjson.h"

namespace fl::ai {

std::vector<std::string> buildCodebuddyStreamArgs(const ChatRequest& req) { return BuildBaseStreamArgs(req); }

// codebuddy may start its output with a UTF-8 byte-order mark.
std::optional<std::string> filterCodebuddyLine(const std::string& line) {
  std::string out = line;
  // The mark is three bytes long. A line that holds nothing else becomes empty and is dropped,
  // just as an empty line is.
  if (out.size() > 2 && out.compare(0, 3, "\xEF\xBB\xBF") == 0) out.erase(0, 3);
  if (out.empty()) return std::nullopt;
  return out;
}

const RenameTable& CodebuddyACPRemaps() {
  static const RenameTable t = DefaultACPInputRemaps();
  return t;
}

// Built on the first call and shared afterwards, so callers may keep the reference.
const KindDescriptor& CodebuddyKind() {
  static const KindDescriptor k{
      .Spec = {.ID = "codebuddy", .Backend = "codebuddy", .DefaultCmd = "codebuddy", .AltCmd = "", .NoCLI = false,
               .Name = "Codebuddy", .Icon = "🐛", .Specialty = "全栈开发助手",
               .ThinkingEffortLevels = {"low", "medium", "high", "xhigh"},
               .AcpCommand = "codebuddy --acp",
               .InstallCmd = "npm install -g @tencent-ai/codebuddy-code", .SortOrder = 2},
      .BuildArgs = buildCodebuddyStreamArgs,
      .FilterLine = filterCodebuddyLine,
      .NewParser = NewStreamParser,
      .PromptOnStdin = true,
      .NeedsAutoResume = true,
      .DiscoverModels = DiscoverCodebuddyModels,
      .ACP = MakeACPTables(std::nullopt, CodebuddyACPRemaps(), ACPToolCallDialect::CodeBuddy),
  };
  return k;
}

}  // namespace fl::ai
