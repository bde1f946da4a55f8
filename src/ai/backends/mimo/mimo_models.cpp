// Model discovery of the mimo kind: a fixed list when the program is on PATH.
#include "ai/backends/mimo/mimo.h"
#include "ai/discovery_util.h"

namespace fl::ai {

using model::AgentModel;

namespace {

const FixedModels kMimoDefaults = {{"mimo/mimo-auto", "MiMo Auto", true},
                             {"xiaomi/mimo-v2.5-pro-ultraspeed", "MiMo V2.5 Pro Ultraspeed", false},
                             {"xiaomi/mimo-v2.5-pro", "MiMo V2.5 Pro", false},
                             {"xiaomi/mimo-v2.5", "MiMo V2.5", false},
                             {"xiaomi/mimo-v2-pro", "MiMo V2 Pro", false},
                             {"xiaomi/mimo-v2-omni", "MiMo V2 Omni", false},
                             {"xiaomi/mimo-v2-flash", "MiMo V2 Flash", false}};

}  // namespace

std::vector<AgentModel> DiscoverMimoModels() {
  return fixedIfOnPath("mimo", kMimoDefaults, "mimo model discovery: using hardcoded defaults");
}

}  // namespace fl::ai
