/*
 * Brings the agents table and the published agent list in line with the known agent kinds, the
 * programs on PATH, the agent files and the models each kind reports. SyncDiscoverAgentsDB adds
 * and updates rows and returns the set of present kinds; LoadYamlAgents adds rows from files;
 * MergeDiscoveredDataDB takes that set and the result of SyncDiscoverModels, settles the rows and
 * publishes them. A row added after the merge is therefore not published until the next one.
 * RefreshModelCache later renews detected model lists in memory and in the table. Discovery
 * functions must be registered before models are asked for.
 */
#include "ai/discovery.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "ai/plugins.h"
#include "core/workers.h"
#include "log/log.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace fl::ai {

namespace fs = std::filesystem;
using model::Agent;
using model::AgentModel;
using model::BackendSpec;
using namespace std::chrono_literals;

// Read once, at the first call of GetBackendRegistry, so a replacement has to be in place before
// that.
std::function<std::vector<BackendSpec>()> BackendSpecsFunc = [] { return AllSpecsSorted(); };
// Read at each discovery and not guarded by a lock, so it should be replaced only while no
// discovery is running.
std::function<std::vector<AgentModel>(const BackendSpec&)> DiscoverModelsFn = discoverModels;

namespace {

// Guards the map below: registration takes it exclusively, lookups share it.
std::shared_mutex gDiscoverMu;
// The map is made on first use, so registration during static initialisation works, and it is
// never destroyed, so work still running at exit can look into it.
std::map<std::string, DiscoverFunc>& discoverRegistry() {
  static auto& m = *new std::map<std::string, DiscoverFunc>;
  return m;
}

std::string levelsJSON(const std::vector<std::string>& levels) {
  // An empty list is stored as the text null, not as []. loadAgentsFromDBRows accepts only arrays
  // and so reads it back as empty.
  return levels.empty() ? "null" : nlohmann::json(levels).dump();
}

std::string lookPathError(const std::string& name) {
  return fmt::format("exec: \"{}\": executable file not found in $PATH", name);
}

}  // namespace

// ---- registries ----------------------------------------------------------------

const std::vector<BackendSpec>& GetBackendRegistry() {
  // Built once and never changed afterwards. FindSpecByBackend hands out pointers into this
  // vector, so it must not be resized or replaced.
  static const auto& reg = *new std::vector<BackendSpec>(BackendSpecsFunc ? BackendSpecsFunc() : std::vector<BackendSpec>{});
  return reg;
}

// One context for the whole process. It is made once, so nothing here starts discovery afresh
// after StopDiscovery.
const ContextPtr& DiscoveryContext() {
  static const auto& ctx = *new ContextPtr(Context::WithCancel(Context::Background()));
  return ctx;
}

void StopDiscovery() { DiscoveryContext()->Cancel("server stopping"); }

// Matches the Backend field, not ID. The pointer stays valid for the life of the process; a null
// result means an unknown kind, and callers must test for it.
const BackendSpec* FindSpecByBackend(const std::string& backend) {
  for (const auto& s : GetBackendRegistry())
    if (s.Backend == backend) return &s;
  return nullptr;
}

void RegisterDiscoverModelsFunc(const std::string& backend, DiscoverFunc fn) {
  std::unique_lock lk(gDiscoverMu);
  // A second registration for the same kind replaces the first.
  discoverRegistry()[backend] = std::move(fn);
}

// Returns a copy, so the caller runs the function after the lock is released and a slow discovery
// does not hold up registrations.
DiscoverFunc lookupDiscoverFunc(const std::string& backend) {
  std::shared_lock lk(gDiscoverMu);
  auto& m = discoverRegistry();
  auto it = m.find(backend);
  return it == m.end() ? nullptr : it->second;
}

bool CanDiscoverModels(const BackendSpec& spec) { return lookupDiscoverFunc(spec.Backend) != nullptr; }

