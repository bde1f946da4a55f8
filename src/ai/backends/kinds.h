// What an agent kind is: one KindDescriptor value per kind, made in the
// kind's own folder (src/ai/backends/<kind>/) and listed once in
// register.cpp. That list feeds the plugin registry, the backend factory
// and model discovery, so a kind is added or changed in its folder and one
// line of the list, and nowhere else.
//
// Everything a descriptor points to is a pure function of its arguments or a
// constant built on first use, so any number of runs may call it at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/contract.h"
#include "ai/discovery.h"
#include "ai/factory.h"
#include "ai/plugins.h"
#include "ai/runner.h"
#include "ai/tools.h"
#include "model/agent.h"

namespace fl::ai {

// Every argument after the program name.
using ArgsBuilder = std::function<std::vector<std::string>(const ChatRequest&)>;
// Returns the line to hand to the parser, or nullopt to drop it.
using LineFilter = std::function<std::optional<std::string>(const std::string&)>;
// One new parser per run.
using ParserFactory = std::function<LineParserPtr()>;
// A step on the child's command before it starts, given what the backend was
// built with (the stored API keys, for instance).
using CommandStep = std::function<void(platform::Command&, const ChatRequest&, const BackendDeps&)>;
// Agent's tool name -> canonical tool name, for the command-line parsers.
using ToolNameTable = std::map<std::string, std::string>;

struct KindDescriptor {
  // Id, program, alternative program, labels, thinking levels, the ACP
  // command and the install command.
  model::BackendSpec Spec;

  // The command-line run through the shared runner: arguments, line filter,
  // output parser, and the optional steps before the child starts.
  ArgsBuilder BuildArgs = nullptr;
  LineFilter FilterLine = nullptr;  // null: every non-empty line goes to the parser
  ParserFactory NewParser = nullptr;
  bool PromptOnStdin = false;
  // For a program that reads its message from standard input but must not
  // get the bare prompt there: the text to feed it (overrides PromptOnStdin).
  std::function<std::string(const ChatRequest&)> StdinText = nullptr;
  CommandStep PreExec = nullptr;  // may add to the environment and the arguments

  // A kind that drives its program itself (its own runner) sets this; the
  // shared runner's parts above are then unused by the factory.
  std::function<AIBackendPtr(const BackendDeps&)> NewRunner = nullptr;
  // A kind whose plan-mode run may end with ExitPlanMode is wrapped in the
  // auto-resume backend.
  bool NeedsAutoResume = false;

  // The models the installed program offers (empty when it cannot tell);
  // null for a kind without model discovery.
  DiscoverFunc DiscoverModels = nullptr;

  // For the Agent Client Protocol driver: the kind's tool tables and how it
  // reports tool calls; null when the kind has none (the registry's default
  // renames and the generic reading apply).
  std::shared_ptr<const ACPPlugin> ACP = nullptr;
};

// ---- assembly of a command-line backend from a descriptor -------------------------
// The shared runner filled with the kind's parts, with `parser` as the
// output parser (the factory passes the kind's own; tests pass others).
// deps: what the backend is built with (the pre-run steps see them).
std::shared_ptr<CLIBackend> NewKindCLIBackend(const KindDescriptor& kind, ParserFactory parser,
                                              const BackendDeps& deps = {});
// The backend the factory hands out for one turn (before any auto-resume
// wrapping): the kind's own runner, else the shared runner with its parts.
AIBackendPtr NewKindBackend(const KindDescriptor& kind, const BackendDeps& deps = {});
// The pre-start step of the kinds that read the prompt from standard input.
void feedPromptOnStdin(platform::Command& cmd, const ChatRequest& req);
// ACP tables from their parts.
std::shared_ptr<const ACPPlugin> MakeACPTables(std::optional<PrefixTable> prefixes, std::optional<RenameTable> remaps,
                                               ACPToolCallDialect dialect);

// ---- helpers shared by several kinds --------------------------------------------------
// JSON lines only (copilot and kimi).
std::optional<std::string> filterJSONLine(const std::string& line);
// A parser's tool name: the kind's table first, else the common normalisation.
std::string mapToolName(const ToolNameTable* table, const std::string& name);

// ---- the built-in kinds -------------------------------------------------------------------
// Every built-in kind, in SortOrder (register.cpp).
const std::vector<const KindDescriptor*>& BuiltinKinds();
// Their descriptors' specs, in the same order.
std::vector<model::BackendSpec> BuiltinSpecs();
// The built-in kind with this id, or nullptr.
const KindDescriptor* FindBuiltinKind(const std::string& kindID);
// The ACP tables a built-in kind registers (null for kinds without any).
std::shared_ptr<const ACPPlugin> ACPTablesFor(const std::string& kindID);
// Registers every built-in kind with the plugin registry and the backend
// factory, once (later calls do nothing). Call at start-up, before any
// reader.
void RegisterBuiltinKinds();
// Registers the model discovery of the built-in kinds that have one (once;
// later calls do nothing) and remembers their program scans in
// scanCacheFile ("" remembers nothing).
void RegisterBuiltinModelDiscovery(const std::string& scanCacheFile);

}  // namespace fl::ai
