// Agent records: one configured or discovered coding agent, its models, the
// built-in descriptor of each agent kind, and the process-wide agent list.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/agent_model.h"

namespace fl::model {

struct Agent {
  std::string ID;
  std::string Name;
  std::string Icon;
  std::string Specialty;
  std::string Backend;
  std::vector<AgentModel> Models;
  std::string Command;
  std::string ThinkingEffort;
  std::vector<std::string> ThinkingEffortLevels;
  std::string PreferredMode;
  std::string PreferredModel;
  std::string PreferredThinkingEffort;
  std::string SystemPrompt;
  std::string Transport;
  std::string AcpCommand;
  std::string CustomSystemPrompt;
  bool ModelsAutoDetected = false;  // never serialised
  bool CanRefreshModels = false;
  std::string Source;
  int SortOrder = 0;

  // The preferred model, else the base model.
  std::string DefaultModelID() const;
  // The first model flagged default, else the first model, else "".
  std::string BaseModelID() const;
  std::string EffectiveThinkingEffort() const;
  std::string EffectiveModeID() const { return PreferredMode; }
  bool SupportsACP() const { return !AcpCommand.empty(); }
};

// Descriptor of one agent kind, registered at start and never changed.
struct BackendSpec {
  std::string ID;
  std::string Backend;
  std::string DefaultCmd;
  std::string AltCmd;
  bool NoCLI = false;
  std::string Name;
  std::string Icon;
  std::string Specialty;
  std::vector<std::string> ThinkingEffortLevels;
  std::string AcpCommand;
  std::string InstallCmd;
  int SortOrder = 0;
};

nlohmann::ordered_json ToJSON(const AgentModel& m);
nlohmann::ordered_json ToJSON(const Agent& a);
// Reads the JSON form back; absent keys keep their empty values. Throws
// nlohmann::json::exception when a present key has the wrong type.
Agent AgentFromJSON(const nlohmann::json& j);

// ---- Process-wide agent collections ---------------------------------------
//
// AgentList (ordered) and AgentByID always describe the same agents and point
// to the same records. Both, and every field of the records they point to, are
// guarded by ConfigMu(): writers (discovery, agent administration) hold the
// exclusive side for every change; readers hold the shared side only while
// they look agents up and copy what they need. Never touch the database or an
// agent program while holding it.

using AgentPtr = std::shared_ptr<Agent>;

std::shared_mutex& ConfigMu();
// Raw access; the caller holds ConfigMu() (shared to read, exclusive to write).
std::vector<AgentPtr>& AgentList();
std::unordered_map<std::string, AgentPtr>& AgentByID();

// Replaces both collections at once under the write lock.
void PublishAgents(std::vector<Agent> agents);
// A copy of one agent, taken under the read lock.
std::optional<Agent> LookupAgent(const std::string& id);
// Copies of all agents in list order, taken under the read lock.
std::vector<Agent> AgentsSnapshot();

// The configured default agent when it exists, else the first agent, else "".
// `configuredDefault` is the live DefaultAgentID setting.
std::string GetDefaultAgentID(const std::string& configuredDefault);

// The fixed prompt texts every agent receives.
const std::string& BuildCommonPrompt();
const std::string& BuildMediaPrompt();

// common + "\n\n" + own when both are set; otherwise whichever is set.
std::string CombineSystemPrompt(const std::string& common, const std::string& own);

// A model list as stored: a JSON array of {"id","name","default"} objects,
// keys in that order.
std::string ModelsJSON(const std::vector<AgentModel>& models);

// The transport stored for an agent: its own, else "acp-stdio" when it has an
// ACP command, else "cli".
std::string StoredTransport(const Agent& a);

}  // namespace fl::model