std::vector<AgentModel> discoverModels(const BackendSpec& spec) {
  auto fn = lookupDiscoverFunc(spec.Backend);
  // A kind without a function and a kind that found nothing both give an empty list. Callers skip
  // empty lists, so a failed discovery does not wipe models known before.
  if (!fn) return {};
  auto models = fn();
  if (!models.empty()) log::Info("model discovery succeeded (registry)", {{"backend", spec.ID}, {"models", models.size()}});
  return models;
}

// ---- presence --------------------------------------------------------------------

// A program found on PATH is present; it is not run to ask its version.
// Some agents take several seconds to start (cline 3), and the start-up
// waited on the slowest probe, while a program whose probe failed was kept
// anyway once it was found on PATH.
bool CheckCLIExists(const std::string& name) {
  // An empty name is simply absent and draws no warning.
  if (name.empty()) return false;
  if (!platform::LookPath(name).empty()) return true;
  log::Warn("CLI not found on PATH", {{"cmd", name}});
  return false;
}

// Does the same lookup as CheckCLIExists, but gives the reason to the caller instead of logging
// it.
Status CheckCLIPresent(const std::string& name) {
  if (name.empty()) return Err("empty command");
  if (platform::LookPath(name).empty())
    return Err(fmt::format("CLI \"{}\" not found on PATH: {}", name, lookPathError(name)));
  return Ok();
}

// ---- models of all kinds -------------------------------------------------------

DiscoveredModels SyncDiscoverModels() {
  DiscoveredModels out;
  // The kinds are asked one after another, so the time taken is the sum of all discoveries.
  for (const auto& spec : GetBackendRegistry()) {
    if (!CanDiscoverModels(spec)) continue;
    auto models = DiscoverModelsFn(spec);
    // A kind with no models gets no key, which the merge reads as nothing to fill in.
    if (models.empty()) continue;
    log::Info("discovered models", {{"backend", spec.Backend}, {"count", models.size()}});
    out[spec.Backend] = std::move(models);
  }
  return out;
}

// ---- table synchronisation -------------------------------------------------------

Status saveAgentToDB(sqlite::Writer& w, const Agent& a) {
  // Both JSON texts are made before the insert, so a value that cannot be converted leaves the
  // table untouched. The failures caught here reach the caller as an error result, not as an
  // exception.
  std::string models, levels;
  try {
    models = model::ModelsJSON(a.Models);
  } catch (const std::exception& e) {
    return Err(std::string("marshal models: ") + e.what());
  }
  try {
    levels = levelsJSON(a.ThinkingEffortLevels);
  } catch (const std::exception& e) {
    return Err(std::string("marshal thinking_effort_levels: ") + e.what());
  }
  try {
    // The values are bound by position, so the column list, the 17 placeholders and the arguments
    // must change together. preferred_mode and custom_system_prompt are not in the list, so a new
    // row gets the table's defaults for them.
    w.Exec(
        "INSERT INTO agents (id, name, icon, specialty, backend, command, thinking_effort, thinking_effort_levels, "
        "preferred_model, preferred_thinking_effort, system_prompt, models, models_auto_detected, source, "
        "sort_order, transport, acp_command) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
        {a.ID, a.Name, a.Icon, a.Specialty, a.Backend, a.Command, a.ThinkingEffort, levels, a.PreferredModel,
         a.PreferredThinkingEffort, a.SystemPrompt, models, a.ModelsAutoDetected ? 1 : 0, a.Source, a.SortOrder,
         model::StoredTransport(a), a.AcpCommand});
  } catch (const sqlite::Error& e) {
    return Err(e.what());
  }
  return Ok();
}

