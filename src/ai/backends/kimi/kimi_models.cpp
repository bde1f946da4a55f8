// Model discovery of the kimi kind: a fixed list when the program is on PATH.
#include "ai/backends/kimi/kimi.h"
#include "ai/discovery_util.h"

namespace fl::ai {

using model::AgentModel;

namespace {

const FixedModels kKimiDefaults = {{"kimi-k2-0711-chat", "Kimi K2", false},
                             {"moonshot-v1-128k", "Moonshot v1 128K", false},
                             {"moonshot-v1-32k", "Moonshot v1 32K", false},
                             {"moonshot-v1-8k", "Moonshot v1 8K", false},
                             {"kimi-latest", "Kimi Latest", false}};

}  // namespace

std::vector<AgentModel> DiscoverKimiModels() {
  return fixedIfOnPath("kimi", kKimiDefaults, "kimi model discovery: using hardcoded defaults");
}

}  // namespace fl::ai
