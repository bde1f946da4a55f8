// The agents table store: upsert, patch, duplicate, delete and the prompt
// migration, on a fresh database per test.
#include <gtest/gtest.h>

#include <regex>

#include "ai/ai_test_util.h"
#include "model/agent.h"
#include "service/agents_store.h"
#include "support/db_fixture.h"

using namespace fl;
using fl::ai::testutil::LogRecorder;

namespace {

// Drives the store functions against a real agents table and reads single columns back with plain
// SQL, so the stored text itself is checked and not a value parsed again. SaveAgent works on a
// locked writer, while patching, duplicating, deleting and migrating take the database.
// Duplicating also depends on the registry of published agents, from which it takes its source.
// That registry is shared by the process, so the fixture empties it before the database is torn
// down.
class AgentsStoreTest : public fl::test::DbTest {
 protected:
  void TearDown() override {
    model::PublishAgents({});
    DbTest::TearDown();
  }
  // Leaves transport, models, levels and prompts empty; the tests of derived values rely on that.
  static model::Agent agent(const std::string& id) {
    model::Agent a;
    a.ID = id;
    a.Name = "Agent " + id;
    a.Backend = "claude";
    a.Source = "manual";
    return a;
  }
  // The column name is spliced into the statement and must be a plain literal; only the id is
  // bound.
  std::string col(const std::string& column, const std::string& id) {
    return Text("SELECT " + column + " FROM agents WHERE id = ?", {id});
  }
};

TEST_F(AgentsStoreTest, SaveStoresDerivedColumns) {
  struct Case {
    const char* name;
    std::string transport, acp;
    std::vector<std::string> levels;
    std::vector<model::AgentModel> models;
    std::string wantTransport, wantLevels, wantModels;
  };
  // An empty transport is derived: acp-stdio if there is an ACP command, otherwise cli. A given
  // one wins even beside an ACP command. Empty levels are stored as null but empty models as [],
  // and readers of these columns meet both forms.
  std::vector<Case> cases = {
      {"acp command, no transport", "", "claude --acp", {}, {}, "acp-stdio", "null", "[]"},
      {"no acp command, no transport", "", "", {}, {}, "cli", "null", "[]"},
      {"explicit transport kept", "cli", "x --acp", {"low", "high"}, {}, "cli", R"(["low","high"])", "[]"},
      {"models as objects", "", "", {}, {{"m1", "M1", true}}, "cli", "null",
       R"([{"id":"m1","name":"M1","default":true}])"},
  };
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].name);
    // All cases share one database, so each gets its own id and inserts a row instead of updating
    // the previous one.
    auto a = agent("a" + std::to_string(i));
    a.Transport = cases[i].transport;
    a.AcpCommand = cases[i].acp;
    a.ThinkingEffortLevels = cases[i].levels;
    a.Models = cases[i].models;
    // An empty error text means success.
    ASSERT_EQ(service::SaveAgent(database.LockedWriter(), a).error(), "");
    EXPECT_EQ(col("transport", a.ID), cases[i].wantTransport);
    EXPECT_EQ(col("thinking_effort_levels", a.ID), cases[i].wantLevels);
    EXPECT_EQ(col("models", a.ID), cases[i].wantModels);
  }
}

TEST_F(AgentsStoreTest, SaveOfExistingIdKeepsCreatedAtAndCacheColumns) {
  auto a = agent("a");
  ASSERT_EQ(service::SaveAgent(database.LockedWriter(), a).error(), "");
  // Both dates are moved far back because CURRENT_TIMESTAMP counts whole seconds: two saves in a
  // row could otherwise carry the same time and prove nothing. The modes are written by SQL, so a
  // save that replaced the whole row would lose them.
  database.WriteExec(
      "UPDATE agents SET created_at = '2020-01-01 00:00:00', updated_at = '2020-01-01 00:00:00', "
      "acp_available_modes = '[{\"id\":\"plan\"}]' WHERE id = 'a'");
  a.Name = "Renamed";
  ASSERT_EQ(service::SaveAgent(database.LockedWriter(), a).error(), "");
  EXPECT_EQ(col("name", "a"), "Renamed");
  EXPECT_EQ(col("created_at", "a"), "2020-01-01 00:00:00");
  EXPECT_NE(col("updated_at", "a"), "2020-01-01 00:00:00");
  EXPECT_EQ(col("acp_available_modes", "a"), "[{\"id\":\"plan\"}]");
}

TEST_F(AgentsStoreTest, PatchBuildsOneStatementInFieldOrder) {
  service::AgentPatch none;
  // Without any field there is no statement at all, not one that merely touches updated_at.
  EXPECT_TRUE(service::BuildAgentPatch("a", none).sql.empty());

  service::AgentPatch sort;
  sort.SortOrder = 7;
  auto st = service::BuildAgentPatch("a", sort);
  EXPECT_EQ(st.sql, "UPDATE agents SET sort_order = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?");
  // The value and the id; the timestamp is part of the SQL and takes no argument.
  ASSERT_EQ(st.args.size(), 2u);

  // Name is set first here but comes third in the statement: the builder fixes the order, not the
  // caller. Arguments follow the same order, so index 1 is the transport and index 4 the combined
  // prompt.
  service::AgentPatch many;
  many.Name = "N";
  many.PreferredMode = "plan";
  // An empty transport in a patch is stored as cli, as the check of argument 1 shows.
  many.Transport = "";
  many.CustomSystemPrompt = "be brief";
  st = service::BuildAgentPatch("a", many);
  EXPECT_EQ(st.sql,
            "UPDATE agents SET preferred_mode = ?, transport = ?, name = ?, custom_system_prompt = ?, "
            "system_prompt = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ?");
  EXPECT_EQ(st.args[1].Text(), "cli");
  // Nobody set system_prompt. It is added because the custom prompt changed, which keeps the two
  // columns in step.
  EXPECT_EQ(st.args[4].Text(), model::BuildCommonPrompt() + "\n\nbe brief");
  EXPECT_EQ(st.args.back().Text(), "a");
}

