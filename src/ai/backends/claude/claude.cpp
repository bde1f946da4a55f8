#include "ai/backends/claude/claude.h"

#include "ai/parser_streamjson.h"

namespace fl::ai {

std::vector<std::string> buildClaudeStreamArgs(const ChatRequest& req) {
  return BuildBaseStreamArgs(req, [](const ChatRequest&) { return std::vector<std::string>{"--verbose"}; });
}

const RenameTable& ClaudeACPRemaps() {
  static const RenameTable t = DefaultACPInputRemaps();
  return t;
}

// The ACP adapter runs with the user's files and permissions: a version
// checked here, never whatever the registry serves that minute. For an exact
// version npm verifies the package against the integrity the registry
// published for it. An agent's own acp_command setting may name another.
constexpr const char* kClaudeACPAdapterVersion = "0.101.0";

const KindDescriptor& ClaudeKind() {
  static const KindDescriptor k{
      .Spec = {.ID = "claude", .Backend = "claude", .DefaultCmd = "claude", .AltCmd = "", .NoCLI = false,
               .Name = "Claude", .Icon = "🤖", .Specialty = "代码编写与推理",
               .ThinkingEffortLevels = {"low", "medium", "high", "xhigh", "max"},
               .AcpCommand = std::string("npx -y @agentclientprotocol/claude-agent-acp@") + kClaudeACPAdapterVersion,
               .InstallCmd = "npm install -g @anthropic-ai/claude-code", .SortOrder = 1},
      .BuildArgs = buildClaudeStreamArgs,
      .NewParser = NewStreamParser,
      .PromptOnStdin = true,
      // Every stream-JSON kind may end a plan-mode run with ExitPlanMode.
      .NeedsAutoResume = true,
      .DiscoverModels = DiscoverClaudeModels,
      .ACP = MakeACPTables(std::nullopt, ClaudeACPRemaps(), ACPToolCallDialect::Claude),
  };
  return k;
}

}  // namespace fl::ai
