// Agent discovery: model parsers of each kind, presence probes, the agents
// table synchronisation, agent files, the merge into the live list and the
// background refresh. Agent programs are small fake scripts on a PATH of the
// test's own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include <nlohmann/json.hpp>

#include "ai/ai_test_util.h"
#include "ai/backends/claude/claude.h"
#include "ai/backends/codebuddy/codebuddy.h"
#include "ai/backends/codex/codex.h"
#include "ai/backends/deepseek/deepseek.h"
#include "ai/backends/opencode/opencode.h"
#include "ai/backends/pi/pi.h"
#include "ai/backends/qoder/qoder.h"
#include "ai/backends/vecli/vecli.h"
#include "ai/backends/kinds.h"
#include "ai/discovery.h"
#include "ai/discovery_util.h"
#include "ai/plugins.h"
#include "model/agent.h"
#include "model/config.h"
#include "platform/platform.h"
#include "service/agents_store.h"
#include "db/database.h"
#include "support/support.h"

using namespace fl;
using namespace fl::ai;
using fl::ai::testutil::LogRecorder;
using model::AgentModel;
namespace fs = std::filesystem;

namespace {

// Folds each model into its id, with a star added when Default is set, so a single list comparison
// checks ids, order and default marks together. More than one entry may carry the star.
std::vector<std::string> ids(const std::vector<AgentModel>& ms) {
  std::vector<std::string> out;
  for (auto& m : ms) out.push_back(m.ID + (m.Default ? "*" : ""));
  return out;
}

// ---- parsers ------------------------------------------------------------------

TEST(ModelParsers, Claude) {
  // Eight inputs leave four. The plain word, the dated sonnet, the second claude-opus-4-1 and
  // claude-opus-4, which has no minor number, are all dropped. The result puts sonnet ids first,
  // then opus, then haiku, whatever the input order.
  auto got = claudeModelsFromStrings(
      {"claude-opus-4-1", "noise", "claude-sonnet-4-5", "claude-sonnet-4-20250514", "claude-haiku-4-5", "claude-opus-4-1",
       "claude-sonnet-4-10", "claude-opus-4"},
      {});
  EXPECT_EQ(ids(got), (std::vector<std::string>{"claude-sonnet-4-5*", "claude-sonnet-4-10", "claude-opus-4-1",
                                                 "claude-haiku-4-5"}));
  // Display names are derived from the id: the words are capitalised and the last two numbers are
  // joined with a dot, so claude-sonnet-4-5 reads Claude Sonnet 4.5.
  EXPECT_EQ(got[0].Name, "Claude Sonnet 4.5");
  EXPECT_EQ(got[2].Name, "Claude Opus 4.1");

  // Overrides naming two ids alike keep the first in sorted order; an
  // override for an id that was not found changes nothing.
  auto over = claudeModelsFromStrings({"claude-opus-4-1", "claude-sonnet-4-5", "claude-haiku-4-5"},
                                      {{"claude-sonnet-4-5", "Fast"}, {"claude-haiku-4-5", "Fast"}, {"claude-x-1-1", "X"}});
  EXPECT_EQ(ids(over), (std::vector<std::string>{"claude-sonnet-4-5*", "claude-opus-4-1"}));
  EXPECT_EQ(over[0].Name, "Fast");

  // An eight-digit last part counts as a date, while a short version number such as the 5 in 4-5
  // does not.
  EXPECT_TRUE(claudeIsDateStamped("claude-sonnet-4-20250514"));
  EXPECT_FALSE(claudeIsDateStamped("claude-sonnet-4-5"));
}

TEST(ModelParsers, Codex) {
  // The repeated o3 collapses to one and plain gpt-5 is left out, while gpt-5.4 moves to the front
  // as the default. Results need not follow input order: in the layout test below, o4-mini comes
  // out ahead of gpt-4.1 although it is read after it.
  EXPECT_EQ(ids(codexModelsFromStrings({"o3", "gpt-5.4", "gpt-4.1", "o3", "gpt-5", "gpt-4.1-mini"})),
            (std::vector<std::string>{"gpt-5.4*", "o3", "gpt-4.1", "gpt-4.1-mini"}));
  // The value depends on the machine, so both Linux triples are accepted and the actual one is
  // printed on failure.
  auto triple = codexTargetTriple();
  EXPECT_TRUE(triple == "x86_64-unknown-linux-musl" || triple == "aarch64-unknown-linux-musl") << triple;
}

TEST(ModelParsers, CodebuddyAndQoder) {
  // The auto entry is not offered as a model. m2 is a default through isDefault, and m1 is
  // expected to be one as well although its entry has no such flag.
  EXPECT_EQ(ids(codebuddyModelsFromProduct(
                R"({"models":[{"id":"auto"},{"id":"m1","name":"One"},{"id":"m2","isDefault":true}]})")),
            (std::vector<std::string>{"m1*", "m2*"}));
  // An entry called default is skipped just as auto is, which here leaves nothing. Text that is
  // not JSON also yields an empty list rather than an exception.
  EXPECT_TRUE(codebuddyModelsFromProduct(R"({"models":[{"id":"default"}]})").empty());
  EXPECT_TRUE(codebuddyModelsFromProduct("not json").empty());

  // Of these keys m1 and m2 survive. The auto item, the nested description key, the quest- and
  // _preview items and the key outside modelSelector.item are filtered out. The value of m2 is a
  // number, so its name falls back to the id.
  auto q = qoderModelsFromTexts(
      R"({"texts":{"modelSelector.item.auto":"A","modelSelector.item.pro.description":"d",
          "modelSelector.item.quest-1":"q","modelSelector.item.x_preview":"p","other.key":"o",
          "modelSelector.item.m1":"Model One","modelSelector.item.m2":7}})");
  // The size must be asserted first, because the loop below would pass on an empty list. The loop
  // looks at ids instead of positions, so the order of the two models is left open.
  ASSERT_EQ(q.size(), 2u);
  for (auto& m : q) EXPECT_EQ(m.Name, m.ID == "m1" ? "Model One" : "m2");
}