TEST_F(AgentsStoreTest, PatchWritesRowAndIgnoresUnknownId) {
  ASSERT_EQ(service::SaveAgent(database.LockedWriter(), agent("a")).error(), "");
  service::AgentPatch p;
  // Set but empty differs from not set: it clears the custom prompt and reduces system_prompt to
  // the common part.
  p.CustomSystemPrompt = "";
  p.Icon = "*";
  ASSERT_EQ(service::PatchAgentFields(database, "a", p).error(), "");
  EXPECT_EQ(col("custom_system_prompt", "a"), "");
  EXPECT_EQ(col("system_prompt", "a"), model::BuildCommonPrompt());
  EXPECT_EQ(col("icon", "a"), "*");
  // The update matches no row, and that counts as success; callers cannot learn from it whether
  // the agent exists.
  EXPECT_EQ(service::PatchAgentFields(database, "missing", p).error(), "");
}

// The blank line is a separator and appears only if both parts have text.
TEST_F(AgentsStoreTest, CombinedPromptRule) {
  EXPECT_EQ(service::CombineSystemPrompt("C", "own"), "C\n\nown");
  EXPECT_EQ(service::CombineSystemPrompt("C", ""), "C");
  EXPECT_EQ(service::CombineSystemPrompt("", "own"), "own");
  EXPECT_EQ(service::CombineSystemPrompt("", ""), "");
}

TEST_F(AgentsStoreTest, DuplicateCopiesFromMemoryAsManual) {
  // This agent is published but never saved, so the copy can only come from memory. Source and
  // ModelsAutoDetected are set to values the copy must not inherit.
  auto src = agent("claude");
  src.Source = "auto";
  src.CustomSystemPrompt = "own";
  src.Models = {{"m1", "M1", true}};
  src.ModelsAutoDetected = true;
  src.SortOrder = 3;
  model::PublishAgents({src});

  auto dup = service::DuplicateAgent(database, "claude", "My Claude");
  ASSERT_TRUE(dup) << dup.error();
  const model::Agent& copy = *dup;
  // The new id is the source id, "-copy-" and 13 digits.
  EXPECT_TRUE(std::regex_match(copy.ID, std::regex("claude-copy-[0-9]{13}"))) << copy.ID;
  EXPECT_EQ(copy.Source, "manual");
  EXPECT_FALSE(copy.ModelsAutoDetected);
  EXPECT_EQ(copy.SystemPrompt, model::BuildCommonPrompt() + "\n\nown");
  // Read from the table as well, since the returned agent alone would not prove that the row was
  // written.
  EXPECT_EQ(col("name", copy.ID), "My Claude");
  EXPECT_EQ(col("source", copy.ID), "manual");
  EXPECT_EQ(col("sort_order", copy.ID), "3");
  // The source had no levels: the copy has a list of its own, stored as [].
  EXPECT_EQ(col("thinking_effort_levels", copy.ID), "[]");
  EXPECT_EQ(col("models", copy.ID), R"([{"id":"m1","name":"M1","default":true}])");

  auto missing = service::DuplicateAgent(database, "nope", "x");
  EXPECT_EQ(missing.error(), "source agent nope not found");
}

TEST_F(AgentsStoreTest, DeleteRemovesStoredKeys) {
  ASSERT_EQ(service::SaveAgent(database.LockedWriter(), agent("a")).error(), "");
  // The key row is written by hand, as SaveAgent is given no keys here.
  database.WriteExec("INSERT INTO agent_api_keys (agent_id, provider, encrypted_key, key_nonce) VALUES ('a', 'p', 'x', 'y')");
  ASSERT_EQ(service::DeleteAgent(database, "a").error(), "");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agents"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM agent_api_keys"), 0);
  // Deleting an id that is already gone is no error, so a repeated delete is harmless to the
  // caller.
  EXPECT_EQ(service::DeleteAgent(database, "a").error(), "");
}

TEST_F(AgentsStoreTest, MigrationSplitsStoredPrompts) {
  const std::string common = model::BuildCommonPrompt();
  struct Row {
    const char* id;
    std::string system, wantOwn;
  };
  // The three outcomes: common text plus blank line is cut off and the rest kept, the bare common
  // text leaves nothing, and a prompt that does not start with it is taken over whole.
  std::vector<Row> rows = {
      {"prefixed", common + "\n\nbe brief", "be brief"},
      {"bare-common", common, ""},
      {"foreign", "something else", "something else"},
  };
  for (auto& r : rows)
    database.WriteExec("INSERT INTO agents (id, name, backend, system_prompt) VALUES (?, ?, 'claude', ?)", {r.id, r.id, r.system});
  // Created before the migration so that its log line is caught.
  LogRecorder logs;
  service::MigrateCustomSystemPrompt(database);
  for (auto& r : rows) EXPECT_EQ(col("custom_system_prompt", r.id), r.wantOwn) << r.id;
  // The count is of rows handled, not of prompts found: bare-common is among the three although
  // its own part is empty.
  EXPECT_EQ(logs.CountContaining("msg=\"migrated custom_system_prompt\" count=3"), 1u) << logs.All();

  // The row whose prompt is the bare common prompt still qualifies, and is
  // counted again at every start.
  LogRecorder again;
  // The other two rows now have a custom prompt of their own and are passed over, which leaves a
  // count of 1.
  service::MigrateCustomSystemPrompt(database);
  EXPECT_EQ(again.CountContaining("count=1"), 1u) << again.All();
}

}  // namespace
