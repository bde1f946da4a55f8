// The agent capability registry: merge, force and stale rules, state
// builders, copies for readers, and persistence in the agents table.
#include <gtest/gtest.h>

#include <thread>

#include "ai/ai_test_util.h"
#include "ai/capabilities.h"
#include "db/database.h"
#include "support/support.h"

using namespace fl;
using namespace fl::ai;
using fl::ai::testutil::LogRecorder;

namespace {

std::vector<ModeDef> modes(std::initializer_list<const char*> ids) {
  std::vector<ModeDef> out;
  for (auto id : ids) out.push_back({id, std::string(id) + " name"});
  return out;
}

class CapabilityTest : public ::testing::Test {
 protected:
  void TearDown() override { reg().WaitForSaves(); }
  AgentCapabilityRegistry& reg() { return *reg_; }
  std::shared_ptr<AgentCapabilityRegistry> reg_ = std::make_shared<AgentCapabilityRegistry>();
};

TEST_F(CapabilityTest, UpdateMergesButNeverEmpties) {
  AgentCapability first;
  first.AvailableModes = modes({"a", "b"});
  first.CachedUsageState = UsageState{10, 100, 0, ""};
  reg().Update("x", first);

  AgentCapability later;  // empty lists and absent fields change nothing
  later.AvailableCommands = {{"/help", "Help", ""}};
  later.LoadSession = false;
  reg().Update("x", later);

  auto got = reg().Get("x");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->AvailableModes, modes({"a", "b"}));
  EXPECT_EQ(got->AvailableCommands.size(), 1u);
  ASSERT_TRUE(got->CachedUsageState);
  EXPECT_EQ(got->CachedUsageState->Size, 100);
  EXPECT_FALSE(reg().GetLoadSession("x"));
  EXPECT_TRUE(got->LoadSession.has_value());

  // A first Update stores the record as it is, even an empty one.
  reg().Update("empty", AgentCapability{});
  ASSERT_TRUE(reg().Get("empty"));
  EXPECT_FALSE(reg().Get("empty")->HasData());
}

TEST_F(CapabilityTest, ForceUpdateOncePerProcessUntilStale) {
  reg().UpdateUsageState("x", UsageState{1, 50, 0, ""});
  EXPECT_TRUE(reg().ForceUpdateIfNeeded("x", modes({"a"}), {}, {}, {}, std::nullopt, true, std::nullopt));
  EXPECT_FALSE(reg().GetUsageState("x")) << "a forced record replaces the whole record";
  EXPECT_FALSE(reg().ForceUpdateIfNeeded("x", modes({"z"}), {}, {}, {}, std::nullopt, false, false));
  EXPECT_TRUE(reg().IsModeAvailable("x", "a"));
  EXPECT_FALSE(reg().IsModeAvailable("x", "z"));
  reg().MarkStale("x");
  EXPECT_TRUE(reg().ForceUpdateIfNeeded("x", modes({"z"}), {}, {}, {}, std::nullopt, false, false));
  EXPECT_TRUE(reg().IsModeAvailable("x", "z"));
}

TEST_F(CapabilityTest, ModeStateFromModesOrConfigOption) {
  ConfigOptionState cfg;
  cfg.CurrentID = "A";
  cfg.Options = {{"model", "Model", "model", {{"m", "M"}}}, {"mode", "Mode", "mode", {{"A", "Alpha"}, {"B", "Beta"}}}};
  reg().UpdateConfigState("c", cfg);

  struct Case {
    const char* agent;
    const char* current;
    bool want;
    std::string wantCurrent;
    size_t wantModes;
  };
  reg().UpdateModes("m", modes({"plan", "code"}));
  std::vector<Case> cases = {
      {"c", "", true, "A", 2},      {"c", "B", true, "B", 2}, {"m", "", true, "", 2},
      {"m", "code", true, "code", 2}, {"none", "", false, "", 0},
  };
  for (auto& c : cases) {
    auto st = reg().GetModeState(c.agent, c.current);
    ASSERT_EQ(st.has_value(), c.want) << c.agent << "/" << c.current;
    if (!st) continue;
    EXPECT_EQ(st->CurrentModeID, c.wantCurrent) << c.agent << "/" << c.current;
    EXPECT_EQ(st->AvailableModes.size(), c.wantModes);
  }
  // No option of category "mode": nothing.
  ConfigOptionState other;
  other.Options = {{"model", "Model", "model", {{"m", "M"}}}};
  reg().UpdateConfigState("o", other);
  EXPECT_FALSE(reg().GetModeState("o", ""));
  // Derived modes do not count as available modes.
  EXPECT_FALSE(reg().IsModeAvailable("c", "A"));
}

