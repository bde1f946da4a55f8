// Session state announced by the agent in its session/new and session/resume
// answers: stored on the connection and in the capability store, and
// re-emitted at the start of every turn.
#include "ai/capabilities.h"
#include "ai/acp/client.h"
#include "ai/acp/conn.h"
#include "ai/acp/selectors.h"
#include "log/log.h"

namespace fl::ai::acp {

// Turns one session answer into a record without changing the connection's fields;
// applyExtractedState stores it. Modes come only from the "modes" object, efforts and models only
// from configOptions, and a mode selector found there is kept apart in st.Config. The resume flag
// changes only what is logged.
extractedSessionState ACPConn::extractSessionState(const json& resp, bool resume) {
  extractedSessionState st;
  if (jmember(resp, "modes").is_object()) {
    const json& m = jmember(resp, "modes");
    std::vector<ModeDef> modes;
    if (jmember(m, "availableModes").is_array())
      for (const auto& x : jmember(m, "availableModes")) {
        std::string id = jstr(x, "id");
        if (id.empty()) continue;  // a mode without an id cannot be chosen
        std::string name = jstr(x, "name");
        modes.push_back({id, name.empty() ? id : name});
      }
    std::string cur = jstr(m, "currentModeId");
    // A current id without a list is kept, and so is a list without a current id; the mode part
    // stays unset only when both are missing.
    if (!modes.empty() || !cur.empty()) {
      st.Modes = modes;
      st.CurrentModeID = cur;
      if (resume) log::Info("acp: resumed mode state", {{"current", cur}, {"available", modes.size()}});
      else log::Info("acp: extracted mode from v1 Modes field", {{"current", cur}, {"available", modes.size()}});
    } else {
      log::Info(resume ? "acp: no mode from resumed v1 Modes field"
                       : "acp: no mode from v1 Modes field, will rely on configOptions fallback");
    }
  } else {
    log::Info(resume ? "acp: no mode from resumed v1 Modes field"
                     : "acp: no mode from v1 Modes field, will rely on configOptions fallback");
  }
  // Anything but an array is replaced by an empty one, so the three extractors find no selector
  // and return nullopt.
  json opts = jmember(resp, "configOptions").is_array() ? jmember(resp, "configOptions") : json::array();
  st.Config = extractConfigOptionsFromOpts(opts);
  auto effort = extractThinkingEffortFromOpts(opts);
  auto models = extractModelListFromOpts(opts);
  if (effort) {
    st.Efforts = effort->AvailableLevels;
    st.CurrentEffortID = effort->CurrentID;
  }
  if (models) {
    st.Models = models->Models;
    st.CurrentModelID = models->CurrentModelID;
  }
  if (!resume) {
    if (st.Config)
      log::Info("acp: extracted config from configOptions",
                {{"config_id", st.Config->ConfigID}, {"current", st.Config->CurrentID}, {"options", st.Config->Options.size()}});
    else
      log::Info("acp: no mode config from configOptions");
    if (effort) log::Info("acp: extracted thinking effort", {{"current", st.CurrentEffortID}, {"available", st.Efforts.size()}});
    else log::Info("acp: no thinking effort from configOptions");
    if (models) log::Info("acp: extracted model list", {{"current", st.CurrentModelID}, {"available", st.Models.size()}});
    else log::Info("acp: no model list from configOptions");
  }
  return st;
}

// Settles the current ids under mu_, then writes the capability store with the lock released. For
// a new session the answer's ids replace the connection's, even with empty ones; on resume an id
// the connection already holds wins. With "plan" held and "default" reported, a resume keeps
// "plan" and a new session ends with "default".
void ACPConn::applyExtractedState(bool resume, extractedSessionState st) {
  {
    std::lock_guard lk(mu_);
    if (resume) {
      // The user's picks on this connection outrank what the resumed
      // session reports.
      if (!currentModeID_.empty()) {
        st.CurrentModeID = currentModeID_;
        // The config state carries its own copy of the current mode, so both must change together.
        if (st.Config) st.Config->CurrentID = currentModeID_;
      }
      if (!currentThinkingEffortID_.empty()) st.CurrentEffortID = currentThinkingEffortID_;
      if (!currentModelID_.empty()) st.CurrentModelID = currentModelID_;
    }
    currentModeID_ = st.CurrentModeID;
    currentThinkingEffortID_ = st.CurrentEffortID;
    currentModelID_ = st.CurrentModelID;
  }
  // Without an agent id there is no key for the store, so only the connection's ids change.
  if (agent_.ID.empty()) return;
  AgentCapability rec;
  rec.AvailableModes = st.Modes;
  rec.AvailableThinkingEfforts = st.Efforts;
  rec.AvailableModels = st.Models;
  rec.ConfigOptionState = st.Config;
  // The session answer does not supply these two, so they are read back from the store and carried
  // over into the new record.
  rec.LoadSession = caps_->GetLoadSession(agent_.ID);
  rec.ListSessions = caps_->GetListSessions(agent_.ID);
  // rec is not given the usage state, so it is read before ForceUpdate and written back
  // afterwards; the read has to stay ahead of the update.
  auto usage = caps_->GetUsageState(agent_.ID);
  caps_->ForceUpdate(agent_.ID, rec);
  if (usage) caps_->UpdateUsageState(agent_.ID, *usage);
}

void ACPConn::CacheNewSessionState() {
  auto resp = GetAndClearNewSessionResp();
  if (!resp) {
    log::Warn("acp: CacheNewSessionState called with nil sessResp");
    return;
  }
  log::Info("acp: caching new session state",
            {{"has_modes", jmember(*resp, "modes").is_object()},
             {"config_options_count", jmember(*resp, "configOptions").is_array() ? jmember(*resp, "configOptions").size() : 0}});
  applyExtractedState(false, extractSessionState(*resp, false));
}

// Takes the same path as CacheNewSessionState but with the resume flag set, so ids already held by
// the connection survive. Without a stored answer it only warns, and nothing changes.
void ACPConn::MergeResumedSessionState() {
  auto resp = GetAndClearResumeSessionResp();
  if (!resp) {
    log::Warn("acp: MergeResumedSessionState called with nil resumeResp");
    return;
  }
  log::Info("acp: merging resumed session state",
            {{"has_modes", jmember(*resp, "modes").is_object()},
             {"config_options_count", jmember(*resp, "configOptions").is_array() ? jmember(*resp, "configOptions").size() : 0}});
  applyExtractedState(true, extractSessionState(*resp, true));
}

// Sends an opening event only when its payload differs from the last one recorded under the same
// event type, or when none is recorded yet. An unchanged mode list is therefore announced once,
// not again on the next turn.
void ACPConn::emitOpeningState(const EventQueuePtr& q, const ContextPtr& turn, StreamEvent e,
                               const std::string& payload) {
  {
    std::lock_guard lk(mu_);
    auto [it, inserted] = openingState_.try_emplace(e.Type, payload);
    if (!inserted && it->second == payload) return;
    it->second = payload;
  }
  // Forwarded after the lock is released, so mu_ is not held for however long the forwarding
  // takes.
  forwardACPEvent(q, std::move(e), turn);
}

// The lists come from the capability store and the current ids from this connection. Each record's
// JSON text is the payload emitOpeningState compares to spot a repeat.
void ACPConn::EmitSessionStateEvents(const EventQueuePtr& q, const ContextPtr& turn) {
  if (auto ms = caps_->GetModeState(agent_.ID, GetCurrentModeID())) {
    log::Info("acp: emitting mode_update for new session",
              {{"current_mode", ms->CurrentModeID}, {"available", ms->AvailableModes.size()}});
    StreamEvent e = StreamEvent::Of(ev::ModeUpdate);
    e.Mode = *ms;
    emitOpeningState(q, turn, std::move(e), json(*ms).dump());
  }
  if (auto ts = caps_->GetThinkingEffortState(agent_.ID, GetCurrentThinkingEffortID())) {
    log::Debug("acp: emitting thinking_effort_update for new session");
    StreamEvent e = StreamEvent::Of(ev::ThinkingEffortUpdate);
    e.ThinkingEffort = *ts;
    emitOpeningState(q, turn, std::move(e), json(*ts).dump());
  }
  if (auto ml = caps_->GetModelListState(agent_.ID, GetCurrentModelID())) {
    log::Debug("acp: emitting model_list_update for new session");
    StreamEvent e = StreamEvent::Of(ev::ModelListUpdate);
    e.ModelList = *ml;
    emitOpeningState(q, turn, std::move(e), json(*ml).dump());
  }
}

// Commands found in the store win; only when it has none is the live client asked, and its list is
// then written to the store. With none in either place no event goes out.
void ACPConn::EmitCommandsUpdate(const EventQueuePtr& q, const ContextPtr& turn) {
  auto cmds = caps_->GetCommands(agent_.ID);
  std::string source = "cache";
  if (cmds.empty()) {
    if (auto client = GetClient()) {
      cmds = client->GetCommandsAsInfo();
      source = "connection";
      if (!cmds.empty()) caps_->UpdateCommands(agent_.ID, cmds);
    }
  }
  if (cmds.empty()) return;
  log::Info("acp: re-emitting cached commands_update", {{"count", cmds.size()}, {"source", source}});
  StreamEvent e = StreamEvent::Of(ev::CommandsUpdate);
  e.Commands = cmds;
  emitOpeningState(q, turn, std::move(e), json(cmds).dump());
}

}  // namespace fl::ai::acp
