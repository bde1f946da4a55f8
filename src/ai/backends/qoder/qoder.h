// The qoder kind: the stream-JSON dialect; over ACP it reports tool calls
// the way claude does.
#pragma once

#include <string>
#include <vector>

#include "ai/backends/kinds.h"

namespace fl::ai {

const KindDescriptor& QoderKind();

std::vector<std::string> buildQoderStreamArgs(const ChatRequest& req);

// Model discovery: the texts file the program keeps in the home folder.
std::vector<model::AgentModel> DiscoverQoderModels();
std::vector<model::AgentModel> qoderModelsFromTexts(const std::string& json);

}  // namespace fl::ai
