// Model discovery of the deepseek kind: the program's model listing.
#include <algorithm>
#include <chrono>
#include <optional>

#include "ai/backends/deepseek/deepseek.h"
#include "ai/discovery_util.h"
#include "log/log.h"

namespace fl::ai {

using model::AgentModel;

// The function-local tables are allocated once and never destroyed: a
// background refresh may still be using them while the process exits.

namespace {

bool isWordChar(char c) { return !isBlank(c); }

// "(<text>)" at the start of a word: the text up to the word's last ")",
// at least one character; nullopt otherwise.
std::optional<std::string> parenthesised(std::string_view s, size_t at) {
  if (at >= s.size() || s[at] != '(') return std::nullopt;
  size_t n = runOf(s, at + 1, isWordChar);
  std::string_view w = s.substr(at + 1, n);
  size_t close = w.rfind(')');
  if (close == std::string_view::npos || close == 0) return std::nullopt;
  return std::string(w.substr(0, close));
}

struct ListedModel {
  std::string marker, model, provider;
};

// "[*] <model> (<provider>)" at the start of a line.
std::optional<ListedModel> listedModel(std::string_view l) {
  auto from = [&](size_t i, std::string marker) -> std::optional<ListedModel> {
    i += runOf(l, i, isBlank);
    size_t m = runOf(l, i, isWordChar);
    size_t gap = runOf(l, i + m, isBlank);
    if (m == 0 || gap == 0) return std::nullopt;
    auto provider = parenthesised(l, i + m + gap);
    if (!provider) return std::nullopt;
    return ListedModel{std::move(marker), std::string(l.substr(i, m)), std::move(*provider)};
  };
  if (!l.empty() && l[0] == '*')
    if (auto r = from(1, "*")) return r;
  return from(0, "");
}

// The default named in "Available models (default: <model>)".
std::string listedDefault(std::string_view out) {
  constexpr std::string_view kHead = "Available models (default:";
  for (size_t p = out.find(kHead); p != std::string_view::npos; p = out.find(kHead, p + 1)) {
    size_t i = p + kHead.size();
    i += runOf(out, i, isBlank);
    size_t n = runOf(out, i, isWordChar);
    std::string_view w = out.substr(i, n);
    size_t close = w.rfind(')');
    if (close != std::string_view::npos && close > 0) return std::string(w.substr(0, close));
  }
  return "";
}

}  // namespace

std::vector<AgentModel> parseDeepSeekModels(const std::string& out) {
  std::string current = listedDefault(out);
  std::vector<AgentModel> models;
  for (const auto& l : splitLines(out)) {
    auto m = listedModel(l);
    if (!m) continue;
    std::string marker = m->marker, model = m->model, provider = m->provider;
    std::string lower = provider;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    if (lower != "deepseek") continue;
    bool isDefault = marker == "*" || (!current.empty() && current == model) || (current.empty() && models.empty());
    std::string id = provider + "/" + model;
    models.push_back({id, id, isDefault});
  }
  return models;
}

std::vector<AgentModel> DiscoverDeepSeekModels() {
  auto deadline = std::chrono::steady_clock::now() + kListLimit;
  auto r = runListing("brindleap", "models", deadline, true);
  if (!r.ok) r = runListing("deepseek", "models", deadline, true);
  if (!r.ok) {
    log::Debug("deepseek model discovery: command failed", {{"error", r.error}});
    return {};
  }
  auto out = parseDeepSeekModels(r.out);
  if (out.empty()) {
    log::Debug("deepseek model discovery: no models parsed");
    return {};
  }
  log::Info("deepseek model discovery succeeded", {{"models", out.size()}});
  return out;
}

}  // namespace fl::ai
