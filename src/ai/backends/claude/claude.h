// The claude kind: the reference agent of the stream-JSON dialect.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "ai/backends/kinds.h"

namespace fl::ai {

const KindDescriptor& ClaudeKind();

std::vector<std::string> buildClaudeStreamArgs(const ChatRequest& req);
const RenameTable& ClaudeACPRemaps();

// Model discovery.
std::vector<model::AgentModel> DiscoverClaudeModels();
std::map<std::string, std::string> LoadClaudeModelOverrides();
bool claudeIsDateStamped(const std::string& id);
// The claude scan on a given list of strings (file order) with overrides.
std::vector<model::AgentModel> claudeModelsFromStrings(const std::vector<std::string>& strings,
                                                       const std::map<std::string, std::string>& overrides);

}  // namespace fl::ai