TEST(ModelParsers, VeCLI) {
  // The bundle is JavaScript source with unquoted keys, not JSON. It covers both spellings of the
  // id key, a nested id that must not replace the outer one, an entry without an id, and an id in
  // a later array that lies past the registry's closing bracket.
  std::string bundle =
      "var x = 1; const MODEL_REGISTRY = [ {modelid: \"v-1\", meta: {id: \"inner\"}, name: \"Vee One\"},\n"
      "  { name: \"No id\" }, {id:\"v-2\"} ]; const after = [{id: \"late\"}];";
  auto got = vecliModelsFromBundle(bundle);
  EXPECT_EQ(ids(got), (std::vector<std::string>{"v-1*", "v-2"}));
  EXPECT_EQ(got[0].Name, "Vee One");
  // Without a name in the entry, the id serves as the name.
  EXPECT_EQ(got[1].Name, "v-2");
  EXPECT_TRUE(vecliModelsFromBundle("no registry").empty());
  // An array that is never closed gives no models, even though its one entry is complete.
  EXPECT_TRUE(vecliModelsFromBundle("MODEL_REGISTRY = [ {id: \"a\"}").empty());
}

TEST(ModelParsers, ListingCommands) {
  // The heading names deepseek-reasoner as default while the star marks deepseek-chat, and both
  // are expected as defaults. The provider in brackets becomes the id prefix with its case kept,
  // and the openai line is left out.
  std::string ds =
      "Available models (default: deepseek-reasoner)\n"
      "* deepseek-chat (deepseek)\n"
      "  deepseek-reasoner (DeepSeek)\n"
      "  gpt-4o (openai)\n";
  auto d = parseDeepSeekModels(ds);
  EXPECT_EQ(ids(d), (std::vector<std::string>{"deepseek/deepseek-chat*", "DeepSeek/deepseek-reasoner*"}));

  // Lines must be a single provider/model word once trimmed. The heading has no slash, openai/gpt
  // 5 contains a blank, and the empty line is skipped. The first id kept is the default.
  EXPECT_EQ(ids(parseOpenCodeModels("Models list\n  anthropic/claude-sonnet-4-5  \nopenai/gpt 5\n\nopenai/o3\n")),
            (std::vector<std::string>{"anthropic/claude-sonnet-4-5*", "openai/o3"}));

  // The first two columns are joined with a slash and any further column is ignored. The heading
  // row and the row with a single word produce nothing.
  EXPECT_EQ(ids(ParsePiModels("provider  model  ctx\nanthropic claude-sonnet-4-5 200k\nsingle\nopenai gpt-5\n")),
            (std::vector<std::string>{"anthropic/claude-sonnet-4-5*", "openai/gpt-5"}));
}

