/*
 * Checks agent records, the shared agent collections, the provider table and the fixed prompt
 * texts. The record tests fill an Agent by hand and look at the model, effort and mode it settles
 * on and at its JSON form in both directions. The collection tests publish agents into a
 * process-wide list and id map, then read them through lookups, a snapshot or directly under the
 * shared lock. That state outlives a test, so both collection tests end by publishing an empty
 * list.
 */
#include <gtest/gtest.h>

#include <thread>

#include "model/agent.h"
#include "model/providers.h"

using namespace fl::model;

namespace {
AgentModel M(std::string id, bool def = false) { return AgentModel{id, id + " name", def}; }
}  // namespace

TEST(AgentRecords, ModelChoice) {
  struct Case {
    const char* name;
    std::string preferred;
    std::vector<AgentModel> models;
    std::string wantDefault, wantBase;
  };
  // DefaultModelID takes the preferred id, then the first flagged model, then the first model,
  // then an empty string. BaseModelID follows the same steps but skips the preferred id. The
  // preferred id is not checked against the list: "m1" and "p" are returned although no model
  // carries them.
  std::vector<Case> cases = {
      {"preferred wins over flagged default", "m1", {M("a"), M("b", true)}, "m1", "b"},
      {"flagged default", "", {M("a"), M("b", true)}, "b", "b"},
      {"no flag takes first", "", {M("a"), M("b")}, "a", "a"},
      {"first flagged of two", "", {M("a"), M("b", true), M("c", true)}, "b", "b"},
      {"no models", "", {}, "", ""},
      {"no models with preferred", "p", {}, "p", ""},
  };
  for (const auto& c : cases) {
    Agent a;
    a.PreferredModel = c.preferred;
    a.Models = c.models;
    EXPECT_EQ(a.DefaultModelID(), c.wantDefault) << c.name;
    EXPECT_EQ(a.BaseModelID(), c.wantBase) << c.name;
  }
}

TEST(AgentRecords, EffortModeAndACP) {
  Agent a;
  a.ThinkingEffort = "high";
  EXPECT_EQ(a.EffectiveThinkingEffort(), "high");
  // The preferred effort overrides the plain one as soon as it is set, so "high" gives way to
  // "low".
  a.PreferredThinkingEffort = "low";
  EXPECT_EQ(a.EffectiveThinkingEffort(), "low");
  EXPECT_EQ(a.EffectiveModeID(), "");
  a.PreferredMode = "plan";
  EXPECT_EQ(a.EffectiveModeID(), "plan");
  a.Transport = "acp-stdio";
  EXPECT_FALSE(a.SupportsACP());  // the transport alone does not make an ACP agent
  a.AcpCommand = "kimi acp";
  EXPECT_TRUE(a.SupportsACP());
}

TEST(AgentRecords, JSONKeyOrderAndOmissions) {
  Agent a;
  a.ID = "claude";
  a.Name = "Claude";
  a.Backend = "claude";
  a.Models = {M("opus", true)};
  a.ModelsAutoDetected = true;
  a.Transport = "cli";
  a.SortOrder = 3;
  auto j = ToJSON(a);
  std::vector<std::string> keys;
  // Collects the keys in iteration order. This only works if ToJSON returns an ordered JSON type,
  // because plain nlohmann::json sorts its keys.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  std::vector<std::string> want = {"id", "name", "icon", "specialty", "backend", "models", "command",
                                   "thinkingEffort", "thinkingEffortLevels", "preferredMode",
                                   "preferredModel", "preferredThinkingEffort", "systemPrompt",
                                   "transport", "customSystemPrompt", "canRefreshModels", "source",
                                   "sortOrder"};
  EXPECT_EQ(keys, want);  // acpCommand left out when empty, ModelsAutoDetected never written
  EXPECT_EQ(j["models"].dump(), R"([{"id":"opus","name":"opus name","default":true}])");

  a.AcpCommand = "claude-acp";
  j = ToJSON(a);
  keys.clear();
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // With a command set, the key takes index 14, right after transport at 13, and
  // customSystemPrompt moves down by one.
  ASSERT_EQ(keys[14], "acpCommand");

  // Going through dump and parse tests the text form, not just the in-memory object.
  Agent back = AgentFromJSON(nlohmann::json::parse(j.dump()));
  EXPECT_EQ(back.ID, "claude");
  EXPECT_EQ(back.AcpCommand, "claude-acp");
  ASSERT_EQ(back.Models.size(), 1u);
  EXPECT_TRUE(back.Models[0].Default);
  EXPECT_EQ(back.SortOrder, 3);
  // A value of the wrong type throws; it does not fall back to a default sort order.
  EXPECT_THROW(AgentFromJSON(nlohmann::json::parse(R"({"sortOrder":"x"})")), nlohmann::json::exception);
}

