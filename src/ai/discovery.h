// Discovery of installed agent programs and the agents table: the backend
// registry built from the kinds' descriptors, the per-kind model-discovery
// registry, presence probes, the synchronisation of automatic rows, agent
// files (agents/*.yaml beside config.yaml), the merge that rebuilds the
// in-memory agent list, and the one background model refresh after start.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "sqlite/access.h"
#include "model/agent.h"

namespace fl::ai {

// Returns the descriptors sorted by SortOrder; set to the plugin registry's
// sorted list. Unset at first use leaves the backend registry empty.
extern std::function<std::vector<model::BackendSpec>()> BackendSpecsFunc;

// Filled once on first use, then fixed; callers must not modify it.
const std::vector<model::BackendSpec>& GetBackendRegistry();
// First descriptor whose Backend equals the text exactly, or nullptr.
const model::BackendSpec* FindSpecByBackend(const std::string& backend);

using DiscoverFunc = std::function<std::vector<model::AgentModel>()>;
void RegisterDiscoverModelsFunc(const std::string& backend, DiscoverFunc fn);
DiscoverFunc lookupDiscoverFunc(const std::string& backend);
bool CanDiscoverModels(const model::BackendSpec& spec);
std::vector<model::AgentModel> discoverModels(const model::BackendSpec& spec);
// Every caller that discovers one descriptor's models goes through this
// (tests replace it).
extern std::function<std::vector<model::AgentModel>(const model::BackendSpec&)> DiscoverModelsFn;

// Registers the model discovery of the twelve built-in kinds (once; later
// calls do nothing).
void RegisterBuiltinModelDiscovery();

// Runs "<name> --version" (5 s limit), else looks the name up on PATH.
bool CheckCLIExists(const std::string& name);
// Same without logging: "" when present, else "empty command" or
// "CLI \"x\" not found on PATH: ...".
std::string CheckCLIExistsErr(const std::string& name);

using DiscoveredModels = std::map<std::string, std::vector<model::AgentModel>>;
using PresentSet = std::set<std::string>;

DiscoveredModels SyncDiscoverModels();
PresentSet SyncDiscoverAgentsDB(sqlite::Writer& w);
// Inserts one row; the statement's error text, or "".
std::string saveAgentToDB(sqlite::Writer& w, const model::Agent& a);
void LoadYamlAgents(sqlite::Writer& w, const std::string& configDir);
// `present` null skips the removal of automatic rows. `configMuHeld`: the
// caller already holds ConfigMu() exclusively (a rescan), so the new list is
// published without taking it again.
void MergeDiscoveredDataDB(sqlite::Writer& w, const DiscoveredModels& models, const PresentSet* present,
                           bool configMuHeld = false);
// All rows ordered by id. Returns "" or the error (then `out` is empty).
std::string loadAgentsFromDBRows(sqlite::Reader& r, std::vector<model::Agent>& out);
// Refreshes the model lists of the kinds that discover them, on the
// caller's thread (the App runs it on a thread it owns, after listening);
// stops early once DiscoveryContext is cancelled. `w` may be null.
void RefreshModelCache(sqlite::Writer* w);
// Probes and listing commands run under this context; StopDiscovery cancels
// it, killing running children, so a refresh in progress ends soon. The
// owner of the refresh thread joins it afterwards.
const ContextPtr& DiscoveryContext();
void StopDiscovery();

// ---- model discovery of each kind ---------------------------------------------
std::vector<model::AgentModel> DiscoverClaudeModels();
std::map<std::string, std::string> LoadClaudeModelOverrides();
bool claudeIsDateStamped(const std::string& id);
// The claude scan on a given list of strings (file order) with overrides.
std::vector<model::AgentModel> claudeModelsFromStrings(const std::vector<std::string>& strings,
                                                       const std::map<std::string, std::string>& overrides);
std::vector<model::AgentModel> DiscoverCodexModels();
std::vector<model::AgentModel> codexModelsFromStrings(const std::vector<std::string>& strings);
// Linux target triple of the bundled native codex program for this machine.
std::string codexTargetTriple();
// Where the native codex program may lie, given the npm wrapper's script:
// the platform package (@openai/codex-linux-<arch>/vendor/<triple>/bin/codex,
// beside the wrapper's package or nested in it), then the older layout
// inside the wrapper's package (vendor/<triple>/codex/codex).
std::vector<std::string> codexNativeCandidates(const std::string& wrapperScript);
// The models of codex's embedded catalogue (its "slug" entries, file order).
std::vector<model::AgentModel> codexModelsFromCatalogue(const std::vector<std::string>& slugs);

// Fast scans of large program files.
// The printable runs (bytes 32..126) that begin with prefix and are at most
// maxLen long, in file order: what a strings scan keeps of them.
std::vector<std::string> scanPrintableRunsWithPrefix(std::string_view data, std::string_view prefix, size_t maxLen);
// The distinct string values of "key": "value" pairs (id-like values of at
// most maxLen characters), in file order.
std::vector<std::string> scanJSONStringValues(std::string_view data, std::string_view key, size_t maxLen);
// The result of scan for a program file, remembered (in the data folder) per
// kind, path, size and modification time; scan returns nullopt when the file
// cannot be read, which is never remembered.
std::vector<std::string> cachedProgramScan(const std::string& kind, const std::string& path,
                                           const std::function<std::optional<std::vector<std::string>>()>& scan);
std::vector<model::AgentModel> DiscoverCodebuddyModels();
std::vector<model::AgentModel> codebuddyModelsFromProduct(const std::string& json);
std::vector<model::AgentModel> DiscoverQoderModels();
std::vector<model::AgentModel> qoderModelsFromTexts(const std::string& json);
std::vector<model::AgentModel> DiscoverVeCLIModels();
std::vector<model::AgentModel> vecliModelsFromBundle(const std::string& text);
std::vector<model::AgentModel> DiscoverDeepSeekModels();
std::vector<model::AgentModel> parseDeepSeekModels(const std::string& out);
std::vector<model::AgentModel> DiscoverOpenCodeModels();
std::vector<model::AgentModel> parseOpenCodeModels(const std::string& out);
std::vector<model::AgentModel> DiscoverPiModels();
std::vector<model::AgentModel> ParsePiModels(const std::string& out);
std::vector<model::AgentModel> DiscoverClineModels();
std::vector<model::AgentModel> DiscoverCopilotModels();
std::vector<model::AgentModel> DiscoverKimiModels();
std::vector<model::AgentModel> DiscoverMimoModels();

}  // namespace fl::ai
