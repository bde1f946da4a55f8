// An in-memory capability store for the driver's tests (the real one belongs
// to the agent catalogue and persists its records).
#pragma once

#include <map>
#include <mutex>

#include "ai/acp/capabilities.h"

namespace fl::ai::acp::testing {

// Keeps one capability record per string key in a map, guarded by a single mutex that the
// overriding methods take before touching it. Update merges into a record, while ForceUpdate
// replaces it once and then refuses until MarkStale allows another replacement. The getters look
// up without creating a record and answer an unknown key with an empty optional, an empty list or
// false.
class MemCaps : public CapabilityStore {
 public:
  struct Rec {
    CapabilityRecord r;
    // Set by ForceUpdate and cleared by MarkStale; Update leaves it alone.
    bool refreshed = false;
  };
  // Empty lists and unset optionals mean "not reported" and keep what is stored: an update
  // carrying only Usage leaves the models as they were. So a merge can replace a list but not
  // clear it. A flag that is present and false does overwrite true.
  void Update(const std::string& a, const CapabilityRecord& in) override {
    std::lock_guard lk(mu);
    auto& rec = recs[a].r;
    if (!in.AvailableModes.empty()) rec.AvailableModes = in.AvailableModes;
    if (!in.AvailableThinkingEfforts.empty()) rec.AvailableThinkingEfforts = in.AvailableThinkingEfforts;
    if (!in.AvailableModels.empty()) rec.AvailableModels = in.AvailableModels;
    if (!in.AvailableCommands.empty()) rec.AvailableCommands = in.AvailableCommands;
    if (in.Config) rec.Config = in.Config;
    if (in.Usage) rec.Usage = in.Usage;
    if (in.LoadSession) rec.LoadSession = in.LoadSession;
    if (in.ListSessions) rec.ListSessions = in.ListSessions;
  }
  bool ForceUpdate(const std::string& a, const CapabilityRecord& in) override {
    std::lock_guard lk(mu);
    auto& rec = recs[a];
    if (rec.refreshed) return false;
    // Replaces the whole record, so fields left empty in the input are cleared here, unlike in
    // Update.
    rec.r = in;
    rec.refreshed = true;
    return true;
  }
  // Keeps the stored data readable and only lets the next ForceUpdate through.
  void MarkStale(const std::string& a) override {
    std::lock_guard lk(mu);
    recs[a].refreshed = false;
  }
  // The current id is passed through without a check against the stored list; with no stored modes
  // there is no state at all.
  std::optional<ModeState> GetModeState(const std::string& a, const std::string& cur) override {
    std::lock_guard lk(mu);
    auto it = recs.find(a);
    if (it == recs.end()) return std::nullopt;
    if (!it->second.r.AvailableModes.empty()) return ModeState{cur, it->second.r.AvailableModes};
    return std::nullopt;
  }
  std::optional<ThinkingEffortState> GetThinkingEffortState(const std::string& a, const std::string& cur) override {
    std::lock_guard lk(mu);
    auto it = recs.find(a);
    if (it == recs.end() || it->second.r.AvailableThinkingEfforts.empty()) return std::nullopt;
    return ThinkingEffortState{cur, it->second.r.AvailableThinkingEfforts};
  }
  std::optional<ModelListState> GetModelListState(const std::string& a, const std::string& cur) override {
    std::lock_guard lk(mu);
    auto it = recs.find(a);
    if (it == recs.end() || it->second.r.AvailableModels.empty()) return std::nullopt;
    return ModelListState{cur, it->second.r.AvailableModels};
  }
  std::vector<AvailableCommandInfo> GetCommands(const std::string& a) override {
    std::lock_guard lk(mu);
    auto it = recs.find(a);
    return it == recs.end() ? std::vector<AvailableCommandInfo>{} : it->second.r.AvailableCommands;
  }
  std::optional<ConfigOptionState> GetConfigState(const std::string& a) override {
    std::lock_guard lk(mu);
    auto it = recs.find(a);
    return it == recs.end() ? std::nullopt : it->second.r.Config;
  }
  std::optional<UsageState> GetUsageState(const std::string& a) override {
    std::lock_guard lk(mu);
    auto it = recs.find(a);
    return it == recs.end() ? std::nullopt : it->second.r.Usage;
  }
  bool GetLoadSession(const std::string& a) override {
    std::lock_guard lk(mu);
    auto it = recs.find(a);
    // A flag that was never reported counts as false.
    return it != recs.end() && it->second.r.LoadSession.value_or(false);
  }
  bool GetListSessions(const std::string& a) override {
    std::lock_guard lk(mu);
    auto it = recs.find(a);
    return it != recs.end() && it->second.r.ListSessions.value_or(false);
  }
  bool HasAvailableModes(const std::string& a) override {
    std::lock_guard lk(mu);
    auto it = recs.find(a);
    return it != recs.end() && !it->second.r.AvailableModes.empty();
  }
  bool IsModeAvailable(const std::string& a, const std::string& m) override {
    std::lock_guard lk(mu);
    auto it = recs.find(a);
    if (it == recs.end()) return false;
    for (auto& x : it->second.r.AvailableModes)
      if (x.ID == m) return true;
    return false;
  }
  // Compares by id only, and only for additions: with a and b cached, the list b, c gives true
  // because of c, while a alone gives false. It takes no lock itself; callers already hold mu,
  // which cannot be locked twice by one thread.
  template <class T, class F>
  bool hasNew(const std::vector<T>& cached, const std::vector<T>& list, F id) {
    if (cached.empty()) return !list.empty();
    for (auto& x : list) {
      bool found = false;
      for (auto& c : cached) found = found || id(c) == id(x);
      if (!found) return true;
    }
    return false;
  }
  bool HasNewAvailableModes(const std::string& a, const std::vector<ModeDef>& l) override {
    std::lock_guard lk(mu);
    // Indexing creates an empty record for an unknown key, which the getters answer just like a
    // missing one.
    return hasNew(recs[a].r.AvailableModes, l, [](auto& x) { return x.ID; });
  }
  bool HasNewAvailableThinkingEfforts(const std::string& a, const std::vector<ThinkingEffortDef>& l) override {
    std::lock_guard lk(mu);
    return hasNew(recs[a].r.AvailableThinkingEfforts, l, [](auto& x) { return x.ID; });
  }
  bool HasNewAvailableModels(const std::string& a, const std::vector<model::AgentModel>& l) override {
    std::lock_guard lk(mu);
    return hasNew(recs[a].r.AvailableModels, l, [](auto& x) { return x.ID; });
  }

  std::mutex mu;
  // Public, so tests can inspect records directly; hold mu while other threads may use the store.
  std::map<std::string, Rec> recs;
};

}  // namespace fl::ai::acp::testing
