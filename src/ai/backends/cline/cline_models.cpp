// Model discovery of the cline kind: a fixed list when the program is on PATH.
#include "ai/backends/cline/cline.h"
#include "ai/discovery_util.h"

namespace fl::ai {

using model::AgentModel;

namespace {

const FixedModels kClineDefaults = {{"anthropic/claude-sonnet-4-20250514", "Claude Sonnet 4", false},
                              {"anthropic/claude-opus-4-20250514", "Claude Opus 4", false},
                              {"openai/gpt-4.1", "GPT-4.1", false},
                              {"openai/gpt-4o", "GPT-4o", false},
                              {"openai/o3", "o3", false},
                              {"openai/o4-mini", "o4-mini", false},
                              {"minimax/MiniMax-M1", "MiniMax-M1", false},
                              {"minimax/MiniMax-M2.7", "MiniMax-M2.7", false}};

}  // namespace

std::vector<AgentModel> DiscoverClineModels() {
  return fixedIfOnPath("cline", kClineDefaults, "cline model discovery: using hardcoded defaults");
}

}  // namespace fl::ai
