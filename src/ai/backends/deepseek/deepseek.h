// The deepseek kind (the BrindLeap program): stream-JSON lines whose types
// already name events (brindleap_parser.h).
#pragma once

#include <string>
#include <vector>

#include "ai/backends/kinds.h"

namespace fl::ai {

const KindDescriptor& DeepSeekKind();

std::vector<std::string> buildDeepSeekStreamArgs(const ChatRequest& req);
const RenameTable& DeepSeekACPRemaps();
const PrefixTable& DeepSeekToolCallIDPrefixes();
const RenameTable& DeepSeekInputRemaps();

// Model discovery: the program's model listing.
std::vector<model::AgentModel> DiscoverDeepSeekModels();
std::vector<model::AgentModel> parseDeepSeekModels(const std::string& out);

}  // namespace fl::ai