// Probes every kind, then updates the automatic rows of kinds that have one, or inserts a first
// row for a kind that was found. The result names the kinds found on this machine and those that
// already have a row.
PresentSet SyncDiscoverAgentsDB(sqlite::Writer& w) {
  const auto& specs = GetBackendRegistry();
  // A probe is a look along PATH (a few stats), so they run in turn: a
  // thread each would cost more than the looks themselves.
  std::vector<char> exists(specs.size(), 0);
  for (size_t i = 0; i < specs.size(); i++) {
    const auto& s = specs[i];
    // A NoCLI kind needs no program. The alternative command is looked up only when the default
    // one is missing, and the default's absence is logged even if the alternative is then found.
    exists[i] = s.NoCLI || CheckCLIExists(s.DefaultCmd) || (!s.AltCmd.empty() && CheckCLIExists(s.AltCmd));
  }

  PresentSet present;
  for (size_t i = 0; i < specs.size(); i++) {
    const auto& spec = specs[i];
    if (exists[i]) present.insert(spec.Backend);
    // COUNT(*) makes the query yield one row even when the kind has none. The other columns are
    // then NULL, which COALESCE turns into empty text.
    auto row = w.QueryRow(
        "SELECT COUNT(*), COALESCE(acp_command, ''), COALESCE(transport, '') FROM agents WHERE backend = ?",
        {spec.Backend});
    if (const sqlite::Error* e = row.Err()) {
      log::Warn("failed to query agents table", {{"backend", spec.Backend}, {"error", e->what()}});
      continue;
    }
    int64_t count = row.Int(0);
    std::string rowAcp = row.Text(1), rowTransport = row.Text(2);
    // Rows from agent files count as well, so a kind that has only a manual row does not get an
    // automatic one beside it.
    if (count > 0) {
      auto cur = w.QueryRow("SELECT COALESCE(name,''), COALESCE(icon,''), COALESCE(command,'') FROM agents WHERE backend = ?",
                            {spec.Backend});
      if (const sqlite::Error* e = cur.Err()) {
        log::Warn("failed to query agents table", {{"backend", spec.Backend}, {"error", e->what()}});
        continue;
      }
      std::vector<std::pair<std::string, std::string>> updates;
      // An empty name or icon in the descriptor does not overwrite the stored one. Only
      // differences are collected, so an unchanged kind causes no write.
      if (!spec.Name.empty() && spec.Name != cur.Text(0)) updates.emplace_back("name", spec.Name);
      if (!spec.Icon.empty() && spec.Icon != cur.Text(1)) updates.emplace_back("icon", spec.Icon);
      // The command changes only if the row already holds one and the new program is on PATH.
      // Automatic rows are inserted with no command set, so an empty command stays empty.
      if (!spec.DefaultCmd.empty() && !cur.Text(2).empty() && spec.DefaultCmd != cur.Text(2) &&
          CheckCLIExists(spec.DefaultCmd))
        updates.emplace_back("command", spec.DefaultCmd);
      // Unlike name and icon, this one is also cleared when the descriptor no longer has a value.
      if (spec.AcpCommand != rowAcp) updates.emplace_back("acp_command", spec.AcpCommand);
      // The transport follows the ACP command: a row on "cli" moves to "acp-stdio" when the kind
      // has such a command, and the next line moves it back when it has none. Other stored values
      // are left alone.
      if (!spec.AcpCommand.empty() && rowTransport == "cli") updates.emplace_back("transport", "acp-stdio");
      if (spec.AcpCommand.empty() && rowTransport == "acp-stdio") updates.emplace_back("transport", "cli");
      if (!updates.empty()) {
        std::string sql = "UPDATE agents SET ";
        sqlite::Args args;
        nlohmann::json logged = nlohmann::json::object();
        for (size_t k = 0; k < updates.size(); k++) {
          // Column names come from the literals above and values are bound. A changed name and
          // icon give "UPDATE agents SET name = ?, icon = ?".
          sql += (k ? ", " : "") + updates[k].first + " = ?";
          args.push_back(updates[k].second);
          logged[updates[k].first] = updates[k].second;
        }
        // The source condition keeps rows from agent files as their owner wrote them. The backend
        // is the last placeholder, so its argument is added after the values.
        sql += " WHERE backend = ? AND source = 'auto'";
        args.push_back(spec.Backend);
        try {
          w.Exec(sql, args);
          log::Info("updated auto-discovered agent", {{"backend", spec.Backend}, {"updates", logged.dump()}});
        } catch (const sqlite::Error& e) {
          log::Warn("failed to update auto-discovered agent", {{"backend", spec.Backend}, {"error", e.what()}});
        }
      }
    } else if (exists[i]) {
      Agent a;
      a.ID = spec.ID;
      a.Name = spec.Name;
      a.Icon = spec.Icon;
      a.Specialty = spec.Specialty;
      a.Backend = spec.Backend;
      a.Source = "auto";
      a.AcpCommand = spec.AcpCommand;
      // The same rule as in the update branch: a kind with an ACP command starts on "acp-stdio".
      a.Transport = spec.AcpCommand.empty() ? "cli" : "acp-stdio";
      if (auto st = saveAgentToDB(w, a); !st) {
        log::Warn("failed to insert agent to DB", {{"backend", spec.ID}, {"error", st.error()}});
      } else {
        log::Info("auto-inserted agent to DB", {{"backend", spec.ID}});
      }
    }
  }

  // Every kind that has any row counts as present, so the merge never
  // removes the row (with its settings and keys) of an uninstalled program.
  try {
    for (const auto& r : w.Query("SELECT DISTINCT backend FROM agents")) present.insert(r[0].Text());
  } catch (const sqlite::Error&) {
  }
  return present;
}

