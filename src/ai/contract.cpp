/*
 * Converts the payload records of agent events to and from JSON, decides when a turn carries the
 * system prompt, and cuts over-long tool output. The writers build an object and, depending on the
 * record, leave empty members out or write them anyway. The readers first reset the target to its
 * defaults and then copy the members that have a fitting type, so an omitted member comes back as
 * its default. Nested records and lists go through the same pairs of functions, which the JSON
 * library finds by the element type.
 */
#include "ai/contract.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

namespace fl::ai {

using nlohmann::json;

namespace {

// Lenient readers: stored or announced JSON of another version must not make
// a whole record unreadable, so a missing or mistyped member stays empty.
void getStr(const json& j, const char* key, std::string& out) {
  // On a miss, out keeps its old value, which is why each from_json resets its record before the
  // first call.
  if (auto it = j.find(key); it != j.end() && it->is_string()) out = it->get<std::string>();
}
template <class I>
void getInt(const json& j, const char* key, I& out) {
  // Every JSON number is accepted and converted to the target type: 12.7 read into an int64_t
  // gives 12.
  if (auto it = j.find(key); it != j.end() && it->is_number()) out = it->get<I>();
}
void getBool(const json& j, const char* key, bool& out) {
  if (auto it = j.find(key); it != j.end() && it->is_boolean()) out = it->get<bool>();
}
template <class T>
void getList(const json& j, const char* key, std::vector<T>& out) {
  // Unlike the scalar readers, this one empties the target even when the key is absent, null or
  // not an array.
  out.clear();
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return;
  for (const auto& e : *it) {
    if constexpr (std::is_same_v<T, std::string>) {
      // Elements of another type are dropped, so ["a", 3, "b"] reads as two entries and later
      // positions shift.
      if (e.is_string()) out.push_back(e.get<std::string>());
    } else {
      // Records are read by their own from_json. For the record types converted in this file, an
      // element that is not an object becomes a default record instead of being dropped.
      out.push_back(e.get<T>());
    }
  }
}
void putIf(json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
template <class T>
void putListIf(json& j, const char* key, const std::vector<T>& v) {
  if (!v.empty()) j[key] = v;
}

}  // namespace

// Zero numbers, empty strings and a false IsError are not written, so a count of 0 and an unknown
// count look the same to the reader. A wholly default record comes out as {} and not as null,
// because j starts as an object.
void to_json(json& j, const Metadata& m) {
  j = json::object();
  putIf(j, "mode", m.Mode);
  putIf(j, "thinkingEffort", m.ThinkingEffort);
  putIf(j, "transport", m.Transport);
  putIf(j, "model", m.Model);
  if (m.InputTokens) j["inputTokens"] = m.InputTokens;
  if (m.OutputTokens) j["outputTokens"] = m.OutputTokens;
  if (m.DurationMs) j["durationMs"] = m.DurationMs;
  if (m.WallMs) j["wallMs"] = m.WallMs;
  if (m.CostUSD != 0) j["costUsd"] = m.CostUSD;
  putIf(j, "sessionId", m.SessionID);
  putIf(j, "stopReason", m.StopReason);
  if (m.IsError) j["isError"] = true;
  putIf(j, "errorMessage", m.ErrorMessage);
}

void from_json(const json& j, Metadata& m) {
  // Without this reset, values of an earlier record would survive wherever j lacks the key.
  m = Metadata{};
  if (!j.is_object()) return;
  getStr(j, "mode", m.Mode);
  getStr(j, "thinkingEffort", m.ThinkingEffort);
  getStr(j, "transport", m.Transport);
  getStr(j, "model", m.Model);
  getInt(j, "inputTokens", m.InputTokens);
  getInt(j, "outputTokens", m.OutputTokens);
  getInt(j, "durationMs", m.DurationMs);
  getInt(j, "wallMs", m.WallMs);
  // CostUSD is a double, so the shared number reader keeps the fraction here.
  getInt(j, "costUsd", m.CostUSD);
  getStr(j, "sessionId", m.SessionID);
  getStr(j, "stopReason", m.StopReason);
  getBool(j, "isError", m.IsError);
  getStr(j, "errorMessage", m.ErrorMessage);
}

// These keys are snake_case and are written even when empty, unlike those of Metadata.
void to_json(json& j, const ToolCallMeta& m) {
  j = json{{"tool_id", m.ToolID}, {"summary", m.Summary}, {"display_name", m.DisplayName}, {"file_path", m.FilePath}};
}
void from_json(const json& j, ToolCallMeta& m) {
  m = ToolCallMeta{};
  if (!j.is_object()) return;
  getStr(j, "tool_id", m.ToolID);
  getStr(j, "summary", m.Summary);
  getStr(j, "display_name", m.DisplayName);
  getStr(j, "file_path", m.FilePath);
}

// Records of the form {id, name-omitted-when-empty}.
#define FL_ID_NAME_JSON(T)                          \
  void to_json(json& j, const T& v) {               \
    j = json{{"id", v.ID}};                         \
    putIf(j, "name", v.Name);                       \
  }                                                 \
  void from_json(const json& j, T& v) {             \
    v = T{};                                        \
    if (!j.is_object()) return;                     \
    getStr(j, "id", v.ID);                          \
    getStr(j, "name", v.Name);                      \
  }
// Each use expands to a to_json/from_json pair for its type. A type with a further field needs
// functions of its own, as ConfigOptionDef has.
FL_ID_NAME_JSON(ModeDef)
FL_ID_NAME_JSON(ThinkingEffortDef)
FL_ID_NAME_JSON(ConfigOptionValue)
#undef FL_ID_NAME_JSON

void to_json(json& j, const ModeState& v) {
  // An empty list is written as [], so the consumer finds the key in every case.
  j = json{{"currentModeId", v.CurrentModeID}, {"availableModes", v.AvailableModes}};
}
void from_json(const json& j, ModeState& v) {
  v = ModeState{};
  if (!j.is_object()) return;
  getStr(j, "currentModeId", v.CurrentModeID);
  getList(j, "availableModes", v.AvailableModes);
}

void to_json(json& j, const ThinkingEffortState& v) {
  j = json{{"currentId", v.CurrentID}, {"availableLevels", v.AvailableLevels}};
}
void from_json(const json& j, ThinkingEffortState& v) {
  v = ThinkingEffortState{};
  if (!j.is_object()) return;
  getStr(j, "currentId", v.CurrentID);
  getList(j, "availableLevels", v.AvailableLevels);
}

void to_json(json& j, const ModelListState& v) {
  j = json{{"currentModelId", v.CurrentModelID}, {"models", v.Models}};
}
void from_json(const json& j, ModelListState& v) {
  v = ModelListState{};
  if (!j.is_object()) return;
  getStr(j, "currentModelId", v.CurrentModelID);
  // The elements are read by the conversion that belongs to model::AgentModel, so how much a
  // malformed model entry is tolerated depends on that function and not on getList.
  getList(j, "models", v.Models);
}

void to_json(json& j, const ConfigOptionDef& v) {
  j = json{{"id", v.ID}};
  putIf(j, "name", v.Name);
  putIf(j, "category", v.Category);
  // Left out when empty, in contrast to the lists of ModeState and ModelListState, so a consumer
  // must take a missing key as an empty list.
  putListIf(j, "values", v.Values);
}
void from_json(const json& j, ConfigOptionDef& v) {
  v = ConfigOptionDef{};
  if (!j.is_object()) return;
  getStr(j, "id", v.ID);
  getStr(j, "name", v.Name);
  getStr(j, "category", v.Category);
  getList(j, "values", v.Values);
}

void to_json(json& j, const ConfigOptionState& v) {
  j = json{{"configId", v.ConfigID}, {"currentValueId", v.CurrentID}};
  putListIf(j, "options", v.Options);
}
void from_json(const json& j, ConfigOptionState& v) {
  v = ConfigOptionState{};
  if (!j.is_object()) return;
  getStr(j, "configId", v.ConfigID);
  getStr(j, "currentValueId", v.CurrentID);
  getList(j, "options", v.Options);
}

void to_json(json& j, const UsageState& v) {
  // Used and Size are written even at 0, while a cost of 0 is dropped and cannot be told from no
  // cost reported.
  j = json{{"used", v.Used}, {"size", v.Size}};
  if (v.Cost != 0) j["cost"] = v.Cost;
  putIf(j, "currency", v.Currency);
}
void from_json(const json& j, UsageState& v) {
  v = UsageState{};
  if (!j.is_object()) return;
  getInt(j, "used", v.Used);
  getInt(j, "size", v.Size);
  getInt(j, "cost", v.Cost);
  getStr(j, "currency", v.Currency);
}

void to_json(json& j, const AvailableCommandInfo& v) {
  j = json{{"name", v.Name}, {"description", v.Description}};
  putIf(j, "inputHint", v.InputHint);
}
void from_json(const json& j, AvailableCommandInfo& v) {
  v = AvailableCommandInfo{};
  if (!j.is_object()) return;
  getStr(j, "name", v.Name);
  getStr(j, "description", v.Description);
  getStr(j, "inputHint", v.InputHint);
}

void to_json(json& j, const PlanEntry& v) {
  j = json{{"content", v.Content}, {"priority", v.Priority}, {"status", v.Status}};
}
void from_json(const json& j, PlanEntry& v) {
  v = PlanEntry{};
  if (!j.is_object()) return;
  getStr(j, "content", v.Content);
  getStr(j, "priority", v.Priority);
  getStr(j, "status", v.Status);
}

void to_json(json& j, const PlanState& v) { j = json{{"entries", v.Entries}}; }
void from_json(const json& j, PlanState& v) {
  v = PlanState{};
  if (!j.is_object()) return;
  getList(j, "entries", v.Entries);
}

void to_json(json& j, const QueuedMessage& v) {
  // Every key is written; a list the message came without is null.
  auto list = [](const std::vector<std::string>& l) { return l.empty() ? json(nullptr) : json(l); };
  j = json{{"text", v.Text}, {"filePaths", list(v.FilePaths)}, {"files", list(v.Files)}, {"createdAt", v.CreatedAt}};
}
void from_json(const json& j, QueuedMessage& v) {
  v = QueuedMessage{};
  if (!j.is_object()) return;
  getStr(j, "text", v.Text);
  // The null that to_json writes for an empty list is not an array, so getList turns it back into
  // an empty list.
  getList(j, "filePaths", v.FilePaths);
  getList(j, "files", v.Files);
  getStr(j, "createdAt", v.CreatedAt);
}

void to_json(json& j, const QueueEventData& v) {
  j = json::object();
  putIf(j, "text", v.Text);
  if (v.MessageID) j["messageId"] = v.MessageID;
  putListIf(j, "filePaths", v.FilePaths);
  putListIf(j, "files", v.Files);
  // An empty queue leaves no key, so absence and emptiness mean the same to the reader.
  putListIf(j, "queue", v.Queue);
}
void from_json(const json& j, QueueEventData& v) {
  v = QueueEventData{};
  if (!j.is_object()) return;
  getStr(j, "text", v.Text);
  getInt(j, "messageId", v.MessageID);
  getList(j, "filePaths", v.FilePaths);
  getList(j, "files", v.Files);
  getList(j, "queue", v.Queue);
}

// ---------------------------------------------------------------------------

bool ChatRequest::ShouldInjectSystemPrompt() const {
  if (SystemPrompt.empty()) return false;
  if (!Resume) return true;
  // The 64-bit setting is clamped before it is narrowed to int: a negative one becomes 0, which
  // turns repetition off, and 5000000000 becomes 1073741824 instead of an unrelated number.
  return ShouldInjectSystemPrompt(int(std::clamp<int64_t>(SystemPromptInterval, 0, 1 << 30)));
}

bool ChatRequest::ShouldInjectSystemPrompt(int interval) const {
  if (SystemPrompt.empty()) return false;
  if (!Resume) return true;
  // Must come before the modulo below, which would otherwise divide by zero for an interval of 0.
  if (interval <= 0) return false;
  // With an interval of 10, counts of 10 and 20 repeat the prompt and 15 does not. The count must
  // be above 0 because 0 % 10 is 0 as well.
  return AssistantMessageCount > 0 && AssistantMessageCount % interval == 0;
}

std::string truncateToolOutput(std::string_view output) {
  // Output of exactly 51200 bytes passes unchanged. Beyond this line the size exceeds the limit,
  // which keeps the read of output[cut] below in bounds.
  if (output.size() <= kMaxToolOutputBytes) return std::string(output);
  // Back off over UTF-8 continuation bytes (10xxxxxx) so a multi-byte
  // character is never split; at most three bytes are given up.
  size_t cut = kMaxToolOutputBytes;
  // output[cut] is the first byte to be dropped. If a three-byte character starts at byte 51199,
  // output[51200] is a continuation byte, cut falls to 51199, the lead byte there stops the loop,
  // and 51199 bytes are kept.
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(output[cut]) & 0xC0) == 0x80; ++i) --cut;
  std::string out(output.substr(0, cut));
  // The note is added on top of the cut text, so the result can exceed the limit. Passing it
  // through here again would cut it again and report the size of the already shortened text.
  out += fmt::format("\n[truncated: original {} bytes]", output.size());
  return out;
}

}  // namespace fl::ai
