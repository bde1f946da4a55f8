/*
 * Drives the terminal manager through a real HTTP server, real WebSocket clients and, in most
 * tests, a real /bin/sh. Each connection goes to HandleWebSocket, which starts a session or
 * attaches to the one named in the query. The tests then read the frames and the close code as a
 * browser would see them, and compare them with the manager's own count and status. A handler that
 * returns an error has its text kept in a list shared with the server's threads.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "support/http_client.h"
#include "support/http_test_env.h"
#include "support/support.h"
#include "support/ws_client.h"
#include "terminal/manager.h"

using namespace fl::terminal;
using namespace std::chrono_literals;
using fl::test::WsClient;
using fl::test::ReadFrameOfType;
using Json = nlohmann::json;

namespace {

// Only the session limit varies between tests; the other values stay fixed.
fl::model::TerminalConfig config(int64_t maxSessions) {
  fl::model::TerminalConfig c;
  c.Enabled = true;
  c.IdleTimeout = "0";
  c.BufferLines = 2000;
  c.MaxLineBytes = 65536;
  c.MaxBufferMB = 4;
  c.MaxSessions = maxSessions;
  return c;
}

// A manager served in process, every connection on the same project.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { Serve(config(2), "/bin/sh"); }
  void TearDown() override {
    // Stopping the manager first closes the open connections, before the server that carries them
    // goes away.
    mgr->Stop();
    server.reset();
  }
  // The handler reaches the manager through the fixture's member, so a test that calls this again
  // stops the old manager and drops the old server first.
  void Serve(fl::model::TerminalConfig cfg, std::string shell) {
    mgr = std::make_shared<Manager>(cfg, shell);
    server = std::make_unique<fl::test::TestServer>([this](fl::http::ResponseWriter& w, fl::http::Request& r) {
      if (auto served = mgr->HandleWebSocket(w, r, dir.str(), dir.str(), r.Query("session")); !served) {
        std::lock_guard lk(errMu);
        errors.push_back(served.error());
        // After an upgrade the answer's header is already out, so a 500 is written only when the
        // handler failed before that.
        if (!w.HeaderWritten()) {
          w.WriteHeader(500);
          w.Write("TerminalError");
        }
      }
    });
  }
  WsClient::Result open(const std::string& session = "", std::vector<std::string> headers = {}) {
    return WsClient::Connect(server->port(), "/ws" + (session.empty() ? "" : "?session=" + session), headers);
  }

  fl::test::TempDir dir;
  std::shared_ptr<Manager> mgr;
  std::unique_ptr<fl::test::TestServer> server;
  std::mutex errMu;
  std::vector<std::string> errors;
};

// Skips frames ahead of the status, such as a replay; empty when no status arrives.
std::string sessionOf(WsClient& c) {
  auto st = ReadFrameOfType(c, "status");
  return st ? st->value("sessionId", "") : "";
}

// Types a command (again and again: output right after an attach may be
// held back until the resize) until its output shows needle.
bool run(WsClient& c, const std::string& command, const std::string& needle) {
  if (!c.SendText(R"({"type":"resize","cols":80,"rows":24})")) return false;
  // Collected over all frames and tries, so a needle split between frames is still found.
  std::string seen;
  // Up to 40 tries of half a second each, about 20 seconds in all.
  for (int i = 0; i < 40; i++) {
    if (!c.SendText(Json{{"type", "input"}, {"data", command + "\n"}}.dump())) return false;
    auto deadline = std::chrono::steady_clock::now() + 500ms;
    while (std::chrono::steady_clock::now() < deadline) {
      auto m = c.Read(100ms);
      if (!m) continue;
      Json j = Json::parse(*m);
      seen += j.value("data", "");
      if (seen.find(needle) != std::string::npos) return true;
    }
  }
  return false;
}

TEST_F(ManagerTest, OpenRunReconnectAndReplay) {
  auto a = open();
  ASSERT_TRUE(a.client) << a.error;
  auto status = ReadFrameOfType(*a.client, "status");
  ASSERT_TRUE(status);
  std::string id = status->value("sessionId", "");
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(status->value("cwd", ""), dir.str());
  EXPECT_TRUE(status->value("running", false));
  // The terminal may echo the typed line, but that holds the sum and not its result, so "fl_42"
  // can only come from the shell having run the command.
  ASSERT_TRUE(run(*a.client, "echo fl_$((6*7))", "fl_42"));

  // The same session from a second browser: the scroll-back first, then the
  // status; the first browser is replaced.
  auto b = open(id);
  ASSERT_TRUE(b.client) << b.error;
  // Reads the very first frame directly, because ReadFrameOfType would pass over a wrong order.
  auto first = b.client->Read(15s);
  ASSERT_TRUE(first);
  Json replay = Json::parse(*first);
  EXPECT_EQ(replay["type"], "replay");
  EXPECT_NE(replay.value("data", "").find("fl_42"), std::string::npos);
  EXPECT_EQ(sessionOf(*b.client), id);
  ASSERT_TRUE(a.client->WaitClosed());
  EXPECT_EQ(a.client->CloseCode(), 4001);
  EXPECT_EQ(a.client->CloseReason(), "replaced by new client");
  // Two connections but one session: the second attached to it instead of starting another.
  EXPECT_EQ(mgr->SessionCount(), 1u);

  // An unknown or ended id gets a new session.
  auto c = open("0123456789abcdef");
  ASSERT_TRUE(c.client);
  std::string other = sessionOf(*c.client);
  EXPECT_FALSE(other.empty());
  EXPECT_NE(other, id);
  auto all = mgr->AllSessionStatus();
  EXPECT_EQ(all.size(), 2u);
  auto st = mgr->SessionStatus(id);
  EXPECT_TRUE(st.Found);
  EXPECT_EQ(st.Cwd, dir.str());
}

TEST_F(ManagerTest, SessionLimit) {
  auto a = open(), b = open();
  ASSERT_TRUE(a.client && b.client);
  std::string idA = sessionOf(*a.client);
  ASSERT_FALSE(sessionOf(*b.client).empty());

  auto c = open();
  // The upgrade succeeds even when the limit is reached, so the refusal travels as an error frame
  // followed by a close.
  ASSERT_TRUE(c.client) << "the refusal comes after a completed handshake";
  auto err = c.client->Read(15s);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, R"({"type":"error","message":"max sessions (2) reached","errcode":"session_limit"})");
  ASSERT_TRUE(c.client->WaitClosed());
  EXPECT_EQ(c.client->CloseCode(), 1008);
  EXPECT_EQ(c.client->CloseReason(), "session limit");

  // A running session can still be reached.
  auto again = open(idA);
  ASSERT_TRUE(again.client);
  EXPECT_EQ(sessionOf(*again.client), idA);

  // A lower limit leaves running sessions alone and refuses new ones until
  // the table is empty again.
  mgr->Reconfigure(config(1));
  EXPECT_EQ(mgr->SessionCount(), 2u);
  auto d = open();
  ASSERT_TRUE(d.client);
  auto dErr = ReadFrameOfType(*d.client, "error");
  ASSERT_TRUE(dErr);
  EXPECT_EQ(dErr->value("message", ""), "max sessions (1) reached");
  // Ends the sessions but leaves the manager serving, unlike Stop, so the next open gets a shell.
  mgr->CloseAllSessions();
  EXPECT_EQ(mgr->SessionCount(), 0u);
  auto e = open();
  ASSERT_TRUE(e.client);
  EXPECT_FALSE(sessionOf(*e.client).empty());
}

TEST_F(ManagerTest, CloseFrameEndsTheSession) {
  auto a = open();
  ASSERT_TRUE(a.client);
  std::string id = sessionOf(*a.client);
  ASSERT_TRUE(a.client->SendText(R"({"type":"close"})"));
  ASSERT_TRUE(a.client->WaitClosed());
  EXPECT_EQ(a.client->CloseCode(), 1000);
  EXPECT_EQ(a.client->CloseReason(), "session closed");
  EXPECT_EQ(mgr->SessionCount(), 0u);
  EXPECT_FALSE(mgr->SessionStatus(id).Found);
  // The ended id is not revived; asking for it starts a session with a new id.
  auto b = open(id);
  ASSERT_TRUE(b.client);
  std::string fresh = sessionOf(*b.client);
  EXPECT_FALSE(fresh.empty());
  EXPECT_NE(fresh, id);
}

TEST_F(ManagerTest, BadFramesAreSkippedAndLongOnesCloseTheConnection) {
  auto a = open();
  ASSERT_TRUE(a.client);
  std::string id = sessionOf(*a.client);
  // 70000 does not fit in the 16 bits of a terminal's width. This frame and the next two must
  // leave the connection usable.
  ASSERT_TRUE(a.client->SendText(R"({"type":"resize","cols":70000})"));
  ASSERT_TRUE(a.client->SendText("not json"));
  ASSERT_TRUE(a.client->SendText(R"({"type":"whatever"})"));
  EXPECT_TRUE(run(*a.client, "echo fl_$((5*5))", "fl_25")) << "the connection stays open";

  // 32768 bytes are accepted, one more is refused with 1009.
  std::string fits = R"({"type":"input","data":")";
  // The opening part is 24 bytes and the ending 2, so 32742 times x brings the frame to exactly
  // 32768.
  fits += std::string(32768 - fits.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size(), 32768u);
  ASSERT_TRUE(a.client->SendText(fits));
  // 24 + 32768 + 2 = 32794 bytes, 26 over the limit.
  std::string tooLong = R"({"type":"input","data":")" + std::string(32768, 'x') + "\"}";
  // The result is not checked, since the server may close while the frame is still being sent.
  a.client->SendText(tooLong);
  ASSERT_TRUE(a.client->WaitClosed());
  EXPECT_EQ(a.client->CloseCode(), 1009);
  // The session itself lives on.
  EXPECT_TRUE(mgr->SessionStatus(id).Found);
}

TEST_F(ManagerTest, ShellEndsAndStatusDropsIt) {
  auto a = open();
  ASSERT_TRUE(a.client);
  std::string id = sessionOf(*a.client);
  // In the raw string the \n is a JSON escape; the parser turns it into the newline that makes the
  // shell run the line.
  ASSERT_TRUE(a.client->SendText(R"({"type":"input","data":"exit 3\n"})"));
  auto exit = ReadFrameOfType(*a.client, "exit");
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->value("code", 0), 3);
  // onClose removes it; a status read finds nothing either way.
  for (int i = 0; i < 100 && mgr->SessionCount() > 0; i++) std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(mgr->SessionStatus(id).Found);
  EXPECT_TRUE(mgr->AllSessionStatus().empty());
}

// The Origin header must match both host and port of the server: another port and another host
// name each get a 403, and neither leaves a session behind.
TEST_F(ManagerTest, OriginOfAnotherPortIsRefusedBeforeAnyShell) {
  std::string self = "http://127.0.0.1:" + std::to_string(server->port());
  auto foreign = open("", {"Origin: http://127.0.0.1:" + std::to_string(server->port() + 1)});
  EXPECT_FALSE(foreign.client);
  EXPECT_EQ(foreign.status, 403);
  auto local = open("", {"Origin: http://localhost:" + std::to_string(server->port())});
  EXPECT_FALSE(local.client) << "another host name for the same port is another origin";
  EXPECT_EQ(local.status, 403);
  EXPECT_EQ(mgr->SessionCount(), 0u);

  auto own = open("", {"Origin: " + self});
  ASSERT_TRUE(own.client) << own.error;
  EXPECT_FALSE(sessionOf(*own.client).empty());
}

TEST_F(ManagerTest, ShellStartFailureIsToldInAFrame) {
  mgr->Stop();
  server.reset();
  // Replaces the manager from SetUp with one whose shell does not exist; the handshake still
  // completes, and the failure follows as a frame.
  Serve(config(2), "no-such-shell-here");
  auto a = open();
  ASSERT_TRUE(a.client);
  auto err = ReadFrameOfType(*a.client, "error");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->value("errcode", ""), "shell_start_failed");
  EXPECT_EQ(err->value("message", "").rfind("shell not found: ", 0), 0u);
  ASSERT_TRUE(a.client->WaitClosed());
  EXPECT_EQ(a.client->CloseCode(), 1011);
  EXPECT_EQ(a.client->CloseReason(), "shell_start_failed");
}

TEST_F(ManagerTest, StopClosesEverythingAndRefusesLater) {
  // Set up before the manager is stopped, so that the closing log line is caught.
  fl::test::LogCapture logs;
  auto a = open(), b = open();
  ASSERT_TRUE(a.client && b.client);
  ASSERT_FALSE(sessionOf(*a.client).empty());
  ASSERT_FALSE(sessionOf(*b.client).empty());
  mgr->Stop();
  ASSERT_TRUE(a.client->WaitClosed());
  EXPECT_EQ(a.client->CloseReason(), "session closed");
  auto rec = logs.Records("terminal: manager closed");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(fl::test::LogCapture::Attr(rec[0], "sessions"), "2");
  // Called after the records were read, so the count of one covers the first call only.
  mgr->Stop();  // twice is fine
  EXPECT_FALSE(mgr->IsEnabled());

  auto late = open();
  // Here the handler fails before any upgrade, so the client sees a failed handshake and not an
  // error frame.
  EXPECT_FALSE(late.client);
  // The server's handler adds to the list from its own thread.
  std::lock_guard lk(errMu);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), "terminal disabled");
}

}  // namespace
