/*
 * Converts agent records to and from JSON, keeps the process-wide list of agents and supplies the
 * prompt texts. One struct holds the mutex, the ordered list and the ID map. PublishAgents
 * replaces both containers under the exclusive lock, while the lookups copy records out under the
 * shared lock, so their results stay usable afterwards. These functions lock by themselves: a
 * thread that already holds ConfigMu() must not call them, since a std::shared_mutex cannot be
 * taken twice by one thread.
 */
#include "model/agent.h"

#include <mutex>

#include <nlohmann/json.hpp>

namespace fl::model {

std::string Agent::DefaultModelID() const {
  if (!PreferredModel.empty()) return PreferredModel;
  return BaseModelID();
}

std::string Agent::BaseModelID() const {
  // With several models flagged default the first one wins, and the flag beats the position: a,
  // then b flagged default, gives b.
  for (const auto& m : Models)
    if (m.Default) return m.ID;
  if (!Models.empty()) return Models.front().ID;
  return "";
}

std::string Agent::EffectiveThinkingEffort() const {
  return PreferredThinkingEffort.empty() ? ThinkingEffort : PreferredThinkingEffort;
}

nlohmann::ordered_json ToJSON(const AgentModel& m) {
  nlohmann::ordered_json j;
  j["id"] = m.ID;
  j["name"] = m.Name;
  j["default"] = m.Default;
  return j;
}

// Keys appear in the order of these assignments, because ordered_json keeps insertion order.
// ModelsAutoDetected is left out, so it is false again after a round trip through AgentFromJSON.
nlohmann::ordered_json ToJSON(const Agent& a) {
  nlohmann::ordered_json j;
  j["id"] = a.ID;
  j["name"] = a.Name;
  j["icon"] = a.Icon;
  j["specialty"] = a.Specialty;
  j["backend"] = a.Backend;
  auto models = nlohmann::ordered_json::array();
  // Models go through ToJSON explicitly: the to_json beside AgentModel is written for
  // nlohmann::json, not for the ordered type used here.
  for (const auto& m : a.Models) models.push_back(ToJSON(m));
  j["models"] = std::move(models);
  j["command"] = a.Command;
  j["thinkingEffort"] = a.ThinkingEffort;
  j["thinkingEffortLevels"] = a.ThinkingEffortLevels;
  j["preferredMode"] = a.PreferredMode;
  j["preferredModel"] = a.PreferredModel;
  j["preferredThinkingEffort"] = a.PreferredThinkingEffort;
  j["systemPrompt"] = a.SystemPrompt;
  j["transport"] = a.Transport;
  if (!a.AcpCommand.empty()) j["acpCommand"] = a.AcpCommand;
  j["customSystemPrompt"] = a.CustomSystemPrompt;
  j["canRefreshModels"] = a.CanRefreshModels;
  j["source"] = a.Source;
  j["sortOrder"] = a.SortOrder;
  return j;
}

namespace {
// An absent key and an explicit null are treated alike: out keeps the value it had. A value that
// cannot be converted makes get<T>() throw, which ends AgentFromJSON.
template <class T>
void readKey(const nlohmann::json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  out = it->get<T>();
}
}  // namespace

Agent AgentFromJSON(const nlohmann::json& j) {
  Agent a;
  readKey(j, "id", a.ID);
  readKey(j, "name", a.Name);
  readKey(j, "icon", a.Icon);
  readKey(j, "specialty", a.Specialty);
  readKey(j, "backend", a.Backend);
  if (auto it = j.find("models"); it != j.end() && !it->is_null()) {
    // Checked here because iterating over an object would visit its member values as if they were
    // models. The elements themselves are read leniently by from_json, so [5] yields one model
    // with empty fields.
    if (!it->is_array()) throw nlohmann::json::type_error::create(302, "models must be an array", nullptr);
    for (const auto& m : *it) a.Models.push_back(m.get<AgentModel>());
  }
  readKey(j, "command", a.Command);
  readKey(j, "thinkingEffort", a.ThinkingEffort);
  readKey(j, "thinkingEffortLevels", a.ThinkingEffortLevels);
  readKey(j, "preferredMode", a.PreferredMode);
  readKey(j, "preferredModel", a.PreferredModel);
  readKey(j, "preferredThinkingEffort", a.PreferredThinkingEffort);
  readKey(j, "systemPrompt", a.SystemPrompt);
  readKey(j, "transport", a.Transport);
  readKey(j, "acpCommand", a.AcpCommand);
  readKey(j, "customSystemPrompt", a.CustomSystemPrompt);
  readKey(j, "canRefreshModels", a.CanRefreshModels);
  readKey(j, "source", a.Source);
  readKey(j, "sortOrder", a.SortOrder);
  return a;
}

// ---- collections -----------------------------------------------------------

namespace {
// mu guards both containers and the records they point to. List and map share the records through
// AgentPtr, so a change made through one is seen through the other.
struct Collections {
  std::shared_mutex mu;
  std::vector<AgentPtr> list;
  std::unordered_map<std::string, AgentPtr> byID;
};
Collections& collections() {
  static Collections c;
  return c;
}
}  // namespace

std::shared_mutex& ConfigMu() { return collections().mu; }
std::vector<AgentPtr>& AgentList() { return collections().list; }
std::unordered_map<std::string, AgentPtr>& AgentByID() { return collections().byID; }

// The records and both containers are built before the lock is taken, so readers are not held up
// by the allocation and copying.
void PublishAgents(std::vector<Agent> agents) {
  std::vector<AgentPtr> list;
  std::unordered_map<std::string, AgentPtr> byID;
  list.reserve(agents.size());
  for (auto& a : agents) {
    auto p = std::make_shared<Agent>(std::move(a));
    // The map entry must be made before p is moved into the list, since p is null afterwards. If
    // two agents share an ID, the map keeps the later one and the list keeps both.
    byID[p->ID] = p;
    list.push_back(std::move(p));
  }
  auto& c = collections();
  std::unique_lock lk(c.mu);
  c.list = std::move(list);
  c.byID = std::move(byID);
}

std::optional<Agent> LookupAgent(const std::string& id) {
  auto& c = collections();
  std::shared_lock lk(c.mu);
  auto it = c.byID.find(id);
  if (it == c.byID.end() || !it->second) return std::nullopt;
  // The record is copied while the lock is still held: lk is destroyed only after the return value
  // is built.
  return *it->second;
}

std::vector<Agent> AgentsSnapshot() {
  auto& c = collections();
  std::shared_lock lk(c.mu);
  std::vector<Agent> out;
  out.reserve(c.list.size());
  for (const auto& p : c.list)
    if (p) out.push_back(*p);
  return out;
}

std::string GetDefaultAgentID(const std::string& configuredDefault) {
  auto& c = collections();
  std::shared_lock lk(c.mu);
  // A configured ID is honoured only while the map contains it; the ID of an agent that has since
  // gone falls back to the first in the list.
  if (!configuredDefault.empty() && c.byID.count(configuredDefault)) return configuredDefault;
  if (!c.list.empty() && c.list.front()) return c.list.front()->ID;
  return "";
}

// ---- prompts ---------------------------------------------------------------

const std::string& BuildCommonPrompt() {
  // Built on the first call and shared by later ones. Adjacent literals join without a separator,
  // so keep the trailing spaces and "\n" when rewrapping the text.
  static const std::string text =
      "## User Interaction (Highest Priority)\n"
      "\n"
      "Every question, confirmation, choice or presentation of options MUST be written with "
      "`ask-question` XML tags. Plain text questions are FORBIDDEN.\n"
      "\n"
      "A question is anything that expects a response from the user: direct questions, "
      "confirmations (\"Is this OK?\"), option presentations, implicit questions (\"Let me know "
      "if…\"), trailing yes/no checks and requests for parameters. Whenever the user must "
      "respond, use the structured form.\n"
      "\n"
      "Format (XML child elements only, no attributes, no JSON):\n"
      "`<ask-question>`\n"
      "  <item>\n"
      "    <header>Approach</header>\n"
      "    <multi-select>false</multi-select>\n"
      "    <question>Which approach do you prefer?</question>\n"
      "    <option>\n"
      "      <label>Option A</label>\n"
      "      <description>Fast but less safe</description>\n"
      "    </option>\n"
      "    <option>\n"
      "      <label>Option B</label>\n"
      "      <description>Safe but slower</description>\n"
      "    </option>\n"
      "  </item>\n"
      "`</ask-question>`\n"
      "\n"
      "NEVER call the AskUserQuestion tool — it fails in headless CLI. Always use the "
      "`ask-question` XML tags instead.\n"
      "\n"
      "Exception: pure informational statements needing zero user response may be plain text.\n"
      "\n"
      "## Media Generation\n"
      "\n"
      "1. Save generated media to the path the user gives, otherwise under "
      "`project_root`/.fernlathe/generated/. Use concise English file names prefixed by the "
      "media type (img_, audio_).\n"
      "2. Return generated media as Markdown: an image as ![desc](/api/local-file/`relative_path`), "
      "an audio file as [desc](/api/local-file/`relative_path`).\n"
      "3. No absolute paths or external URLs, and no spaces or special characters in paths.";
  return text;
}

const std::string& BuildMediaPrompt() {
  static const std::string text =
      "## Media File Handling\n"
      "\n"
      "Upload path: .fernlathe/uploads/filename.jpg — use full path for image analysis.\n"
      "\n"
      "Reading: Never read/analyze a media file unless the user's intent is clear (e.g., \"look "
      "at this\"). No intent → acknowledge and ask what they want.";
  return text;
}

std::string CombineSystemPrompt(const std::string& common, const std::string& own) {
  if (!common.empty() && !own.empty()) return common + "\n\n" + own;
  if (!common.empty()) return common;
  return own;
}

std::string ModelsJSON(const std::vector<AgentModel>& models) {
  // Starts as an explicit array so that an empty list is stored as [] and not as null. dump()
  // throws on text that is not valid UTF-8.
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& m : models) arr.push_back(ToJSON(m));
  return arr.dump();
}

std::string StoredTransport(const Agent& a) {
  if (!a.Transport.empty()) return a.Transport;
  return a.AcpCommand.empty() ? "cli" : "acp-stdio";
}

}  // namespace fl::model