// ---- agent files ---------------------------------------------------------------

namespace {

template <class T>
void yamlField(const YAML::Node& n, const char* key, T& out) {
  // An absent or null key keeps the field's default. A value of the wrong type makes as<T>()
  // throw, which costs the whole file and not just the member.
  if (auto v = n[key]; v && !v.IsNull()) out = v.as<T>();
}

// Strict on purpose compared with the readers of stored JSON: each exception from here is caught
// in LoadYamlAgents, which logs the file name and goes on with the next file.
Agent agentFromYaml(const YAML::Node& n) {
  if (!n.IsMap()) throw YAML::Exception(n.Mark(), "agent file is not a mapping");
  Agent a;
  yamlField(n, "id", a.ID);
  yamlField(n, "name", a.Name);
  yamlField(n, "icon", a.Icon);
  yamlField(n, "specialty", a.Specialty);
  yamlField(n, "backend", a.Backend);
  yamlField(n, "command", a.Command);
  yamlField(n, "thinking_effort", a.ThinkingEffort);
  yamlField(n, "thinking_effort_levels", a.ThinkingEffortLevels);
  yamlField(n, "preferred_model", a.PreferredModel);
  yamlField(n, "preferred_thinking_effort", a.PreferredThinkingEffort);
  yamlField(n, "system_prompt", a.SystemPrompt);
  yamlField(n, "transport", a.Transport);
  yamlField(n, "acp_command", a.AcpCommand);
  yamlField(n, "sort_order", a.SortOrder);
  if (auto ms = n["models"]; ms && !ms.IsNull()) {
    // A missing or null "models" means an empty list, but a single value in its place is rejected.
    if (!ms.IsSequence()) throw YAML::Exception(ms.Mark(), "models must be a list");
    for (const auto& m : ms) {
      if (!m.IsMap()) throw YAML::Exception(m.Mark(), "a model must be a mapping");
      AgentModel am;
      yamlField(m, "id", am.ID);
      yamlField(m, "name", am.Name);
      yamlField(m, "default", am.Default);
      a.Models.push_back(std::move(am));
    }
  }
  return a;
}

}  // namespace

