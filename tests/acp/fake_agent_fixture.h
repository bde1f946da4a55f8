// A pool of connections to the fake ACP agent, with a project folder, a
// protected data folder (given by a test host) and the agent's message log.
#pragma once

#include <signal.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "ai/acp/backend.h"
#include "ai/acp/host.h"
#include "support/support.h"

namespace fl::ai::acp::testing {

// A host whose answers a test sets (before the turns that read them).
class TestHost : public Host {
 public:
  // An unset function gives a plain default: no stored session, no auto-approval, no scheduled
  // run, no notification. The methods below test each one before the call, because calling an
  // empty std::function throws.
  std::function<std::string(const std::string&)> externalSessionID;
  std::function<bool(const std::string&)> autoApprove;
  std::function<bool(const std::string&)> scheduledRun;
  std::function<void(const std::string&, bool, const std::string&)> permissionChanged;
  std::vector<std::string> protectedDirs;
  std::string dataDir;

  std::string ExternalSessionID(const std::string& sid) override {
    return externalSessionID ? externalSessionID(sid) : "";
  }
  bool AutoApprove(const std::string& sid) override { return autoApprove && autoApprove(sid); }
  void PermissionStateChanged(const std::string& sid, bool pending, const std::string& tool) override {
    if (permissionChanged) permissionChanged(sid, pending, tool);
  }
  std::vector<std::string> ProtectedDirs() override { return protectedDirs; }
  bool ScheduledRun(const std::string& sid) override { return scheduledRun && scheduledRun(sid); }
  std::string DataDir() override { return dataDir; }
};

// Gives each test its own folders, capability registry, host and pool. The turn helpers build on
// each other: runTurn drains what start returns, and start is startOn with the fixture's pool. The
// log readers parse the file afresh on each call, so they show what the agent had written by then.
class FakeAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Timing() hands out shared settings by reference. A copy is kept so that a test may shorten a
    // limit without changing the tests after it.
    saved_ = Timing();
    project_ = (tmp_.path() / "project").string();
    data_ = (tmp_.path() / "data").string();
    std::filesystem::create_directories(project_);
    std::filesystem::create_directories(data_);
    log_ = (tmp_.path() / "agent.log").string();
    caps_ = std::make_shared<AgentCapabilityRegistry>();
    host_ = std::make_shared<TestHost>();
    host_->dataDir = data_;
    host_->protectedDirs = {data_};
    pool_ = std::make_unique<ACPConnManager>(host_, caps_);
  }
  void TearDown() override {
    // The pool is stopped and destroyed before the timings go back, so it runs under the test's
    // values to its end.
    pool_->StopAll();
    pool_.reset();
    Timing() = saved_;
  }

  // The command line passes the scenario and the log path through env, and an empty scenario
  // becomes none. The -I switch isolates Python from the user's own Python settings.
  model::Agent agent(const std::string& scenario = "") const {
    model::Agent a;
    a.ID = "fake";
    a.Backend = "claude";
    a.AcpCommand = "env FAKE_ACP_SCENARIO=" + (scenario.empty() ? std::string("none") : scenario) +
                   " FAKE_ACP_LOG=" + log_ + " python3 -I " + std::string(FL_FAKES_DIR) + "/fake_acp_agent.py";
    return a;
  }

  // Turns with the same sid belong to one chat and can share a connection; a different sid asks
  // for another.
  ChatRequest request(const std::string& prompt, const std::string& sid = "chat-1") const {
    ChatRequest r;
    r.Prompt = prompt;
    r.SessionID = sid;
    r.WorkDir = project_;
    return r;
  }

  EventQueuePtr start(const model::Agent& a, const ChatRequest& req, ContextPtr ctx = nullptr) {
    return startOn(*pool_, a, req, ctx);
  }
  static EventQueuePtr startOn(ACPConnManager& pool, const model::Agent& a, const ChatRequest& req,
                               ContextPtr ctx = nullptr) {
    // The backend is a local that ends with this call; the caller keeps just the queue.
    ACPBackend backend(a, pool);
    auto s = backend.ExecuteStream(ctx ? ctx : Context::Background(), req);
    EXPECT_TRUE(s.ok());
    return s.Events;
  }

  // Every event until the queue closes (a generous limit guards a hang).
  static std::vector<StreamEvent> drain(const EventQueuePtr& q) {
    std::vector<StreamEvent> out;
    // One deadline covers the whole drain, not each event. A closed queue and a timeout end the
    // loop alike, so callers check that the last event is Done or Error.
    auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
      StreamEvent e;
      auto r = q->PopUntil(e, deadline);
      if (r != PopResult::Ok) break;
      out.push_back(std::move(e));
    }
    return out;
  }

  // Pops until an event matches; the events seen go to *seen.
  template <class Pred>
  static bool popUntil(const EventQueuePtr& q, Pred pred, std::vector<StreamEvent>* seen) {
    auto deadline = Clock::now() + std::chrono::seconds(60);
    for (;;) {
      StreamEvent e;
      if (q->PopUntil(e, deadline) != PopResult::Ok) return false;
      // The match is decided before the event is moved away. The matching event is stored too, so
      // after success it is seen->back().
      bool hit = pred(e);
      seen->push_back(std::move(e));
      if (hit) return true;
    }
  }

  std::vector<StreamEvent> runTurn(const model::Agent& a, const ChatRequest& req) { return drain(start(a, req)); }

  // The agent's log: received messages and lifecycle events.
  std::vector<json> logEntries() const {
    std::vector<json> out;
    std::ifstream f(log_);
    std::string line;
    while (std::getline(f, line))
      if (!line.empty()) out.push_back(json::parse(line));
    return out;
  }
  // Returns whole log entries, not just the messages, so a caller can also read the pid that
  // received them.
  std::vector<json> received(const std::string& method) const {
    std::vector<json> out;
    for (auto& e : logEntries())
      if (e.contains("msg") && e["msg"].value("method", "") == method) out.push_back(e);
    return out;
  }
  // One pid per start event, in log order, so the size tells how many agent processes were
  // launched.
  std::vector<int> startedPids() const {
    std::vector<int> out;
    for (auto& e : logEntries())
      if (e.value("event", "") == "start") out.push_back(e["pid"].get<int>());
    return out;
  }
  // Signal 0 delivers nothing and just checks for the process. A refusal for lack of rights leaves
  // another errno and counts as still there.
  static bool processGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  static std::vector<std::string> types(const std::vector<StreamEvent>& evs) {
    std::vector<std::string> out;
    for (auto& e : evs)
      if (e.Type != ev::RawOutput) out.push_back(e.Type);
    return out;
  }
  static std::vector<std::string> contents(const std::vector<StreamEvent>& evs) {
    std::vector<std::string> out;
    for (auto& e : evs)
      if (e.Type == ev::Content) out.push_back(e.Content);
    return out;
  }
  // Returns the first match or null. The pointer is into evs, so the vector must outlive its use.
  static const StreamEvent* find(const std::vector<StreamEvent>& evs, std::string_view type) {
    for (auto& e : evs)
      if (e.Type == type) return &e;
    return nullptr;
  }

  // Waits (bounded) until the record no longer counts as alive.
  static void waitDead(const ACPConnPtr& c) {
    // Gives up after about six seconds without reporting it, so callers check IsAlive themselves.
    for (int i = 0; i < 600 && c->IsAlive(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  // Declared first, so it is destroyed after the other members.
  fl::test::TempDir tmp_;
  std::string project_, data_, log_;
  std::shared_ptr<AgentCapabilityRegistry> caps_;
  std::shared_ptr<TestHost> host_;
  std::unique_ptr<ACPConnManager> pool_;
  Timings saved_;
};

}  // namespace fl::ai::acp::testing
