// The agents table: saving whole agents, patching chosen fields, duplicating,
// deleting, and the start-up split of stored prompts into the common part and
// the agent's own part. Writes go through the single writer; reads use the
// read pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"
#include "db/database.h"
#include "sqlite/access.h"
#include "model/agent.h"

namespace fl::service {

// The stored forms of an agent's prompt, models and transport live with the
// record; named here too for the store's callers.
using model::CombineSystemPrompt;
using model::ModelsJSON;
using model::StoredTransport;

// Upsert of every column the record owns (the acp_* cache columns and
// created_at are left alone).
Status SaveAgent(sqlite::Writer& w, const model::Agent& a);

// Deletes the row; the agent's stored API keys go with it (cascade).
Status DeleteAgent(db::Database& database, const std::string& agentID);

struct AgentPatch {
  std::optional<std::string> PreferredMode;
  std::optional<std::string> PreferredModel;
  std::optional<std::string> PreferredThinkingEffort;
  std::optional<std::string> Transport;
  std::optional<std::string> Name;
  std::optional<std::string> Icon;
  std::optional<std::string> Specialty;
  std::optional<std::string> CustomSystemPrompt;
  std::optional<int64_t> SortOrder;
};

// The UPDATE statement and its arguments for a patch; an empty statement when
// nothing is set. Split out so the statement itself can be checked.
struct PatchStatement {
  std::string sql;
  sqlite::Args args;
};
PatchStatement BuildAgentPatch(const std::string& agentID, const AgentPatch& p);

Status PatchAgentFields(db::Database& database, const std::string& agentID, const AgentPatch& p);

// Copies the agent found in the in-memory map under a new id
// "<source>-copy-<unix millis>" and the given name, and saves it as a manual
// agent. The caller holds ConfigMu() exclusively (it adds the copy to the
// list afterwards), so the map is read without taking the lock here. Fails
// with "source agent <id> not found" or "save duplicated agent: ...".
Result<model::Agent> DuplicateAgent(db::Database& database, const std::string& sourceID, const std::string& newName);

// Start-up, once, after the agents are loaded: fills custom_system_prompt of
// rows that only have a combined prompt. Reports through the log only.
void MigrateCustomSystemPrompt(db::Database& database);

}  // namespace fl::service
