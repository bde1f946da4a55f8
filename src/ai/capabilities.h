// The cache of what agents speaking the Agent Client Protocol announced (modes, effort levels, models, commands, configuration options,
// context usage, session abilities), keyed by agent id, kept in the acp_*
// columns of the agents table so it survives restarts. Models are never
// saved.
//
// Readers always get copies: nothing handed out is shared with the cache, so
// no caller ever reads a record another thread is changing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ai/contract.h"
#include "core/workers.h"
#include "sqlite/access.h"
#include "model/agent_model.h"

namespace fl::ai {

struct AgentCapability {
  std::vector<ModeDef> AvailableModes;
  std::vector<ThinkingEffortDef> AvailableThinkingEfforts;
  std::vector<model::AgentModel> AvailableModels;
  std::vector<AvailableCommandInfo> AvailableCommands;
  std::optional<ai::ConfigOptionState> ConfigOptionState;
  std::optional<UsageState> CachedUsageState;
  std::optional<bool> LoadSession;
  std::optional<bool> ListSessions;
  std::chrono::system_clock::time_point UpdatedAt{};
  bool refreshedInProcess = false;

  bool HasData() const;
};

class AgentCapabilityRegistry {
 public:
  // db: the writer the registry saves itself through; null means no saves.
  explicit AgentCapabilityRegistry(sqlite::Writer* db = nullptr) : db_(db) {}
  AgentCapabilityRegistry(const AgentCapabilityRegistry&) = delete;
  AgentCapabilityRegistry& operator=(const AgentCapabilityRegistry&) = delete;

  // Merges into the cached record (non-empty lists and present optional
  // fields replace the cached ones), or stores the record; then saves.
  void Update(const std::string& agentID, AgentCapability rec);
  // Replaces the cached record once per process (until MarkStale); false
  // when the agent was already refreshed.
  bool ForceUpdate(const std::string& agentID, AgentCapability rec);
  bool ForceUpdateIfNeeded(const std::string& agentID, std::vector<ModeDef> modes,
                           std::vector<ThinkingEffortDef> efforts, std::vector<model::AgentModel> models,
                           std::vector<AvailableCommandInfo> commands, std::optional<ConfigOptionState> configState,
                           std::optional<bool> loadSession, std::optional<bool> listSessions);
  void MarkStale(const std::string& agentID);

  void UpdateModes(const std::string& agentID, std::vector<ModeDef> modes);
  void UpdateThinkingEfforts(const std::string& agentID, std::vector<ThinkingEffortDef> efforts);
  void UpdateModels(const std::string& agentID, std::vector<model::AgentModel> models);
  void UpdateCommands(const std::string& agentID, std::vector<AvailableCommandInfo> commands);
  void UpdateConfigState(const std::string& agentID, ConfigOptionState state);
  void UpdateUsageState(const std::string& agentID, UsageState state);
  void UpdateLoadSession(const std::string& agentID, bool v);
  void UpdateListSessions(const std::string& agentID, bool v);
  // Sets the current value of the cached configuration state, under the
  // write lock (the driver applies a configuration value this way instead of
  // changing a shared record). False when no configuration state is cached.
  bool SetConfigCurrentID(const std::string& agentID, const std::string& currentID);

  // Start-up: every agents row whose transport is "acp-stdio".
  void LoadFromDB(sqlite::Reader& r);

  std::optional<AgentCapability> Get(const std::string& agentID) const;
  std::optional<ModeState> GetModeState(const std::string& agentID, const std::string& currentModeID) const;
  std::optional<ThinkingEffortState> GetThinkingEffortState(const std::string& agentID,
                                                            const std::string& currentID) const;
  std::optional<ModelListState> GetModelListState(const std::string& agentID,
                                                  const std::string& currentModelID) const;
  std::vector<AvailableCommandInfo> GetCommands(const std::string& agentID) const;
  std::optional<ConfigOptionState> GetConfigState(const std::string& agentID) const;
  std::optional<UsageState> GetUsageState(const std::string& agentID) const;
  bool GetLoadSession(const std::string& agentID) const;
  bool GetListSessions(const std::string& agentID) const;
  bool HasAvailableModes(const std::string& agentID) const;
  bool IsModeAvailable(const std::string& agentID, const std::string& modeID) const;
  bool HasNewAvailableModes(const std::string& agentID, const std::vector<ModeDef>& modes) const;
  bool HasNewAvailableThinkingEfforts(const std::string& agentID, const std::vector<ThinkingEffortDef>& levels) const;
  bool HasNewAvailableModels(const std::string& agentID, const std::vector<model::AgentModel>& models) const;

  // Blocks until every background save started so far has finished (tests,
  // and callers that must see the row written).
  void WaitForSaves();
  // Finishes the saves in flight and starts none after: the database is
  // about to close. Later changes stay in memory.
  void StopSaving();

 private:
  struct Entry {
    AgentCapability cap;
    uint64_t version = 0;  // bumped by every change, so saves can tell old from new
  };
  void persistAsync(const std::string& agentID);
  void saveToDB(const std::string& agentID);
  sqlite::Writer* db() const;

  mutable std::shared_mutex dbMu_;
  sqlite::Writer* db_;  // guarded by dbMu_; null once saving stopped

  mutable std::shared_mutex mu_;
  std::map<std::string, Entry> caps_;
  uint64_t nextVersion_ = 0;  // guarded by mu_

  // Saves run one at a time and each writes the newest record of its agent,
  // so an older snapshot never lands after a newer one.
  std::mutex saveMu_;
  std::map<std::string, uint64_t> savedVersion_;  // guarded by saveMu_

  // Saves in flight; joined by WaitForSaves and the destructor.
  WorkerGroup saves_;
};

}  // namespace fl::ai
