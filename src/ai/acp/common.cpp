#include "ai/acp/common.h"

#include <cstdlib>
#include <mutex>

#include "ai/acp/capabilities.h"
#include "log/log.h"

namespace fl::ai::acp {

Timings& Timing() {
  static Timings t;
  return t;
}

const json& jmember(const json& o, const char* key) {
  static const json kNull;
  if (!o.is_object()) return kNull;
  auto it = o.find(key);
  return it == o.end() ? kNull : *it;
}

std::string jstr(const json& o, const char* key) {
  const json& m = jmember(o, key);
  return m.is_string() ? m.get<std::string>() : std::string();
}

bool jbool(const json& o, const char* key, bool def) {
  const json& m = jmember(o, key);
  return m.is_boolean() ? m.get<bool>() : def;
}

std::string RpcError::Text() const {
  std::string s = "jsonrpc error " + std::to_string(Code) + ": " + Message;
  if (!Data.is_null()) s += " (" + Data.dump() + ")";
  return s;
}

bool isPeerDisconnectMsg(const std::string& text) {
  return text.find("peer disconnected") != std::string::npos || text.find("broken pipe") != std::string::npos;
}

bool isACPPeerDisconnected(const Err& e) {
  if (e.Rpc) {
    if (e.Rpc->Code != rpccode::InternalError) return false;
    if (e.Rpc->Data.is_object()) {
      auto it = e.Rpc->Data.find("error");
      if (it != e.Rpc->Data.end() && it->is_string() && isPeerDisconnectMsg(it->get<std::string>())) return true;
    }
    return isPeerDisconnectMsg(e.Rpc->Text());
  }
  return isPeerDisconnectMsg(e.Msg);
}

bool isUnknownConfigOption(const Err& e) {
  static const std::string kNeedle = "Unknown config option";
  if (e.Rpc) {
    if (e.Rpc->Data.is_object()) {
      auto it = e.Rpc->Data.find("details");
      if (it != e.Rpc->Data.end() && it->is_string() && it->get<std::string>().find(kNeedle) != std::string::npos)
        return true;
    }
    return e.Rpc->Text().find(kNeedle) != std::string::npos;
  }
  return e.Msg.find(kNeedle) != std::string::npos;
}

bool IsACPResourceNotFound(const Err& e) {
  static const std::string kNeedle = "Resource not found";
  if (e.Rpc) {
    if (e.Rpc->Code == rpccode::ResourceNotFound && e.Rpc->Message.find(kNeedle) != std::string::npos) return true;
    return e.Rpc->Text().find(kNeedle) != std::string::npos;
  }
  return e.Msg.find(kNeedle) != std::string::npos;
}

void forwardACPEvent(const EventQueuePtr& q, StreamEvent ev) {
  if (!q) return;
  std::string type = ev.Type;
  switch (q->TryPush(std::move(ev))) {
    case PushResult::Ok: return;
    case PushResult::Full: log::Warn("acp: stream channel full, dropping event", {{"type", type}}); return;
    default: log::Debug("acp: send on closed stream channel, ignoring", {{"type", type}}); return;
  }
}

// ---------------------------------------------------------------------------
// Hooks. Written once at start-up, but a mutex keeps a late install (tests)
// from racing a reader.

namespace {
std::mutex gHookMu;
std::function<std::string(const std::string&)> gExternalSID;
std::function<bool(const std::string&)> gAutoApprove;
std::function<void(const std::string&, bool, const std::string&)> gPermCallback;
RemapsLookup gRemaps;
PrefixLookup gPrefixes;
std::function<std::vector<std::string>()> gProtected;
std::function<std::string()> gDataDir;
std::shared_ptr<CapabilityStore> gCaps;

template <class T>
T copyHook(const T& h) {
  std::lock_guard lk(gHookMu);
  return h;
}
}  // namespace

void SetExternalSessionIDGetter(std::function<std::string(const std::string&)> fn) {
  std::lock_guard lk(gHookMu);
  gExternalSID = std::move(fn);
}
void SetAutoApproveGetter(std::function<bool(const std::string&)> fn) {
  std::lock_guard lk(gHookMu);
  gAutoApprove = std::move(fn);
}
void SetPermissionStateChangeCallback(std::function<void(const std::string&, bool, const std::string&)> fn) {
  std::lock_guard lk(gHookMu);
  gPermCallback = std::move(fn);
}
std::string externalSessionIDGetter(const std::string& sid) {
  auto f = copyHook(gExternalSID);
  return f ? f(sid) : std::string();
}
bool autoApproveGetter(const std::string& sid) {
  auto f = copyHook(gAutoApprove);
  return f ? f(sid) : false;
}
void permissionStateChangeCallback(const std::string& sid, bool pending, const std::string& tool) {
  auto f = copyHook(gPermCallback);
  if (f) f(sid, pending, tool);
}
void SetACPInputRemapsLookup(RemapsLookup fn) {
  std::lock_guard lk(gHookMu);
  gRemaps = std::move(fn);
}
void SetACPToolCallIDPrefixesLookup(PrefixLookup fn) {
  std::lock_guard lk(gHookMu);
  gPrefixes = std::move(fn);
}
std::optional<RenameTable> lookupInputRemaps(const std::string& kind) {
  auto f = copyHook(gRemaps);
  if (!f) return std::nullopt;
  return f(kind);
}
std::optional<std::map<std::string, std::string>> lookupToolCallIDPrefixes(const std::string& kind) {
  auto f = copyHook(gPrefixes);
  if (!f) return std::nullopt;
  return f(kind);
}
void SetProtectedDirsGetter(std::function<std::vector<std::string>()> fn) {
  std::lock_guard lk(gHookMu);
  gProtected = std::move(fn);
}
void SetDataDirGetter(std::function<std::string()> fn) {
  std::lock_guard lk(gHookMu);
  gDataDir = std::move(fn);
}
std::vector<std::string> protectedDirs() {
  auto f = copyHook(gProtected);
  return f ? f() : std::vector<std::string>{};
}
std::string dataDir() {
  auto f = copyHook(gDataDir);
  return f ? f() : std::string();
}

// ---------------------------------------------------------------------------
// Capability store plumbing

void SetCapabilityStore(std::shared_ptr<CapabilityStore> store) {
  std::lock_guard lk(gHookMu);
  gCaps = std::move(store);
}
std::shared_ptr<CapabilityStore> GetCapabilityStore() { return copyHook(gCaps); }

namespace caps {
namespace {
template <class F>
void with(const std::string& agentID, F&& f) {
  if (agentID.empty()) return;
  if (auto s = GetCapabilityStore()) f(*s);
}
}  // namespace
void UpdateModes(const std::string& a, const std::vector<ModeDef>& v) {
  with(a, [&](CapabilityStore& s) { CapabilityRecord r; r.AvailableModes = v; s.Update(a, r); });
}
void UpdateThinkingEfforts(const std::string& a, const std::vector<ThinkingEffortDef>& v) {
  with(a, [&](CapabilityStore& s) { CapabilityRecord r; r.AvailableThinkingEfforts = v; s.Update(a, r); });
}
void UpdateModels(const std::string& a, const std::vector<model::AgentModel>& v) {
  with(a, [&](CapabilityStore& s) { CapabilityRecord r; r.AvailableModels = v; s.Update(a, r); });
}
void UpdateCommands(const std::string& a, const std::vector<AvailableCommandInfo>& v) {
  with(a, [&](CapabilityStore& s) { CapabilityRecord r; r.AvailableCommands = v; s.Update(a, r); });
}
void UpdateConfigState(const std::string& a, const ConfigOptionState& v) {
  with(a, [&](CapabilityStore& s) { CapabilityRecord r; r.Config = v; s.Update(a, r); });
}
void UpdateUsageState(const std::string& a, const UsageState& v) {
  with(a, [&](CapabilityStore& s) { CapabilityRecord r; r.Usage = v; s.Update(a, r); });
}
void UpdateLoadSession(const std::string& a, bool v) {
  with(a, [&](CapabilityStore& s) { CapabilityRecord r; r.LoadSession = v; s.Update(a, r); });
}
void UpdateListSessions(const std::string& a, bool v) {
  with(a, [&](CapabilityStore& s) { CapabilityRecord r; r.ListSessions = v; s.Update(a, r); });
}
bool ForceUpdate(const std::string& a, const CapabilityRecord& rec) {
  bool applied = false;
  with(a, [&](CapabilityStore& s) { applied = s.ForceUpdate(a, rec); });
  return applied;
}
void MarkStale(const std::string& a) {
  with(a, [&](CapabilityStore& s) { s.MarkStale(a); });
}
std::optional<ModeState> GetModeState(const std::string& a, const std::string& c) {
  std::optional<ModeState> r;
  with(a, [&](CapabilityStore& s) { r = s.GetModeState(a, c); });
  return r;
}
std::optional<ThinkingEffortState> GetThinkingEffortState(const std::string& a, const std::string& c) {
  std::optional<ThinkingEffortState> r;
  with(a, [&](CapabilityStore& s) { r = s.GetThinkingEffortState(a, c); });
  return r;
}
std::optional<ModelListState> GetModelListState(const std::string& a, const std::string& c) {
  std::optional<ModelListState> r;
  with(a, [&](CapabilityStore& s) { r = s.GetModelListState(a, c); });
  return r;
}
std::vector<AvailableCommandInfo> GetCommands(const std::string& a) {
  std::vector<AvailableCommandInfo> r;
  with(a, [&](CapabilityStore& s) { r = s.GetCommands(a); });
  return r;
}
std::optional<ConfigOptionState> GetConfigState(const std::string& a) {
  std::optional<ConfigOptionState> r;
  with(a, [&](CapabilityStore& s) { r = s.GetConfigState(a); });
  return r;
}
std::optional<UsageState> GetUsageState(const std::string& a) {
  std::optional<UsageState> r;
  with(a, [&](CapabilityStore& s) { r = s.GetUsageState(a); });
  return r;
}
bool GetLoadSession(const std::string& a) {
  bool r = false;
  with(a, [&](CapabilityStore& s) { r = s.GetLoadSession(a); });
  return r;
}
bool GetListSessions(const std::string& a) {
  bool r = false;
  with(a, [&](CapabilityStore& s) { r = s.GetListSessions(a); });
  return r;
}
bool HasAvailableModes(const std::string& a) {
  bool r = false;
  with(a, [&](CapabilityStore& s) { r = s.HasAvailableModes(a); });
  return r;
}
bool IsModeAvailable(const std::string& a, const std::string& m) {
  bool r = false;
  with(a, [&](CapabilityStore& s) { r = s.IsModeAvailable(a, m); });
  return r;
}
bool HasNewAvailableModes(const std::string& a, const std::vector<ModeDef>& l) {
  bool r = !l.empty();
  with(a, [&](CapabilityStore& s) { r = s.HasNewAvailableModes(a, l); });
  return r;
}
bool HasNewAvailableThinkingEfforts(const std::string& a, const std::vector<ThinkingEffortDef>& l) {
  bool r = !l.empty();
  with(a, [&](CapabilityStore& s) { r = s.HasNewAvailableThinkingEfforts(a, l); });
  return r;
}
bool HasNewAvailableModels(const std::string& a, const std::vector<model::AgentModel>& l) {
  bool r = !l.empty();
  with(a, [&](CapabilityStore& s) { r = s.HasNewAvailableModels(a, l); });
  return r;
}
}  // namespace caps

}  // namespace fl::ai::acp
