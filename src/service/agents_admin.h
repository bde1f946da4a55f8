// Administration of the agents the server knows: the listing with what their
// Agent Client Protocol children announced, changes to one agent (patch,
// duplicate, delete), the rescan of installed programs, the model refresh of
// one agent and the listing of the sessions an ACP agent keeps.
//
// Every change holds ConfigMu() exclusively for its whole run, so changes
// never interleave with each other or with a settings or password change.
// A change checks everything first, then stores once, then copies into the
// shared records: a refused change or a failing store leaves the table and
// the memory as they were.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/result.h"
#include "model/agent.h"
#include "service/agents_store.h"

namespace fl::ai { class AgentCapabilityRegistry; }
namespace fl::ai::acp { class ACPConnManager; }

namespace fl::service {

// Limits of an agent's editable texts. Names, icons and descriptions are
// counted in code points, the custom prompt in bytes.
inline constexpr size_t kAgentNameMax = 64;
inline constexpr size_t kAgentIconMax = 8;
inline constexpr size_t kAgentSpecialtyMax = 128;
inline constexpr size_t kCustomPromptMaxBytes = 32768;

// True when the lower-cased prompt holds one of the phrases that try to
// override the instructions standing before it.
bool containsPromptOverride(const std::string& prompt);

// A patch as the client sent it. A present key with a value that is not
// text arrives as the empty text; a present sort order that is null or not
// a number arrives as an empty inner optional.
struct AgentPatchRequest {
  std::optional<std::string> id;  // nullopt: missing or not text
  std::optional<std::string> preferredMode, preferredModel, preferredThinkingEffort, transport, name, icon,
      specialty, customSystemPrompt;
  std::optional<std::optional<double>> sortOrder;
};

struct AgentsListing {
  std::vector<model::Agent> agents;
  std::string defaultAgent;
  nlohmann::ordered_json acpStates = nlohmann::ordered_json::object();
};

struct ACPSessionsPage {
  nlohmann::json sessions = nlohmann::json::array();
  nlohmann::json nextCursor;  // null when the agent gave none
};

struct AgentAdminDeps {
  // What ACP children announced; required.
  ai::AgentCapabilityRegistry* caps = nullptr;
  // The pool of agent connections; required for the session listing and to
  // close an agent's children on delete or a switch to the command line.
  ai::acp::ACPConnManager* conns = nullptr;
  // The live default-agent setting (none when empty).
  std::function<std::string()> configuredDefault;

  // The server's database (none: every store call fails).
  db::Database* db = nullptr;

  // The stores (default: those of db); tests replace them to make a store
  // fail.
  std::function<Status(const std::string&, const AgentPatch&)> patchStore;
  std::function<Status(const std::string&)> deleteStore;
  std::function<Result<model::Agent>(const std::string&, const std::string&)> duplicateStore;
  std::function<Status(const model::Agent&)> saveStore;  // default: SaveAgent through the writer
  // Synchronises the table with the installed programs and rebuilds the
  // shared list; runs with ConfigMu() held. Default: the discovery.
  std::function<void()> rescan;
  // The provider id of the agent's first stored key; "" when none.
  std::function<std::string(const std::string&)> providerOf;
};

// An operation that is refused or fails gives the message key of the answer
// as its error ("AgentNotFound", "InvalidAgentName", "InternalError", ...);
// a store's own error text goes to the log.
class AgentAdmin {
 public:
  explicit AgentAdmin(AgentAdminDeps deps);

  AgentsListing List();
  Result<model::Agent> Patch(const AgentPatchRequest& req);
  Result<model::Agent> Duplicate(const std::string& sourceID, const std::string& name);
  Status Delete(const std::string& id);
  AgentsListing Rescan();  // agents and defaultAgent
  Result<std::vector<model::AgentModel>> RefreshModels(const std::string& agentID);
  Result<ACPSessionsPage> ListACPSessions(const ContextPtr& ctx, const std::string& agentID,
                                          const std::optional<std::string>& cursor);

 private:
  db::Database unopened_;  // the database of an admin built without one
  // The effective default agent; ConfigMu() held by the caller.
  std::string effectiveDefaultLocked() const;
  AgentAdminDeps deps_;
  int64_t lastDuplicateMillis_ = 0;  // guarded by ConfigMu()
};

// An agent id as it may stand in a path: non-empty and free of "/". Ids are
// otherwise only ever bound as SQL arguments and looked up in memory.
bool ValidPathAgentID(const std::string& id);

// The models of a discovery narrowed to one provider: those whose id begins
// with "<provider>/", with that prefix removed from the id and, where it
// starts the name too, from the name. Unchanged when the provider is empty
// or no model matches.
std::vector<model::AgentModel> NarrowModelsToProvider(const std::vector<model::AgentModel>& models,
                                                      const std::string& provider);

// The provider (registry id) of the agent's first stored API key; "" when
// the database is closed, there is no key or the provider is unknown.
std::string findProviderSpecForAgent(db::Database& database, const std::string& agentID);

// "acp:" + id for every id already the source of a chat session (deleted
// ones included).
std::set<std::string> findExistingACPSessions(db::Database& database, const std::vector<std::string>& ids);

}  // namespace fl::service
