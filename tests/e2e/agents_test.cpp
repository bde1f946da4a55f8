// End-to-end: agent discovery, the API-key vault across a password change and
// the capability cache across runs, against the real server binary with fake
// agent programs first on PATH and a temporary data folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <ctime>
#include <filesystem>

#include "ai/capabilities.h"
#include "model/config.h"
#include "service/api_keys.h"
#include "db/database.h"
#include "support/server_process.h"
#include "support/support.h"

using namespace fl;
using namespace fl::test;
namespace fs = std::filesystem;

namespace {

std::string today() {
  time_t t = time(nullptr);
  struct tm lt;
  localtime_r(&t, &lt);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &lt);
  return buf;
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

class AgentsE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin());
    for (auto name : {"claude", "opencode", "pi"}) fs::copy_file(fs::path(FL_FAKES_DIR) / "agents" / name, bin() / name);
    unsetenv("FERNLATHE_KEY_SECRET");
  }
  fs::path bin() const { return dir.path() / "bin"; }
  fs::path data() const { return dir.path() / "data"; }

  struct Run {
    std::string stderrText;
    std::string stdoutText;  // the banner
    std::string log;  // the day file
    int code = -2;
  };
  // One start and graceful stop of the server with this configuration.
  Run run(const std::string& configYaml) {
    dir.Write("config/config.yaml", configYaml);
    int port = FreePort();
    ServerProcess srv({.args = {"--data-dir", data().string(), "--port", std::to_string(port)},
                       .cwd = dir.str(),
                       .extraEnv = {"PATH=" + bin().string() + ":/usr/bin:/bin", "HOME=" + dir.str()}});
    Run r;
    EXPECT_TRUE(srv.WaitForPort(port)) << srv.Stderr();
    srv.Signal(SIGTERM);
    auto ex = srv.WaitExit();
    EXPECT_TRUE(ex);
    if (ex) r.code = ex->Code;
    r.stderrText = srv.Stderr();
    r.stdoutText = srv.Stdout();
    r.log = ReadFile(data() / "logs" / ("fernlathe-" + today() + ".log"));
    return r;
  }
  // Opens the database of the stopped server in this process.
  void openDB() {
    vault = std::make_unique<service::KeyVault>(database, data().string());
    ASSERT_TRUE(database.Open(data().string(), false).ok());
  }

  TempDir dir;
  db::Database database;
  // The stopped server's key vault, as of the last openDB.
  std::unique_ptr<service::KeyVault> vault;
};

TEST_F(AgentsE2E, InstalledProgramsAndAgentFilesBecomeAgents) {
  dir.Write("config/agents/x.yaml", "id: x\nname: Manual X\nbackend: pi\nmodels:\n  - {id: p/m, name: M}\n");
  auto r = run("log_level: debug\n");
  EXPECT_EQ(r.code, 0) << r.stderrText;
  EXPECT_EQ(count(r.log, "msg=\"agents loaded\" count=4"), 1u) << r.log;
  EXPECT_NE(r.log.find("msg=\"loaded agent from yaml config\" id=x file=x.yaml"), std::string::npos);
  EXPECT_NE(r.log.find("msg=\"default agent\" id=claude"), std::string::npos);

  // The banner lists every agent with its model count.
  EXPECT_EQ(count(r.stdoutText, "\u25CF "), 4u) << r.stdoutText;
  auto manual = r.stdoutText.find("Manual X");
  ASSERT_NE(manual, std::string::npos) << r.stdoutText;
  std::string line = r.stdoutText.substr(manual, r.stdoutText.find('\n', manual) - manual);
  EXPECT_NE(line.find("1 model"), std::string::npos) << line;
  EXPECT_EQ(line.find("1 models"), std::string::npos) << line;

  // The components stop in reverse order of their start.
  auto sig = r.stderrText.find("component=\"app workers\"");
  auto connStop = r.stderrText.find("component=\"agent connections\"");
  auto dbStop = r.stderrText.find("msg=\"stopping component\" component=database");
  auto logStop = r.stderrText.find("component=\"log file\"");
  ASSERT_NE(sig, std::string::npos) << r.stderrText;
  ASSERT_NE(dbStop, std::string::npos) << r.stderrText;
  ASSERT_NE(logStop, std::string::npos) << r.stderrText;
  EXPECT_LT(r.stderrText.find("msg=\"server stopped\""), sig);
  ASSERT_NE(connStop, std::string::npos) << r.stderrText;
  EXPECT_LT(sig, connStop);
  EXPECT_LT(connStop, dbStop);
  EXPECT_LT(dbStop, logStop);

  openDB();
  struct Want {
    const char* id;
    const char* source;
    const char* firstModel;
  };
  for (auto w : std::vector<Want>{{"claude", "auto", "claude-sonnet-4-5"},
                                  {"opencode", "auto", "anthropic/claude-sonnet-4-5"},
                                  {"pi", "auto", "anthropic/claude-sonnet-4-5"},
                                  {"x", "manual", "p/m"}}) {
    auto row = database.ReadRow("SELECT source, json_extract(models, '$[0].id') FROM agents WHERE id = ?", {w.id});
    ASSERT_TRUE(row.Found()) << w.id;
    EXPECT_EQ(row.Text(0), w.source) << w.id;
    EXPECT_EQ(row.Text(1), w.firstModel) << w.id;
  }
  EXPECT_EQ(database.ReadRow("SELECT COUNT(*) FROM agents").Int(0), 4);
  database.Close();
}