// Runs through configDir/agents and inserts a row for each usable file. A bad file is logged and
// skipped, so it does not keep the others from loading.
void LoadYamlAgents(sqlite::Writer& w, const std::string& configDir) {
  fs::path dir = fs::path(configDir) / "agents";
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    // Having no agents directory is normal and stays silent; other errors are logged.
    if (ec != std::errc::no_such_file_or_directory)
      log::Warn("failed to read agents config dir", {{"path", dir.string()}, {"error", ec.message()}});
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // Directory order is not defined, so sorting settles which file wins when two share an id: of
  // a.yaml and b.yaml, a.yaml inserts the row and b.yaml then finds it taken.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& e : entries) {
    std::string file = e.path().filename().string();
    std::error_code dec;
    if (e.is_directory(dec)) continue;
    // The match is exact, so "x.yml" and "x.YAML" are ignored. The size test keeps the subtraction
    // from going below zero.
    if (file.size() < 5 || file.compare(file.size() - 5, 5, ".yaml") != 0) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::string content;
    if (f) content.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    if (!f || f.bad()) {
      log::Warn("failed to read agent yaml", {{"file", file}, {"error", std::strerror(errno)}});
      continue;
    }
    Agent a;
    try {
      a = agentFromYaml(YAML::Load(content));
    } catch (const std::exception& ex) {
      log::Warn("failed to parse agent yaml", {{"file", file}, {"error", ex.what()}});
      continue;
    }
    // Only emptiness is checked. A backend name that matches no descriptor still gets its row.
    if (a.ID.empty() || a.Backend.empty()) {
      log::Warn("agent yaml missing id or backend", {{"file", file}});
      continue;
    }
    auto row = w.QueryRow("SELECT COUNT(*) FROM agents WHERE id = ?", {a.ID});
    if (const sqlite::Error* qe = row.Err()) {
      log::Warn("failed to query agents table", {{"id", a.ID}, {"error", qe->what()}});
      continue;
    }
    // A file only ever creates its row: an existing id wins.
    if (row.Int(0) > 0) continue;
    // This mark keeps the row out of the updates in SyncDiscoverAgentsDB and out of the removal
    // step of the merge.
    a.Source = "manual";
    // A file without models sets the flag, which lets RefreshModelCache supply the list once the
    // agent is published. Step 3 of the merge skips flagged rows.
    a.ModelsAutoDetected = a.Models.empty();
    if (auto st = saveAgentToDB(w, a); !st) {
      log::Warn("failed to insert yaml agent to DB", {{"id", a.ID}, {"error", st.error()}});
    } else {
      log::Info("loaded agent from yaml config", {{"id", a.ID}, {"file", file}});
    }
  }
}

// ---- merge and loader ---------------------------------------------------------

Result<std::vector<Agent>> loadAgentsFromDBRows(sqlite::Reader& r) {
  sqlite::Rows rows;
  try {
    // Columns are read by index below, from row[0] to row[18], so a column added in the middle
    // shifts every later index.
    rows = r.Query(
        "SELECT id, name, icon, specialty, backend, command, thinking_effort, thinking_effort_levels, "
        "preferred_mode, preferred_model, preferred_thinking_effort, system_prompt, custom_system_prompt, models, "
        "models_auto_detected, source, sort_order, transport, acp_command FROM agents ORDER BY id ASC");
  } catch (const sqlite::Error& e) {
    return Err(e.what());
  }
  std::vector<Agent> list;
  for (const auto& row : rows) {
    Agent a;
    a.ID = row[0].Text();
    a.Name = row[1].Text();
    a.Icon = row[2].Text();
    a.Specialty = row[3].Text();
    a.Backend = row[4].Text();
    a.Command = row[5].Text();
    a.ThinkingEffort = row[6].Text();
    // Text that cannot be read costs only this field: the agent is still loaded, with no levels.
    // The models below are treated the same way.
    try {
      auto j = nlohmann::json::parse(row[7].Text());
      if (j.is_array()) a.ThinkingEffortLevels = j.get<std::vector<std::string>>();
    } catch (const std::exception&) {
      a.ThinkingEffortLevels.clear();
    }
    a.PreferredMode = row[8].Text();
    a.PreferredModel = row[9].Text();
    a.PreferredThinkingEffort = row[10].Text();
    a.SystemPrompt = row[11].Text();
    a.CustomSystemPrompt = row[12].Text();
    try {
      auto j = nlohmann::json::parse(row[13].Text());
      if (j.is_array()) a.Models = j.get<std::vector<AgentModel>>();
    } catch (const std::exception&) {
      a.Models.clear();
    }
    a.ModelsAutoDetected = row[14].Int() == 1;
    a.Source = row[15].Text();
    a.SortOrder = int(row[16].Int());
    a.Transport = row[17].Text();
    a.AcpCommand = row[18].Text();
    list.push_back(std::move(a));
  }
  return list;
}

