// The codebuddy kind: the stream-JSON dialect, possibly behind a byte-order
// mark.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ai/backends/kinds.h"

namespace fl::ai {

const KindDescriptor& CodebuddyKind();

std::vector<std::string> buildCodebuddyStreamArgs(const ChatRequest& req);
std::optional<std::string> filterCodebuddyLine(const std::string& line);
const RenameTable& CodebuddyACPRemaps();

// Model discovery: the product file beside the installed program.
std::vector<model::AgentModel> DiscoverCodebuddyModels();
std::vector<model::AgentModel> codebuddyModelsFromProduct(const std::string& json);

}  // namespace fl::ai
