// One model that an agent program offers. Kept in a header of its own because
// both the agent records and the agent-state events of the backends carry it.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace fl::model {

struct AgentModel {
  std::string ID;
  std::string Name;
  bool Default = false;

  bool operator==(const AgentModel&) const = default;
};

inline void to_json(nlohmann::json& j, const AgentModel& m) {
  j = nlohmann::json{{"id", m.ID}, {"name", m.Name}, {"default", m.Default}};
}

// Lenient: a missing or mistyped member leaves the field empty.
inline void from_json(const nlohmann::json& j, AgentModel& m) {
  m = AgentModel{};
  if (!j.is_object()) return;
  if (auto it = j.find("id"); it != j.end() && it->is_string()) m.ID = it->get<std::string>();
  if (auto it = j.find("name"); it != j.end() && it->is_string()) m.Name = it->get<std::string>();
  if (auto it = j.find("default"); it != j.end() && it->is_boolean()) m.Default = it->get<bool>();
}

}  // namespace fl::model