// Settles the rows and then publishes them. A failed removal or a failed single update is logged
// and the work goes on, but if the rows cannot be read the function returns before publishing, and
// the agent list in memory stays as it was. A null present skips the removal step; configMuHeld
// says that the caller already holds the configuration lock.
void MergeDiscoveredDataDB(sqlite::Writer& w, const DiscoveredModels& models, const PresentSet* present,
                           bool configMuHeld) {
  // 1. Removal of automatic rows whose kind is no longer present.
  if (present) {
    try {
      // Nothing is present, so there is no list to exclude and all automatic rows go.
      if (present->empty()) {
        w.Exec("DELETE FROM agents WHERE source = ?", {"auto"});
      } else {
        std::string marks;
        sqlite::Args args{"auto"};
        // Builds one placeholder per kind: for codex and pi, marks is "?,?" and args holds auto,
        // codex, pi. The source comes first because its placeholder does.
        for (const auto& b : *present) {
          marks += (marks.empty() ? "?" : ",?");
          args.push_back(b);
        }
        w.Exec(fmt::format("DELETE FROM agents WHERE source = ? AND backend NOT IN ({})", marks), args);
      }
    } catch (const sqlite::Error& e) {
      log::Warn("failed to remove agents whose program is gone", {{"error", e.what()}});
    }
  }

  // 2. Effort levels follow the kind's descriptor, for every row.
  std::vector<std::pair<std::string, std::string>> refs;
  try {
    for (const auto& r : w.Query("SELECT id, backend FROM agents")) refs.emplace_back(r[0].Text(), r[1].Text());
  } catch (const sqlite::Error& e) {
    log::Warn("failed to query agents for merge", {{"error", e.what()}});
    return;
  }
  for (const auto& [id, backend] : refs) {
    const BackendSpec* spec = FindSpecByBackend(backend);
    // A row whose kind has no descriptor keeps the levels it has.
    if (!spec) continue;
    try {
      w.Exec("UPDATE agents SET thinking_effort_levels = ? WHERE id = ?", {levelsJSON(spec->ThinkingEffortLevels), id});
    } catch (const sqlite::Error& e) {
      log::Warn("failed to update thinking_effort_levels", {{"id", id}, {"error", e.what()}});
    }
  }

  // 3. Rows without a list and not flagged get the discovered one.
  std::vector<std::pair<std::string, std::string>> empties;
  try {
    // An empty list can be stored as NULL, [] or null, and all three count. A list written by hand
    // is not empty and so is never replaced here.
    for (const auto& r : w.Query("SELECT id, backend, COALESCE(models, '[]') FROM agents WHERE (models IS NULL OR "
                                 "models = '[]' OR models = 'null') AND models_auto_detected = 0"))
      empties.emplace_back(r[0].Text(), r[1].Text());
  } catch (const sqlite::Error& e) {
    log::Warn("failed to query agents for model fill", {{"error", e.what()}});
    return;
  }
  for (const auto& [id, backend] : empties) {
    auto it = models.find(backend);
    // Nothing was discovered, so the row stays unflagged and is tried again at the next merge.
    if (it == models.end() || it->second.empty()) continue;
    try {
      // The flag is set together with the list, which makes the row one that RefreshModelCache
      // keeps up to date.
      w.Exec("UPDATE agents SET models = ?, models_auto_detected = 1 WHERE id = ?", {model::ModelsJSON(it->second), id});
    } catch (const sqlite::Error& e) {
      log::Warn("failed to update models from discovery", {{"id", id}, {"error", e.what()}});
    }
  }

  // 4. Reload and publish.
  auto loaded = loadAgentsFromDBRows(w);
  if (!loaded) {
    log::Warn("failed to reload agents from DB after merge", {{"error", loaded.error()}});
    return;
  }
  std::vector<Agent> list = std::move(*loaded);
  const std::string& common = model::BuildCommonPrompt();
  for (auto& a : list) {
    const BackendSpec* spec = FindSpecByBackend(a.Backend);
    // Worked out at each merge and not read from the table, since it depends on which discovery
    // functions are registered in this process.
    a.CanRefreshModels = spec ? CanDiscoverModels(*spec) : false;
    // Replaces the text loaded from the system_prompt column: published agents carry the common
    // prompt combined with their custom one.
    a.SystemPrompt = model::CombineSystemPrompt(common, a.CustomSystemPrompt);
  }
  // The caller owns the lock, so the list and the index by id are replaced directly. Both share
  // the same Agent objects, so a change made through one is seen through the other.
  if (configMuHeld) {
    std::vector<model::AgentPtr> ptrs;
    std::unordered_map<std::string, model::AgentPtr> byID;
    for (auto& a : list) {
      auto p = std::make_shared<Agent>(std::move(a));
      // The index takes its reference first, because the next line but one moves p away.
      byID[p->ID] = p;
      ptrs.push_back(std::move(p));
    }
    model::AgentList() = std::move(ptrs);
    model::AgentByID() = std::move(byID);
  } else {
    model::PublishAgents(std::move(list));
  }
}