TEST_F(CapabilityTest, HasNewLists) {
  EXPECT_TRUE(reg().HasNewAvailableModes("x", modes({"a"})));
  EXPECT_FALSE(reg().HasNewAvailableModes("x", {}));
  reg().UpdateModes("x", modes({"a", "b"}));
  EXPECT_FALSE(reg().HasNewAvailableModes("x", modes({"b"})));
  EXPECT_TRUE(reg().HasNewAvailableModes("x", modes({"c"})));
  EXPECT_TRUE(reg().HasNewAvailableModels("x", {{"m", "M", false}}));
  reg().UpdateModels("x", {{"m", "M", false}});
  EXPECT_FALSE(reg().HasNewAvailableModels("x", {{"m", "other name", true}}));
  EXPECT_TRUE(reg().HasNewAvailableThinkingEfforts("x", {{"high", "High"}}));
}

TEST_F(CapabilityTest, ReadersGetCopies) {
  ConfigOptionState cfg;
  cfg.CurrentID = "A";
  cfg.Options = {{"mode", "Mode", "mode", {{"A", "Alpha"}}}};
  reg().UpdateConfigState("x", cfg);
  auto copy = reg().GetConfigState("x");
  ASSERT_TRUE(copy);
  copy->CurrentID = "changed by caller";
  EXPECT_EQ(reg().GetConfigState("x")->CurrentID, "A");
  EXPECT_TRUE(reg().SetConfigCurrentID("x", "B"));
  EXPECT_EQ(reg().GetConfigState("x")->CurrentID, "B");
  EXPECT_FALSE(reg().SetConfigCurrentID("none", "B"));

  // Readers and writers at once: every record read is whole.
  reg().UpdateModes("x", modes({"a", "b", "c"}));
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; i++) reg().UpdateModes("x", modes({"a", "b", "c"}));
    stop = true;
  });
  while (!stop) {
    auto st = reg().GetModeState("x", "");
    ASSERT_TRUE(st);
    ASSERT_EQ(st->AvailableModes.size(), 3u);
  }
  writer.join();
}

TEST_F(CapabilityTest, AnAgentWithoutAnIdCachesNothing) {
  // Connections of agents without an id must not share announcements
  // through the empty key.
  reg().UpdateModes("", modes({"a"}));
  AgentCapability full;
  full.AvailableCommands = {{"/init", "", ""}};
  full.LoadSession = true;
  EXPECT_FALSE(reg().ForceUpdate("", full));
  EXPECT_FALSE(reg().HasAvailableModes(""));
  EXPECT_TRUE(reg().GetCommands("").empty());
  EXPECT_FALSE(reg().GetLoadSession(""));
  EXPECT_TRUE(reg().HasNewAvailableModes("", modes({"a"})));
}

class CapabilityDBTest : public CapabilityTest {
 protected:
  void SetUp() override {
    CapabilityTest::SetUp();
    ASSERT_TRUE(database.Open(dir.str(), true).ok());
    database.WriteExec("INSERT INTO agents (id, name, backend, transport) VALUES ('acp', 'A', 'claude', 'acp-stdio')");
    database.WriteExec("INSERT INTO agents (id, name, backend, transport) VALUES ('cli', 'C', 'claude', 'cli')");
  }
  void TearDown() override {
    CapabilityTest::TearDown();
    database.Close();
  }
  // A registry that saves through the test database.
  void saveToDB() { reg_ = std::make_shared<AgentCapabilityRegistry>(&database.LockedWriter()); }
  std::string col(const std::string& c, const std::string& id = "acp") {
    return database.ReadRow("SELECT " + c + " FROM agents WHERE id = ?", {id}).Text(0);
  }
  fl::test::TempDir dir;
  db::Database database;
};

