// Model discovery of the claude kind: printable strings of the program file,
// named by settings.json's model overrides, else a fixed list.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "ai/backends/claude/claude.h"
#include "ai/discovery_util.h"
#include "log/log.h"
#include "platform/platform.h"

namespace fl::ai {

namespace fs = std::filesystem;
using model::AgentModel;

// The function-local tables are allocated once and never destroyed: a
// background refresh may still be using them while the process exits.

namespace {

// Used when the program is not found and when a scan yields no model. These ids are date-stamped,
// a form claudeModelsFromStrings drops, so they never come out of a scan.
const FixedModels kClaudeDefaults = {{"claude-sonnet-4-20250514", "Claude Sonnet 4", false},
                               {"claude-opus-4-20250514", "Claude Opus 4", false},
                               {"claude-haiku-3-5-20241022", "Claude 3.5 Haiku", false}};

// The rank doubles as a membership test: isClaudeModelID takes -1 as an unknown family. A family
// added here needs a name in claudeFamilyName too, or its models are shown by their bare id.
int claudeFamilyOrder(const std::string& f) {
  if (f == "sonnet") return 0;
  if (f == "opus") return 1;
  if (f == "haiku") return 2;
  return -1;
}
std::string claudeFamilyName(const std::string& f) {
  if (f == "sonnet") return "Sonnet";
  if (f == "opus") return "Opus";
  if (f == "haiku") return "Haiku";
  return "";
}
// Takes what lies between the first and second hyphen: "claude-opus-4-1" gives "opus". With one
// hyphen it is all that follows, with none it is empty.
std::string claudeFamily(const std::string& id) {
  auto a = id.find('-');
  if (a == std::string::npos) return "";
  auto b = id.find('-', a + 1);
  return id.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
}

}  // namespace

// Goes by length alone: a hyphen-separated part of exactly eight characters counts, digits or not.
// "claude-opus-4-20250514" is true through its last part; "claude-opus-4-1" has parts of 6, 4, 1
// and 1 and is false.
bool claudeIsDateStamped(const std::string& id) {
  size_t start = 0;
  while (true) {
    size_t d = id.find('-', start);
    size_t len = (d == std::string::npos ? id.size() : d) - start;
    if (len == 8) return true;
    if (d == std::string::npos) return false;
    start = d + 1;
  }
}

// Maps model id to display name. A missing file, broken JSON or an entry that is not an object
// gives an empty map, so discovery goes on with the names it builds itself; a value that is not a
// string is skipped alone.
std::map<std::string, std::string> LoadClaudeModelOverrides() {
  std::map<std::string, std::string> out;
  std::string path = (fs::path(platform::ClaudeConfigDir()) / "settings.json").string();
  std::string text, err;
  if (!readWhole(path, text, err)) {
    log::Debug("claude model overrides: settings.json not found", {{"path", path}, {"error", err}});
    return out;
  }
  try {
    auto j = nlohmann::json::parse(text);
    auto it = j.find("modelOverrides");
    if (it == j.end() || !it->is_object()) return out;
    for (auto& [k, v] : it->items())
      if (v.is_string()) out[k] = v.get<std::string>();
  } catch (const std::exception& e) {
    log::Debug("claude model overrides: invalid JSON", {{"path", path}, {"error", e.what()}});
    // Drops what was collected before the exception, so a failed read never yields half of the
    // overrides.
    out.clear();
  }
  return out;
}

namespace {

// "claude-<sonnet|opus|haiku>-<digits>-<digits>".
bool isClaudeModelID(std::string_view s) {
  if (s.substr(0, 7) != "claude-") return false;
  s.remove_prefix(7);
  size_t dash = s.find('-');
  if (dash == std::string_view::npos || claudeFamilyOrder(std::string(s.substr(0, dash))) < 0) return false;
  s.remove_prefix(dash + 1);
  // For "claude-sonnet-4-5" the rest is now "4-5": a is 1, b is 1, and 1 + 1 + 1 equals its size
  // 3. "4" fails because a reaches the end, "4-5-x" because the sizes differ.
  size_t a = runOf(s, 0, isDigit);
  if (a == 0 || a >= s.size() || s[a] != '-') return false;
  size_t b = runOf(s, a + 1, isDigit);
  return b > 0 && a + 1 + b == s.size();
}

}  // namespace

std::vector<AgentModel> claudeModelsFromStrings(const std::vector<std::string>& strings,
                                                const std::map<std::string, std::string>& overrides) {
  std::vector<AgentModel> out;
  std::set<std::string> seen;
  for (const auto& s : strings) {
    if (s.compare(0, 7, "claude-") != 0 || s.size() > 64) continue;
    if (!isClaudeModelID(s) || seen.count(s) || claudeIsDateStamped(s)) continue;
    seen.insert(s);
    AgentModel m;
    m.ID = s;
    auto fam = claudeFamily(s);
    auto disp = claudeFamilyName(fam);
    if (!disp.empty()) {
      // Skips "claude-", the family and its hyphen: for "claude-opus-4-1" that is 7 + 4 + 1 = 12,
      // which leaves "4-1" and the name "Claude Opus 4.1".
      std::string rest = s.substr(7 + fam.size() + 1);
      std::replace(rest.begin(), rest.end(), '-', '.');
      m.Name = "Claude " + disp + " " + rest;
    } else {
      m.Name = s;
    }
    out.push_back(std::move(m));
  }
  // Sonnet, then opus, then haiku; within a family the ids descend as text, so "claude-opus-4-5"
  // stands before "claude-opus-4-1".
  std::sort(out.begin(), out.end(), [](const AgentModel& a, const AgentModel& b) {
    int oa = claudeFamilyOrder(claudeFamily(a.ID)), ob = claudeFamilyOrder(claudeFamily(b.ID));
    if (oa >= 0 && ob >= 0 && oa != ob) return oa < ob;
    return a.ID > b.ID;
  });
  // Runs after the sort because overrides change names, not ids. When two ids end up with one
  // name, the earlier in sort order stays.
  if (!overrides.empty()) {
    for (auto& m : out) {
      if (auto it = overrides.find(m.ID); it != overrides.end()) {
        m.Name = it->second;
        log::Debug("claude model override applied", {{"id", m.ID}, {"name", m.Name}});
      }
    }
    std::vector<AgentModel> kept;
    std::set<std::string> names;
    for (auto& m : out) {
      if (names.count(m.Name)) {
        log::Debug("claude model override dedup: dropping duplicate name", {{"id", m.ID}, {"name", m.Name}});
        continue;
      }
      names.insert(m.Name);
      kept.push_back(std::move(m));
    }
    out = std::move(kept);
  }
  // Marked last, once sorting and dropping are over, so the mark sits on the entry that really
  // ends up first.
  if (!out.empty()) out[0].Default = true;
  return out;
}

// A program that is not found, or one without a usable id, gives the fixed list; one that is found
// but cannot be read gives an empty list.
std::vector<AgentModel> DiscoverClaudeModels() {
  std::string path = platform::ResolveCLIPath("claude");
  if (path.empty()) {
    auto out = fixedCopy(kClaudeDefaults, true);
    log::Info("claude model discovery: binary not found, using defaults", {{"models", out.size()}});
    return out;
  }
  // The program file is hundreds of megabytes: only the printable runs that
  // begin with "claude-" are looked at (a memmem search over the mapped
  // file), and the result is remembered per path, size and modification
  // time so a later start does not read the file again.
  bool readable = true;
  // An empty result can mean a failed read or a file without matches, so the callback reports
  // failure through readable. With a remembered result the callback does not run and readable
  // stays true.
  std::vector<std::string> strings = cachedProgramScan("claude", path, [&]() -> std::optional<std::vector<std::string>> {
    std::vector<std::string> runs;
    std::string err;
    auto t0 = std::chrono::steady_clock::now();
    size_t bytes = 0;
    if (!withMappedFile(path, [&](std::string_view d) {
          bytes = d.size();
          runs = scanPrintableRunsWithPrefix(d, "claude-", 64);
        }, &err)) {
      log::Debug("claude model discovery: extract strings failed", {{"error", "open " + path + ": " + err}});
      readable = false;
      return std::nullopt;
    }
    log::Info("claude model discovery: program file scanned",
              {{"path", path}, {"bytes", bytes}, {"candidates", runs.size()},
               {"elapsed", std::chrono::steady_clock::now() - t0}});
    return runs;
  });
  if (!readable) return {};
  // The overrides are read on each call and not remembered with the scan, so an edit of
  // settings.json counts even when the program file is unchanged.
  auto out = claudeModelsFromStrings(strings, LoadClaudeModelOverrides());
  if (out.empty()) {
    out = fixedCopy(kClaudeDefaults, true);
    log::Info("claude model discovery: binary scan found nothing, using defaults", {{"models", out.size()}});
  }
  return out;
}

}  // namespace fl::ai
