// The registry of agent kinds: each kind's descriptor and, for kinds whose
// Agent Client Protocol tool calls need them, its ACP tables. Filled once at
// start (RegisterBuiltinKinds) and only read afterwards.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "ai/tools.h"
#include "model/agent.h"

namespace fl::ai {

// Tool-call-id prefix (the part before the first "-") -> canonical tool name.
using PrefixTable = std::map<std::string, std::string>;

// How the ACP driver reads a kind's tool-call notifications: the agents that
// carry their own tool name in "_meta" (claude and codebuddy, each its own
// way), kimi's locations-and-title calls, opencode's titled updates, and
// the generic reading every other kind gets.
enum class ACPToolCallDialect { Generic, Claude, CodeBuddy, Kimi, OpenCode };

struct ACPPlugin {
  std::optional<PrefixTable> ToolCallIDPrefixes;
  std::optional<RenameTable> InputRemaps;
  ACPToolCallDialect ToolCallDialect = ACPToolCallDialect::Generic;
};

struct BackendPlugin {
  std::string ID;
  model::BackendSpec Spec;
  std::shared_ptr<const ACPPlugin> ACP;  // null when the kind has no ACP tables
};

// The six renames that apply when a kind registers none of its own.
const RenameTable& DefaultACPInputRemaps();

class PluginRegistry {
 public:
  // Throws std::logic_error("backend plugin already registered: <id>") on a
  // second registration of an id: a fault of the kind list, which stops the
  // process at start.
  void Register(BackendPlugin plugin);
  // Copies of every descriptor, ordered by kind id.
  std::vector<model::BackendSpec> AllSpecs() const;
  // Ordered by SortOrder, then kind id.
  std::vector<model::BackendSpec> AllSpecsSorted() const;
  // The kind's renames when it registered at least one, else the defaults.
  const RenameTable& LookupACPRemaps(const std::string& backendID) const;
  // The kind's prefix table; nullptr when the kind is unknown, has no ACP
  // tables or registered none.
  const PrefixTable* LookupACPToolCallIDPrefixes(const std::string& backendID) const;
  // Generic when the kind is unknown or has no ACP tables.
  ACPToolCallDialect LookupACPToolCallDialect(const std::string& backendID) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, BackendPlugin> plugins_;
};

// The process-wide registry.
PluginRegistry& Plugins();

inline void Register(BackendPlugin p) { Plugins().Register(std::move(p)); }
inline std::vector<model::BackendSpec> AllSpecs() { return Plugins().AllSpecs(); }
inline std::vector<model::BackendSpec> AllSpecsSorted() { return Plugins().AllSpecsSorted(); }
inline const RenameTable& LookupACPRemaps(const std::string& id) { return Plugins().LookupACPRemaps(id); }
inline const PrefixTable* LookupACPToolCallIDPrefixes(const std::string& id) {
  return Plugins().LookupACPToolCallIDPrefixes(id);
}
inline ACPToolCallDialect LookupACPToolCallDialect(const std::string& id) {
  return Plugins().LookupACPToolCallDialect(id);
}

}  // namespace fl::ai
