/*
 * Checks how a kind name, an agent id and a requested transport are resolved to a backend. The
 * registered constructors build stubs that do nothing but carry a name, so Name() shows which path
 * ran, and a dynamic_cast shows whether the auto-resume wrapper was added. Registrations are made
 * once for the process, while the published agent list is saved and restored around each test.
 */
#include "ai/factory.h"

#include <gtest/gtest.h>

#include "ai/autoresume.h"
#include "ai_test_util.h"

namespace fl::ai {
namespace {

class NamedBackend : public AIBackend {
 public:
  // The name is the stub's only payload; running it fails with "unused", so tests may build and
  // inspect it but not stream from it.
  explicit NamedBackend(std::string n) : name_(std::move(n)) {}
  StreamStart ExecuteStream(const ContextPtr&, const ChatRequest&) override { return StreamStart::Fail("unused"); }
  std::string Name() const override { return name_; }

 private:
  std::string name_;
};

// Names unique to this test so the kinds registered by the catalogue are
// left alone.
struct FactoryTest : ::testing::Test {
  // The flag matters when the suite is set up again in one process, as with --gtest_repeat: a
  // second registration of the same name throws std::logic_error.
  static void SetUpTestSuite() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    RegisterBackend("test-wrapped", [] { return std::make_shared<NamedBackend>("test-wrapped"); }, true);
    RegisterBackend("test-plain", [] { return std::make_shared<NamedBackend>("test-plain"); }, false);
    // This constructor takes the deps and reports through its name whether apiKeys was set, which
    // makes their hand-over visible.
    RegisterBackend(
        "test-keys",
        [](const BackendDeps& d) { return std::make_shared<NamedBackend>(d.apiKeys ? "with-keys" : "no-keys"); },
        false);
  }
  // The agent list is shared by the process and TransportChoice replaces it. TearDown restores it
  // even when an ASSERT leaves the test early.
  void SetUp() override { saved_ = model::AgentsSnapshot(); }
  void TearDown() override { model::PublishAgents(saved_); }
  std::vector<model::Agent> saved_;
};

TEST_F(FactoryTest, NewBackendWrapsWhenAsked) {
  auto w = NewBackend("test-wrapped");
  ASSERT_TRUE(w.ok());
  EXPECT_NE(dynamic_cast<AutoResumeBackend*>(w->get()), nullptr);
  EXPECT_EQ((*w)->Name(), "test-wrapped");

  auto p = NewBackend("test-plain");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(dynamic_cast<AutoResumeBackend*>(p->get()), nullptr);
  EXPECT_EQ((*p)->Name(), "test-plain");

  // A fresh backend per turn.
  EXPECT_NE(*NewBackend("test-plain"), *p);

  // A kind is built with the caller's deps.
  BackendDeps keys;
  // The callback's result is irrelevant here, since the stub's constructor only tests that it is
  // set.
  keys.apiKeys = [](const std::string&) { return std::optional<AgentAPIKey>(); };
  EXPECT_EQ((*NewBackend("test-keys"))->Name(), "no-keys");
  EXPECT_EQ((*NewBackend("test-keys", keys))->Name(), "with-keys");
  EXPECT_EQ((*NewBackendForAgentWithTransport("test-keys", "", "", keys))->Name(), "with-keys");

  auto missing = NewBackend("test-nobody");
  EXPECT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "unsupported backend type: test-nobody");
}

TEST_F(FactoryTest, DuplicateRegistrationIsRefused) {
  // Relies on the suite setup having registered "test-plain". FAIL() is reached only if the call
  // returns normally.
  try {
    RegisterBackend("test-plain", [] { return std::make_shared<NamedBackend>("x"); }, false);
    FAIL() << "no error";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "backend factory already registered: test-plain");
  }
}

TEST_F(FactoryTest, TransportChoice) {
  // The agents share one backend kind and differ only in transport and ACP command.
  auto agent = [](std::string id, std::string transport, std::string acp) {
    model::Agent a;
    a.ID = std::move(id);
    a.Backend = "test-plain";
    a.Transport = std::move(transport);
    a.AcpCommand = std::move(acp);
    return a;
  };
  model::PublishAgents({agent("acp-agent", "acp-stdio", "agent --acp"), agent("no-acp-agent", "acp-stdio", ""),
                        agent("cli-agent", "cli", "agent --acp")});
  BackendDeps deps;
  // The prefix tells the ACP path from the CLI one, and the id shows which agent the driver
  // received.
  deps.acp = [](const model::Agent& a) { return BackendResult(AIBackendPtr(std::make_shared<NamedBackend>("acp:" + a.ID))); };
  struct Case {
    const char* name;
    std::string backend, agent, transport;
    std::string wantName;
    size_t wantFallbackLogs;
  };
  // An empty transport leaves the choice to the agent: "acp-agent" then goes to the driver, so
  // "test-nobody" is never rejected. "no-acp-agent" has an empty command, so it gets "test-plain"
  // and one log line.
  const Case cases[] = {
      {"acp agent, even for an unregistered kind", "test-nobody", "acp-agent", "", "acp:acp-agent", 0},
      {"acp agent asked for cli", "test-plain", "acp-agent", "cli", "test-plain", 0},
      {"cli agent asked for acp", "test-plain", "cli-agent", "acp-stdio", "acp:cli-agent", 0},
      {"acp without command falls back", "test-plain", "no-acp-agent", "", "test-plain", 1},
      {"unknown agent ignores transport", "test-plain", "ghost", "acp-stdio", "test-plain", 0},
      {"no agent", "test-plain", "", "acp-stdio", "test-plain", 0},
  };
  for (const auto& c : cases) {
    // A new recorder per case keeps one case's fallback line out of the next count.
    testutil::LogRecorder rec;
    auto r = NewBackendForAgentWithTransport(c.backend, c.agent, c.transport, deps);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ((*r)->Name(), c.wantName) << c.name;
    EXPECT_EQ(rec.CountContaining("agent does not support acp-stdio transport, falling back to CLI"),
              c.wantFallbackLogs)
        << c.name;
  }

  struct Failure {
    const char* name;
    ACPBackendConstructor acp;
    std::string wantError;
  };
  // Once the agent has an ACP command, a failing or absent driver is returned as an error naming
  // the agent, not replaced by the CLI backend.
  const Failure failures[] = {
      {"driver fails", [](const model::Agent&) { return BackendResult(fl::Err("no connection")); },
       "acp backend for agent \"acp-agent\": no connection"},
      {"no driver given", nullptr, "acp backend for agent \"acp-agent\": acp driver not available"},
  };
  for (const auto& f : failures) {
    BackendDeps d;
    d.acp = f.acp;
    auto failed = NewBackendForAgentWithTransport("test-plain", "acp-agent", "", d);
    EXPECT_FALSE(failed.ok()) << f.name;
    EXPECT_EQ(failed.error(), f.wantError) << f.name;
  }
}

}  // namespace
}  // namespace fl::ai
