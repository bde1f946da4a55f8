/*
 * Keeps a process-wide table of backend constructors by name and builds the backend for a turn
 * from it. Registration writes the table under an exclusive lock; a lookup takes the shared lock
 * and returns a copy of the entry, so constructors run with no lock held. The agent-aware entry
 * point tries the ACP constructor when the transport asks for it, and otherwise ends in the plain
 * lookup by name.
 */
#include "ai/factory.h"

#include <map>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

#include <fmt/format.h>

#include "ai/autoresume.h"
#include "log/log.h"

namespace fl::ai {

namespace {

std::shared_mutex gMu;
std::map<std::string, BackendFactoryEntry> gFactories;

}  // namespace

void RegisterBackend(const std::string& name, NewBackendFunc fn, bool needsAutoResume) {
  std::unique_lock lk(gMu);
  if (gFactories.count(name)) throw std::logic_error(fmt::format("backend factory already registered: {}", name));
  gFactories.emplace(name, BackendFactoryEntry{std::move(fn), needsAutoResume});
}

void RegisterBackend(const std::string& name, std::function<AIBackendPtr()> fn, bool needsAutoResume) {
  RegisterBackend(name, NewBackendFunc([fn = std::move(fn)](const BackendDeps&) { return fn(); }), needsAutoResume);
}

std::optional<BackendFactoryEntry> lookupBackendFactory(const std::string& name) {
  std::shared_lock lk(gMu);
  auto it = gFactories.find(name);
  if (it == gFactories.end()) return std::nullopt;
  return it->second;
}

BackendResult NewBackend(const std::string& name, const BackendDeps& deps) {
  auto entry = lookupBackendFactory(name);
  // An entry registered with an empty function counts as unknown here, since calling an empty
  // std::function would throw.
  if (!entry || !entry->NewBackendFn) return Err(fmt::format("unsupported backend type: {}", name));
  AIBackendPtr b = entry->NewBackendFn(deps);
  if (!b) return Err(fmt::format("unsupported backend type: {}", name));
  if (entry->NeedsAutoResume) return AIBackendPtr(std::make_shared<AutoResumeBackend>(std::move(b)));
  return b;
}

BackendResult NewBackendForAgentWithTransport(const std::string& backendName, const std::string& agentID,
                                              const std::string& transport, const BackendDeps& deps) {
  if (!agentID.empty()) {
    // A copy taken under the agent list's read lock; nothing below runs
    // while holding it.
    std::optional<model::Agent> agent = model::LookupAgent(agentID);
    if (agent) {
      const std::string& effective = transport.empty() ? agent->Transport : transport;
      if (effective == "acp-stdio") {
        if (!agent->AcpCommand.empty()) {
          BackendResult r = deps.acp ? deps.acp(*agent) : BackendResult(Err("acp driver not available"));
          // A constructor that succeeds with a null pointer counts as a failure too. Either way
          // the caller gets the error and no command-line backend; the fallback below is for an
          // agent without an ACP command.
          if (r.ok() && *r) return r;
          return Err(fmt::format("acp backend for agent \"{}\": {}", agentID, r.ok() ? "no backend" : r.error()));
        }
        log::Warn("agent does not support acp-stdio transport, falling back to CLI", {{"agentID", agentID}});
      }
    }
  }
  return NewBackend(backendName, deps);
}

}  // namespace fl::ai
