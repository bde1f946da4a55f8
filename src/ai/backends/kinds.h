// The twelve built-in agent kinds: for each its descriptor, its argument
// builders, its line filter and its tool tables. Everything here is a pure
// function of its arguments or a constant built on first use, so any number
// of runs may call it at once.
//
// RegisterBuiltinKinds (register.cpp) announces the kinds to the plugin
// registry and the backend factory; it is called once at start-up.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/contract.h"
#include "ai/factory.h"
#include "ai/plugins.h"
#include "ai/parser_streamjson.h"
#include "ai/runner.h"
#include "ai/tools.h"
#include "model/agent.h"

namespace fl::ai {

// Returns the line to hand to the parser, or nullopt to drop it.
using LineFilter = std::function<std::optional<std::string>(const std::string&)>;
// Agent's tool name -> canonical tool name, for the command-line parsers.
using ToolNameTable = std::map<std::string, std::string>;

// ---- descriptors -------------------------------------------------------------
const model::BackendSpec& ClaudeSpec();
const model::BackendSpec& CodebuddySpec();
const model::BackendSpec& OpenCodeSpec();
const model::BackendSpec& CodexSpec();
const model::BackendSpec& QoderSpec();
const model::BackendSpec& VeCLISpec();
const model::BackendSpec& DeepSeekSpec();
const model::BackendSpec& PiSpec();
const model::BackendSpec& ClineSpec();
const model::BackendSpec& KimiSpec();
const model::BackendSpec& CopilotSpec();
const model::BackendSpec& MimoSpec();
// All twelve, in SortOrder.
std::vector<model::BackendSpec> BuiltinSpecs();

// ---- argument builders (every argument after the program name) ---------------
std::vector<std::string> buildClaudeStreamArgs(const ChatRequest& req);
std::vector<std::string> buildCodebuddyStreamArgs(const ChatRequest& req);
std::vector<std::string> buildQoderStreamArgs(const ChatRequest& req);
std::vector<std::string> buildClineStreamArgs(const ChatRequest& req);
std::vector<std::string> buildCopilotStreamArgs(const ChatRequest& req);
std::vector<std::string> buildKimiStreamArgs(const ChatRequest& req);
std::vector<std::string> buildOpenCodeStreamArgs(const ChatRequest& req);
std::vector<std::string> buildMimoStreamArgs(const ChatRequest& req);
std::vector<std::string> buildDeepSeekStreamArgs(const ChatRequest& req);
std::vector<std::string> buildPiStreamArgs(const ChatRequest& req);
// vecli: the list before the session-summary arguments its runner adds.
std::vector<std::string> buildVeCLIArgs(const ChatRequest& req);
// codex: the mode's arguments after "exec" and the command's extra words.
std::vector<std::string> buildCodexStreamArgs(const ChatRequest& req);
std::vector<std::string> buildCodexResumeArgs(const std::string& sessionID, const ChatRequest& req);

// ---- line filters --------------------------------------------------------------
std::optional<std::string> filterCodebuddyLine(const std::string& line);
// copilot and kimi: JSON lines only.
std::optional<std::string> filterJSONLine(const std::string& line);
// opencode and mimo: plugin log lines dropped, then JSON lines only.
std::optional<std::string> filterOpenCodeLine(const std::string& line);

// ---- tool tables -----------------------------------------------------------------
const RenameTable& ClaudeACPRemaps();
const RenameTable& CodebuddyACPRemaps();
const RenameTable& OpenCodeACPRemaps();
const RenameTable& DeepSeekACPRemaps();
const PrefixTable& DeepSeekToolCallIDPrefixes();
const PrefixTable& KimiToolCallIDPrefixes();
const ToolNameTable& KimiToolNames();
const RenameTable& KimiInputRemaps();
const ToolNameTable& OpenCodeToolNames();  // also mimo
const RenameTable& OpenCodeInputRemaps();  // also mimo
const RenameTable& DeepSeekInputRemaps();
const RenameTable& PiInputRemaps();

// A parser's tool name: the kind's table first, else the common normalisation.
std::string mapToolName(const ToolNameTable* table, const std::string& name);

// ---- the pi kind's stored API key ---------------------------------------------
// What the pre-run step adds to a pi run: environment entries, and arguments
// that go just before the prompt (the last argument). The key itself is only
// ever put in the environment, never in the argument list.
struct PiKeyInjection {
  std::vector<std::string> Env;
  std::vector<std::string> ArgsBeforePrompt;
};
// nullopt when nothing is to be added (no loader, agent, key or variable).
std::optional<PiKeyInjection> planPiAPIKey(const ChatRequest& req, const AgentAPIKeyLoader& loader);
// The pi kind's pre-run step: applies planPiAPIKey with the backend's loader.
void injectPiAPIKey(platform::Command& cmd, const ChatRequest& req, const AgentAPIKeyLoader& loader);
// Inserts `extra` before the last element of args (at the end when empty).
void insertBeforeLast(std::vector<std::string>& args, const std::vector<std::string>& extra);

// ---- command-line backends ----------------------------------------------------------
// Each builds a CLIBackend named after the kind, running the kind's default
// program, with the kind's argument builder, line filter and steps; the
// parser factory gives one new parser per run.
using ParserFactory = std::function<LineParserPtr()>;
std::shared_ptr<CLIBackend> newStreamKindBackend(const model::BackendSpec& spec, ArgsBuilder args,
                                                 LineFilter filter, ParserFactory parser, bool promptOnStdin);
std::shared_ptr<CLIBackend> newClaudeBackend(ParserFactory parser);
std::shared_ptr<CLIBackend> newCodebuddyBackend(ParserFactory parser);
std::shared_ptr<CLIBackend> newQoderBackend(ParserFactory parser);
std::shared_ptr<CLIBackend> newClineBackend(ParserFactory parser);
std::shared_ptr<CLIBackend> newCopilotBackend(ParserFactory parser);
std::shared_ptr<CLIBackend> newKimiBackend(ParserFactory parser);
std::shared_ptr<CLIBackend> newOpenCodeBackend(ParserFactory parser);
std::shared_ptr<CLIBackend> newMimoBackend(ParserFactory parser);
std::shared_ptr<CLIBackend> newDeepSeekBackend(ParserFactory parser);
// keys: the stored API keys its runs may use (none when empty).
std::shared_ptr<CLIBackend> newPiBackend(ParserFactory parser, AgentAPIKeyLoader keys);
// The pre-start step of the kinds that read the prompt from standard input.
void feedPromptOnStdin(platform::Command& cmd, const ChatRequest& req);

// ---- registration -------------------------------------------------------------------
// The ACP tables each kind registers (null for kinds without any).
std::shared_ptr<const ACPPlugin> ACPTablesFor(const std::string& kindID);
// Registers every built-in kind with the plugin registry and the backend
// factory. Call exactly once at start-up, before any reader.
void RegisterBuiltinKinds();
// The factory half of RegisterBuiltinKinds: the command-line backends whose
// output parser exists (the stream-JSON kinds).
void RegisterBuiltinBackends();

}  // namespace fl::ai