TEST_F(AgentsE2E, StoredKeySurvivesPasswordChange) {
  auto first = run("");
  ASSERT_EQ(first.code, 0);
  std::string generated = ReadFile(data() / "auto-password");
  ASSERT_FALSE(generated.empty());

  // A key stored while the generated password is the key material.
  openDB();
  ASSERT_EQ(vault->SaveAgentAPIKey(database.LockedWriter(), "pi", "anthropic", "", "sk-live-1").error(), "");
  database.Close();

  auto second = run("password: hunter2\n");
  EXPECT_EQ(second.code, 0) << second.stderrText;
  EXPECT_EQ(count(second.log, "msg=\"API key encryption rotated successfully\" keys=1"), 1u) << second.log;
  EXPECT_FALSE(fs::exists(data() / "auto-password"));

  openDB();
  auto k = vault->LoadAgentAnyAPIKey("pi");
  ASSERT_TRUE(k) << k.error();
  EXPECT_EQ(k->key, "sk-live-1");
  EXPECT_EQ(k->provider, "anthropic");
  database.Close();

  // Later starts have nothing to move.
  auto third = run("password: hunter2\n");
  EXPECT_EQ(count(third.log, "rotated successfully"), 1u) << "only the second run rotated";
}

TEST_F(AgentsE2E, FailedRotationKeepsOldKeyMaterial) {
  ASSERT_EQ(run("").code, 0);
  std::string generated = ReadFile(data() / "auto-password");
  openDB();
  ASSERT_EQ(vault->SaveAgentAPIKey(database.LockedWriter(), "claude", "anthropic", "", "sk-a").error(), "");
  ASSERT_EQ(vault->SaveAgentAPIKey(database.LockedWriter(), "pi", "openai", "", "sk-b").error(), "");
  // The second row cannot be rewritten: the whole move must be undone.
  database.WriteExec(
      "CREATE TRIGGER fail_pi BEFORE UPDATE ON agent_api_keys WHEN NEW.agent_id = 'pi' "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  database.Close();

  auto r = run("password: hunter2\n");
  EXPECT_EQ(r.code, 0) << r.stderrText;
  EXPECT_NE(r.log.find("msg=\"API key rotation failed, attempting rollback\" agent_id=pi provider=openai"),
            std::string::npos)
      << r.log;
  EXPECT_NE(r.log.find("msg=\"failed to re-encrypt stored API keys\""), std::string::npos);
  EXPECT_EQ(ReadFile(data() / "auto-password"), generated);

  openDB();
  EXPECT_EQ(vault->LoadAgentAnyAPIKey("claude").value_or({}).key, "sk-a");
  EXPECT_EQ(vault->LoadAgentAnyAPIKey("pi").value_or({}).key, "sk-b");
  // Once the fault is gone the next start completes the move.
  database.WriteExec("DROP TRIGGER fail_pi");
  database.Close();
  auto again = run("password: hunter2\n");
  EXPECT_NE(again.log.find("keys=2"), std::string::npos) << again.log;
  EXPECT_FALSE(fs::exists(data() / "auto-password"));
}

TEST_F(AgentsE2E, CapabilitiesWrittenByOneRunAreLoadedByTheNext) {
  ASSERT_EQ(run("").code, 0);
  // What the agent-protocol driver of a run stores for the claude agent
  // (an acp-stdio agent), through the registry's own save path.
  openDB();
  {
    ai::AgentCapabilityRegistry reg(&database.LockedWriter());
    reg.UpdateModes("claude", {{"default", "Default"}, {"plan", "Plan"}});
    reg.UpdateCommands("claude", {{"review", "Review the diff", ""}});
    reg.StopSaving();
  }
  database.Close();

  auto r = run("");
  EXPECT_NE(r.log.find("msg=\"loaded agent capability from DB\" agent=claude modes=2 efforts=0 commands=1"),
            std::string::npos)
      << r.log;
}

}  // namespace
