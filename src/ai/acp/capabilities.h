// What the driver needs of the per-agent capability cache (modes, levels,
// models, commands, config options, usage and session abilities that each
// agent announced). The cache itself belongs to the agent catalogue; the
// pool is given it when it is built. Without one the driver caches nothing
// across connections and re-emits only what a connection knows.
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

// A store as the driver uses it: without one (or for an empty agent id)
// every call does nothing or answers "nothing cached".
class Caps {
 public:
  Caps() = default;
  explicit Caps(std::shared_ptr<CapabilityStore> store) : store_(std::move(store)) {}
  const std::shared_ptr<CapabilityStore>& store() const { return store_; }

  void UpdateModes(const std::string& agentID, const std::vector<ModeDef>& v) const;
  void UpdateThinkingEfforts(const std::string& agentID, const std::vector<ThinkingEffortDef>& v) const;
  void UpdateModels(const std::string& agentID, const std::vector<model::AgentModel>& v) const;
  void UpdateCommands(const std::string& agentID, const std::vector<AvailableCommandInfo>& v) const;
  void UpdateConfigState(const std::string& agentID, const ConfigOptionState& v) const;
  void UpdateUsageState(const std::string& agentID, const UsageState& v) const;
  void UpdateLoadSession(const std::string& agentID, bool v) const;
  void UpdateListSessions(const std::string& agentID, bool v) const;
  bool ForceUpdate(const std::string& agentID, const CapabilityRecord& rec) const;
  void MarkStale(const std::string& agentID) const;
  std::optional<ModeState> GetModeState(const std::string& agentID, const std::string& current) const;
  std::optional<ThinkingEffortState> GetThinkingEffortState(const std::string& agentID,
                                                            const std::string& current) const;
  std::optional<ModelListState> GetModelListState(const std::string& agentID, const std::string& current) const;
  std::vector<AvailableCommandInfo> GetCommands(const std::string& agentID) const;
  std::optional<ConfigOptionState> GetConfigState(const std::string& agentID) const;
  std::optional<UsageState> GetUsageState(const std::string& agentID) const;
  bool GetLoadSession(const std::string& agentID) const;
  bool GetListSessions(const std::string& agentID) const;
  bool HasAvailableModes(const std::string& agentID) const;
  bool IsModeAvailable(const std::string& agentID, const std::string& modeID) const;
  bool HasNewAvailableModes(const std::string& agentID, const std::vector<ModeDef>& list) const;
  bool HasNewAvailableThinkingEfforts(const std::string& agentID, const std::vector<ThinkingEffortDef>& list) const;
  bool HasNewAvailableModels(const std::string& agentID, const std::vector<model::AgentModel>& list) const;

 private:
  template <class F>
  void with(const std::string& agentID, F&& f) const {
    if (!agentID.empty() && store_) f(*store_);
  }
  std::shared_ptr<CapabilityStore> store_;
};

}  // namespace fl::ai::acp