// ---- programs, the table and the list -------------------------------------------

class DiscoveryDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registration is skipped when kinds already exist, since an earlier test in the same process
    // may have added them.
    if (AllSpecs().empty()) RegisterBuiltinKinds();
    RegisterBuiltinModelDiscovery("");
    prevPath_ = getenv("PATH") ? getenv("PATH") : "";
    prevHome_ = getenv("HOME") ? getenv("HOME") : "";
    fs::create_directories(bin());
    for (auto name : {"claude", "opencode", "pi"}) fs::copy_file(fs::path(FL_FAKES_DIR) / "agents" / name, bin() / name);
    // The test's folder comes first, so its fakes win over installed programs of the same name.
    // The system folders stay because the scripts need tools such as touch and sleep.
    setenv("PATH", (bin().string() + ":/usr/bin:/bin").c_str(), 1);
    setenv("HOME", dir.str().c_str(), 1);
    // A fatal failure here makes gtest skip the test body but still run TearDown, so the
    // environment is restored either way.
    ASSERT_TRUE(database.Open((dir.path() / "data").string(), true).ok());
  }
  void TearDown() override {
    // The published list lives outside the fixture, so without this the next test would start with
    // these agents still in it.
    model::PublishAgents({});
    database.Close();
    setenv("PATH", prevPath_.c_str(), 1);
    setenv("HOME", prevHome_.c_str(), 1);
  }
  fs::path bin() const { return dir.path() / "bin"; }
  void script(const std::string& name, const std::string& body) {
    auto p = dir.Write("bin/" + name, "#!/bin/sh\n" + body + "\n");
    chmod(p.c_str(), 0755);
  }
  // The column name is pasted into the statement because SQL cannot bind names; callers pass
  // literals. The id is bound as a parameter.
  std::string col(const std::string& c, const std::string& id) {
    return database.ReadRow("SELECT " + c + " FROM agents WHERE id = ?", {id}).Text(0);
  }
  // Order matters. Rows for found programs come first, then agent files add theirs, then models
  // are collected. Prompts are migrated before the merge, which needs them in place when it
  // composes the live list. The result of the first step is handed to the merge as well.
  void startupSequence() {
    auto& w = database.LockedWriter();
    auto present = SyncDiscoverAgentsDB(w);
    LoadYamlAgents(w, (dir.path() / "config").string());
    auto models = SyncDiscoverModels();
    service::MigrateCustomSystemPrompt(database);
    MergeDiscoveredDataDB(w, models, &present);
  }

  // Declared before the database so that it is destroyed after it: the folder must outlive the
  // files opened inside it.
  fl::test::TempDir dir;
  db::Database database;
  std::string prevPath_, prevHome_;
};

TEST_F(DiscoveryDBTest, PresenceProbe) {
  // Programs on PATH are present without being run: a slow starter never
  // holds up the start-up.
  std::string ran = (dir.path() / "slowpoke-ran").string();
  // Running this one would give a failing exit code, so its being reported as present shows that
  // only its existence counts.
  script("broken", "exit 3");
  script("slowpoke", "touch '" + ran + "'; sleep 30");
  struct Case {
    const char* name;
    bool present;
    // Null means that no log line at all is expected, not just that no warning is. The empty name
    // is absent yet silent.
    const char* warning;
  };
  std::vector<Case> cases = {
      {"claude", true, nullptr},
      {"broken", true, nullptr},
      {"slowpoke", true, nullptr},
      {"no-such-program", false, "CLI not found on PATH"},
      {"", false, nullptr},
  };
  for (auto& c : cases) {
    // A new recorder for each row keeps one row's log lines out of the next row's count.
    LogRecorder logs;
    EXPECT_EQ(CheckCLIExists(c.name), c.present) << c.name;
    if (c.warning) {
      EXPECT_EQ(logs.CountContaining(c.warning), 1u) << c.name << "\n" << logs.All();
    } else {
      EXPECT_EQ(logs.Lines().size(), 0u) << c.name << "\n" << logs.All();
    }
  }
  // The script touches this file before it sleeps, so even a run that was cut short would have
  // left it behind.
  EXPECT_FALSE(std::filesystem::exists(ran));
  EXPECT_EQ(CheckCLIPresent("").error(), "empty command");
  EXPECT_TRUE(CheckCLIPresent("broken").ok());
  EXPECT_EQ(CheckCLIPresent("nope").error(),
            "CLI \"nope\" not found on PATH: exec: \"nope\": executable file not found in $PATH");
}