// ---- background refresh -------------------------------------------------------

void RefreshModelCache(sqlite::Writer* w) {
    // The task keeps the bare pointer w, so a writer passed in must outlive it.
    RunGuarded("model-refresh", [w] {
      for (const auto& spec : GetBackendRegistry()) {
        // Cancellation is looked at between kinds, so this test does not cut short a discovery
        // already under way.
        if (DiscoveryContext()->Done()) break;
        if (!CanDiscoverModels(spec)) continue;
        // Runs before the lock is taken, so a slow agent program does not block users of the agent
        // list.
        auto models = DiscoverModelsFn(spec);
        // An empty result keeps the models already known.
        if (models.empty()) continue;
        log::Info("refreshed discovered models", {{"backend", spec.Backend}, {"count", models.size()}});
        std::vector<std::string> ids;
        {
          // Held just for the change in memory. The ids are collected so that the table can be
          // written after the lock is released.
          std::unique_lock lk(model::ConfigMu());
          for (auto& a : model::AgentList()) {
            // Lists that were not detected automatically are left alone.
            if (a->Backend == spec.Backend && a->ModelsAutoDetected) {
              a->Models = models;
              ids.push_back(a->ID);
            }
          }
        }
        // Without a writer, the refresh changes only the list in memory.
        if (!w) continue;
        std::string json = model::ModelsJSON(models);
        for (const auto& id : ids) {
          try {
            // The flag needs no update, since only flagged agents were collected. A failed write
            // is logged and the remaining ids are still tried.
            w->Exec("UPDATE agents SET models = ? WHERE id = ?", {json, id});
          } catch (const std::exception& e) {
            log::Warn("failed to persist refreshed models to DB", {{"id", id}, {"error", e.what()}});
          }
        }
      }
    });
}

}  // namespace fl::ai
