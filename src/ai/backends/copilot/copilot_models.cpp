// Model discovery of the copilot kind: a fixed list when the program is on PATH.
#include "ai/backends/copilot/copilot.h"
#include "ai/discovery_util.h"

namespace fl::ai {

using model::AgentModel;

namespace {

const FixedModels kCopilotDefaults = {{"gpt-4.1", "GPT-4.1", false},
                                {"gpt-4o", "GPT-4o", false},
                                {"o3", "o3", false},
                                {"o4-mini", "o4-mini", false},
                                {"claude-sonnet-4-20250514", "Claude Sonnet 4", false},
                                {"claude-opus-4-20250514", "Claude Opus 4", false}};

}  // namespace

std::vector<AgentModel> DiscoverCopilotModels() {
  return fixedIfOnPath("copilot", kCopilotDefaults, "copilot model discovery: using hardcoded defaults");
}

}  // namespace fl::ai