TEST_F(DiscoveryDBTest, StartupCreatesRowsForInstalledPrograms) {
  // The fake answers just the models subcommand. Its starred line goes through the listing parser
  // and should come out as deepseek/deepseek-chat, marked default.
  script("deepseek", "case \"$1\" in models) echo '* deepseek-chat (deepseek)';; esac; exit 0");
  LogRecorder logs;
  startupSequence();

  auto agents = model::AgentsSnapshot();
  std::vector<std::string> got;
  for (auto& a : agents) got.push_back(a.ID);
  // Three of these come from the fakes copied in SetUp and deepseek from the script above. The
  // comparison covers the order of the live list too.
  EXPECT_EQ(got, (std::vector<std::string>{"claude", "deepseek", "opencode", "pi"}));

  // New automatic rows: descriptor texts, no command, sort order 0.
  EXPECT_EQ(col("source", "claude"), "auto");
  EXPECT_EQ(col("command", "claude"), "");
  EXPECT_EQ(col("sort_order", "pi"), "0");
  // Models from the fakes: claude from its program file, opencode and pi from
  // their listings, deepseek from its alternative program.
  auto byId = [&](const std::string& id) {
    // Returns a copy, or an empty agent when the id is missing, so a lost agent shows up as a
    // failed comparison rather than a crash.
    for (auto& a : agents)
      if (a.ID == id) return a;
    return model::Agent{};
  };
  EXPECT_EQ(ids(byId("claude").Models),
            (std::vector<std::string>{"claude-sonnet-4-5*", "claude-opus-4-1", "claude-haiku-4-5"}));
  EXPECT_EQ(ids(byId("opencode").Models), (std::vector<std::string>{"anthropic/claude-sonnet-4-5*", "openai/gpt-5.4"}));
  EXPECT_EQ(ids(byId("pi").Models), (std::vector<std::string>{"anthropic/claude-sonnet-4-5*", "openai/gpt-5.4"}));
  EXPECT_EQ(ids(byId("deepseek").Models), (std::vector<std::string>{"deepseek/deepseek-chat*"}));
  EXPECT_EQ(col("models_auto_detected", "pi"), "1");
  EXPECT_TRUE(byId("claude").CanRefreshModels);
  EXPECT_EQ(byId("claude").SystemPrompt, model::BuildCommonPrompt());
  // Effort levels follow the descriptor (null when it has none).
  const auto* spec = FindSpecByBackend("claude");
  ASSERT_TRUE(spec);
  EXPECT_EQ(byId("claude").ThinkingEffortLevels, spec->ThinkingEffortLevels);
  EXPECT_EQ(logs.CountContaining("auto-inserted agent to DB"), 4u) << logs.All();
}

TEST_F(DiscoveryDBTest, SynchronisationKeepsAutoRowsInLineAndLeavesManualOnes) {
  startupSequence();
  // Three changes are made between two start-ups: an automatic row is edited, a manual row is
  // added and an automatic row is deleted. The second start-up should undo the first and third and
  // leave the manual row alone.
  database.WriteExec("UPDATE agents SET name = 'Mine', transport = 'cli' WHERE id = 'claude'");
  database.WriteExec("INSERT INTO agents (id, name, backend, source) VALUES ('my-codex', 'Mine', 'codex', 'manual')");
  database.WriteExec("DELETE FROM agents WHERE id = 'pi'");
  startupSequence();
  const auto* spec = FindSpecByBackend("claude");
  EXPECT_EQ(col("name", "claude"), spec->Name);
  // Transport follows the descriptor: acp-stdio when it has an ACP command, otherwise cli.
  EXPECT_EQ(col("transport", "claude"), spec->AcpCommand.empty() ? "cli" : "acp-stdio");
  EXPECT_EQ(col("name", "my-codex"), "Mine");
  // A count of 1 means that no automatic row was added beside the manual one.
  EXPECT_EQ(database.ReadRow("SELECT COUNT(*) FROM agents WHERE backend = 'codex'").Int(0), 1) << "manual-only kind";
  EXPECT_EQ(col("source", "pi"), "auto") << "a deleted automatic agent comes back";

  // An uninstalled program keeps its row (every kind with a row is present).
  fs::remove(bin() / "opencode");
  startupSequence();
  EXPECT_EQ(col("source", "opencode"), "auto");
}

