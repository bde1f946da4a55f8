// Outside model providers: the fixed table of providers an agent program can
// be pointed at, with the environment variable that carries each one's key.
#pragma once

#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace fl::model {

struct ProviderSpec {
  std::string ID;
  std::string Name;
  std::string EnvVar;          // empty when the provider takes no key variable
  std::string ChatEndpoint;    // never serialised
  std::string ModelsEndpoint;  // never serialised; empty when none
  std::string APIFormat;       // "openai", "anthropic" or ""; never serialised
  bool SupportsCLI = true;     // never serialised
};

// The 27 providers, keyed by id. Built once, read-only afterwards.
const std::map<std::string, ProviderSpec>& ProviderRegistry();

// A copy of the provider with exactly this id (case-sensitive).
std::optional<ProviderSpec> FindProviderSpec(const std::string& id);

nlohmann::ordered_json ToJSON(const ProviderSpec& p);

}  // namespace fl::model
