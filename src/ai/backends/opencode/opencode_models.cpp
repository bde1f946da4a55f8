// Model discovery of the opencode kind: the program's model listing.
#include <chrono>

#include "ai/backends/opencode/opencode.h"
#include "ai/discovery_util.h"
#include "core/strings.h"
#include "log/log.h"

namespace fl::ai {

using model::AgentModel;

// The function-local tables are allocated once and never destroyed: a
// background refresh may still be using them while the process exits.

std::vector<AgentModel> parseOpenCodeModels(const std::string& out) {
  std::vector<AgentModel> models;
  for (const auto& raw : splitLines(out)) {
    // "<provider>/<model>": one word with a "/" that has something on both
    // sides.
    std::string l = TrimSpace(raw);
    if (l.size() < 3 || runOf(l, 0, [](char c) { return !isBlank(c); }) != l.size()) continue;
    if (l.find('/', 1) >= l.size() - 1) continue;
    models.push_back({l, l, models.empty()});
  }
  return models;
}

std::vector<AgentModel> DiscoverOpenCodeModels() {
  auto r = runListing("opencode", "models", std::chrono::steady_clock::now() + kListLimit, false);
  if (!r.ok) {
    log::Debug("opencode model discovery: command failed", {{"error", r.error}});
    return {};
  }
  auto out = parseOpenCodeModels(r.out);
  if (out.empty()) {
    log::Debug("opencode model discovery: no models parsed");
    return {};
  }
  log::Info("opencode model discovery succeeded", {{"models", out.size()}});
  return out;
}

}  // namespace fl::ai
