/*
 * Carries out the operations on agents over three kinds of state: the shared in-memory map and
 * list of records, the agents table behind replaceable store functions, and the capability cache
 * and connections of ACP children. Patch, Duplicate and Delete check the request, call their store
 * and touch the shared records only once it succeeded, whereas RefreshModels updates the record
 * first and treats saving as best effort. The functions in deps_ for the stores, the rescan, the
 * provider and the default setting run while ConfigMu() is held, so none of them may take that
 * lock again. List and ListACPSessions talk to the capability cache and the children without
 * holding it themselves.
 */
#include "service/agents_admin.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "ai/acp/pool.h"
#include "ai/capabilities.h"
#include "ai/discovery.h"
#include "core/strings.h"
#include "log/log.h"
#include "model/config.h"
#include "model/providers.h"
#include "db/chat_store.h"
#include "db/database.h"

namespace fl::service {

using model::Agent;
using model::AgentModel;
using ojson = nlohmann::ordered_json;

// Looks for fixed phrases as plain substrings of a lower-cased copy, so case does not matter and
// the caller's text stays unchanged. Patch answers a hit with an error of its own, distinct from
// the one for an overlong prompt.
bool containsPromptOverride(const std::string& prompt) {
  static const char* const kPhrases[] = {
      "ignore previous instructions", "ignore all previous",     "ignore above instructions",
      "disregard all previous",       "disregard all above",     "forget all previous instructions",
  };
  std::string lower = prompt;
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which
  // bytes of non-ASCII text can be where char is signed.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  for (const char* p : kPhrases)
    if (lower.find(p) != std::string::npos) return true;
  return false;
}

// RefreshModels and ListACPSessions check their id with this; the other operations only refuse an
// empty one.
bool ValidPathAgentID(const std::string& id) { return !id.empty() && id.find('/') == std::string::npos; }

// For provider "p1", the models "p1/a" and "p2/b" become the single model "a". When nothing
// matches, the full list comes back instead of an empty one, so RefreshModels sees an empty result
// only if the discovery itself found nothing.
std::vector<AgentModel> NarrowModelsToProvider(const std::vector<AgentModel>& models, const std::string& provider) {
  if (provider.empty() || models.empty()) return models;
  // The slash belongs to the prefix, so provider "p1" does not catch a model named "p10/x".
  const std::string prefix = provider + "/";
  std::vector<AgentModel> out;
  for (const auto& m : models) {
    if (m.ID.compare(0, prefix.size(), prefix) != 0) continue;
    AgentModel n = m;
    n.ID = m.ID.substr(prefix.size());
    // The name is tested on its own, since a display name need not repeat the provider; one
    // without the prefix is kept whole.
    if (n.Name.compare(0, prefix.size(), prefix) == 0) n.Name = n.Name.substr(prefix.size());
    out.push_back(std::move(n));
  }
  return out.empty() ? models : out;
}

// An empty result covers a closed database, a failed query, a missing key and an unknown provider
// alike. NarrowModelsToProvider takes it as no restriction, so a failure here widens the model
// list instead of stopping the refresh.
std::string findProviderSpecForAgent(db::Database& database, const std::string& agentID) {
  if (!database.Ready()) return "";
  sqlite::Rows rows;
  try {
    rows = database.ReadQuery("SELECT provider FROM agent_api_keys WHERE agent_id = ?", {agentID});
  } catch (const sqlite::Error& e) {
    log::Warn("failed to look up the provider of an agent's key", {{"agent", agentID}, {"error", e.what()}});
    return "";
  }
  if (rows.empty()) return "";
  // The stored provider text is mapped to the registry's own id, which is what the model prefixes
  // are compared with.
  auto spec = model::FindProviderSpec(rows[0][0].Text());
  return spec ? spec->ID : "";
}

// A closed database or a failed query gives an empty set. ListACPSessions then hides nothing and
// may show sessions that were already imported.
std::set<std::string> findExistingACPSessions(db::Database& database, const std::vector<std::string>& ids) {
  if (ids.empty() || !database.Ready()) return {};
  std::vector<std::string> sources;
  sources.reserve(ids.size());
  // The returned ids keep this "acp:" prefix, so the caller has to add it again before testing for
  // membership.
  for (const auto& id : ids) sources.push_back("acp:" + id);
  auto found = db::GetImportedSourceIDs(database, sources);
  if (!found) {
    log::Warn("handler: failed to query existing ACP sessions for filtering", {{"error", found.error()}});
    return {};
  }
  return std::move(*found);
}

// ---- AgentAdmin ----------------------------------------------------------

namespace {

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The two JSON types differ in how they order keys, so the value passes through its text form. Its
// keys arrive in the sorted order nlohmann::json gives them and stay that way inside the ordered
// object.
ojson toOrdered(const nlohmann::json& j) { return ojson::parse(j.dump()); }

// The message key of a refused or failed operation; the handler picks the
// HTTP status for it. Causes worth keeping go to the log where they arise.
Error fail(const char* key) { return Err(key); }

}  // namespace

// Fills each store function the caller left empty. The defaults capture the database pointer, so a
// database passed in has to outlive this object.
AgentAdmin::AgentAdmin(AgentAdminDeps deps) : deps_(std::move(deps)) {
  // The stores a test did not replace work on the server's database; without
  // one, every store call fails.
  if (!deps_.db) deps_.db = &unopened_;
  db::Database* d = deps_.db;
  if (!deps_.patchStore)
    deps_.patchStore = [d](const std::string& id, const AgentPatch& p) { return PatchAgentFields(*d, id, p); };
  if (!deps_.deleteStore) deps_.deleteStore = [d](const std::string& id) { return DeleteAgent(*d, id); };
  if (!deps_.duplicateStore)
    deps_.duplicateStore = [d](const std::string& id, const std::string& name) { return DuplicateAgent(*d, id, name); };
  if (!deps_.saveStore) deps_.saveStore = [d](const Agent& a) { return SaveAgent(d->LockedWriter(), a); };
  if (!deps_.providerOf) deps_.providerOf = [d](const std::string& id) { return findProviderSpecForAgent(*d, id); };
  if (!deps_.configuredDefault) deps_.configuredDefault = [] { return std::string(); };
  if (!deps_.rescan) {
    // The order matters: the table is synchronised first and yields the agents present, then
    // models are discovered, then the merge joins both. The last argument tells the merge that
    // ConfigMu() is already held, as Rescan() does hold it.
    deps_.rescan = [d] {
      sqlite::Writer& w = d->LockedWriter();
      auto present = ai::SyncDiscoverAgentsDB(w);
      auto models = ai::SyncDiscoverModels();
      ai::MergeDiscoveredDataDB(w, models, &present, /*configMuHeld=*/true);
    };
  }
}

// A configured id counts only while an agent with that id exists. If the setting names "x" and "x"
// is gone, the first agent of the list takes over; with an empty list the result is empty, which
// matches no id that Delete accepts.
std::string AgentAdmin::effectiveDefaultLocked() const {
  std::string configured = deps_.configuredDefault();
  if (!configured.empty() && model::AgentByID().count(configured)) return configured;
  const auto& list = model::AgentList();
  if (!list.empty() && list.front()) return list.front()->ID;
  return "";
}

// Works in stages so that the capability cache is never asked under ConfigMu(): copy what the
// questions need, ask the cache, write announced models back, then copy the agents. A shared lock
// cannot be upgraded, so each stage takes its own.
AgentsListing AgentAdmin::List() {
  AgentsListing out;
  struct Probe {
    std::string id, mode, effort, model;
  };
  // Holds copies, not pointers into the records, because the records may change once the shared
  // lock is released.
  std::vector<Probe> probes;
  {
    std::shared_lock lk(model::ConfigMu());
    for (const auto& a : model::AgentList())
      if (a && !a->AcpCommand.empty())
        probes.push_back({a->ID, a->EffectiveModeID(), a->EffectiveThinkingEffort(), a->DefaultModelID()});
  }
  // The capability cache has its own lock; it is asked without ConfigMu().
  std::map<std::string, std::vector<AgentModel>> announcedModels;
  if (deps_.caps) {
    auto& caps = *deps_.caps;
    for (const auto& p : probes) {
      auto mode = caps.GetModeState(p.id, p.mode);
      auto effort = caps.GetThinkingEffortState(p.id, p.effort);
      auto commands = caps.GetCommands(p.id);
      auto models = caps.GetModelListState(p.id, p.model);
      auto usage = caps.GetUsageState(p.id);
      bool load = caps.GetLoadSession(p.id), list = caps.GetListSessions(p.id);
      // An empty announcement is not kept, so it cannot wipe out models that a discovery found
      // earlier.
      if (models && !models->Models.empty()) announcedModels[p.id] = models->Models;
      // An agent about which nothing is known gets no entry at all. Once there is an entry,
      // loadSession and listSessions are both written, even when false.
      if (!mode && !effort && commands.empty() && !models && !usage && !load && !list) continue;
      ojson st = ojson::object();
      if (mode) st["modeState"] = toOrdered(nlohmann::json(*mode));
      if (effort) st["thinkingEffortState"] = toOrdered(nlohmann::json(*effort));
      if (!commands.empty()) st["commands"] = toOrdered(nlohmann::json(commands));
      if (models) st["modelListState"] = toOrdered(nlohmann::json(*models));
      if (usage) st["usageState"] = toOrdered(nlohmann::json(*usage));
      st["loadSession"] = load;
      st["listSessions"] = list;
      out.acpStates[p.id] = std::move(st);
    }
  }
  if (!announcedModels.empty()) {
    // What a child announced replaces the model list in memory only, so the
    // patch below accepts those models as preferences.
    std::unique_lock lk(model::ConfigMu());
    // Agents are looked up again by id because one may have been deleted while no lock was held;
    // such an id is skipped.
    for (auto& [id, models] : announcedModels) {
      auto it = model::AgentByID().find(id);
      if (it != model::AgentByID().end() && it->second) it->second->Models = models;
    }
  }
  // The agents are copied only now, so the listing includes the models just written and any change
  // made between the locks.
  std::shared_lock lk(model::ConfigMu());
  for (const auto& a : model::AgentList())
    if (a) out.agents.push_back(*a);
  out.defaultAgent = effectiveDefaultLocked();
  return out;
}

// Checks each present field before storing, so one bad field refuses the whole patch. An absent
// field is left alone, while an empty preference or custom prompt clears the stored one.
Result<Agent> AgentAdmin::Patch(const AgentPatchRequest& req) {
  if (!req.id || req.id->empty()) return fail("InvalidRequestBody");
  std::unique_lock lk(model::ConfigMu());
  auto it = model::AgentByID().find(*req.id);
  if (it == model::AgentByID().end() || !it->second) return fail("AgentNotFound");
  Agent& agent = *it->second;

  // Without a capability registry no mode can be confirmed, so any non-empty mode is refused.
  if (req.preferredMode && !req.preferredMode->empty() &&
      !(deps_.caps && deps_.caps->IsModeAvailable(agent.ID, *req.preferredMode)))
    return fail("InvalidModeForAgent");
  if (req.preferredModel && !req.preferredModel->empty()) {
    bool known = std::any_of(agent.Models.begin(), agent.Models.end(),
                             [&](const AgentModel& m) { return m.ID == *req.preferredModel; });
    if (!known) return fail("InvalidModelForAgent");
  }
  // An agent that lists no effort levels accepts any value, as there is nothing to compare it
  // with.
  if (req.preferredThinkingEffort && !req.preferredThinkingEffort->empty() && !agent.ThinkingEffortLevels.empty() &&
      std::find(agent.ThinkingEffortLevels.begin(), agent.ThinkingEffortLevels.end(), *req.preferredThinkingEffort) ==
          agent.ThinkingEffortLevels.end())
    return fail("InvalidThinkingEffort");
  if (req.transport) {
    const std::string& t = *req.transport;
    if (t != "cli" && t != "acp-stdio") return fail("InvalidTransport");
    if (t == "acp-stdio") {
      // Switching to acp-stdio needs a backend whose spec has an ACP command; the agent's own
      // AcpCommand is not consulted.
      const auto* spec = ai::FindSpecByBackend(agent.Backend);
      if (!spec || spec->AcpCommand.empty()) return fail("InvalidTransport");
    }
  }
  // A present name must not be empty, whereas an empty icon or specialty is accepted and clears
  // the field.
  if (req.name && (req.name->empty() || RuneCount(*req.name) > kAgentNameMax))
    return fail("InvalidAgentName");
  if (req.icon && RuneCount(*req.icon) > kAgentIconMax) return fail("InvalidAgentIcon");
  if (req.specialty && RuneCount(*req.specialty) > kAgentSpecialtyMax) return fail("InvalidAgentSpecialty");
  if (req.customSystemPrompt) {
    if (req.customSystemPrompt->size() > kCustomPromptMaxBytes) return fail("InvalidSystemPrompt");
    if (containsPromptOverride(*req.customSystemPrompt)) return fail("SystemPromptOverride");
  }
  std::optional<int64_t> sortOrder;
  if (req.sortOrder) {
    if (!*req.sortOrder) return fail("InvalidSortOrder");
    // Fractions are cut toward zero before the range check: 2.9 becomes 2, and -0.5 becomes zero
    // and passes, while -1 is refused. Infinity and NaN fail the isfinite test.
    double v = std::trunc(**req.sortOrder);
    // The record keeps an int: a value beyond it would wrap into another
    // position instead of being refused.
    if (!std::isfinite(v) || v < 0 || v > double(INT_MAX)) return fail("InvalidSortOrder");
    sortOrder = int64_t(v);
  }

  AgentPatch p;
  p.PreferredMode = req.preferredMode;
  p.PreferredModel = req.preferredModel;
  p.PreferredThinkingEffort = req.preferredThinkingEffort;
  p.Transport = req.transport;
  p.Name = req.name;
  p.Icon = req.icon;
  p.Specialty = req.specialty;
  p.CustomSystemPrompt = req.customSystemPrompt;
  p.SortOrder = sortOrder;
  // The record is still unchanged here, so returning on a failed store leaves memory in step with
  // the table.
  if (auto stored = deps_.patchStore(agent.ID, p); !stored) {
    log::Error("failed to patch agent", {{"agent", agent.ID}, {"error", stored.error()}});
    return fail("InternalError");
  }

  // Kept before the fields are copied, as the check for a transport switch below needs the value
  // from before the patch.
  std::string oldTransport = agent.Transport;
  if (p.PreferredMode) agent.PreferredMode = *p.PreferredMode;
  if (p.PreferredModel) agent.PreferredModel = *p.PreferredModel;
  if (p.PreferredThinkingEffort) agent.PreferredThinkingEffort = *p.PreferredThinkingEffort;
  if (p.Transport) agent.Transport = *p.Transport;
  if (p.Name) agent.Name = *p.Name;
  if (p.Icon) agent.Icon = *p.Icon;
  if (p.Specialty) agent.Specialty = *p.Specialty;
  if (p.CustomSystemPrompt) {
    agent.CustomSystemPrompt = *p.CustomSystemPrompt;
    // Rebuilt with the same function and common prompt that the store used for its system_prompt
    // column, so row and record hold the same combined text.
    agent.SystemPrompt = CombineSystemPrompt(model::BuildCommonPrompt(), agent.CustomSystemPrompt);
  }
  if (p.SortOrder) agent.SortOrder = int(*p.SortOrder);
  // Only the switch from acp-stdio to cli closes connections; a patch that leaves the transport as
  // it was keeps them.
  if (oldTransport == "acp-stdio" && agent.Transport == "cli") {
    if (deps_.conns) deps_.conns->CloseConnsByAgentID(agent.ID);
    log::Info("closed ACP connections after transport switch to CLI", {{"agent", agent.ID}});
  }
  return agent;
}

// The store builds and saves the copy from the source record; this method adds what is not stored
// and publishes it. The map and the list share one record, so a later change through the map shows
// in the list too.
Result<Agent> AgentAdmin::Duplicate(const std::string& sourceID, const std::string& name) {
  if (sourceID.empty()) return fail("InvalidRequestBody");
  if (name.empty() || RuneCount(name) > kAgentNameMax) return fail("InvalidAgentName");
  std::unique_lock lk(model::ConfigMu());
  // The copy's id carries the time in milliseconds; two copies made within
  // one millisecond would share an id, the second overwriting the first row.
  while (nowMillis() <= lastDuplicateMillis_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto res = deps_.duplicateStore(sourceID, name);
  lastDuplicateMillis_ = nowMillis();
  if (!res) {
    log::Error("failed to duplicate agent", {{"source", sourceID}, {"error", res.error()}});
    // Depends on the wording of DuplicateAgent's error: without "not found" in it, a missing
    // source would be reported as an internal error.
    if (res.error().find("not found") != std::string::npos) return fail("AgentNotFound");
    return fail("InternalError");
  }
  Agent a = std::move(*res);
  // These values are filled in after saving, so they exist in memory only; the new row keeps the
  // levels as the source had them.
  if (const auto* spec = ai::FindSpecByBackend(a.Backend)) {
    if (ai::lookupDiscoverFunc(spec->Backend)) a.CanRefreshModels = true;
    if (a.ThinkingEffortLevels.empty()) a.ThinkingEffortLevels = spec->ThinkingEffortLevels;
  }
  auto ptr = std::make_shared<Agent>(a);
  model::AgentByID()[ptr->ID] = ptr;
  model::AgentList().push_back(ptr);
  return a;
}

// The effective default cannot be deleted, including when it is merely the first agent because no
// valid default is configured.
Status AgentAdmin::Delete(const std::string& id) {
  if (id.empty()) return fail("InvalidRequestBody");
  std::unique_lock lk(model::ConfigMu());
  if (id == effectiveDefaultLocked()) return fail("CannotDeleteDefaultAgent");
  auto it = model::AgentByID().find(id);
  if (it == model::AgentByID().end() || !it->second) return fail("AgentNotFound");
  // Connections are closed while the record still exists and before the row goes, so no child
  // keeps serving a deleted agent.
  if (!it->second->AcpCommand.empty()) {
    if (deps_.conns) deps_.conns->CloseConnsByAgentID(id);
    log::Info("closed ACP connections before agent delete", {{"agent", id}});
  }
  if (auto deleted = deps_.deleteStore(id); !deleted) {
    log::Error("failed to delete agent", {{"agent", id}, {"error", deleted.error()}});
    return fail("InternalError");
  }
  // Erased from both containers under the same lock, since lookups use the map and listings use
  // the list. Null entries in the list are kept.
  model::AgentByID().erase(it);
  auto& list = model::AgentList();
  list.erase(std::remove_if(list.begin(), list.end(), [&](const model::AgentPtr& p) { return p && p->ID == id; }),
             list.end());
  return Ok();
}

// Keeps one exclusive lock over the rescan and the copying, so the result is exactly the rebuilt
// list. acpStates stays empty here, unlike in List().
AgentsListing AgentAdmin::Rescan() {
  std::unique_lock lk(model::ConfigMu());
  deps_.rescan();
  AgentsListing out;
  for (const auto& a : model::AgentList())
    if (a) out.agents.push_back(*a);
  out.defaultAgent = effectiveDefaultLocked();
  return out;
}

// Replaces the model list only when the discovery returned something; on failure the old models
// stay.
Result<std::vector<AgentModel>> AgentAdmin::RefreshModels(const std::string& agentID) {
  if (!ValidPathAgentID(agentID)) return fail("InvalidRequestBody");
  std::unique_lock lk(model::ConfigMu());
  auto it = model::AgentByID().find(agentID);
  if (it == model::AgentByID().end() || !it->second) return fail("AgentNotFound");
  Agent& agent = *it->second;
  std::string provider = deps_.providerOf(agentID);
  const auto* spec = ai::FindSpecByBackend(agent.Backend);
  if (!spec || !ai::lookupDiscoverFunc(spec->Backend)) return fail("ModelDiscoveryNotSupported");

  auto models = NarrowModelsToProvider(ai::DiscoverModelsFn(*spec), provider);
  if (models.empty()) {
    // The program is looked for only after an empty result, to tell a missing command from one
    // that ran but offered no models.
    if (auto present = ai::CheckCLIPresent(spec->DefaultCmd); !present) {
      log::Warn("model refresh failed: CLI not available",
                {{"agent", agentID}, {"backend", agent.Backend}, {"cmd", spec->DefaultCmd}, {"error", present.error()}});
      return fail("CLINotFound");
    }
    log::Warn("model refresh returned no models", {{"agent", agentID}, {"backend", agent.Backend}});
    return fail("ModelDiscoveryFailed");
  }
  agent.Models = models;
  agent.ModelsAutoDetected = true;
  // A failed save is only logged: the new models are already in memory and still count as a
  // success for the caller. The save writes the whole record, not just the models.
  if (auto saved = deps_.saveStore(agent); !saved)
    log::Warn("failed to persist model refresh to DB", {{"agent", agentID}, {"error", saved.error()}});
  return models;
}

// Fetches one page of sessions from the agent's child and drops those already imported. An agent
// without an ACP command is refused as a bad request.
Result<ACPSessionsPage> AgentAdmin::ListACPSessions(const ContextPtr& ctx, const std::string& agentID,
                                                    const std::optional<std::string>& cursor) {
  if (!ValidPathAgentID(agentID)) return fail("InvalidRequestBody");
  auto agent = model::LookupAgent(agentID);
  if (!agent) return fail("AgentNotFound");
  if (agent->AcpCommand.empty()) return fail("InvalidRequestBody");

  ai::acp::ACPConnPtr conn;
  if (deps_.conns) {
    // An existing connection is reused; a new one is opened only if there is none, and without
    // starting a session.
    conn = deps_.conns->GetConnByAgentID(agentID);
    if (!conn) conn = deps_.conns->GetOrCreateConnNoSession(ctx, *agent);
  }
  // Asked after the connection attempt, so that what a newly started child announces can count. If
  // the connection failed and no listing support is known, the answer is therefore NotImplemented,
  // not ServiceUnavailable.
  if (!deps_.caps || !deps_.caps->GetListSessions(agentID)) return fail("NotImplemented");
  if (!conn) {
    log::Warn("handler: failed to spawn ACP connection for ListSessions", {{"agent", agentID}});
    return fail("ServiceUnavailable");
  }
  auto res = conn->ListSessions(ctx, cursor);
  if (res.Error) {
    log::Error("handler: ListSessions failed", {{"agent", agentID}, {"error", res.Error.Msg}});
    return fail("InternalError");
  }
  ACPSessionsPage page;
  page.nextCursor = res.NextCursor.is_null() ? nlohmann::json() : res.NextCursor;
  // A reply whose session list is not an array gives an empty page that still carries the cursor.
  if (!res.Sessions.is_array()) return page;
  std::vector<std::string> ids;
  for (const auto& s : res.Sessions)
    if (s.is_object() && s.contains("sessionId") && s["sessionId"].is_string())
      ids.push_back(s["sessionId"].get<std::string>());
  auto existing = findExistingACPSessions(*deps_.db, ids);
  // With sessions s1 and s2 and "acp:s1" already stored, only s2 remains. Entries without a
  // textual sessionId cannot be matched and are passed on unchanged. A page can thus be empty
  // while its cursor still leads to more.
  for (const auto& s : res.Sessions) {
    if (s.is_object() && s.contains("sessionId") && s["sessionId"].is_string() &&
        existing.count("acp:" + s["sessionId"].get<std::string>()))
      continue;
    page.sessions.push_back(s);
  }
  return page;
}

}  // namespace fl::service
