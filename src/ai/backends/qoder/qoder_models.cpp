// Model discovery of the qoder kind: the texts file the program keeps in the home folder.
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "ai/backends/qoder/qoder.h"
#include "ai/discovery_util.h"
#include "log/log.h"
#include "platform/platform.h"

namespace fl::ai {

namespace fs = std::filesystem;
using model::AgentModel;

// The function-local tables are allocated once and never destroyed: a
// background refresh may still be using them while the process exits.

std::vector<AgentModel> qoderModelsFromTexts(const std::string& text) {
  // Matched against the whole name, so "lite" is dropped while a name such as "lite-2" passes this
  // test.
  static const std::set<std::string>& excluded = *new std::set<std::string>{"auto", "ultimate", "performance", "efficient", "lite"};
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(text);
  } catch (const std::exception& e) {
    log::Debug("qoder model discovery: failed to parse JSON", {{"error", e.what()}});
    return {};
  }
  // A root that is not an object takes the same exit as a missing "texts" key. The test below
  // relies on its order: the iterator is dereferenced only after the comparison with end().
  auto it = j.is_object() ? j.find("texts") : j.end();
  if (it == j.end() || !it->is_object() || it->empty()) {
    log::Debug("qoder model discovery: empty texts in JSON");
    return {};
  }
  auto endsWith = [](const std::string& s, const std::string& suf) {
    return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
  };
  std::vector<AgentModel> out;
  // nlohmann::json keeps object keys sorted, so models come out in name order and not in the order
  // of the file.
  for (auto& [k, v] : it->items()) {
    // "modelSelector.item.<name>", the name one line of at least one character.
    constexpr std::string_view kPrefix = "modelSelector.item.";
    // The prefix has 19 characters. A key of exactly that length has no name left and is refused
    // with "<=", which also keeps the substr below in range.
    if (k.size() <= kPrefix.size() || k.compare(0, kPrefix.size(), kPrefix) != 0) continue;
    std::string name = k.substr(kPrefix.size());
    if (name.find_first_of("\r\n") != std::string::npos) continue;
    // Keys under the same prefix also carry texts about a model:
    // "modelSelector.item.foo.description" yields "foo.description", which is no model. Any name
    // with a dot is refused for that reason.
    if (endsWith(name, ".description") || endsWith(name, ".markdownDescription") || excluded.count(name) ||
        name.rfind("experts-", 0) == 0 || name.rfind("quest-", 0) == 0 || endsWith(name, "_preview") ||
        name.find('.') != std::string::npos)
      continue;
    // A value that is not a string, or is empty, falls back to the name, so the display text is
    // never empty.
    std::string display = v.is_string() && !v.get<std::string>().empty() ? v.get<std::string>() : name;
    out.push_back({name, display, false});
  }
  if (!out.empty()) {
    // The default is the first name in sorted order among those that passed the filters; the
    // file's own order has no say.
    out[0].Default = true;
    log::Info("qoder model discovery succeeded", {{"models", out.size()}});
  }
  return out;
}

std::vector<AgentModel> DiscoverQoderModels() {
  std::string home = platform::UserHomeDir();
  if (home.empty()) {
    log::Debug("qoder model discovery: cannot determine home directory", {{"error", "$HOME is not defined"}});
    return {};
  }
  std::string path = (fs::path(home) / ".qoder" / ".auth" / "dynamic-texts.json").string();
  std::string text, err;
  // A file that cannot be read is logged at debug level and gives an empty list, the same result
  // as a file without usable models.
  if (!readWhole(path, text, err)) {
    log::Debug("qoder model discovery: dynamic-texts.json not found", {{"path", path}, {"error", err}});
    return {};
  }
  return qoderModelsFromTexts(text);
}

}  // namespace fl::ai
