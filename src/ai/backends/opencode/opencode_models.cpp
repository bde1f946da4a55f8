// Model discovery of the opencode kind: the program's model listing.
#include <chrono>
#include <regex>

#include "ai/backends/opencode/opencode.h"
#include "ai/discovery_util.h"
#include "core/strings.h"
#include "log/log.h"

namespace fl::ai {

using model::AgentModel;

// The function-local tables are allocated once and never destroyed: a
// background refresh may still be using them while the process exits.

std::vector<AgentModel> parseOpenCodeModels(const std::string& out) {
  static const std::regex& line = *new std::regex(R"(^(\S+)/(\S+)$)");
  std::vector<AgentModel> models;
  for (const auto& raw : splitLines(out)) {
    std::string l = TrimSpace(raw);
    if (l.empty() || !std::regex_match(l, line)) continue;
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
