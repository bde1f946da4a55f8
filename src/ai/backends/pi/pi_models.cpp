// Model discovery of the pi kind: the program's model listing.
#include <chrono>
#include <regex>

#include "ai/backends/pi/pi.h"
#include "ai/discovery_util.h"
#include "log/log.h"

namespace fl::ai {

using model::AgentModel;

// The function-local tables are allocated once and never destroyed: a
// background refresh may still be using them while the process exits.

std::vector<AgentModel> ParsePiModels(const std::string& out) {
  static const std::regex& line = *new std::regex(R"(^(\S+)\s+(\S+))");
  std::vector<AgentModel> models;
  for (const auto& l : splitLines(out)) {
    std::smatch m;
    if (!std::regex_search(l, m, line, std::regex_constants::match_continuous)) continue;
    if (m[1] == "provider" || m[2] == "model") continue;
    std::string id = std::string(m[1]) + "/" + std::string(m[2]);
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
