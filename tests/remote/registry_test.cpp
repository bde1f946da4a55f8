// The forwarded-port registry with an in-memory store and a fake probe.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "remote/registry.h"
#include "support/http_client.h"
#include "support/support.h"

using namespace fl;
using namespace fl::remote;
using namespace std::chrono_literals;

namespace {

struct MemStore {
  std::mutex mu;
  std::map<int, ForwardedPort> rows;
  PortStore store() {
    PortStore s;
    s.load = [this](std::vector<ForwardedPort>& out) {
      std::lock_guard lk(mu);
      for (auto& [k, v] : rows) out.push_back(v);
      return std::string();
    };
    s.save = [this](const ForwardedPort& p) {
      std::lock_guard lk(mu);
      rows[p.LocalPort] = p;
      return std::string();
    };
    s.remove = [this](int local) {
      std::lock_guard lk(mu);
      rows.erase(local);
      return std::string();
    };
    return s;
  }
  size_t size() {
    std::lock_guard lk(mu);
    return rows.size();
  }
};

std::unique_ptr<ProxyRegistry> makeRegistry(MemStore& st, std::function<bool(int, const std::string&)> probe = nullptr) {
  ProxyRegistry::Options o;
  o.selfPort = 1;
  o.store = st.store();
  o.probe = probe ? probe : [](int, const std::string&) { return false; };
  o.healthInterval = 50ms;
  return std::make_unique<ProxyRegistry>(std::move(o));
}

int reg(ProxyRegistry& r, int port, const std::string& host = "", const std::string& proto = "http") {
  int local = 0;
  auto err = r.RegisterPort(port, host, "n", proto, &local);
  EXPECT_FALSE(err) << err.message;
  return local;
}

}  // namespace

TEST(PortRanges, Table) {
  struct Row {
    const char* name;
    std::string ranges;
    int port;
    bool want;
  } rows[] = {
      {"empty allows all", "", 1, true},
      {"empty allows top", "", 65535, true},
      {"range with blanks low", " 3000 - 3100 , 8080 ", 3000, true},
      {"range with blanks high", " 3000 - 3100 , 8080 ", 3100, true},
      {"single item", " 3000 - 3100 , 8080 ", 8080, true},
      {"outside", " 3000 - 3100 , 8080 ", 3101, false},
      {"letters allow nothing", "abc", 3000, false},
      {"bad item skipped", "x, 5000", 5000, true},
      {"default low edge", kDefaultAllowedPorts, 1023, false},
  };
  for (const auto& r : rows) EXPECT_EQ(isPortInRange(r.port, r.ranges), r.want) << r.name;
}

TEST(ProxyRegistry, LocalPortAllocationAndDuplicates) {
  MemStore st;
  auto r = makeRegistry(st);
  r->SetAllowedPorts("1-65535");
  EXPECT_EQ(reg(*r, 80), 1024);
  EXPECT_EQ(reg(*r, 81), 1025);
  EXPECT_EQ(reg(*r, 3000), 3000);
  EXPECT_EQ(reg(*r, 3000, "localhost"), 3001);  // host texts differ
  int local = 0;
  auto dup = r->RegisterPort(3000, "", "again", "http", &local);
  EXPECT_EQ(dup.kind, RegistryError::Duplicate);
  EXPECT_EQ(dup.message, "port 3000 → localhost is already registered (local 3000)");
  EXPECT_EQ(r->RegisterPort(0, "", "", "", &local).kind, RegistryError::InvalidPort);
  EXPECT_EQ(r->RegisterPort(70000, "", "", "", &local).kind, RegistryError::InvalidPort);

  auto list = r->ListPorts();
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].LocalPort, 1024);
  EXPECT_EQ(list[3].LocalPort, 3001);
  EXPECT_EQ(st.size(), 4u);
}

TEST(ProxyRegistry, RangesRefuseRegistrationAndDropEntries) {
  MemStore st;
  auto r = makeRegistry(st);
  int local = 0;
  auto err = r->RegisterPort(80, "", "", "", &local);
  EXPECT_EQ(err.kind, RegistryError::NotAllowed);
  EXPECT_EQ(err.message, "port 80 is not in the allowed range");
  reg(*r, 3000);
  reg(*r, 8500);
  r->SetAllowedPorts("8000-9000");
  auto list = r->ListPorts();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Port, 8500);
  EXPECT_EQ(st.size(), 1u);
  // An empty configuration never opens every port.
  r->SetAllowedPorts("");
  EXPECT_EQ(r->AllowedPorts(), kDefaultAllowedPorts);
  EXPECT_FALSE(r->IsPortAllowed(22));
}