TEST_F(CapabilityDBTest, NothingSavedWithoutWriter) {
  reg().UpdateModes("acp", modes({"a"}));
  reg().WaitForSaves();
  EXPECT_EQ(col("acp_available_modes"), "[]");
}

// The App stops the saves before it closes the database: the one in flight
// lands, later changes stay in memory.
TEST_F(CapabilityDBTest, SavingStopsBeforeTheDatabaseCloses) {
  saveToDB();
  reg().UpdateModes("acp", modes({"a"}));
  reg().StopSaving();
  EXPECT_EQ(col("acp_available_modes"), R"([{"id":"a","name":"a name"}])");
  reg().UpdateModes("acp", modes({"b"}));
  reg().WaitForSaves();
  EXPECT_EQ(col("acp_available_modes"), R"([{"id":"a","name":"a name"}])");
  EXPECT_TRUE(reg().IsModeAvailable("acp", "b"));
}

TEST_F(CapabilityDBTest, SavedFormAndReload) {
  saveToDB();
  AgentCapability c;
  c.AvailableModes = modes({"plan"});
  c.AvailableModels = {{"m", "M", true}};
  c.CachedUsageState = UsageState{5, 200, 0.5, "USD"};
  c.ListSessions = true;
  reg().Update("acp", c);
  reg().WaitForSaves();
  EXPECT_EQ(col("acp_available_modes"), R"([{"id":"plan","name":"plan name"}])");
  EXPECT_EQ(col("acp_available_thinking_efforts"), "[]");
  EXPECT_EQ(col("acp_available_commands"), "[]");
  EXPECT_EQ(col("acp_config_options"), "");
  EXPECT_EQ(col("acp_load_session"), "0");
  EXPECT_EQ(col("acp_list_sessions"), "1");
  EXPECT_NE(col("acp_cached_usage_state"), "");

  // A later process loads what this one saved; models never travel.
  reg_ = std::make_shared<AgentCapabilityRegistry>();
  LogRecorder logs;
  reg().LoadFromDB(database.ReadPool());
  auto got = reg().Get("acp");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->AvailableModes, modes({"plan"}));
  EXPECT_TRUE(got->AvailableModels.empty());
  EXPECT_TRUE(got->HasData());
  EXPECT_FALSE(reg().GetLoadSession("acp"));
  EXPECT_TRUE(reg().GetListSessions("acp"));
  ASSERT_TRUE(reg().GetUsageState("acp"));
  EXPECT_EQ(reg().GetUsageState("acp")->Size, 200);
  EXPECT_FALSE(reg().Get("cli")) << "only acp-stdio rows are loaded";
  EXPECT_EQ(logs.CountContaining("loaded agent capability from DB"), 1u);
  // A loaded record does not block the first forced refresh.
  EXPECT_TRUE(reg().ForceUpdateIfNeeded("acp", {}, {}, {}, {}, std::nullopt, std::nullopt, std::nullopt));
}

TEST_F(CapabilityDBTest, LoadSkipsBadJsonAndEmptyUsage) {
  database.WriteExec(
      "UPDATE agents SET acp_available_modes = 'not json', acp_available_commands = '[]', "
      "acp_config_options = '{bad', acp_cached_usage_state = '{\"used\":1,\"size\":0}' WHERE id = 'acp'");
  reg().LoadFromDB(database.ReadPool());
  auto got = reg().Get("acp");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->AvailableModes.empty());
  EXPECT_FALSE(got->ConfigOptionState);
  EXPECT_FALSE(got->CachedUsageState);
  EXPECT_TRUE(got->HasData()) << "the session flags are known (false)";
}

TEST_F(CapabilityDBTest, LaterSnapshotIsNeverOverwrittenByEarlier) {
  saveToDB();
  // Many updates in a row, each starting its own save: whatever order the
  // saves run in, the row ends with the last state.
  for (int i = 0; i < 50; i++) reg().UpdateModes("acp", modes({("m" + std::to_string(i)).c_str()}));
  reg().WaitForSaves();
  EXPECT_EQ(col("acp_available_modes"), R"([{"id":"m49","name":"m49 name"}])");
}

}  // namespace
