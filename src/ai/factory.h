// The backend factory: every agent kind registers a constructor for its
// command-line backend at process start; a turn asks for a fresh backend by
// kind name, or by agent (which may select the Agent Client Protocol driver).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ai/contract.h"
#include "core/result.h"
#include "model/agent.h"

namespace fl::ai {

using NewBackendFunc = std::function<AIBackendPtr()>;

struct BackendFactoryEntry {
  NewBackendFunc NewBackendFn;
  bool NeedsAutoResume = false;
};

// A backend for one turn (never null), or the reason there is none.
using BackendResult = Result<AIBackendPtr>;

// Throws std::logic_error("backend factory already registered: <name>") on a
// second registration of a name: a fault of the kind list, which stops the
// process at start.
void RegisterBackend(const std::string& name, NewBackendFunc fn, bool needsAutoResume);
std::optional<BackendFactoryEntry> lookupBackendFactory(const std::string& name);

BackendResult NewBackend(const std::string& name);
BackendResult NewBackendForAgentWithTransport(const std::string& backendName, const std::string& agentID,
                                              const std::string& transport);
BackendResult NewBackendForAgent(const std::string& backendName, const std::string& agentID);

// Builds the Agent Client Protocol driver for an agent (the driver installs
// it at start-up). Until it is installed, an "acp-stdio" agent with an ACP
// command cannot be served and gets an error.
void SetACPBackendConstructor(std::function<BackendResult(const model::Agent&)> fn);

}  // namespace fl::ai
