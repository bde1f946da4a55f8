// Model discovery of the pi kind: the program's model listing.
#include <chrono>

#include "ai/backends/pi/pi.h"
#include "ai/discovery_util.h"
#include "log/log.h"

namespace fl::ai {

using model::AgentModel;

// The function-local tables are allocated once and never destroyed: a
// background refresh may still be using them while the process exits.

std::vector<AgentModel> ParsePiModels(const std::string& out) {
  std::vector<AgentModel> models;
  auto word = [](char c) { return !isBlank(c); };
  for (const auto& l : splitLines(out)) {
    // "<provider> <model> ...": two words at the start of the line.
    size_t a = runOf(l, 0, word);
    size_t gap = runOf(l, a, isBlank);
    size_t b = runOf(l, a + gap, word);
    if (a == 0 || gap == 0 || b == 0) continue;
    std::string provider = l.substr(0, a), model = l.substr(a + gap, b);
    if (provider == "provider" || model == "model") continue;
    std::string id = provider + "/" + model;
    models.push_back({id, id, models.empty()});
  }
  return models;
}

std::vector<AgentModel> DiscoverPiModels() {
  auto r = runListing("pi", "--list-models", std::chrono::steady_clock::now() + kListLimit, true);
  if (!r.ok) {
    log::Debug("pi model discovery: command failed", {{"error", r.error}});
    return {};
  }
  auto out = ParsePiModels(r.out);
  if (out.empty()) {
    log::Debug("pi model discovery: no models parsed");
    return {};
  }
  log::Info("pi model discovery succeeded", {{"models", out.size()}});
  return out;
}

}  // namespace fl::ai
