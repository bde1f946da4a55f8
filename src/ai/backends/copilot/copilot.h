// The copilot kind: the stream-JSON dialect among other lines.
#pragma once

#include <string>
#include <vector>

#include "ai/backends/kinds.h"

namespace fl::ai {

const KindDescriptor& CopilotKind();

std::vector<std::string> buildCopilotStreamArgs(const ChatRequest& req);
// Model discovery: a fixed list when the program is on PATH.
std::vector<model::AgentModel> DiscoverCopilotModels();

}  // namespace fl::ai