TEST_F(DiscoveryDBTest, AgentFiles) {
  // The letter prefixes fix the file name order. Both of the first two files claim id x, and the
  // checks below expect the first to win.
  dir.Write("config/agents/a-first.yaml",
            "id: x\nname: X Agent\nbackend: opencode\nsystem_prompt: be brief\nmodels:\n"
            "  - {id: m1, name: M1, default: true}\nsort_order: 5\n");
  dir.Write("config/agents/b-same-id.yaml", "id: x\nname: Second\nbackend: pi\n");
  dir.Write("config/agents/c-nomodels.yaml", "id: y\nbackend: opencode\n");
  dir.Write("config/agents/d-missing.yaml", "name: no id\nbackend: pi\n");
  dir.Write("config/agents/e-bad.yaml", "id: [unclosed\n");
  dir.Write("config/agents/f-wrongtype.yaml", "id: z\nbackend: pi\nmodels: 3\n");
  dir.Write("config/agents/ignored.yml", "id: yml\nbackend: pi\n");
  // A folder whose name ends like an agent file must be passed over; it adds to none of the log
  // counts checked below.
  fs::create_directories(dir.path() / "config/agents/folder.yaml");
  LogRecorder logs;
  startupSequence();

  EXPECT_EQ(col("name", "x"), "X Agent");
  EXPECT_EQ(col("source", "x"), "manual");
  EXPECT_EQ(col("models_auto_detected", "x"), "0");
  // Compared as exact text, so a change in key order or spacing of the stored JSON fails here.
  EXPECT_EQ(col("models", "x"), R"([{"id":"m1","name":"M1","default":true}])");
  EXPECT_EQ(col("sort_order", "x"), "5");
  EXPECT_EQ(col("models_auto_detected", "y"), "1");
  EXPECT_EQ(database.ReadRow("SELECT COUNT(*) FROM agents WHERE id IN ('z', 'yml')").Int(0), 0);
  EXPECT_EQ(logs.CountContaining("agent yaml missing id or backend"), 1u);
  // The two failures are the unclosed bracket and the file whose models is a number. The two loads
  // counted next are x and y.
  EXPECT_EQ(logs.CountContaining("failed to parse agent yaml"), 2u) << logs.All();
  EXPECT_EQ(logs.CountContaining("loaded agent from yaml config"), 2u);

  auto x = model::LookupAgent("x");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->Models.size(), 1u);
  EXPECT_EQ(x->SystemPrompt, model::BuildCommonPrompt() + "\n\nbe brief") << "own prompt migrated and composed";
  auto y = model::LookupAgent("y");
  ASSERT_TRUE(y);
  EXPECT_TRUE(y->Models.empty()) << "flagged rows are not filled by the merge";

  // The background refresh gives flagged agents their kind's list.
  RefreshModelCache(&database.LockedWriter());
  // The fake opencode lists two models, which now fill y. x has the same backend but brought its
  // own model, so its flag is 0 and it keeps its one.
  EXPECT_EQ(model::LookupAgent("y")->Models.size(), 2u);
  EXPECT_EQ(model::LookupAgent("x")->Models.size(), 1u);
  // The refresh must write the list back to the row, not just to the live agents.
  EXPECT_NE(col("models", "y"), "[]");

  // Editing a file after its row exists changes nothing.
  dir.Write("config/agents/a-first.yaml", "id: x\nname: Changed\nbackend: opencode\n");
  startupSequence();
  EXPECT_EQ(col("name", "x"), "X Agent");
}

