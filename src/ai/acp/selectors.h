// The agent's session configuration options: picking the mode, thinking
// effort and model selectors by category and turning one selector into the
// program's state records.
#pragma once

#include <optional>

#include "ai/acp/common.h"

namespace fl::ai::acp {

// A selector option ("type":"select", or any option with an "options" list
// that is not a boolean option).
bool isSelectOption(const json& opt);
// Flat choices first, then each group's choices in group order.
std::vector<std::pair<std::string, std::string>> selectChoices(const json& opt);

std::optional<ConfigOptionState> extractConfigOptionsFromOpts(const json& configOptions);
std::optional<ThinkingEffortState> extractThinkingEffortFromOpts(const json& configOptions);
std::optional<ModelListState> extractModelListFromOpts(const json& configOptions);

ConfigOptionState buildConfigOptionStateFromSelect(const json& opt, const std::string& category);
std::optional<ThinkingEffortState> buildThinkingEffortStateFromSelect(const json& opt);
std::optional<ModelListState> buildModelListStateFromSelect(const json& opt);

// The mode state carried by a config-option state: the first option of
// category "mode" gives the modes, the state's current value the current id.
std::optional<ModeState> modeStateFromConfigState(const ConfigOptionState& cs);

}  // namespace fl::ai::acp
