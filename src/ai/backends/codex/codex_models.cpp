// Model discovery of the codex kind: the embedded model catalogue of the
// native program (or its printable strings), else a fixed list.
#include <sys/utsname.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "ai/backends/codex/codex.h"
#include "ai/discovery_util.h"
#include "log/log.h"
#include "platform/platform.h"

namespace fl::ai {

namespace fs = std::filesystem;
using model::AgentModel;

// The function-local tables are allocated once and never destroyed: a
// background refresh may still be using them while the process exits.

namespace {

const FixedModels kCodexDefaults = {{"gpt-5.5", "GPT-5.5", true}, {"gpt-5.4", "GPT-5.4", false}, {"gpt-5.4-mini", "GPT-5.4 Mini", false}};

int codexOrder(const std::string& id) {
  static const std::map<std::string, int>& order = *new std::map<std::string, int>{{"gpt-5.5", 0}, {"gpt-5.4", 1}, {"gpt-5.4-mini", 2}, {"o3", 3}, {"o4-mini", 4}};
  auto it = order.find(id);
  return it == order.end() ? -1 : it->second;
}

}  // namespace

std::string codexTargetTriple() {
  struct utsname u;
  std::string machine = uname(&u) == 0 ? u.machine : "x86_64";
  if (machine == "aarch64" || machine == "arm64") return "aarch64-unknown-linux-musl";
  return "x86_64-unknown-linux-musl";
}

namespace {

// "gpt-<digits>.<digits>" or "o3"/"o4", each optionally followed by "-mini".
bool isCodexModelID(std::string_view s) {
  if (s.size() >= 5 && s.substr(s.size() - 5) == "-mini") s.remove_suffix(5);
  if (s == "o3" || s == "o4") return true;
  if (s.substr(0, 4) != "gpt-") return false;
  size_t major = runOf(s, 4, isDigit);
  if (major == 0 || 4 + major >= s.size() || s[4 + major] != '.') return false;
  size_t minor = runOf(s, 5 + major, isDigit);
  return minor > 0 && 5 + major + minor == s.size();
}

}  // namespace

std::vector<AgentModel> codexModelsFromStrings(const std::vector<std::string>& strings) {
  std::vector<AgentModel> out;
  std::set<std::string> seen;
  for (const auto& s : strings) {
    if (s.empty() || (s[0] != 'g' && s[0] != 'o') || s.size() > 32) continue;
    if (!isCodexModelID(s) || seen.count(s)) continue;
    seen.insert(s);
    out.push_back({s, s, false});
  }
  std::stable_sort(out.begin(), out.end(), [](const AgentModel& a, const AgentModel& b) {
    int oa = codexOrder(a.ID), ob = codexOrder(b.ID);
    if (oa >= 0 && ob >= 0) return oa < ob;
    if (oa >= 0 || ob >= 0) return oa >= 0;
    return a.ID < b.ID;
  });
  if (!out.empty()) out[0].Default = true;
  return out;
}

std::vector<std::string> codexNativeCandidates(const std::string& wrapperScript) {
  std::string triple = codexTargetTriple();
  std::string platformPkg = triple.rfind("aarch64", 0) == 0 ? "codex-linux-arm64" : "codex-linux-x64";
  fs::path pkg = fs::path(wrapperScript).parent_path().parent_path();  // <npm root>/@openai/codex
  return {
      // The platform package beside the wrapper's (or nested under it when
      // npm could not hoist it): vendor/<target>/bin/codex.
      (pkg.parent_path() / platformPkg / "vendor" / triple / "bin" / "codex").string(),
      (pkg / "node_modules" / "@openai" / platformPkg / "vendor" / triple / "bin" / "codex").string(),
      // Older releases carried the program in the wrapper's own package.
      (pkg / "vendor" / triple / "codex" / "codex").string(),
  };
}

std::vector<AgentModel> codexModelsFromCatalogue(const std::vector<std::string>& slugs) {
  std::vector<AgentModel> out;
  for (const auto& s : slugs) out.push_back({s, s, false});
  if (!out.empty()) out[0].Default = true;
  return out;
}

std::vector<AgentModel> DiscoverCodexModels() {
  std::string path = platform::ResolveCLIPath("codex");
  if (path.empty()) return {};
  std::string native;
  std::error_code ec;
  for (const auto& c : codexNativeCandidates(path))
    if (fs::is_regular_file(c, ec)) {
      native = c;
      break;
    }
  if (!native.empty()) {
    // The program keeps its models in an embedded JSON catalogue whose
    // entries carry a "slug"; the printable-string match is the fallback
    // for programs without one. Prefixed so the two never share a cache.
    bool readable = true;
    auto found = cachedProgramScan("codex", native, [&]() -> std::optional<std::vector<std::string>> {
      std::vector<std::string> result;
      std::string err;
      bool ok = withMappedFile(native, [&](std::string_view d) {
        auto slugs = scanJSONStringValues(d, "slug", 64);
        if (!slugs.empty()) {
          for (auto& sl : slugs) result.push_back("slug:" + sl);
          return;
        }
        std::istringstream in{std::string(d)};
        result = platform::ExtractStringsFromReader(in, 4);
      }, &err);
      if (!ok) {
        log::Debug("codex model discovery: extract strings failed", {{"path", native}, {"error", err}});
        readable = false;
        return std::nullopt;
      }
      // Only what could be a model id is remembered.
      std::vector<std::string> kept;
      for (auto& r : result)
        if (r.rfind("slug:", 0) == 0 || (r.size() <= 32 && (r[0] == 'g' || r[0] == 'o'))) kept.push_back(std::move(r));
      return kept;
    });
    if (readable) {
      std::vector<std::string> slugs, strings;
      for (auto& f : found) {
        if (f.rfind("slug:", 0) == 0) slugs.push_back(f.substr(5));
        else strings.push_back(f);
      }
      if (!slugs.empty()) {
        auto out = codexModelsFromCatalogue(slugs);
        log::Info("codex model discovery (catalogue) succeeded", {{"models", out.size()}});
        return out;
      }
      if (auto out = codexModelsFromStrings(strings); !out.empty()) {
        log::Info("codex model discovery (strings) succeeded", {{"models", out.size()}});
        return out;
      }
    }
  }
  auto out = fixedCopy(kCodexDefaults, false);
  log::Info("codex model discovery: using hardcoded defaults", {{"models", out.size()}});
  return out;
}

}  // namespace fl::ai