TEST_F(DiscoveryDBTest, MissingAgentsFolderIsSilent) {
  LogRecorder logs;
  LoadYamlAgents(database.LockedWriter(), (dir.path() / "nowhere").string());
  EXPECT_EQ(logs.Lines().size(), 0u);
}

}  // namespace

// ---- program scans: fast search, cache, codex layouts ----------------------------------

namespace {

// A "program file": printable runs separated by non-printable bytes.
std::string binaryOf(const std::vector<std::string>& runs) {
  std::string out;
  for (const auto& r : runs) {
    // The length is given explicitly because the separator begins with a zero byte, which would
    // otherwise end the literal at once and add nothing.
    out += std::string("\x00\x01\xff", 3);
    out += r;
  }
  out += '\0';
  return out;
}

// Points PATH at a test folder and restores it on leaving scope. Declare it after the TempDir, so
// that PATH and the cache setting are reset before the folder is removed.
struct PathGuard {
  std::string old;
  explicit PathGuard(const std::string& dir) : old(getenv("PATH") ? getenv("PATH") : "") {
    setenv("PATH", (dir + ":/usr/bin:/bin").c_str(), 1);
  }
  ~PathGuard() {
    setenv("PATH", old.c_str(), 1);
    // The tests set the cache file themselves. Clearing it here keeps a later test from using a
    // path inside a deleted folder.
    SetProgramScanCacheFile("");
  }
};

}  // namespace

TEST(ProgramScan, PrefixSearchKeepsWhatAStringsScanKeeps) {
  // Covers the prefix in mid-run, a run shorter than the prefix, and one of 7 + 80 = 87
  // characters, over the limit of 64. The last id is appended after the closing zero byte, so
  // nothing terminates it but the end of the data.
  std::string data = binaryOf({"claude-sonnet-4-5", "xclaude-opus-4-1", "say claude-haiku-4-5", "claude-opus-4-1",
                               "cla", "claude-" + std::string(80, 'z'), "claude-haiku-4-5"}) +
                     "claude-sonnet-4-6";  // a run at the very end of the file
  std::istringstream in(data);
  std::vector<std::string> want;
  // The expected list comes from the general strings scan, filtered to runs that start with the
  // prefix and fit the limit. The fast search has to agree with it.
  for (auto& s : platform::ExtractStringsFromReader(in, 4))
    if (s.rfind("claude-", 0) == 0 && s.size() <= 64) want.push_back(s);
  EXPECT_EQ(scanPrintableRunsWithPrefix(data, "claude-", 64), want);
  // Pins the reference list itself, so the comparison above cannot pass with both sides empty or
  // wrong alike.
  EXPECT_EQ(want, (std::vector<std::string>{"claude-sonnet-4-5", "claude-opus-4-1", "claude-haiku-4-5",
                                            "claude-sonnet-4-6"}));
}

TEST(ProgramScan, JSONCatalogueSlugs) {
  // The catalogue is cut by separator bytes, so it cannot be parsed as one document. Blanks around
  // the colon are accepted and the repeated slug appears once. The last run yields nothing: a
  // number, a value with a blank, and a different key.
  std::string data = binaryOf({R"([{"slug":"gpt-6.3-astra","display":"x"},{"slug" : "gpt-5.6-sol"},)",
                               R"({"slug":"gpt-5.5"},{"slug":"gpt-6.3-astra"},{"slug":"codex-auto-review"}])",
                               R"("slug":42 "slug":"has space" "slugs":"no")"});
  EXPECT_EQ(scanJSONStringValues(data, "slug", 64),
            (std::vector<std::string>{"gpt-6.3-astra", "gpt-5.6-sol", "gpt-5.5", "codex-auto-review"}));
}