TEST(AgentCollections, PublishLookupAndDefault) {
  // Starts from a known empty state. With no agents published, even a named id gives an empty
  // default.
  PublishAgents({});
  EXPECT_EQ(GetDefaultAgentID("claude"), "");
  Agent a, b;
  a.ID = "kimi";
  b.ID = "claude";
  PublishAgents({a, b});
  EXPECT_EQ(GetDefaultAgentID("claude"), "claude");
  // An unknown or empty id falls back to the first published agent, here "kimi".
  EXPECT_EQ(GetDefaultAgentID("gone"), "kimi");
  EXPECT_EQ(GetDefaultAgentID(""), "kimi");
  ASSERT_TRUE(LookupAgent("claude").has_value());
  EXPECT_FALSE(LookupAgent("nope").has_value());
  auto snap = AgentsSnapshot();
  ASSERT_EQ(snap.size(), 2u);
  EXPECT_EQ(snap[0].ID, "kimi");
  {
    // The list and map are read in place, not copied, so the shared lock must be held for as long
    // as they are used.
    std::shared_lock lk(ConfigMu());
    EXPECT_EQ(AgentList().size(), AgentByID().size());
    EXPECT_EQ(AgentList()[1].get(), AgentByID()["claude"].get());  // same records
  }
  PublishAgents({});
}

TEST(AgentCollections, ReadersSeeWholePairsWhileWritersReplace) {
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::thread reader([&] {
    while (!stop) {
      std::shared_lock lk(ConfigMu());
      // Both sizes are read under one lock, so they must come from the same publish. The reader
      // counts mismatches and leaves the verdict to the main thread.
      if (AgentList().size() != AgentByID().size()) ++mismatches;
    }
  });
  for (int i = 0; i < 500; ++i) {
    // Sizes cycle through 0 to 4, so each publish changes the size and a half-replaced pair would
    // show up as unequal counts.
    std::vector<Agent> v(i % 5);
    // The ids must be distinct: duplicates would make the map smaller than the list without any
    // race.
    for (size_t k = 0; k < v.size(); ++k) v[k].ID = "a" + std::to_string(k);
    PublishAgents(v);
  }
  stop = true;
  reader.join();
  EXPECT_EQ(mismatches, 0);
  PublishAgents({});
}

TEST(Providers, RegistryAndLookup) {
  // Adding or removing a provider means changing this count as well.
  EXPECT_EQ(ProviderRegistry().size(), 27u);
  for (const auto& [id, p] : ProviderRegistry()) {
    EXPECT_EQ(id, p.ID);
    EXPECT_TRUE(p.SupportsCLI) << id;
  }
  EXPECT_FALSE(FindProviderSpec("OpenAI").has_value());
  EXPECT_FALSE(FindProviderSpec("").has_value());
  auto m = FindProviderSpec("moonshotai-cn");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->EnvVar, "MOONSHOT_API_KEY");
  auto b = FindProviderSpec("amazon-bedrock");
  ASSERT_TRUE(b);
  // A provider may have neither a key variable nor a chat endpoint, so users of the spec must cope
  // with empty strings.
  EXPECT_EQ(b->EnvVar, "");
  EXPECT_EQ(b->ChatEndpoint, "");
  auto g = FindProviderSpec("groq");
  ASSERT_TRUE(g);
  EXPECT_NE(g->ChatEndpoint.find("/openai/v1/chat/completions"), std::string::npos);
  EXPECT_EQ(g->APIFormat, "openai");
  auto a = FindProviderSpec("anthropic");
  EXPECT_EQ(a->ModelsEndpoint, "");
  // SupportsCLI is true here yet does not appear in the JSON.
  EXPECT_EQ(ToJSON(*a).dump(), R"({"id":"anthropic","name":"Anthropic","envVar":"ANTHROPIC_API_KEY"})");
}

TEST(Prompts, FixedTexts) {
  const auto& c = BuildCommonPrompt();
  // With a start position of 0, rfind can match only at index 0, which makes this a prefix test.
  EXPECT_EQ(c.rfind("## User Interaction (Highest Priority)", 0), 0u);
  EXPECT_NE(c.find("Plain text questions are FORBIDDEN."), std::string::npos);
  EXPECT_NE(c.find("NEVER call the AskUserQuestion tool — it fails in headless CLI."), std::string::npos);
  EXPECT_NE(c.find("## Media Generation"), std::string::npos);
  EXPECT_NE(c.find("/api/local-file/"), std::string::npos);
  EXPECT_EQ(c.substr(c.size() - std::string("special characters in paths.").size()),
            "special characters in paths.");
  const auto& m = BuildMediaPrompt();
  EXPECT_EQ(m.rfind("## Media File Handling", 0), 0u);
  // 19 is the length of the expected ending, so change the two together.
  EXPECT_EQ(m.substr(m.size() - 19), "ask what they want.");
  for (const std::string* s : {&c, &m}) {
    // The cast is needed because isspace is undefined for negative char values, such as UTF-8
    // bytes where char is signed.
    EXPECT_FALSE(isspace((unsigned char)s->front()));
    EXPECT_FALSE(isspace((unsigned char)s->back()));
  }
}
