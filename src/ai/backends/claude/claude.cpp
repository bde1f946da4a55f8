#include "ai/backends/kinds.h"

namespace fl::ai {

const model::BackendSpec& ClaudeSpec() {
  static const model::BackendSpec s{
      .ID = "claude", .Backend = "claude", .DefaultCmd = "claude", .AltCmd = "", .NoCLI = false,
      .Name = "Claude", .Icon = "🤖", .Specialty = "代码编写与推理",
      .ThinkingEffortLevels = {"low", "medium", "high", "xhigh", "max"},
      .AcpCommand = "npx -y @agentclientprotocol/claude-agent-acp@latest",
      .InstallCmd = "npm install -g @anthropic-ai/claude-code", .SortOrder = 1};
  return s;
}

std::vector<std::string> buildClaudeStreamArgs(const ChatRequest& req) {
  return BuildBaseStreamArgs(req, [](const ChatRequest&) { return std::vector<std::string>{"--verbose"}; });
}

const RenameTable& ClaudeACPRemaps() {
  static const RenameTable t = DefaultACPInputRemaps();
  return t;
}

}  // namespace fl::ai
