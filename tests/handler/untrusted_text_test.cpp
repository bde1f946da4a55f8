// Every check or parser that reads text a client or an agent program sends,
// fed a megabyte shaped the worst way for it. They once used the standard
// regular expressions, whose matcher recurses once per character: a name of
// 60,000 characters overflowed a handler's stack and killed the server. Each
// row must come back (on this thread's ordinary stack) with the right answer.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "ai/backends/claude/claude.h"
#include "ai/backends/codex/codex.h"
#include "ai/backends/deepseek/deepseek.h"
#include "ai/backends/opencode/opencode.h"
#include "ai/backends/pi/pi.h"
#include "ai/backends/qoder/qoder.h"
#include "ai/backends/vecli/vecli.h"
#include "git/parse.h"
#include "workspace/outline.h"

namespace fl {
namespace {

constexpr size_t kMB = 1024 * 1024;

std::string ids(const std::vector<model::AgentModel>& models) {
  std::string out;
  for (const auto& m : models) out += (out.empty() ? "" : ",") + std::to_string(m.ID.size()) + ":" + m.ID.substr(0, 8);
  return out;
}

TEST(UntrustedText, AMegabyteOfEachPatternsWorstInput) {
  const std::string run(kMB, 'a');
  const std::string half(kMB / 2, 'b');
  const std::string digits(kMB, '7');
  struct Row {
    std::string name;
    std::function<std::string()> check;
    std::string want;
  } rows[] = {
      {"ref name of one long part", [&] { return std::to_string(git::isValidGitRefName(run)); }, "0"},
      {"ref name of many short parts",
       [&] {
         std::string s;
         while (s.size() < kMB) s += "ab/";
         return std::to_string(git::isValidGitRefName(s + "c"));
       },
       "0"},
      {"ref name at the limits",
       [&] {
         std::string part(git::kMaxRefComponentBytes, 'x');
         std::string longest = part + "/" + part + "/" + part + "/" + std::string(254, 'y') + "/y";
         EXPECT_EQ(longest.size(), git::kMaxRefNameBytes);
         return std::to_string(git::isValidGitRefName(longest)) + std::to_string(git::isValidGitRefName(longest + "z")) +
                std::to_string(git::isValidGitRefName(part + "x"));
       },
       "100"},
      {"commit id of hex digits", [&] { return std::to_string(git::isValidGitSHA(std::string(kMB, 'f'))); }, "0"},
      {"shortstat with a megabyte of digits",
       [&] { return std::to_string(git::parseFileCountFromShortstat(digits + " files changed")); }, "0"},
      {"shortstat of repeated words",
       [&] {
         std::string s;
         while (s.size() < kMB) s += " file";
         return std::to_string(git::parseFileCountFromShortstat(s + " 3 files changed"));
       },
       "3"},
      {"codex model id of digits", [&] { return ids(ai::codexModelsFromStrings({"gpt-5." + digits, "gpt-5.4"})); },
       "7:gpt-5.4"},
      {"claude model id of digits",
       [&] { return ids(ai::claudeModelsFromStrings({"claude-opus-4-" + digits, "claude-opus-4-1"}, {})); },
       "15:claude-o"},
      {"vecli registry with a long id",
       [&] { return ids(ai::vecliModelsFromBundle("MODEL_REGISTRY = [{id: \"" + run + "\"}, {id: \"m2\"}];")); },
       std::to_string(kMB) + ":aaaaaaaa,2:m2"},
      {"vecli registry with an unclosed quote",
       [&] { return ids(ai::vecliModelsFromBundle("MODEL_REGISTRY = [{id:" + std::string(kMB, ' ') + "\"" + run + "}];")); },
       ""},
      {"pi listing of two long words", [&] { return ids(ai::ParsePiModels(half + " " + half + "\n")); },
       std::to_string(kMB + 1) + ":bbbbbbbb"},
      {"pi listing of one long word", [&] { return ids(ai::ParsePiModels(run)); }, ""},
      {"qoder key with a long name",
       [&] {
         nlohmann::json j{{"texts", {{"modelSelector.item." + run, "Long"}, {"modelSelector.item.m2", "M2"}}}};
         return ids(ai::qoderModelsFromTexts(j.dump()));
       },
       std::to_string(kMB) + ":aaaaaaaa,2:m2"},
      {"opencode listing of slashes", [&] { return ids(ai::parseOpenCodeModels(std::string(kMB, '/'))); },
       std::to_string(kMB) + ":////////"},
      {"opencode listing without a slash", [&] { return ids(ai::parseOpenCodeModels(run + "\np/m")); }, "3:p/m"},
      {"deepseek listing with a long provider",
       [&] { return ids(ai::parseDeepSeekModels("* m1 (" + std::string(kMB, ')') + "\n  m2 (deepseek)\n")); },
       "11:deepseek"},
      {"deepseek default of parentheses",
       [&] {
         auto models = ai::parseDeepSeekModels("Available models (default: " + std::string(kMB, ')') +
                                               "\n  m1 (deepseek)\n  m2 (deepseek)\n");
         int defaults = 0;
         for (const auto& m : models) defaults += m.Default;
         return ids(models) + " defaults " + std::to_string(defaults);
       },
       "11:deepseek,11:deepseek defaults 0"},
      {"outline of a long identifier",
       [&] {
         auto r = workspace::ExtractSymbols("a.js", "function " + std::string(kMB - 100, 'r') + "() {}\nrequire();\n");
         return r.symbols ? std::to_string(r.symbols->size()) + ":" + r.symbols->at(0).name.substr(0, 3) : "null";
       },
       "1:rrr"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(r.check(), r.want);
  }
}

TEST(UntrustedText, OutlinePatternsAreWordSets) {
  struct Row {
    std::string pattern;
    std::optional<std::vector<std::string>> want;
  } rows[] = {
      {"^(require)$", std::vector<std::string>{"require"}},
      {"^(a|b_2|C)$", std::vector<std::string>{"a", "b_2", "C"}},
      {"^word$", std::vector<std::string>{"word"}},
      {"^(a|)$", std::nullopt},
      {"^(a.b)$", std::nullopt},
      {"require", std::nullopt},
      {"^(a)|(b)$", std::nullopt},
      {"^$", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.pattern);
    EXPECT_EQ(workspace::WholeWordAlternatives(r.pattern), r.want);
  }
}

}  // namespace
}  // namespace fl
