// The kimi kind: flat JSON lines of its own (kimi_parser.h).
#pragma once

#include <string>
#include <vector>

#include "ai/backends/kinds.h"

namespace fl::ai {

const KindDescriptor& KimiKind();

std::vector<std::string> buildKimiStreamArgs(const ChatRequest& req);
const PrefixTable& KimiToolCallIDPrefixes();
const ToolNameTable& KimiToolNames();
const RenameTable& KimiInputRemaps();

// Model discovery: a fixed list when the program is on PATH.
std::vector<model::AgentModel> DiscoverKimiModels();

}  // namespace fl::ai
