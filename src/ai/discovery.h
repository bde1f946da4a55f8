// Discovery of installed agent programs and the agents table: the backend
// registry built from the kinds' descriptors, the model-discovery registry
// (filled from the descriptors), presence probes, the synchronisation of
// automatic rows, agent files (agents/*.yaml beside config.yaml), the merge
// that rebuilds the in-memory agent list, and the one background model
// refresh after start.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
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

// Whether the program is found on PATH (it is not run).
bool CheckCLIExists(const std::string& name);
// Same without logging: the reason when absent, "empty command" or
// "CLI \"x\" not found on PATH: ...".
Status CheckCLIPresent(const std::string& name);

using DiscoveredModels = std::map<std::string, std::vector<model::AgentModel>>;
using PresentSet = std::set<std::string>;

DiscoveredModels SyncDiscoverModels();
PresentSet SyncDiscoverAgentsDB(sqlite::Writer& w);
// Inserts one row.
Status saveAgentToDB(sqlite::Writer& w, const model::Agent& a);
void LoadYamlAgents(sqlite::Writer& w, const std::string& configDir);
// `present` null skips the removal of automatic rows. `configMuHeld`: the
// caller already holds ConfigMu() exclusively (a rescan), so the new list is
// published without taking it again.
void MergeDiscoveredDataDB(sqlite::Writer& w, const DiscoveredModels& models, const PresentSet* present,
                           bool configMuHeld = false);
// All rows ordered by id.
Result<std::vector<model::Agent>> loadAgentsFromDBRows(sqlite::Reader& r);
// Refreshes the model lists of the kinds that discover them, on the
// caller's thread (the App runs it on a thread it owns, after listening);
// stops early once DiscoveryContext is cancelled. `w` may be null.
void RefreshModelCache(sqlite::Writer* w);
// Probes and listing commands run under this context; StopDiscovery cancels
// it, killing running children, so a refresh in progress ends soon. The
// owner of the refresh thread joins it afterwards.
const ContextPtr& DiscoveryContext();
void StopDiscovery();

}  // namespace fl::ai
