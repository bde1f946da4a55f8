// The mimo kind: an opencode derivative, speaking the opencode dialect
// (ai/backends/opencode_dialect.h) with the same tables.
#pragma once

#include <string>
#include <vector>

#include "ai/backends/kinds.h"

namespace fl::ai {

const KindDescriptor& MimoKind();

std::vector<std::string> buildMimoStreamArgs(const ChatRequest& req);
// Model discovery: a fixed list when the program is on PATH.
std::vector<model::AgentModel> DiscoverMimoModels();

}  // namespace fl::ai
