// What the driver needs of the per-agent capability cache (modes, levels,
// models, commands, config options, usage and session abilities that each
// agent announced). The cache itself belongs to the agent catalogue; it is
// plugged in here with SetCapabilityStore. Without one the driver caches
// nothing across connections and re-emits only what a connection knows.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/contract.h"

namespace fl::ai::acp {

// One whole record, as ForceUpdate replaces it.
struct CapabilityRecord {
  std::vector<ModeDef> AvailableModes;
  std::vector<ThinkingEffortDef> AvailableThinkingEfforts;
  std::vector<model::AgentModel> AvailableModels;
  std::vector<AvailableCommandInfo> AvailableCommands;
  std::optional<ConfigOptionState> Config;
  std::optional<UsageState> Usage;
  std::optional<bool> LoadSession;
  std::optional<bool> ListSessions;
};

class CapabilityStore {
 public:
  virtual ~CapabilityStore() = default;

  // Merge updates: non-empty lists and present values replace cached ones.
  virtual void Update(const std::string& agentID, const CapabilityRecord& rec) = 0;
  // Replaces the whole record once per process until MarkStale; true when applied.
  virtual bool ForceUpdate(const std::string& agentID, const CapabilityRecord& rec) = 0;
  virtual void MarkStale(const std::string& agentID) = 0;

  virtual std::optional<ModeState> GetModeState(const std::string& agentID, const std::string& currentModeID) = 0;
  virtual std::optional<ThinkingEffortState> GetThinkingEffortState(const std::string& agentID,
                                                                    const std::string& currentID) = 0;
  virtual std::optional<ModelListState> GetModelListState(const std::string& agentID,
                                                          const std::string& currentModelID) = 0;
  virtual std::vector<AvailableCommandInfo> GetCommands(const std::string& agentID) = 0;
  virtual std::optional<ConfigOptionState> GetConfigState(const std::string& agentID) = 0;
  virtual std::optional<UsageState> GetUsageState(const std::string& agentID) = 0;
  virtual bool GetLoadSession(const std::string& agentID) = 0;
  virtual bool GetListSessions(const std::string& agentID) = 0;

  virtual bool HasAvailableModes(const std::string& agentID) = 0;
  virtual bool IsModeAvailable(const std::string& agentID, const std::string& modeID) = 0;
  virtual bool HasNewAvailableModes(const std::string& agentID, const std::vector<ModeDef>& list) = 0;
  virtual bool HasNewAvailableThinkingEfforts(const std::string& agentID,
                                              const std::vector<ThinkingEffortDef>& list) = 0;
  virtual bool HasNewAvailableModels(const std::string& agentID, const std::vector<model::AgentModel>& list) = 0;
};

void SetCapabilityStore(std::shared_ptr<CapabilityStore> store);
// The installed store, or nullptr.
std::shared_ptr<CapabilityStore> GetCapabilityStore();

// Null-safe helpers over the installed store (each does nothing, or answers
// "nothing cached", without one).
namespace caps {
void UpdateModes(const std::string& agentID, const std::vector<ModeDef>& v);
void UpdateThinkingEfforts(const std::string& agentID, const std::vector<ThinkingEffortDef>& v);
void UpdateModels(const std::string& agentID, const std::vector<model::AgentModel>& v);
void UpdateCommands(const std::string& agentID, const std::vector<AvailableCommandInfo>& v);
void UpdateConfigState(const std::string& agentID, const ConfigOptionState& v);
void UpdateUsageState(const std::string& agentID, const UsageState& v);
void UpdateLoadSession(const std::string& agentID, bool v);
void UpdateListSessions(const std::string& agentID, bool v);
bool ForceUpdate(const std::string& agentID, const CapabilityRecord& rec);
void MarkStale(const std::string& agentID);
std::optional<ModeState> GetModeState(const std::string& agentID, const std::string& current);
std::optional<ThinkingEffortState> GetThinkingEffortState(const std::string& agentID, const std::string& current);
std::optional<ModelListState> GetModelListState(const std::string& agentID, const std::string& current);
std::vector<AvailableCommandInfo> GetCommands(const std::string& agentID);
std::optional<ConfigOptionState> GetConfigState(const std::string& agentID);
std::optional<UsageState> GetUsageState(const std::string& agentID);
bool GetLoadSession(const std::string& agentID);
bool GetListSessions(const std::string& agentID);
bool HasAvailableModes(const std::string& agentID);
bool IsModeAvailable(const std::string& agentID, const std::string& modeID);
bool HasNewAvailableModes(const std::string& agentID, const std::vector<ModeDef>& list);
bool HasNewAvailableThinkingEfforts(const std::string& agentID, const std::vector<ThinkingEffortDef>& list);
bool HasNewAvailableModels(const std::string& agentID, const std::vector<model::AgentModel>& list);
}  // namespace caps

}  // namespace fl::ai::acp
