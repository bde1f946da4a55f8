/*
 * Holds the registered backend plugins by id and answers questions about them: their specs, and
 * how their ACP tool calls are to be read. Register takes the lock exclusively and the lookups
 * share it. An unknown id is not an error in a lookup; it gets the default table, a null pointer
 * or the generic dialect.
 */
#include "ai/plugins.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace fl::ai {

const RenameTable& DefaultACPInputRemaps() {
  static const RenameTable t = {
      {"oldString", "old_string"}, {"newString", "new_string"}, {"dirPath", "path"},
      {"filePath", "file_path"},   {"cellIndex", "cell_index"}, {"cellType", "cell_type"},
  };
  return t;
}

void PluginRegistry::Register(BackendPlugin plugin) {
  std::unique_lock lk(mu_);
  if (plugins_.count(plugin.ID)) throw std::logic_error("backend plugin already registered: " + plugin.ID);
  // The key is a separate copy, so it does not depend on the plugin being moved in the same call.
  std::string id = plugin.ID;
  plugins_.emplace(std::move(id), std::move(plugin));
}

std::vector<model::BackendSpec> PluginRegistry::AllSpecs() const {
  std::shared_lock lk(mu_);
  std::vector<model::BackendSpec> out;
  out.reserve(plugins_.size());
  for (const auto& [id, p] : plugins_) out.push_back(p.Spec);
  return out;
}

std::vector<model::BackendSpec> PluginRegistry::AllSpecsSorted() const {
  auto specs = AllSpecs();  // already ordered by id, so ties keep id order
  // Specs with sort orders a=2, b=2, c=1 come out as c, a, b.
  std::stable_sort(specs.begin(), specs.end(),
                   [](const auto& a, const auto& b) { return a.SortOrder < b.SortOrder; });
  return specs;
}

// Plugins are never removed or changed after start, so references into the
// map stay valid for the life of the process.
const RenameTable& PluginRegistry::LookupACPRemaps(const std::string& backendID) const {
  std::shared_lock lk(mu_);
  auto it = plugins_.find(backendID);
  // An empty table counts as none, so the default renames apply.
  if (it != plugins_.end() && it->second.ACP && it->second.ACP->InputRemaps &&
      !it->second.ACP->InputRemaps->empty())
    return *it->second.ACP->InputRemaps;
  return DefaultACPInputRemaps();
}

const PrefixTable* PluginRegistry::LookupACPToolCallIDPrefixes(const std::string& backendID) const {
  std::shared_lock lk(mu_);
  auto it = plugins_.find(backendID);
  if (it == plugins_.end() || !it->second.ACP || !it->second.ACP->ToolCallIDPrefixes) return nullptr;
  // Unlike the renames above, an empty table is returned as it is; nullptr means none was given.
  return &*it->second.ACP->ToolCallIDPrefixes;
}

ACPToolCallDialect PluginRegistry::LookupACPToolCallDialect(const std::string& backendID) const {
  std::shared_lock lk(mu_);
  auto it = plugins_.find(backendID);
  if (it == plugins_.end() || !it->second.ACP) return ACPToolCallDialect::Generic;
  return it->second.ACP->ToolCallDialect;
}

PluginRegistry& Plugins() {
  // Built on the first call, so code that registers during static initialization finds it ready.
  static PluginRegistry r;
  return r;
}

}  // namespace fl::ai
