// The cline kind: the stream-JSON dialect.
#pragma once

#include <string>
#include <vector>

#include "ai/backends/kinds.h"

namespace fl::ai {

const KindDescriptor& ClineKind();

std::vector<std::string> buildClineStreamArgs(const ChatRequest& req);
// Model discovery: a fixed list when the program is on PATH.
std::vector<model::AgentModel> DiscoverClineModels();

}  // namespace fl::ai
