// The vecli kind: plain-text output through the shared runner, wrapped by a
// runner of its own for the session summary (vecli_runner.h).
#pragma once

#include <string>
#include <vector>

#include "ai/backends/kinds.h"

namespace fl::ai {

const KindDescriptor& VeCLIKind();

// The list before the session-summary arguments its runner adds.
std::vector<std::string> buildVeCLIArgs(const ChatRequest& req);

// Model discovery: the model registry in the program's script bundle.
std::vector<model::AgentModel> DiscoverVeCLIModels();
std::vector<model::AgentModel> vecliModelsFromBundle(const std::string& text);

}  // namespace fl::ai
