/*
 * Reads an agent's configuration options and reshapes its selectors into mode, thinking effort and
 * model records. Each extract function finds the first selector of its category; the matching
 * build function copies the current value and flattens the choices through selectChoices. Text
 * fields that are missing or not strings read as empty instead of throwing. Nothing is kept
 * between calls.
 */
#include "ai/acp/selectors.h"

namespace fl::ai::acp {

namespace {
std::string str(const json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// The result points into opts, so opts must outlive it. Later selectors of the same category are
// not looked at, even when the first has no choices.
const json* firstSelectOfCategory(const json& opts, const std::string& cat) {
  if (!opts.is_array()) return nullptr;
  for (const auto& o : opts)
    if (isSelectOption(o) && str(o, "category") == cat) return &o;
  return nullptr;
}
}  // namespace

// A non-empty type string settles the matter; otherwise an options array decides. So
// {"type":"boolean","options":[]} is refused and {"options":[]} is accepted.
bool isSelectOption(const json& opt) {
  if (!opt.is_object()) return false;
  std::string type = str(opt, "type");
  if (type == "select") return true;
  if (!type.empty()) return false;
  return opt.contains("options") && opt["options"].is_array();
}

std::vector<std::pair<std::string, std::string>> selectChoices(const json& opt) {
  std::vector<std::pair<std::string, std::string>> flat, grouped;
  if (!opt.is_object() || !opt.contains("options") || !opt["options"].is_array()) return flat;
  for (const auto& c : opt["options"]) {
    if (!c.is_object()) continue;
    if (c.contains("group") && c.contains("options") && c["options"].is_array()) {
      for (const auto& g : c["options"])
        if (g.is_object()) grouped.emplace_back(str(g, "value"), str(g, "name"));
    } else {
      flat.emplace_back(str(c, "value"), str(c, "name"));
    }
  }
  // Grouped entries wait until the flat ones are through: a, {group: b, c}, d comes out as a, d,
  // b, c.
  flat.insert(flat.end(), grouped.begin(), grouped.end());
  return flat;
}

// Yields a state even when id, value and choices are all empty, unlike the effort and model
// builders, which return nullopt without a value and choices.
ConfigOptionState buildConfigOptionStateFromSelect(const json& opt, const std::string& category) {
  ConfigOptionState cs;
  cs.ConfigID = str(opt, "id");
  cs.CurrentID = str(opt, "currentValue");
  ConfigOptionDef def;
  def.ID = cs.ConfigID;
  def.Name = str(opt, "name");
  def.Category = category;
  for (auto& [v, n] : selectChoices(opt)) def.Values.push_back({v, n});
  cs.Options.push_back(std::move(def));
  return cs;
}

std::optional<ThinkingEffortState> buildThinkingEffortStateFromSelect(const json& opt) {
  ThinkingEffortState st;
  st.CurrentID = str(opt, "currentValue");
  for (auto& [v, n] : selectChoices(opt)) st.AvailableLevels.push_back({v, n});
  if (st.CurrentID.empty() && st.AvailableLevels.empty()) return std::nullopt;
  return st;
}

std::optional<ModelListState> buildModelListStateFromSelect(const json& opt) {
  ModelListState st;
  st.CurrentModelID = str(opt, "currentValue");
  for (auto& [v, n] : selectChoices(opt)) {
    model::AgentModel m;
    m.ID = v;
    m.Name = n;
    st.Models.push_back(std::move(m));
  }
  if (st.CurrentModelID.empty() && st.Models.empty()) return std::nullopt;
  return st;
}

std::optional<ConfigOptionState> extractConfigOptionsFromOpts(const json& opts) {
  const json* o = firstSelectOfCategory(opts, "mode");
  if (!o) return std::nullopt;
  return buildConfigOptionStateFromSelect(*o, "mode");
}

std::optional<ThinkingEffortState> extractThinkingEffortFromOpts(const json& opts) {
  const json* o = firstSelectOfCategory(opts, "thought_level");
  return o ? buildThinkingEffortStateFromSelect(*o) : std::nullopt;
}

std::optional<ModelListState> extractModelListFromOpts(const json& opts) {
  const json* o = firstSelectOfCategory(opts, "model");
  return o ? buildModelListStateFromSelect(*o) : std::nullopt;
}

std::optional<ModeState> modeStateFromConfigState(const ConfigOptionState& cs) {
  for (const auto& o : cs.Options) {
    if (o.Category != "mode") continue;
    ModeState ms;
    ms.CurrentModeID = cs.CurrentID;
    for (const auto& v : o.Values) ms.AvailableModes.push_back({v.ID, v.Name});
    // The first mode option decides: when it is empty, later ones are not tried.
    if (ms.AvailableModes.empty() && ms.CurrentModeID.empty()) return std::nullopt;
    return ms;
  }
  return std::nullopt;
}

}  // namespace fl::ai::acp
