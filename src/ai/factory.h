// The backend factory: every agent kind registers a constructor for its
// command-line backend at process start; a turn asks for a fresh backend by
// kind name, or by agent (which may select the Agent Client Protocol driver).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "ai/contract.h"

namespace fl::ai {

using NewBackendFunc = std::function<AIBackendPtr()>;

struct BackendFactoryEntry {
  NewBackendFunc NewBackendFn;
  bool NeedsAutoResume = false;
};

// A backend for one turn, or the reason there is none.
struct BackendResult {
  AIBackendPtr Backend;
  std::string Error;
  bool ok() const { return Backend != nullptr; }
};

// Throws std::logic_error("backend factory already registered: <name>") on a
// second registration of a name: a fault of the kind list, which stops the
// process at start.
void RegisterBackend(const std::string& name, NewBackendFunc fn, bool needsAutoResume);
std::optional<BackendFactoryEntry> lookupBackendFactory(const std::string& name);

BackendResult NewBackend(const std::string& name);
BackendResult NewBackendForAgentWithTransport(const std::string& backendName, const std::string& agentID,
                                              const std::string& transport);
BackendResult NewBackendForAgent(const std::string& backendName, const std::string& agentID);

// What the factory needs to know of an agent, and how it builds the Agent
// Client Protocol driver. The composition root installs both at start-up
// (from the agent list and the driver); until then every agent runs on its
// command-line backend.
struct AgentTransportInfo {
  std::string Transport;
  std::string AcpCommand;
};
void SetAgentTransportLookup(std::function<std::optional<AgentTransportInfo>(const std::string& agentID)> fn);
void SetACPBackendConstructor(std::function<BackendResult(const std::string& agentID)> fn);

}  // namespace fl::ai