TEST(ProxyRegistry, ProtocolIsNormalised) {
  MemStore st;
  auto r = makeRegistry(st);
  reg(*r, 3000, "", "HTTPS");
  reg(*r, 3001, "", "https");
  auto list = r->ListPorts();
  EXPECT_EQ(list[0].Protocol, "http");
  EXPECT_EQ(list[1].Protocol, "https");
}

TEST(ProxyRegistry, UpdateMovesOrKeepsTheLocalPort) {
  MemStore st;
  auto r = makeRegistry(st);
  r->SetAllowedPorts("1-65535");
  reg(*r, 3000);
  reg(*r, 80);    // local 1024
  reg(*r, 5000);  // local 5000
  struct Row {
    const char* name;
    int local, newPort, wantLocal;
  } rows[] = {
      {"follows the target", 3000, 3005, 3005},
      {"low target keeps its local port", 1024, 81, 1024},
      {"moves down to a free low port", 5000, 80, 80},
  };
  for (const auto& row : rows) {
    auto err = r->UpdatePort(row.local, row.newPort, "", "renamed", "http");
    ASSERT_FALSE(err) << row.name << ": " << err.message;
    bool found = false;
    for (const auto& p : r->ListPorts())
      if (p.Port == row.newPort) {
        found = true;
        EXPECT_EQ(p.LocalPort, row.wantLocal) << row.name;
        EXPECT_EQ(p.Name, "renamed");
      }
    EXPECT_TRUE(found) << row.name;
  }
  EXPECT_EQ(st.size(), 3u);
  EXPECT_EQ(r->UpdatePort(4444, 3000, "", "", "").kind, RegistryError::NotRegistered);
  EXPECT_EQ(r->UnregisterPort(4444).message, "local port 4444 is not registered");
  EXPECT_FALSE(r->UnregisterPort(80));
  EXPECT_EQ(st.size(), 2u);
}

TEST(ProxyRegistry, RemoteTargetGetsAReverseProxyThatFollowsUpdates) {
  MemStore st;
  auto r = makeRegistry(st);
  // The proxy listens on the target's number: a free one below the
  // ephemeral range, so a parallel run's client sockets cannot hold it.
  const int target = test::FreePort();
  int local = reg(*r, target, "127.0.0.2");
  auto list = r->ListPorts();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0].HasReverseProxy);
  EXPECT_TRUE(checkPortActive(local, "127.0.0.1"));

  // A new name keeps the proxy; a local host stops it.
  ASSERT_FALSE(r->UpdatePort(local, target, "127.0.0.2", "renamed", "http"));
  EXPECT_TRUE(r->ListPorts()[0].HasReverseProxy);
  ASSERT_FALSE(r->UpdatePort(local, target, "localhost", "renamed", "http"));
  EXPECT_FALSE(r->ListPorts()[0].HasReverseProxy);
  EXPECT_FALSE(checkPortActive(local, "127.0.0.1"));
}

TEST(ProxyRegistry, RestoresFromTheStoreWithinTheDefaultRange) {
  MemStore st;
  st.rows[3000] = {3000, 3000, "", "web", "https"};
  st.rows[1024] = {80, 1024, "", "low", "http"};
  auto r = makeRegistry(st);
  auto list = r->ListPorts();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "web");
  EXPECT_FALSE(list[0].Active);
  EXPECT_EQ(st.size(), 2u);  // the skipped row stays
}

TEST(ProxyRegistry, HealthLoopMarksReachableTargetsAndStopJoins) {
  MemStore st;
  std::atomic<bool> up{false};
  auto r = makeRegistry(st, [&](int, const std::string&) { return up.load(); });
  reg(*r, 3000);
  EXPECT_FALSE(r->ListPorts()[0].Active);
  up = true;
  bool active = false;
  for (int i = 0; i < 200 && !active; i++) {
    std::this_thread::sleep_for(20ms);
    active = r->ListPorts()[0].Active;
  }
  EXPECT_TRUE(active);
  r->Stop();
  r->Stop();
  EXPECT_EQ(st.size(), 1u);  // rows stay for the next start
}

TEST(ProbePort, ConnectsToListeningPortsOnly) {
  test::TestServer s([](http::ResponseWriter& w, http::Request&) { w.Write("x"); });
  EXPECT_TRUE(checkPortActive(s.port(), ""));
  EXPECT_TRUE(checkPortActive(s.port(), "127.0.0.1"));
  EXPECT_FALSE(checkPortActive(1, ""));
}
