// Listening-port detection: the /proc parser, the classification, and a
// real listener of this test program found with its process name.
#include <gtest/gtest.h>

#include <fstream>

#include "remote/registry.h"
#include "support/http_client.h"

using namespace fl;
using namespace fl::remote;

// Of the four socket rows the first two survive. Row 2 has state 01 (established) instead of 0A
// (listening), row 3 has port 0, and the garbage line is skipped without an error.
TEST(ProcNetTCP, ParsesListeningSocketsOnly) {
  const std::string text =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000:0BB8 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 11111 1 0 100 0 0 10 0\n"
      "   1: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 22222 1 0 100 0 0 10 0\n"
      "   2: 0100007F:C350 0100007F:0BB8 01 00000000:00000000 00:00000000 00000000  1000        0 33333 1 0 20 4 30 10 -1\n"
      "   3: 00000000:0000 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 44444 1 0 100 0 0 10 0\n"
      "garbage line\n";
  auto got = ParseProcNetTCP(text);
  ASSERT_EQ(got.size(), 2u);
  // Ports are hexadecimal: 0BB8 is 11 * 256 + 184 = 3000, and 1F90 is 31 * 256 + 144 = 8080.
  EXPECT_EQ(got[0].port, 3000);
  EXPECT_EQ(got[0].inode, 11111u);
  EXPECT_EQ(got[1].port, 8080);

  // An IPv6 address takes 32 hex digits instead of 8, so the port cannot be read from a fixed
  // column.
  const std::string v6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when "
      "retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000000000000:0BB8 00000000000000000000000000000000:0000 0A 00000000:00000000 "
      "00:00000000 00000000  1000        0 55555 1 0 100 0 0 10 0\n";
  auto got6 = ParseProcNetTCP(v6);
  ASSERT_EQ(got6.size(), 1u);
  EXPECT_EQ(got6[0].port, 3000);
}

TEST(ClassifyPort, Table) {
  // The TLS probe is passed in as a function, so the table needs no network. The ssh and postgres
  // rows use a probe that says yes and still expect "other": port and process name outrank the
  // handshake.
  auto tlsYes = [](int) { return true; };
  auto tlsNo = [](int) { return false; };
  struct Row {
    const char* name;
    int port;
    std::string process;
    bool tls;
    std::string want;
  } rows[] = {
      {"ssh port whatever the program", 22, "node", true, "other"},
      {"postgres by name", 15432, "postgres", true, "other"},
      {"redis by name, any case", 16379, "Redis-Server", false, "other"},
      {"tls handshake", 8443, "node", true, "https"},
      {"plain", 3000, "node", false, "http"},
      {"no name", 3000, "", false, "http"},
  };
  for (const auto& r : rows)
    EXPECT_EQ(classifyPort(r.port, r.process, r.tls ? std::function<bool(int)>(tlsYes) : tlsNo), r.want) << r.name;
}

TEST(DetectListeningPorts, FindsThisProgramsListenerWithItsNameAndLeavesOutSelf) {
  test::TestServer s([](http::ResponseWriter& w, http::Request&) { w.Write("plain"); });
  test::TestServer self([](http::ResponseWriter& w, http::Request&) { w.Write("self"); });
  std::ifstream comm("/proc/self/comm");
  std::string name;
  // The kernel cuts this name to 15 characters, so the expected name is read from there rather
  // than from the program's path.
  std::getline(comm, name);

  auto ports = DetectListeningPorts(self.port());
  bool found = false;
  // Other programs on the host may be listening too, so the loop checks the details of this test's
  // own server and merely requires that the excluded port is absent.
  for (const auto& p : ports) {
    EXPECT_NE(p.Port, self.port());
    if (p.Port == s.port()) {
      found = true;
      EXPECT_EQ(p.ProcessName, name);
      EXPECT_EQ(p.Protocol, "http");  // a plain server breaks the handshake
      EXPECT_EQ(p.ProcessArgs, "");
    }
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end(), [](auto& a, auto& b) { return a.Port < b.Port; }));
}
