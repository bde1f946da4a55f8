// Assembles the kinds' command-line backends and announces every kind to the
// plugin registry and the backend factory, once, from start-up.
#include "ai/backends/kinds.h"
#include "ai/dialects.h"
#include "ai/factory.h"

namespace fl::ai {

void feedPromptOnStdin(platform::Command& cmd, const ChatRequest& req) {
  cmd.Stdin = platform::StdinMode::Data;
  cmd.StdinData = req.Prompt;
}

std::shared_ptr<CLIBackend> newStreamKindBackend(const model::BackendSpec& spec, ArgsBuilder args,
                                                 LineFilter filter, ParserFactory parser, bool promptOnStdin) {
  auto b = std::make_shared<CLIBackend>();
  b->BackendName = spec.ID;
  b->Cmd = spec.DefaultCmd;
  b->BuildArgsFn = std::move(args);
  b->NewParserFn = std::move(parser);
  b->FilterLineFn = std::move(filter);
  if (promptOnStdin) b->PreStartFn = feedPromptOnStdin;
  return b;
}

std::shared_ptr<CLIBackend> newClaudeBackend(ParserFactory p) {
  return newStreamKindBackend(ClaudeSpec(), buildClaudeStreamArgs, nullptr, std::move(p), true);
}
std::shared_ptr<CLIBackend> newCodebuddyBackend(ParserFactory p) {
  return newStreamKindBackend(CodebuddySpec(), buildCodebuddyStreamArgs, filterCodebuddyLine, std::move(p), true);
}
std::shared_ptr<CLIBackend> newQoderBackend(ParserFactory p) {
  return newStreamKindBackend(QoderSpec(), buildQoderStreamArgs, nullptr, std::move(p), true);
}
std::shared_ptr<CLIBackend> newClineBackend(ParserFactory p) {
  return newStreamKindBackend(ClineSpec(), buildClineStreamArgs, nullptr, std::move(p), true);
}
std::shared_ptr<CLIBackend> newCopilotBackend(ParserFactory p) {
  return newStreamKindBackend(CopilotSpec(), buildCopilotStreamArgs, filterJSONLine, std::move(p), true);
}
std::shared_ptr<CLIBackend> newKimiBackend(ParserFactory p) {
  return newStreamKindBackend(KimiSpec(), buildKimiStreamArgs, filterJSONLine, std::move(p), false);
}
std::shared_ptr<CLIBackend> newOpenCodeBackend(ParserFactory p) {
  return newStreamKindBackend(OpenCodeSpec(), buildOpenCodeStreamArgs, filterOpenCodeLine, std::move(p), false);
}
std::shared_ptr<CLIBackend> newMimoBackend(ParserFactory p) {
  return newStreamKindBackend(MimoSpec(), buildMimoStreamArgs, filterOpenCodeLine, std::move(p), false);
}
std::shared_ptr<CLIBackend> newDeepSeekBackend(ParserFactory p) {
  return newStreamKindBackend(DeepSeekSpec(), buildDeepSeekStreamArgs, nullptr, std::move(p), false);
}
std::shared_ptr<CLIBackend> newPiBackend(ParserFactory p, AgentAPIKeyLoader keys) {
  auto b = newStreamKindBackend(PiSpec(), buildPiStreamArgs, nullptr, std::move(p), false);
  b->PreExecHookFn = [keys = std::move(keys)](platform::Command& cmd, const ChatRequest& req) {
    injectPiAPIKey(cmd, req, keys);
  };
  return b;
}

std::string mapToolName(const ToolNameTable* table, const std::string& name) {
  if (table) {
    auto it = table->find(name);
    if (it != table->end()) return it->second;
  }
  return normalizeToolName(name);
}

std::vector<model::BackendSpec> BuiltinSpecs() {
  return {ClaudeSpec(), CodebuddySpec(), OpenCodeSpec(), CodexSpec(), QoderSpec(), VeCLISpec(),
          DeepSeekSpec(), PiSpec(), ClineSpec(), KimiSpec(), CopilotSpec(), MimoSpec()};
}

std::shared_ptr<const ACPPlugin> ACPTablesFor(const std::string& kind) {
  auto make = [](std::optional<PrefixTable> prefixes, std::optional<RenameTable> remaps) {
    auto p = std::make_shared<ACPPlugin>();
    p->ToolCallIDPrefixes = std::move(prefixes);
    p->InputRemaps = std::move(remaps);
    return std::shared_ptr<const ACPPlugin>(std::move(p));
  };
  if (kind == "claude") return make(std::nullopt, ClaudeACPRemaps());
  if (kind == "codebuddy") return make(std::nullopt, CodebuddyACPRemaps());
  if (kind == "opencode") return make(std::nullopt, OpenCodeACPRemaps());
  if (kind == "deepseek") return make(DeepSeekToolCallIDPrefixes(), DeepSeekACPRemaps());
  // kimi's empty rename table lets the registry's defaults apply.
  if (kind == "kimi") return make(KimiToolCallIDPrefixes(), RenameTable{});
  return nullptr;
}

void RegisterBuiltinBackends() {
  // Every stream-JSON kind may end a plan-mode run with ExitPlanMode, so each
  // is wrapped in the auto-resume backend.
  RegisterBackend("claude", [] { return newClaudeBackend(NewStreamParser); }, true);
  RegisterBackend("codebuddy", [] { return newCodebuddyBackend(NewStreamParser); }, true);
  RegisterBackend("qoder", [] { return newQoderBackend(NewStreamParser); }, true);
  RegisterBackend("cline", [] { return newClineBackend(NewStreamParser); }, true);
  RegisterBackend("copilot", [] { return newCopilotBackend(NewStreamParser); }, true);
}

void RegisterBuiltinKinds() {
  RegisterDialectBackends();
  for (const auto& spec : BuiltinSpecs()) Register(BackendPlugin{spec.ID, spec, ACPTablesFor(spec.ID)});
  RegisterBuiltinBackends();
}

}  // namespace fl::ai
