// Model discovery of the codebuddy kind: the product file beside the installed program.
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "ai/backends/codebuddy/codebuddy.h"
#include "ai/discovery_util.h"
#include "log/log.h"
#include "platform/platform.h"

namespace fl::ai {

namespace fs = std::filesystem;
using model::AgentModel;

// The function-local tables are allocated once and never destroyed: a
// background refresh may still be using them while the process exits.

std::vector<AgentModel> codebuddyModelsFromProduct(const std::string& text) {
  // Matched by the exact id, before the default is chosen, so an excluded entry never takes the
  // default's place.
  static const std::set<std::string>& excluded = *new std::set<std::string>{"default", "auto", "hunyuan-image-v3.0"};
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    log::Debug("codebuddy model discovery: failed to parse product JSON", {{"error", e.what()}});
    return {};
  }
  // A top level that is not an object gives end() as well, so the next test covers it together
  // with a missing key.
  auto it = j.is_object() ? j.find("models") : j.end();
  if (it == j.end() || !it->is_array() || it->empty()) {
    log::Debug("codebuddy model discovery: no models in product JSON");
    return {};
  }
  std::vector<AgentModel> out;
  for (const auto& m : *it) {
    if (!m.is_object()) continue;
    std::string id = m.contains("id") && m["id"].is_string() ? m["id"].get<std::string>() : "";
    if (excluded.count(id)) continue;
    std::string name = m.contains("name") && m["name"].is_string() ? m["name"].get<std::string>() : "";
    bool isDefault = m.contains("isDefault") && m["isDefault"].is_boolean() && m["isDefault"].get<bool>();
    // The first entry kept becomes a default whatever its flag, because out is still empty at that
    // point; the list thus has a default even when the file flags none.
    out.push_back({id, name.empty() ? id : name, isDefault || out.empty()});
  }
  if (!out.empty()) log::Info("codebuddy model discovery succeeded", {{"models", out.size()}});
  return out;
}

// Unlike a kind with a fixed list, this one returns an empty list when the program or its product
// file is not found.
std::vector<AgentModel> DiscoverCodebuddyModels() {
  std::string path = platform::ResolveCLIPath("codebuddy");
  if (path.empty()) return {};
  // Two levels up from the program: "/opt/x/bin/codebuddy" leads to
  // "/opt/x/product.cloudhosted.json".
  std::string product = (fs::path(path).parent_path().parent_path() / "product.cloudhosted.json").string();
  std::string text, err;
  if (!readWhole(product, text, err)) {
    log::Debug("codebuddy model discovery: product JSON not found", {{"path", product}, {"error", err}});
    return {};
  }
  return codebuddyModelsFromProduct(text);
}

}  // namespace fl::ai