TEST(ProgramScan, ClaudeScanIsRememberedPerPathSizeAndTime) {
  fl::test::TempDir dir;
  PathGuard guard((dir.path() / "bin").string());
  SetProgramScanCacheFile((dir.path() / "data" / "cache" / "model-scan.json").string());
  auto prog = dir.Write("bin/claude", "#!/bin/sh\nexit 0\n" + binaryOf({"claude-opus-4-1", "claude-sonnet-4-5"}));
  // The file needs its execute bit to be found as a program on PATH.
  fs::permissions(prog, fs::perms::owner_all);

  EXPECT_EQ(ids(DiscoverClaudeModels()), (std::vector<std::string>{"claude-sonnet-4-5*", "claude-opus-4-1"}));
  auto cacheFile = dir.path() / "data" / "cache" / "model-scan.json";
  // The test never creates data/cache, so the first discovery has to make the folders as well as
  // the file.
  ASSERT_TRUE(fs::exists(cacheFile));

  // A later discovery reads the remembered result, not the program file.
  auto cache = nlohmann::json::parse(fl::test::ReadFile(cacheFile));
  // This id is not in the program file, so seeing it in the next result proves that the cache was
  // read.
  cache["claude"]["values"].push_back("claude-haiku-4-5");
  dir.Write("data/cache/model-scan.json", cache.dump());
  EXPECT_EQ(ids(DiscoverClaudeModels()),
            (std::vector<std::string>{"claude-sonnet-4-5*", "claude-opus-4-1", "claude-haiku-4-5"}));

  // A changed program (new size and time) is scanned again.
  dir.Write("bin/claude", "#!/bin/sh\nexit 0\n" + binaryOf({"claude-opus-4-7"}));
  auto t = fs::last_write_time(prog);
  // Moving the time forward five seconds guarantees a different stamp even if both writes fall
  // within the file system's time resolution. The planted id and the two old ones must then be
  // gone.
  fs::last_write_time(prog, t + std::chrono::seconds(5));
  EXPECT_EQ(ids(DiscoverClaudeModels()), (std::vector<std::string>{"claude-opus-4-7*"}));
}

TEST(ProgramScan, CodexNativeProgramInBothPackageLayouts) {
  std::string triple = codexTargetTriple();
  std::string platformPkg = triple.rfind("aarch64", 0) == 0 ? "codex-linux-arm64" : "codex-linux-x64";
  // Besides its four slugs the file holds gpt-5.4 and o3 as plain runs. The expected lists lack
  // both, so a catalogue, when found, is used instead of the strings scan.
  std::string catalogue =
      binaryOf({R"({"models":[{"slug":"gpt-6.3-astra","context":1},{"slug":"gpt-5.6-sol"},)",
                R"({"slug":"gpt-5.5"},{"slug":"codex-auto-review"}]})", "gpt-5.4", "o3"});
  struct Row {
    std::string name;
    std::string nativeRel;  // under lib/node_modules/@openai/
    std::string content;
    std::vector<std::string> want;
  };
  const std::vector<Row> rows = {
      {"platform package beside the wrapper, models from the catalogue",
       platformPkg + "/vendor/" + triple + "/bin/codex", catalogue,
       {"gpt-6.3-astra*", "gpt-5.6-sol", "gpt-5.5", "codex-auto-review"}},
      {"platform package nested in the wrapper's", "codex/node_modules/@openai/" + platformPkg + "/vendor/" + triple +
                                                       "/bin/codex",
       catalogue, {"gpt-6.3-astra*", "gpt-5.6-sol", "gpt-5.5", "codex-auto-review"}},
      {"older layout without a catalogue: the strings scan", "codex/vendor/" + triple + "/codex/codex",
       binaryOf({"gpt-4.1", "o4-mini", "gpt-5.4"}), {"gpt-5.4*", "o4-mini", "gpt-4.1"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Folder, PATH and cache file are new for each row, so a result remembered for one layout
    // cannot satisfy the next.
    fl::test::TempDir dir;
    PathGuard guard((dir.path() / "bin").string());
    SetProgramScanCacheFile((dir.path() / "data" / "cache" / "model-scan.json").string());
    // The wrapper contains no model ids, so the expected ones can come only from the native
    // program.
    auto script = dir.Write("lib/node_modules/@openai/codex/bin/codex.js", "#!/usr/bin/env node\n");
    fs::permissions(script, fs::perms::owner_all);
    fs::create_directories(dir.path() / "bin");
    // PATH leads to a link, as in an npm global install, so discovery has to follow it to the
    // wrapper's real folder before it can look for the native program nearby.
    fs::create_symlink(script, dir.path() / "bin" / "codex");
    dir.Write("lib/node_modules/@openai/" + row.nativeRel, row.content);
    EXPECT_EQ(ids(DiscoverCodexModels()), row.want);
    EXPECT_EQ(ids(DiscoverCodexModels()), row.want);  // the second time from the cache
  }
}
