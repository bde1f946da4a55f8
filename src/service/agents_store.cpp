/*
 * Translates agent records into rows of the agents table and back-fills one of its columns. Whole
 * records go through one upsert that SaveAgent and DuplicateAgent share, while a patch becomes an
 * UPDATE naming just the chosen columns. Database errors are caught here and returned as text
 * naming the operation and the agent, except in the start-up migration, which logs them and
 * carries on. No function here takes ConfigMu(); DuplicateAgent relies on its caller for that.
 */
#include "service/agents_store.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "log/log.h"
#include "db/database.h"

namespace fl::service {

using model::Agent;

namespace {

// `emptyLevelsAsList`: the record cannot tell an absent level list from an
// empty one. A saved agent stores null for "no levels" (the form discovery and
// the loader read back as none); a duplicate was given a list of its own and
// stores [].
Status saveAgent(sqlite::Writer& w, const Agent& a, bool emptyLevelsAsList) {
  // Both lists are turned into text before the database is touched, so a failure here leaves the
  // row as it was. nlohmann::json throws when it has to write text that is not valid UTF-8.
  std::string models, levels;
  try {
    models = ModelsJSON(a.Models);
  } catch (const std::exception& e) {
    return Err(std::string("marshal models: ") + e.what());
  }
  try {
    levels = nlohmann::json(a.ThinkingEffortLevels).dump();
  } catch (const std::exception& e) {
    return Err(std::string("marshal thinking_effort_levels: ") + e.what());
  }
  // An empty vector serialises as "[]", so the null form has to be put in by hand for a saved
  // agent.
  if (a.ThinkingEffortLevels.empty() && !emptyLevelsAsList) levels = "null";
  // On a conflict the existing row is updated in place, which keeps the columns not named here;
  // replacing the row would reset them. A new column has to be added to the column list, the
  // placeholders, the update list and the arguments below.
  static const char* kSQL =
      "INSERT INTO agents (id, name, icon, specialty, backend, command, thinking_effort, "
      "thinking_effort_levels, preferred_mode, preferred_model, preferred_thinking_effort, "
      "system_prompt, custom_system_prompt, models, models_auto_detected, source, sort_order, "
      "transport, acp_command) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, icon = excluded.icon, "
      "specialty = excluded.specialty, backend = excluded.backend, command = excluded.command, "
      "thinking_effort = excluded.thinking_effort, thinking_effort_levels = excluded.thinking_effort_levels, "
      "preferred_mode = excluded.preferred_mode, preferred_model = excluded.preferred_model, "
      "preferred_thinking_effort = excluded.preferred_thinking_effort, system_prompt = excluded.system_prompt, "
      "custom_system_prompt = excluded.custom_system_prompt, models = excluded.models, "
      "models_auto_detected = excluded.models_auto_detected, source = excluded.source, "
      "sort_order = excluded.sort_order, transport = excluded.transport, acp_command = excluded.acp_command, "
      "updated_at = CURRENT_TIMESTAMP";
  try {
    // The values are bound by position and must follow the order of the column list exactly.
    w.Exec(kSQL, {a.ID, a.Name, a.Icon, a.Specialty, a.Backend, a.Command, a.ThinkingEffort, levels,
                  a.PreferredMode, a.PreferredModel, a.PreferredThinkingEffort, a.SystemPrompt,
                  a.CustomSystemPrompt, models, a.ModelsAutoDetected ? 1 : 0, a.Source, a.SortOrder,
                  StoredTransport(a), a.AcpCommand});
  } catch (const sqlite::Error& e) {
    return Err(fmt::format("save agent {}: {}", a.ID, e.what()));
  }
  return Ok();
}

}  // namespace

Status SaveAgent(sqlite::Writer& w, const Agent& a) { return saveAgent(w, a, false); }

Status DeleteAgent(db::Database& database, const std::string& agentID) {
  // SQLite enforces foreign keys per connection and only when switched on, and without that the
  // cascade to the stored keys would not happen. An error here does not stop the delete.
  try {
    database.WriteExec("PRAGMA foreign_keys = ON");
  } catch (const sqlite::Error&) {
  }
  try {
    // An id without a row deletes nothing and still counts as success, so the caller has to check
    // that the agent exists.
    database.WriteExec("DELETE FROM agents WHERE id = ?", {agentID});
  } catch (const sqlite::Error& e) {
    return Err(fmt::format("delete agent {}: {}", agentID, e.what()));
  }
  return Ok();
}

// A name "A" and a sort order 3 give "UPDATE agents SET name = ?, sort_order = ?, updated_at =
// CURRENT_TIMESTAMP WHERE id = ?" with the arguments "A", 3 and the id.
PatchStatement BuildAgentPatch(const std::string& agentID, const AgentPatch& p) {
  std::vector<std::string> sets;
  sqlite::Args args;
  // Adds column and value together, so placeholders and arguments stay in step. The column name
  // becomes part of the SQL text and must be a fixed literal; values are only ever bound.
  auto add = [&](const char* col, sqlite::Value v) {
    sets.push_back(std::string(col) + " = ?");
    args.push_back(std::move(v));
  };
  if (p.PreferredMode) add("preferred_mode", *p.PreferredMode);
  if (p.PreferredModel) add("preferred_model", *p.PreferredModel);
  if (p.PreferredThinkingEffort) add("preferred_thinking_effort", *p.PreferredThinkingEffort);
  // An empty transport is stored as "cli", so the column never receives an empty text from a
  // patch.
  if (p.Transport) add("transport", p.Transport->empty() ? std::string("cli") : *p.Transport);
  if (p.Name) add("name", *p.Name);
  if (p.Icon) add("icon", *p.Icon);
  if (p.Specialty) add("specialty", *p.Specialty);
  // One field sets two columns: the agent's own text and the combined prompt derived from it.
  // Writing only the first would leave the combined prompt outdated.
  if (p.CustomSystemPrompt) {
    add("custom_system_prompt", *p.CustomSystemPrompt);
    add("system_prompt", CombineSystemPrompt(model::BuildCommonPrompt(), *p.CustomSystemPrompt));
  }
  if (p.SortOrder) add("sort_order", *p.SortOrder);
  // Has to come before the timestamp is added, or an empty patch would still produce a statement.
  if (sets.empty()) return {};
  sets.push_back("updated_at = CURRENT_TIMESTAMP");
  std::string sql = "UPDATE agents SET ";
  for (size_t i = 0; i < sets.size(); i++) sql += (i ? ", " : "") + sets[i];
  sql += " WHERE id = ?";
  // The id goes last because its placeholder stands in the WHERE clause, after those of the SET
  // list.
  args.push_back(agentID);
  return {sql, std::move(args)};
}

// An empty patch succeeds without using the database. An id that has no row updates nothing and
// also succeeds; AgentAdmin::Patch looks the agent up beforehand.
Status PatchAgentFields(db::Database& database, const std::string& agentID, const AgentPatch& p) {
  auto st = BuildAgentPatch(agentID, p);
  if (st.sql.empty()) return Ok();
  try {
    database.WriteExec(st.sql, st.args);
  } catch (const sqlite::Error& e) {
    return Err(fmt::format("patch agent {}: {}", agentID, e.what()));
  }
  return Ok();
}

// Copies from the record in memory, not from the row, so models held only in memory are copied and
// saved too. The new record is returned but not entered into the map.
Result<Agent> DuplicateAgent(db::Database& database, const std::string& sourceID, const std::string& newName) {
  auto& byID = model::AgentByID();
  auto it = byID.find(sourceID);
  if (it == byID.end() || !it->second) return Err(fmt::format("source agent {} not found", sourceID));
  const Agent& src = *it->second;
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  Agent a;
  // Source "a1" at millisecond 1000 gives "a1-copy-1000". As saving is an upsert, an equal id
  // would overwrite the earlier copy, so AgentAdmin::Duplicate spaces its calls.
  a.ID = fmt::format("{}-copy-{}", sourceID, millis);
  a.Name = newName;
  a.Icon = src.Icon;
  a.Specialty = src.Specialty;
  a.Backend = src.Backend;
  a.Command = src.Command;
  a.ThinkingEffort = src.ThinkingEffort;
  a.ThinkingEffortLevels = src.ThinkingEffortLevels;
  a.PreferredMode = src.PreferredMode;
  a.PreferredModel = src.PreferredModel;
  a.PreferredThinkingEffort = src.PreferredThinkingEffort;
  a.CustomSystemPrompt = src.CustomSystemPrompt;
  a.Transport = src.Transport;
  a.AcpCommand = src.AcpCommand;
  a.SortOrder = src.SortOrder;
  a.Models = src.Models;
  // Fields not assigned in this function, such as ModelsAutoDetected, keep the defaults of a new
  // record.
  a.Source = "manual";
  // Built afresh from the custom prompt, so the copy gets the current common part even if the
  // source's combined text is older.
  a.SystemPrompt = CombineSystemPrompt(model::BuildCommonPrompt(), a.CustomSystemPrompt);
  if (auto saved = saveAgent(database.LockedWriter(), a, true); !saved) return Err("save duplicated agent: " + saved.error());
  return a;
}

// Recovers the agent's own text by taking the common part off the front of the stored prompt.
// system_prompt itself is not changed.
void MigrateCustomSystemPrompt(db::Database& database) {
  const std::string& common = model::BuildCommonPrompt();
  // Without a common part there is nothing to split off, and the prefix would shrink to a bare
  // blank line.
  if (common.empty()) return;
  sqlite::Rows rows;
  try {
    rows = database.ReadQuery(
        "SELECT id, system_prompt, custom_system_prompt FROM agents "
        "WHERE custom_system_prompt = '' AND system_prompt != ''");
  } catch (const sqlite::Error& e) {
    log::Error("migrate custom_system_prompt: query failed", {{"error", e.what()}});
    return;
  }
  // The separating blank line is part of the prefix: with common part "C", a stored "C", blank
  // line, "Hi" gives "Hi".
  const std::string prefix = common + "\n\n";
  int count = 0;
  for (const auto& row : rows) {
    std::string id = row[0].Text(), sys = row[1].Text(), own;
    if (sys.compare(0, prefix.size(), prefix) == 0) {
      own = sys.substr(prefix.size());
    } else if (sys == common) {
      // A prompt equal to the common part has no separator after it, so the prefix test misses it;
      // the agent has no text of its own.
      own.clear();
    } else {
      // A prompt that does not start with the current common part is taken whole, so none of its
      // text is lost.
      own = sys;
    }
    // Each row has its own try block, so a failed update is logged and the rest still run. The
    // failed row stays as it was and is selected again at the next start.
    try {
      database.WriteExec("UPDATE agents SET custom_system_prompt = ? WHERE id = ?", {own, id});
      count++;
    } catch (const sqlite::Error& e) {
      log::Warn("migrate custom_system_prompt: update failed", {{"agent", id}, {"error", e.what()}});
    }
  }
  if (count > 0) log::Info("migrated custom_system_prompt", {{"count", count}});
}

}  // namespace fl::service
