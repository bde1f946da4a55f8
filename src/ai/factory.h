// The backend factory: every agent kind registers a constructor for its
// command-line backend at process start; a turn asks for a fresh backend by
// kind name, or by agent (which may select the Agent Client Protocol driver),
// handing over what the backends are built with (BackendDeps).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ai/contract.h"
#include "core/result.h"
#include "model/agent.h"

namespace fl::ai {

class ChildReaper;

// A backend for one turn (never null), or the reason there is none.
using BackendResult = Result<AIBackendPtr>;

// A stored API key of an agent, as the key vault hands it to a pre-run step.
struct AgentAPIKey {
  std::string ProviderID;
  std::string BaseURL;
  std::string APIKey;
};
using AgentAPIKeyLoader = std::function<std::optional<AgentAPIKey>(const std::string& agentID)>;
// Builds the Agent Client Protocol driver's backend for an agent.
using ACPBackendConstructor = std::function<BackendResult(const model::Agent&)>;

// What backends are built with, given by the caller (the App gives its own,
// a test its fakes). Either may be empty: without a key loader no stored key
// reaches an agent; without an ACP constructor an "acp-stdio" agent with an
// ACP command gets an error.
struct BackendDeps {
  AgentAPIKeyLoader apiKeys;
  ACPBackendConstructor acp;
  // The server's data folder, for files a backend keeps beside a run.
  std::string dataDir;
  // The server's program, run as each agent child's guard so the child dies
  // with the server (empty: unguarded).
  std::string guardProgram;
  // Waits for the programs of cancelled command-line runs; its owner stops
  // it, after which none of its waits logs (empty: each run waits on a
  // detached thread of its own, for tests).
  std::shared_ptr<ChildReaper> reaper;
};

using NewBackendFunc = std::function<AIBackendPtr(const BackendDeps&)>;

struct BackendFactoryEntry {
  NewBackendFunc NewBackendFn;
  bool NeedsAutoResume = false;
};

// Throws std::logic_error("backend factory already registered: <name>") on a
// second registration of a name: a fault of the kind list, which stops the
// process at start.
void RegisterBackend(const std::string& name, NewBackendFunc fn, bool needsAutoResume);
// A kind whose backend needs nothing of the BackendDeps.
void RegisterBackend(const std::string& name, std::function<AIBackendPtr()> fn, bool needsAutoResume);
std::optional<BackendFactoryEntry> lookupBackendFactory(const std::string& name);

BackendResult NewBackend(const std::string& name, const BackendDeps& deps = {});
// transport "" means the agent's own.
BackendResult NewBackendForAgentWithTransport(const std::string& backendName, const std::string& agentID,
                                              const std::string& transport, const BackendDeps& deps);

}  // namespace fl::ai
