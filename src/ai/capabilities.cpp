/*
 * Keeps one record per agent id in memory and mirrors changes to the agents table in the
 * background. Changes take mu_ exclusively, stamp the record with a number from one shared
 * counter, release the lock and then start a save. The save copies the record as it stands when it
 * runs and compares its number with the last one written, so a burst of changes can end in a
 * single write. Getters copy what they need under a shared lock. LoadFromDB fills the map from the
 * same columns without starting saves, and StopSaving must finish before the writer it was given
 * goes away.
 */
#include "ai/capabilities.h"

#include <nlohmann/json.hpp>

#include "core/workers.h"
#include "log/log.h"

namespace fl::ai {

namespace {

// Keeps three states apart in the log: not announced, announced true and announced false.
std::string flagText(const std::optional<bool>& b) {
  if (!b) return "<nil>";
  return *b ? "true" : "false";
}

// Writes an empty list as "[]", the text decodeList recognises without parsing.
template <class T>
std::string listJSON(const std::vector<T>& v) {
  return v.empty() ? "[]" : nlohmann::json(v).dump();
}

// Reads a list column tolerantly: empty text, "[]", malformed JSON, JSON that is not an array, or
// an element that does not convert all give an empty list. One bad element therefore loses the
// whole list, not just itself.
template <class T>
std::vector<T> decodeList(const std::string& text) {
  std::vector<T> out;
  if (text.empty() || text == "[]") return out;
  try {
    auto j = nlohmann::json::parse(text);
    if (j.is_array()) out = j.get<std::vector<T>>();
  } catch (const std::exception&) {
    out.clear();
  }
  return out;
}

// Compares by ID alone and in one direction. With {a, b} cached, {b} gives false and {b, c} gives
// true; a vanished entry or a changed name is not reported. An empty cache makes any non-empty
// list new.
template <class T, class U>
bool hasNewByID(const std::vector<T>& cached, const std::vector<U>& given) {
  if (cached.empty()) return !given.empty();
  for (const auto& g : given) {
    bool known = false;
    for (const auto& c : cached)
      if (c.ID == g.ID) known = true;
    if (!known) return true;
  }
  return false;
}

}  // namespace

// The two session flags count once they are present, even when false, so a record read by
// LoadFromDB has data even if its lists are empty. UpdatedAt and refreshedInProcess do not count.
bool AgentCapability::HasData() const {
  return !AvailableModes.empty() || !AvailableThinkingEfforts.empty() || !AvailableModels.empty() ||
         !AvailableCommands.empty() || ConfigOptionState.has_value() || CachedUsageState.has_value() ||
         LoadSession.has_value() || ListSessions.has_value();
}

// Hands out the pointer after releasing dbMu_, so a save may still be using the writer when
// StopSaving clears the field. That is why StopSaving joins the saves once more afterwards.
sqlite::Writer* AgentCapabilityRegistry::db() const {
  std::shared_lock lk(dbMu_);
  return db_;
}

// An empty list or absent optional means "nothing said", so a list cannot be cleared this way;
// ForceUpdate can do that. The merge leaves refreshedInProcess alone, so a partial update neither
// uses up nor reopens the one forced refresh.
void AgentCapabilityRegistry::Update(const std::string& agentID, AgentCapability rec) {
  if (agentID.empty()) return;  // an agent without an id shares nothing with another
  {
    // The inner scope ends before persistAsync, which locks mu_ again; std::shared_mutex is not
    // recursive, so calling it with the lock held could deadlock.
    std::unique_lock lk(mu_);
    auto it = caps_.find(agentID);
    if (it != caps_.end()) {
      auto& c = it->second.cap;
      if (!rec.AvailableModes.empty()) c.AvailableModes = std::move(rec.AvailableModes);
      if (!rec.AvailableThinkingEfforts.empty()) c.AvailableThinkingEfforts = std::move(rec.AvailableThinkingEfforts);
      if (!rec.AvailableModels.empty()) c.AvailableModels = std::move(rec.AvailableModels);
      if (!rec.AvailableCommands.empty()) c.AvailableCommands = std::move(rec.AvailableCommands);
      if (rec.ConfigOptionState) c.ConfigOptionState = std::move(rec.ConfigOptionState);
      if (rec.CachedUsageState) c.CachedUsageState = std::move(rec.CachedUsageState);
      // Presence is tested, not the value, so an announced false replaces a cached true.
      if (rec.LoadSession) c.LoadSession = rec.LoadSession;
      if (rec.ListSessions) c.ListSessions = rec.ListSessions;
      c.UpdatedAt = std::chrono::system_clock::now();
      // The counter is shared by all agents and only grows, so a record's newer state has the
      // higher number. Every change that should reach the database needs a new one, because
      // saveToDB skips numbers it has already written.
      it->second.version = ++nextVersion_;
    } else {
      caps_[agentID] = Entry{std::move(rec), ++nextVersion_};
    }
  }
  persistAsync(agentID);
}

// Replaces the record as a whole: whatever rec leaves empty is gone from the cache, unlike in
// Update. A record loaded from the database or built by Update's default fields has the flag
// unset, so the first forced refresh still goes through.
bool AgentCapabilityRegistry::ForceUpdate(const std::string& agentID, AgentCapability rec) {
  if (agentID.empty()) return false;
  // The counts and flags for the log line are taken now because rec is moved into the map below.
  size_t modes = rec.AvailableModes.size(), efforts = rec.AvailableThinkingEfforts.size(),
         models = rec.AvailableModels.size(), commands = rec.AvailableCommands.size();
  auto loadSession = rec.LoadSession, listSessions = rec.ListSessions;
  {
    std::unique_lock lk(mu_);
    auto it = caps_.find(agentID);
    if (it != caps_.end() && it->second.cap.refreshedInProcess) {
      // Releases the lock before logging so that readers and writers do not wait for the log call.
      lk.unlock();
      log::Debug("acp capability: skipping ForceUpdate, already refreshed in this process", {{"agent", agentID}});
      return false;
    }
    rec.UpdatedAt = std::chrono::system_clock::now();
    // Set on the new record itself, so the check above and this mark happen under one lock and two
    // simultaneous calls cannot both succeed.
    rec.refreshedInProcess = true;
    caps_[agentID] = Entry{std::move(rec), ++nextVersion_};
  }
  persistAsync(agentID);
  log::Info("acp capability: ForceUpdate applied",
            {{"agent", agentID},
             {"modes", modes},
             {"efforts", efforts},
             {"models", models},
             {"commands", commands},
             {"loadSession", flagText(loadSession)},
             {"listSessions", flagText(listSessions)}});
  return true;
}

// Packs the separate values into a record and leaves the once-only decision to ForceUpdate. Usage
// is not among the parameters, so a successful call leaves no cached usage.
bool AgentCapabilityRegistry::ForceUpdateIfNeeded(const std::string& agentID, std::vector<ModeDef> modes,
                                                  std::vector<ThinkingEffortDef> efforts,
                                                  std::vector<model::AgentModel> models,
                                                  std::vector<AvailableCommandInfo> commands,
                                                  std::optional<ai::ConfigOptionState> configState,
                                                  std::optional<bool> loadSession, std::optional<bool> listSessions) {
  AgentCapability rec;
  rec.AvailableModes = std::move(modes);
  rec.AvailableThinkingEfforts = std::move(efforts);
  rec.AvailableModels = std::move(models);
  rec.AvailableCommands = std::move(commands);
  rec.ConfigOptionState = std::move(configState);
  rec.LoadSession = loadSession;
  rec.ListSessions = listSessions;
  return ForceUpdate(agentID, std::move(rec));
}

// Allows the next ForceUpdate for this agent and keeps the cached data readable meanwhile. The
// flag is not stored in the database, so there is no new version and no save; an unknown agent is
// ignored.
void AgentCapabilityRegistry::MarkStale(const std::string& agentID) {
  std::unique_lock lk(mu_);
  if (auto it = caps_.find(agentID); it != caps_.end()) it->second.cap.refreshedInProcess = false;
}

// This and the following single-field updates fill one field of an otherwise empty record, and
// Update's merge leaves the rest untouched. An empty list changes no cached list, though the
// version still rises and a save is started.
void AgentCapabilityRegistry::UpdateModes(const std::string& id, std::vector<ModeDef> v) {
  AgentCapability r;
  r.AvailableModes = std::move(v);
  Update(id, std::move(r));
}
void AgentCapabilityRegistry::UpdateThinkingEfforts(const std::string& id, std::vector<ThinkingEffortDef> v) {
  AgentCapability r;
  r.AvailableThinkingEfforts = std::move(v);
  Update(id, std::move(r));
}
void AgentCapabilityRegistry::UpdateModels(const std::string& id, std::vector<model::AgentModel> v) {
  AgentCapability r;
  r.AvailableModels = std::move(v);
  Update(id, std::move(r));
}
void AgentCapabilityRegistry::UpdateCommands(const std::string& id, std::vector<AvailableCommandInfo> v) {
  AgentCapability r;
  r.AvailableCommands = std::move(v);
  Update(id, std::move(r));
}
void AgentCapabilityRegistry::UpdateConfigState(const std::string& id, ai::ConfigOptionState v) {
  AgentCapability r;
  r.ConfigOptionState = std::move(v);
  Update(id, std::move(r));
}
void AgentCapabilityRegistry::UpdateUsageState(const std::string& id, UsageState v) {
  AgentCapability r;
  r.CachedUsageState = std::move(v);
  Update(id, std::move(r));
}
void AgentCapabilityRegistry::UpdateLoadSession(const std::string& id, bool v) {
  AgentCapability r;
  r.LoadSession = v;
  Update(id, std::move(r));
}
void AgentCapabilityRegistry::UpdateListSessions(const std::string& id, bool v) {
  AgentCapability r;
  r.ListSessions = v;
  Update(id, std::move(r));
}

// Changes the value in place under the lock, so a concurrent update cannot be lost between a read
// and a write back. The id is not checked against the listed options.
bool AgentCapabilityRegistry::SetConfigCurrentID(const std::string& agentID, const std::string& currentID) {
  {
    std::unique_lock lk(mu_);
    auto it = caps_.find(agentID);
    if (it == caps_.end() || !it->second.cap.ConfigOptionState) return false;
    it->second.cap.ConfigOptionState->CurrentID = currentID;
    it->second.version = ++nextVersion_;
  }
  persistAsync(agentID);
  return true;
}

// ---- readers ---------------------------------------------------------------

std::optional<AgentCapability> AgentCapabilityRegistry::Get(const std::string& agentID) const {
  std::shared_lock lk(mu_);
  auto it = caps_.find(agentID);
  if (it == caps_.end()) return std::nullopt;
  return it->second.cap;
}

// Prefers the announced mode list and otherwise derives modes from the first configuration option
// of category "mode". In the first case currentModeID is passed through as given, even if empty.
// In the second it only overrides: with a cached CurrentID of "plan", an empty argument gives
// "plan" and "code" gives "code".
std::optional<ModeState> AgentCapabilityRegistry::GetModeState(const std::string& agentID,
                                                               const std::string& currentModeID) const {
  std::shared_lock lk(mu_);
  auto it = caps_.find(agentID);
  if (it == caps_.end()) return std::nullopt;
  const auto& c = it->second.cap;
  if (!c.AvailableModes.empty()) return ModeState{currentModeID, c.AvailableModes};
  if (!c.ConfigOptionState) return std::nullopt;
  for (const auto& opt : c.ConfigOptionState->Options) {
    if (opt.Category != "mode") continue;
    ModeState st;
    st.CurrentModeID = c.ConfigOptionState->CurrentID;
    for (const auto& v : opt.Values) st.AvailableModes.push_back(ModeDef{v.ID, v.Name});
    // Tested before the caller's id is applied, so an option without values and without a cached
    // current id gives no state, whatever the caller passed.
    if (st.AvailableModes.empty() && st.CurrentModeID.empty()) return std::nullopt;
    if (!currentModeID.empty()) st.CurrentModeID = currentModeID;
    return st;
  }
  return std::nullopt;
}

// Answers nothing when no levels are cached; otherwise the caller's currentID is returned
// unchecked next to the list. GetModelListState works the same way.
std::optional<ThinkingEffortState> AgentCapabilityRegistry::GetThinkingEffortState(
    const std::string& agentID, const std::string& currentID) const {
  std::shared_lock lk(mu_);
  auto it = caps_.find(agentID);
  if (it == caps_.end() || it->second.cap.AvailableThinkingEfforts.empty()) return std::nullopt;
  return ThinkingEffortState{currentID, it->second.cap.AvailableThinkingEfforts};
}

std::optional<ModelListState> AgentCapabilityRegistry::GetModelListState(const std::string& agentID,
                                                                         const std::string& currentModelID) const {
  std::shared_lock lk(mu_);
  auto it = caps_.find(agentID);
  if (it == caps_.end() || it->second.cap.AvailableModels.empty()) return std::nullopt;
  return ModelListState{currentModelID, it->second.cap.AvailableModels};
}

std::vector<AvailableCommandInfo> AgentCapabilityRegistry::GetCommands(const std::string& agentID) const {
  std::shared_lock lk(mu_);
  auto it = caps_.find(agentID);
  if (it == caps_.end()) return {};
  return it->second.cap.AvailableCommands;
}

std::optional<ConfigOptionState> AgentCapabilityRegistry::GetConfigState(const std::string& agentID) const {
  std::shared_lock lk(mu_);
  auto it = caps_.find(agentID);
  if (it == caps_.end()) return std::nullopt;
  return it->second.cap.ConfigOptionState;
}

std::optional<UsageState> AgentCapabilityRegistry::GetUsageState(const std::string& agentID) const {
  std::shared_lock lk(mu_);
  auto it = caps_.find(agentID);
  if (it == caps_.end()) return std::nullopt;
  return it->second.cap.CachedUsageState;
}

// Unknown agent, flag never announced and flag announced as false all read as false; use Get to
// tell them apart.
bool AgentCapabilityRegistry::GetLoadSession(const std::string& agentID) const {
  std::shared_lock lk(mu_);
  auto it = caps_.find(agentID);
  return it != caps_.end() && it->second.cap.LoadSession.value_or(false);
}

bool AgentCapabilityRegistry::GetListSessions(const std::string& agentID) const {
  std::shared_lock lk(mu_);
  auto it = caps_.find(agentID);
  return it != caps_.end() && it->second.cap.ListSessions.value_or(false);
}

bool AgentCapabilityRegistry::HasAvailableModes(const std::string& agentID) const {
  std::shared_lock lk(mu_);
  auto it = caps_.find(agentID);
  return it != caps_.end() && !it->second.cap.AvailableModes.empty();
}

// Looks only at the announced list. Modes that GetModeState derives from a configuration option
// are not found here, nor by HasAvailableModes.
bool AgentCapabilityRegistry::IsModeAvailable(const std::string& agentID, const std::string& modeID) const {
  std::shared_lock lk(mu_);
  auto it = caps_.find(agentID);
  if (it == caps_.end()) return false;
  for (const auto& m : it->second.cap.AvailableModes)
    if (m.ID == modeID) return true;
  return false;
}

bool AgentCapabilityRegistry::HasNewAvailableModes(const std::string& agentID,
                                                   const std::vector<ModeDef>& modes) const {
  std::shared_lock lk(mu_);
  auto it = caps_.find(agentID);
  // The conditional yields a temporary copy of the list, or an empty one for an unknown agent,
  // which hasNewByID treats as nothing cached.
  return hasNewByID(it == caps_.end() ? std::vector<ModeDef>{} : it->second.cap.AvailableModes, modes);
}

bool AgentCapabilityRegistry::HasNewAvailableThinkingEfforts(const std::string& agentID,
                                                             const std::vector<ThinkingEffortDef>& levels) const {
  std::shared_lock lk(mu_);
  auto it = caps_.find(agentID);
  return hasNewByID(it == caps_.end() ? std::vector<ThinkingEffortDef>{} : it->second.cap.AvailableThinkingEfforts,
                    levels);
}

bool AgentCapabilityRegistry::HasNewAvailableModels(const std::string& agentID,
                                                    const std::vector<model::AgentModel>& models) const {
  std::shared_lock lk(mu_);
  auto it = caps_.find(agentID);
  return hasNewByID(it == caps_.end() ? std::vector<model::AgentModel>{} : it->second.cap.AvailableModels, models);
}

// ---- persistence -----------------------------------------------------------

void AgentCapabilityRegistry::persistAsync(const std::string& agentID) {
  // Without a writer no worker is started. The writer can still vanish before the worker runs, so
  // saveToDB asks again.
  if (!db()) return;
  {
    std::shared_lock lk(mu_);
    if (!caps_.count(agentID)) return;
  }
  // Only the id is captured by value, not the record: the worker reads the newest state when its
  // turn comes. It also uses this, so the registry has to outlive the worker, which joining saves_
  // ensures.
  saves_.Spawn("capability-save", [this, agentID] { saveToDB(agentID); });
}

// Locks are taken in the order saveMu_, then mu_, and mu_ is held only for the copy, so readers
// are not blocked while the database works.
void AgentCapabilityRegistry::saveToDB(const std::string& agentID) {
  sqlite::Writer* w = db();
  if (!w) return;
  // One save at a time; each takes the newest record of its agent while it
  // holds saveMu_, so whichever save runs last writes the newest state and an
  // earlier snapshot can never overwrite a later one.
  std::lock_guard saveLk(saveMu_);
  AgentCapability c;
  uint64_t version;
  {
    std::shared_lock lk(mu_);
    auto it = caps_.find(agentID);
    if (it == caps_.end()) return;
    c = it->second.cap;
    version = it->second.version;
  }
  // If changes 5 and 6 of one agent start two saves and the first to run already copies 6, the
  // second finds 6 recorded and returns without writing.
  if (auto sv = savedVersion_.find(agentID); sv != savedVersion_.end() && sv->second >= version) return;
  // Absent state is stored as empty text, which LoadFromDB reads back as absent.
  std::string config = c.ConfigOptionState ? nlohmann::json(*c.ConfigOptionState).dump() : "";
  std::string usage = c.CachedUsageState ? nlohmann::json(*c.CachedUsageState).dump() : "";
  try {
    // An UPDATE creates no row, so an id missing from agents stores nothing. A session flag that
    // was never announced is written as 0 and comes back after a restart as a present false.
    w->Exec(
        "UPDATE agents SET acp_available_modes = ?, acp_available_thinking_efforts = ?, "
        "acp_available_commands = ?, acp_config_options = ?, acp_load_session = ?, acp_list_sessions = ?, "
        "acp_cached_usage_state = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?",
        {listJSON(c.AvailableModes), listJSON(c.AvailableThinkingEfforts), listJSON(c.AvailableCommands), config,
         c.LoadSession.value_or(false) ? 1 : 0, c.ListSessions.value_or(false) ? 1 : 0, usage, agentID});
    // Recorded only after Exec returns. A failed write is logged and not retried by itself, but
    // the next save for this agent is not skipped and carries the complete state.
    savedVersion_[agentID] = version;
  } catch (const std::exception& e) {
    log::Warn("failed to persist agent capability to DB", {{"agent", agentID}, {"error", e.what()}});
  }
}

void AgentCapabilityRegistry::WaitForSaves() { saves_.JoinAll(); }

void AgentCapabilityRegistry::StopSaving() {
  // The saves already started land first; one started meanwhile either
  // writes before the writer is dropped or finds none, and is joined below.
  WaitForSaves();
  {
    std::unique_lock lk(dbMu_);
    db_ = nullptr;
  }
  WaitForSaves();
}

// Each row replaces the whole record of its id, including models, which are not read here, so it
// belongs before agents start announcing. The query runs before mu_ is taken, and a failed query
// leaves the cache as it was.
void AgentCapabilityRegistry::LoadFromDB(sqlite::Reader& r) {
  sqlite::Rows rows;
  try {
    rows = r.Query(
        "SELECT id, acp_available_modes, acp_available_thinking_efforts, acp_available_commands, "
        "acp_config_options, acp_load_session, acp_list_sessions, acp_cached_usage_state "
        "FROM agents WHERE transport = 'acp-stdio'");
  } catch (const std::exception& e) {
    log::Warn("failed to load agent capabilities from DB", {{"error", e.what()}});
    return;
  }
  std::unique_lock lk(mu_);
  for (const auto& row : rows) {
    AgentCapability c;
    // The row indexes follow the column order of the SELECT; the two have to change together.
    c.AvailableModes = decodeList<ModeDef>(row[1].Text());
    c.AvailableThinkingEfforts = decodeList<ThinkingEffortDef>(row[2].Text());
    c.AvailableCommands = decodeList<AvailableCommandInfo>(row[3].Text());
    if (auto cfg = row[4].Text(); !cfg.empty()) {
      // Parsing is guarded per column, so one unreadable state costs only that field and the
      // remaining rows still load.
      try {
        c.ConfigOptionState = nlohmann::json::parse(cfg).get<ai::ConfigOptionState>();
      } catch (const std::exception&) {
        c.ConfigOptionState.reset();
      }
    }
    c.LoadSession = row[5].Int() != 0;
    c.ListSessions = row[6].Int() != 0;
    if (auto us = row[7].Text(); !us.empty()) {
      try {
        auto u = nlohmann::json::parse(us).get<UsageState>();
        // Usage with a size of zero or less is treated as absent.
        if (u.Size > 0) c.CachedUsageState = u;
      } catch (const std::exception&) {
      }
    }
    c.UpdatedAt = std::chrono::system_clock::now();
    std::string id = row[0].Text();
    // Counted before c is moved into the map, for the log line below.
    size_t modes = c.AvailableModes.size(), efforts = c.AvailableThinkingEfforts.size(),
           commands = c.AvailableCommands.size();
    // A loaded record is as old as the database: the cache's own later
    // changes are newer, and it has not been saved by this process.
    caps_[id] = Entry{std::move(c), ++nextVersion_};
    log::Info("loaded agent capability from DB",
              {{"agent", id}, {"modes", modes}, {"efforts", efforts}, {"commands", commands}});
  }
}

}  // namespace fl::ai
