// Model discovery of the deepseek kind: the program's model listing.
#include <algorithm>
#include <chrono>
#include <regex>

#include "ai/backends/deepseek/deepseek.h"
#include "ai/discovery_util.h"
#include "log/log.h"

namespace fl::ai {

using model::AgentModel;

// The function-local tables are allocated once and never destroyed: a
// background refresh may still be using them while the process exits.

std::vector<AgentModel> parseDeepSeekModels(const std::string& out) {
  static const std::regex& line = *new std::regex(R"(^(\*?)\s*(\S+)\s+\((\S+)\))");
  static const std::regex& def = *new std::regex(R"(Available models \(default:\s*(\S+)\))");
  std::string current;
  std::smatch dm;
  if (std::regex_search(out, dm, def)) current = dm[1];
  std::vector<AgentModel> models;
  for (const auto& l : splitLines(out)) {
    std::smatch m;
    if (!std::regex_search(l, m, line, std::regex_constants::match_continuous)) continue;
    std::string marker = m[1], model = m[2], provider = m[3];
    std::string lower = provider;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower != "deepseek") continue;
    bool isDefault = marker == "*" || (!current.empty() && current == model) || (current.empty() && models.empty());
    std::string id = provider + "/" + model;
    models.push_back({id, id, isDefault});
  }
  return models;
}

std::vector<AgentModel> DiscoverDeepSeekModels() {
  auto deadline = std::chrono::steady_clock::now() + kListLimit;
  auto r = runListing("brindleap", "models", deadline, true);
  if (!r.ok) r = runListing("deepseek", "models", deadline, true);
  if (!r.ok) {
    log::Debug("deepseek model discovery: command failed", {{"error", r.error}});
    return {};
  }
  auto out = parseDeepSeekModels(r.out);
  if (out.empty()) {
    log::Debug("deepseek model discovery: no models parsed");
    return {};
  }
  log::Info("deepseek model discovery succeeded", {{"models", out.size()}});
  return out;
}

}  // namespace fl::ai
