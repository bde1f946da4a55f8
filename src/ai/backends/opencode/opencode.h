// The opencode kind: the opencode dialect (ai/backends/opencode_dialect.h).
#pragma once

#include <string>
#include <vector>

#include "ai/backends/kinds.h"

namespace fl::ai {

const KindDescriptor& OpenCodeKind();

const RenameTable& OpenCodeACPRemaps();

// Model discovery: the program's model listing.
std::vector<model::AgentModel> DiscoverOpenCodeModels();
std::vector<model::AgentModel> parseOpenCodeModels(const std::string& out);

}  // namespace fl::ai
