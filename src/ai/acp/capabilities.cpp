/*
 * Forwards each call on the driver's handle to the agent capability cache, if there is one to
 * forward to. Every method goes through with(), which skips the call when the agent id is empty or
 * no store was given, so what a method returns then is the value its local variable started with.
 * Writers wrap their one value in an otherwise empty CapabilityRecord and leave the merging to the
 * store. Readers copy the store's answer out through a captured local.
 */
#include "ai/acp/capabilities.h"

namespace fl::ai::acp {

// Under the store's merge rule an empty list changes nothing, so this cannot clear modes that were
// cached earlier.
void Caps::UpdateModes(const std::string& a, const std::vector<ModeDef>& v) const {
  with(a, [&](CapabilityStore& s) { CapabilityRecord r; r.AvailableModes = v; s.Update(a, r); });
}
void Caps::UpdateThinkingEfforts(const std::string& a, const std::vector<ThinkingEffortDef>& v) const {
  with(a, [&](CapabilityStore& s) { CapabilityRecord r; r.AvailableThinkingEfforts = v; s.Update(a, r); });
}
void Caps::UpdateModels(const std::string& a, const std::vector<model::AgentModel>& v) const {
  with(a, [&](CapabilityStore& s) { CapabilityRecord r; r.AvailableModels = v; s.Update(a, r); });
}
void Caps::UpdateCommands(const std::string& a, const std::vector<AvailableCommandInfo>& v) const {
  with(a, [&](CapabilityStore& s) { CapabilityRecord r; r.AvailableCommands = v; s.Update(a, r); });
}
// Config is an optional, so assigning v makes it present even when v holds no options, and it then
// replaces the cached state.
void Caps::UpdateConfigState(const std::string& a, const ConfigOptionState& v) const {
  with(a, [&](CapabilityStore& s) { CapabilityRecord r; r.Config = v; s.Update(a, r); });
}
void Caps::UpdateUsageState(const std::string& a, const UsageState& v) const {
  with(a, [&](CapabilityStore& s) { CapabilityRecord r; r.Usage = v; s.Update(a, r); });
}
// A false is still a present value in the record, so it overwrites a cached true. Leaving the
// field unset is what would keep the old answer.
void Caps::UpdateLoadSession(const std::string& a, bool v) const {
  with(a, [&](CapabilityStore& s) { CapabilityRecord r; r.LoadSession = v; s.Update(a, r); });
}
void Caps::UpdateListSessions(const std::string& a, bool v) const {
  with(a, [&](CapabilityStore& s) { CapabilityRecord r; r.ListSessions = v; s.Update(a, r); });
}
// False means the record was not applied, either because the store declined it or because there
// was no store to ask.
bool Caps::ForceUpdate(const std::string& a, const CapabilityRecord& rec) const {
  bool applied = false;
  with(a, [&](CapabilityStore& s) { applied = s.ForceUpdate(a, rec); });
  return applied;
}
void Caps::MarkStale(const std::string& a) const {
  with(a, [&](CapabilityStore& s) { s.MarkStale(a); });
}
std::optional<ModeState> Caps::GetModeState(const std::string& a, const std::string& c) const {
  std::optional<ModeState> r;
  with(a, [&](CapabilityStore& s) { r = s.GetModeState(a, c); });
  return r;
}
std::optional<ThinkingEffortState> Caps::GetThinkingEffortState(const std::string& a, const std::string& c) const {
  std::optional<ThinkingEffortState> r;
  with(a, [&](CapabilityStore& s) { r = s.GetThinkingEffortState(a, c); });
  return r;
}
std::optional<ModelListState> Caps::GetModelListState(const std::string& a, const std::string& c) const {
  std::optional<ModelListState> r;
  with(a, [&](CapabilityStore& s) { r = s.GetModelListState(a, c); });
  return r;
}
std::vector<AvailableCommandInfo> Caps::GetCommands(const std::string& a) const {
  std::vector<AvailableCommandInfo> r;
  with(a, [&](CapabilityStore& s) { r = s.GetCommands(a); });
  return r;
}
std::optional<ConfigOptionState> Caps::GetConfigState(const std::string& a) const {
  std::optional<ConfigOptionState> r;
  with(a, [&](CapabilityStore& s) { r = s.GetConfigState(a); });
  return r;
}
std::optional<UsageState> Caps::GetUsageState(const std::string& a) const {
  std::optional<UsageState> r;
  with(a, [&](CapabilityStore& s) { r = s.GetUsageState(a); });
  return r;
}
// False covers both an agent that lacks the ability and one with nothing cached; the two cannot be
// told apart here.
bool Caps::GetLoadSession(const std::string& a) const {
  bool r = false;
  with(a, [&](CapabilityStore& s) { r = s.GetLoadSession(a); });
  return r;
}
bool Caps::GetListSessions(const std::string& a) const {
  bool r = false;
  with(a, [&](CapabilityStore& s) { r = s.GetListSessions(a); });
  return r;
}
bool Caps::HasAvailableModes(const std::string& a) const {
  bool r = false;
  with(a, [&](CapabilityStore& s) { r = s.HasAvailableModes(a); });
  return r;
}
bool Caps::IsModeAvailable(const std::string& a, const std::string& m) const {
  bool r = false;
  with(a, [&](CapabilityStore& s) { r = s.IsModeAvailable(a, m); });
  return r;
}
// The starting value answers for the case without a store: with nothing cached, a list of three
// modes counts as new (true) and an empty list does not (false). When a store is present its own
// answer overwrites this.
bool Caps::HasNewAvailableModes(const std::string& a, const std::vector<ModeDef>& l) const {
  bool r = !l.empty();
  with(a, [&](CapabilityStore& s) { r = s.HasNewAvailableModes(a, l); });
  return r;
}
bool Caps::HasNewAvailableThinkingEfforts(const std::string& a, const std::vector<ThinkingEffortDef>& l) const {
  bool r = !l.empty();
  with(a, [&](CapabilityStore& s) { r = s.HasNewAvailableThinkingEfforts(a, l); });
  return r;
}
bool Caps::HasNewAvailableModels(const std::string& a, const std::vector<model::AgentModel>& l) const {
  bool r = !l.empty();
  with(a, [&](CapabilityStore& s) { r = s.HasNewAvailableModels(a, l); });
  return r;
}
}  // namespace fl::ai::acp
