/*
 * Assembles runnable backends from kind descriptors and holds small helpers the kinds share.
 * NewKindBackend picks the kind's own runner if it has one, otherwise NewKindCLIBackend copies the
 * descriptor's functions into the shared runner's hooks.
 */
#include "ai/backends/kinds.h"

namespace fl::ai {

void feedPromptOnStdin(platform::Command& cmd, const ChatRequest& req) {
  cmd.Stdin = platform::StdinMode::Data;
  cmd.StdinData = req.Prompt;
}

std::shared_ptr<CLIBackend> NewKindCLIBackend(const KindDescriptor& kind, ParserFactory parser,
                                              const BackendDeps& deps) {
  auto b = std::make_shared<CLIBackend>();
  b->BackendName = kind.Spec.ID;
  b->Cmd = kind.Spec.DefaultCmd;
  b->GuardProgram = deps.guardProgram;
  b->Reaper = deps.reaper;
  b->BuildArgsFn = kind.BuildArgs;
  b->NewParserFn = std::move(parser);
  b->FilterLineFn = kind.FilterLine;
  if (kind.PromptOnStdin) b->PreStartFn = feedPromptOnStdin;
  // Assigned after the PromptOnStdin step, so it replaces that step when a kind sets both.
  if (kind.StdinText)
    b->PreStartFn = [text = kind.StdinText](platform::Command& cmd, const ChatRequest& req) {
      cmd.Stdin = platform::StdinMode::Data;
      cmd.StdinData = text(req);
    };
  if (kind.PreExec)
    b->PreExecHookFn = [step = kind.PreExec, deps](platform::Command& cmd, const ChatRequest& req) {
      step(cmd, req, deps);
    };
  return b;
}

AIBackendPtr NewKindBackend(const KindDescriptor& kind, const BackendDeps& deps) {
  if (kind.NewRunner) return kind.NewRunner(deps);
  return NewKindCLIBackend(kind, kind.NewParser, deps);
}

std::shared_ptr<const ACPPlugin> MakeACPTables(std::optional<PrefixTable> prefixes, std::optional<RenameTable> remaps,
                                               ACPToolCallDialect dialect) {
  auto p = std::make_shared<ACPPlugin>();
  p->ToolCallIDPrefixes = std::move(prefixes);
  p->InputRemaps = std::move(remaps);
  p->ToolCallDialect = dialect;
  return p;
}

// The brace must be the first character: " {}" with a leading space is dropped.
std::optional<std::string> filterJSONLine(const std::string& line) {
  if (line.empty() || line[0] != '{') return std::nullopt;
  return line;
}

// A null table is allowed and means common normalisation only.
std::string mapToolName(const ToolNameTable* table, const std::string& name) {
  if (table) {
    auto it = table->find(name);
    if (it != table->end()) return it->second;
  }
  return normalizeToolName(name);
}

}  // namespace fl::ai
