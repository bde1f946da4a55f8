// End-to-end: the event hub, offline pending events and the sessions API
// against the real server binary with the fake command-line agent.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/http_client.h"
#include "support/server_process.h"
#include "support/support.h"
#include "support/ws_client.h"

using namespace fl;
using namespace fl::test;
namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Drives the server through its websocket event hub and JSON API while a fake agent answers the
// chat turns. The fixture lays out the agent script, configuration and project directory, starts
// the server on them and stops it with SIGTERM. Tests usually open a hub connection first, then
// create a session and send a message, and learn from frames or by polling when the turn has
// ended; a connection opened later could miss live frames. The project cookie added by call
// decides which sessions a request can reach. Tests that change the configuration restart the
// server themselves.
class HubE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "bin");
    fs::create_directories(dir.path() / "project");
    // The wrapper sleeps one second before the agent starts, so a turn stays running long enough
    // to be observed. exec replaces the shell, so the agent keeps the process id that the server
    // started, and "$@" hands on the arguments unchanged.
    auto p = dir.Write("bin/fake-stream",
                       "#!/bin/sh\nsleep 1\nexec " + std::string(FL_FAKES_DIR) + "/fake_agent --fake-scenario=stream \"$@\"\n");
    // The server runs this file as a command, so it needs the execute bit; the call replaces the
    // mode with 0700.
    fs::permissions(p, fs::perms::owner_all);
    // The id has to match default_agent in config.yaml below, as newSession names no agent.
    dir.Write("config/agents/fake.yaml", "id: fake\nname: fake\nbackend: claude\ncommand: " +
                                             (dir.path() / "bin" / "fake-stream").string() +
                                             "\nmodels:\n  - {id: m1, name: M1}\n");
    dir.Write("config/config.yaml", "localhost_auth_exempt: true\ndefault_agent: fake\n");
    port = FreePort();
    // PATH starts with the test's own bin directory and HOME points into the temporary directory,
    // which keeps the developer's own setup out of the run. The short ping interval lets tests use
    // a first ping as a quick sign that a connection is subscribed.
    srv = std::make_unique<ServerProcess>(ServerProcess::Options{
        .args = {"--data-dir", (dir.path() / "data").string(), "--port", std::to_string(port)},
        .cwd = dir.str(),
        .extraEnv = {"PATH=" + (dir.path() / "bin").string() + ":/usr/bin:/bin", "HOME=" + dir.str(),
                     "FERNLATHE_HUB_PING_MS=300"}});
    ASSERT_TRUE(srv->WaitForPort(port)) << srv->Stderr();
  }
  void TearDown() override {
    // gtest calls TearDown even when SetUp failed, possibly before the process object was made.
    if (!srv) return;
    srv->Signal(SIGTERM);
    // Waiting here lets the process end before its directory is removed.
    srv->WaitExit();
  }

  std::string project() const { return (dir.path() / "project").string(); }
  // The cookie name carries the port and the value is the plain project path, so both must be
  // known before the first request.
  std::string cookie() const { return "Cookie: fl" + std::to_string(port) + "_fernlathe_project=" + project(); }
  // Adds the project cookie to the request, and a JSON content type only when there is a body.
  // Parsing is told not to throw: an answer that is not JSON comes back as a discarded value, and
  // the caller sees the failure when it compares or reads a field. The status is written only if a
  // pointer was passed.
  json call(const std::string& method, const std::string& target, const std::string& body = "", int* status = nullptr) {
    std::vector<std::string> h{cookie()};
    if (!body.empty()) h.push_back("Content-Type: application/json");
    auto r = Fetch(port, method, target, h, body);
    if (status) *status = r.status;
    return json::parse(r.body, nullptr, false);
  }
  // Null when the upgrade was refused.
  std::unique_ptr<WsClient> connect(const std::string& clientID, std::vector<std::string> headers = {}) {
    // Sends just the headers given, without the project cookie that call adds.
    return WsClient::Connect(port, "/api/ai/events/ws?client_id=" + clientID, headers).client;
  }
  // The close code the server sent (0 when none came in time).
  static int closeCode(WsClient& c) {
    c.WaitClosed(20s);
    return c.CloseCode();
  }
  // EXPECT is used because gtest's ASSERT macros need a function returning void. After a failure
  // the test goes on with whatever id came back, or with an empty one.
  std::string newSession() {
    int st = 0;
    auto j = call("POST", "/api/ai/sessions", "{}", &st);
    EXPECT_EQ(st, 200) << j.dump();
    return j.value("sessionId", "");
  }
  // Returns once the turn has been started, not when it has finished. A failed ASSERT leaves only
  // this helper; the calling test continues.
  void send(const std::string& sid, const std::string& text) {
    auto j = call("POST", "/api/ai/chat?session_id=" + sid, json{{"message", text}}.dump());
    ASSERT_EQ(j.value("started", false), true) << j.dump();
  }
  // The next session_update frame of a session, skipping pings and others.
  static std::optional<json> nextUpdate(WsClient& c, const std::string& sid, int* pings = nullptr) {
    // The 60 seconds count for one frame, not for the whole wait: a ping or a frame of another
    // session starts them anew. Nothing is returned once no frame arrives in that time.
    while (auto f = c.Read(60s)) {
      auto j = json::parse(*f, nullptr, false);
      if (j == json{{"type", "ping"}}) {
        if (pings) ++*pings;
        continue;
      }
      if (j.value("event", "") == "session_update" && j["data"].value("session_id", "") == sid) return j;
    }
    return std::nullopt;
  }

  // Declared before srv, so it is destroyed after it and the directory outlives the process
  // object.
  TempDir dir;
  int port = 0;
  std::unique_ptr<ServerProcess> srv;
};

TEST_F(HubE2E, PingsSessionUpdatesAndPendingAfterDisconnect) {
  auto c = connect("phone");
  ASSERT_TRUE(c);
  // Waiting for this ping shows that the subscription is in place before a turn begins, so no
  // update can be missed.
  auto first = c->Read(20s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, R"({"type":"ping"})");

  std::string sid = newSession();
  send(sid, "hello");
  int pings = 0;
  auto running = nextUpdate(*c, sid, &pings);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->at("data")["status"], "running");
  // nextUpdate skips no update of this session, so a further one between running and completed
  // would fail the next check.
  auto done = nextUpdate(*c, sid, &pings);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->at("data")["status"], "completed");
  EXPECT_EQ(done->at("data")["has_new_messages"], true);
  EXPECT_FALSE(done->at("data").value("response_preview", "").empty()) << done->dump();
  EXPECT_EQ(done->at("data")["project_path"], project());
  // Kept to be used below as an "after" position.
  std::string seenID = done->at("id");
  // Everyone was connected: nothing was kept.
  EXPECT_EQ(call("GET", "/api/ai/events/pending")["events"], json::array());

  // The phone goes away; the next completion is kept for it.
  c->Drop();
  c.reset();
  // Gives the server time to notice the lost connection. If the phone still counted as connected,
  // the completion might not be kept for it.
  std::this_thread::sleep_for(300ms);
  send(sid, "again");
  json pending;
  // Polls for up to 600 * 50 ms = 30 s. The turn takes at least the second that the agent script
  // sleeps.
  for (int i = 0; i < 600; i++) {
    pending = call("GET", "/api/ai/events/pending")["events"];
    if (!pending.empty()) break;
    std::this_thread::sleep_for(50ms);
  }
  // One event, and below its status is completed: the running update, which came earlier, was not
  // kept.
  ASSERT_EQ(pending.size(), 1u) << pending.dump();
  EXPECT_EQ(pending[0]["event_type"], "session_update");
  // The payload is a string that holds the whole frame as JSON, so it is parsed a second time. Its
  // id has to equal event_id, because clients use that id as their position.
  auto frame = json::parse(pending[0]["payload"].get<std::string>());
  EXPECT_EQ(frame["id"], pending[0]["event_id"]);
  EXPECT_EQ(frame["data"]["status"], "completed");
  EXPECT_EQ(frame["data"]["session_id"], sid);
  // The frame seen live was never kept: as a position it names nothing.
  EXPECT_EQ(call("GET", "/api/ai/events/pending?after=" + seenID)["events"], json::array());
  // After the kept frame itself: nothing newer.
  EXPECT_EQ(call("GET", "/api/ai/events/pending?after=" + pending[0]["event_id"].get<std::string>())["events"],
            json::array());
  int st = 0;
  auto bad = call("POST", "/api/ai/events/pending", "", &st);
  EXPECT_EQ(st, 405);
  // The extra parentheses are needed: the preprocessor would take the commas inside the braces for
  // separators of macro arguments.
  EXPECT_EQ(bad, (json{{"error", "method not allowed"}}));
}

TEST_F(HubE2E, OriginsAndTheSubscriptionCap) {
  std::string self = "http://127.0.0.1:" + std::to_string(port);
  // A neighbouring port makes a foreign origin on the same host: 8080 gives 8079, and port 1 gives
  // 2 so that 0 is never used.
  std::string otherPort = "Origin: http://127.0.0.1:" + std::to_string(port == 1 ? 2 : port - 1);
  auto foreign = connect("x", {otherPort});
  EXPECT_EQ(foreign, nullptr);
  // connect only tells that the upgrade failed, so the handshake is repeated as a plain request to
  // see the status. The other upgrade headers are present, which leaves the origin as the reason
  // for the refusal.
  auto refused = Fetch(port, "GET", "/api/ai/events/ws",
                       {otherPort, "Connection: Upgrade", "Upgrade: websocket", "Sec-WebSocket-Version: 13",
                        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ=="});
  EXPECT_EQ(refused.status, 403);

  std::vector<std::unique_ptr<WsClient>> clients;
  // Waiting for a ping on each connection before opening the next makes sure that all 20 are
  // subscribed when the 21st arrives.
  for (int i = 0; i < 20; i++) {
    clients.push_back(connect("tab" + std::to_string(i), {"Origin: " + self}));
    ASSERT_TRUE(clients.back() != nullptr);
    ASSERT_TRUE(clients.back()->Read(20s));  // subscribed: its first ping arrived
  }
  auto extra = connect("tab20");
  ASSERT_TRUE(extra != nullptr);
  // The upgrade itself succeeds; the limit shows only afterwards, as close code 1008 (policy
  // violation).
  EXPECT_EQ(closeCode(*extra), 1008);
  // A known id is accepted and replaces its older connection.
  auto again = connect("tab3");
  ASSERT_TRUE(again != nullptr);
  // Client i was opened as "tab" plus i, so the older connection of tab3 is clients[3]. It gets
  // 1000, a normal closure, and the number of subscriptions stays at 20.
  EXPECT_EQ(closeCode(*clients[3]), 1000);
  EXPECT_TRUE(again->Read(20s));
}

TEST_F(HubE2E, SessionsPageForkAndDelete) {
  std::vector<std::string> ids;
  for (int i = 0; i < 3; i++) {
    ids.push_back(newSession());
    std::this_thread::sleep_for(1100ms);  // distinct updated_at seconds
  }
  auto page1 = call("GET", "/api/ai/sessions?limit=2");
  ASSERT_EQ(page1["sessions"].size(), 2u) << page1.dump();
  EXPECT_EQ(page1["hasMore"], true);
  EXPECT_EQ(page1["totalCount"], 3);
  // Newest first: page one holds ids[2] and ids[1], which leaves ids[0] for page two.
  EXPECT_EQ(page1["sessions"][0]["id"], ids[2]);
  auto last = page1["sessions"][1];
  // The position of the next page is the time and the id of the last entry shown, passed together.
  auto page2 = call("GET", "/api/ai/sessions?limit=2&cursor=" + last["updatedAt"].get<std::string>() +
                               "&cursor_id=" + last["id"].get<std::string>());
  ASSERT_EQ(page2["sessions"].size(), 1u) << page2.dump();
  EXPECT_EQ(page2["sessions"][0]["id"], ids[0]);
  EXPECT_EQ(page2["hasMore"], false);
  // A limit that is not a number is no error: the list comes back as if none had been given, here
  // with all three sessions.
  EXPECT_EQ(call("GET", "/api/ai/sessions?limit=abc")["sessions"].size(), 3u);

  // A turn, then a fork at its user message copies question and answer.
  send(ids[0], "fork me");
  json hist;
  for (int i = 0; i < 600; i++) {
    // Done means: not running, both messages present and the answer no longer streaming. The
    // defaults matter: a missing "running" counts as still running, while a missing "streaming"
    // counts as finished.
    hist = call("GET", "/api/ai/chat?session_id=" + ids[0] + "&limit=100");
    if (!hist.value("running", true) && hist["messages"].size() == 2 && !hist["messages"][1].value("streaming", false))
      break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(hist["messages"].size(), 2u) << hist.dump();
  int64_t userID = hist["messages"][0]["id"];
  int st = 0;
  // Despite its name, beforeMessageId does not end the copy before that message: the fork holds
  // the question and its answer, two messages in all.
  auto fork = call("POST", "/api/ai/session/fork?session_id=" + ids[0], json{{"beforeMessageId", userID}}.dump(), &st);
  ASSERT_EQ(st, 200) << fork.dump();
  // The three sessions from the start plus the fork.
  EXPECT_EQ(fork["sessionCount"], 4);
  auto copy = call("GET", "/api/ai/chat?session_id=" + fork["sessionId"].get<std::string>() + "&limit=100");
  ASSERT_EQ(copy["messages"].size(), 2u);
  EXPECT_EQ(copy["messages"][0]["content"], "fork me");
  EXPECT_EQ(copy["messages"][1]["content"], hist["messages"][1]["content"]);
  // Stays null if the fork is not in the list; the title check below then fails and prints the
  // whole list.
  json forked;
  auto all = call("GET", "/api/ai/sessions");
  for (const auto& s : all["sessions"])
    if (s["id"] == fork["sessionId"]) forked = s;
  EXPECT_EQ(forked["title"], "[Fork] fork me") << all.dump();
  EXPECT_EQ(forked["sourceSessionId"], ids[0]);
  // Forking the fork as a whole keeps a single prefix.
  auto again = call("POST", "/api/ai/session/fork?session_id=" + fork["sessionId"].get<std::string>(), "{}", &st);
  ASSERT_EQ(st, 200) << again.dump();
  // The list is kept in a variable: a range over a member of the
  // temporary answer would read it after it is gone.
  json afterFork = call("GET", "/api/ai/sessions");
  bool seen = false;
  for (const auto& s : afterFork["sessions"])
    if (s["id"] == again["sessionId"]) {
      seen = true;
      EXPECT_EQ(s["title"], "[Fork] fork me");
    }
  EXPECT_TRUE(seen) << afterFork.dump();
  call("DELETE", "/api/ai/session/delete?session_id=" + again["sessionId"].get<std::string>(), "", &st);
  ASSERT_EQ(st, 200);
  // A fork point has to be a user message, so the id of the answer is refused with 400, while an
  // unknown session gives 404.
  int64_t answerID = hist["messages"][1]["id"];
  auto badFork = call("POST", "/api/ai/session/fork?session_id=" + ids[0], json{{"beforeMessageId", answerID}}.dump(), &st);
  EXPECT_EQ(st, 400);
  EXPECT_EQ(badFork["msgKey"], "InvalidForkPoint");
  call("POST", "/api/ai/session/fork?session_id=nope", "{}", &st);
  EXPECT_EQ(st, 404);

  // Reconfigure: transport limited to the two known ones.
  auto upd = call("PATCH", "/api/ai/session/update?session_id=" + ids[1], R"({"transport":"ssh"})", &st);
  EXPECT_EQ(st, 400) << upd.dump();
  EXPECT_EQ(upd["msgKey"], "InvalidTransport");
  // The model id is not checked against the agent's file: that lists only m1, yet m2 is accepted.
  call("PATCH", "/api/ai/session/update?session_id=" + ids[1], R"({"transport":"cli","modelId":"m2","autoApprove":false})", &st);
  EXPECT_EQ(st, 200);

  // Rename: the trimmed title shows in the list; a blank one changes
  // nothing; one over 200 characters is refused and the old one stays.
  auto titleOf = [&](const std::string& id) {
    json list = call("GET", "/api/ai/sessions");
    for (const auto& s : list["sessions"])
      if (s["id"] == id) return s["title"].get<std::string>();
    return std::string("(missing)");
  };
  call("PATCH", "/api/ai/session/update?session_id=" + ids[2], R"({"title":"  Release notes  "})", &st);
  EXPECT_EQ(st, 200);
  EXPECT_EQ(titleOf(ids[2]), "Release notes");
  call("PATCH", "/api/ai/session/update?session_id=" + ids[2], R"({"title":"   "})", &st);
  EXPECT_EQ(st, 200);
  EXPECT_EQ(titleOf(ids[2]), "Release notes");
  // 201 characters, one more than allowed.
  auto longTitle = call("PATCH", "/api/ai/session/update?session_id=" + ids[2], json{{"title", std::string(201, 'x')}}.dump(), &st);
  EXPECT_EQ(st, 400) << longTitle.dump();
  EXPECT_EQ(longTitle["msgKey"], "TextTooLong");
  EXPECT_EQ(titleOf(ids[2]), "Release notes");

  auto del = call("DELETE", "/api/ai/session/delete?session_id=" + ids[1], "", &st);
  EXPECT_EQ(st, 200);
  // Three sessions and two forks make five; the second fork was deleted above and ids[1] goes now,
  // which leaves three.
  EXPECT_EQ(del, (json{{"ok", true}, {"sessionCount", 3}}));
  // Deleting an unknown id still answers with the current count, which stays at three.
  EXPECT_EQ(call("DELETE", "/api/ai/session/delete?session_id=unknown")["sessionCount"], 3);
}

// Many hub clients see every session_update of concurrent turns in order.
TEST_F(HubE2E, EveryClientSeesEveryTurnInOrder) {
  std::vector<std::unique_ptr<WsClient>> clients;
  // The connections are opened before any session exists, so a client has the chance to see each
  // turn from its first update.
  for (int i = 0; i < 20; i++) {
    clients.push_back(connect("c" + std::to_string(i)));
    ASSERT_TRUE(clients.back() != nullptr);
  }
  std::vector<std::string> sids;
  for (int i = 0; i < 10; i++) sids.push_back(newSession());
  std::vector<std::thread> senders;
  // The id is captured by value, so a thread has its own copy.
  for (const auto& sid : sids) senders.emplace_back([&, sid] { send(sid, "go"); });
  // After the joins the turns are started, not finished; the reading loops below wait for their
  // completion.
  for (auto& t : senders) t.join();
  // The clients are read one after another, so frames for the later ones have to wait until their
  // turn comes, without loss.
  for (auto& c : clients) {
    std::map<std::string, std::vector<std::string>> seen;
    size_t completed = 0;
    while (completed < sids.size()) {
      auto f = c->Read(60s);
      ASSERT_TRUE(f) << "completed " << completed;
      auto j = json::parse(*f);
      // Pings have no "event" field and are skipped here together with other events.
      if (j.value("event", "") != "session_update") continue;
      std::string st = j["data"]["status"];
      seen[j["data"]["session_id"]].push_back(st);
      if (st == "completed") completed++;
    }
    // Only the order within a session is fixed; updates of different sessions may mix. With ten
    // turns a client sees 20 updates.
    for (const auto& sid : sids) EXPECT_EQ(seen[sid], (std::vector<std::string>{"running", "completed"})) << sid;
  }
}

}  // namespace

namespace {

TEST_F(HubE2E, HistoryStoreCountIndexEditAndScope) {
  int st = 0;
  // No cookie, no session: a first session is made and shown.
  auto first = call("GET", "/api/ai/history", "", &st);
  ASSERT_EQ(st, 200) << first.dump();
  EXPECT_EQ(first["messages"], json::array());
  std::string sid = first["sessionId"];
  // Only the first entry spells out std::pair: the element type is deduced from it and the other
  // two convert to it.
  for (auto [role, text] : {std::pair{"user", "q1"}, {"assistant", "a1"}, {"user", "q2"}}) {
    auto ok = call("POST", "/api/ai/history", json{{"role", role}, {"content", text}, {"session_id", sid}}.dump(), &st);
    EXPECT_EQ(ok, (json{{"ok", true}, {"savedAt", "now"}}));
  }
  // Only user and assistant messages are stored here. The refused one leaves no trace: the count
  // below is still 3.
  call("POST", "/api/ai/history", json{{"role", "system"}, {"content", "x"}, {"session_id", sid}}.dump(), &st);
  EXPECT_EQ(st, 400);
  EXPECT_EQ(call("GET", "/api/ai/chat/count?session_id=" + sid)["count"], 3);
  // This list holds the user messages alone, so q1 and q2 out of the three, and index 1 is q2.
  auto index = call("GET", "/api/ai/chat/user-messages?session_id=" + sid)["messages"];
  ASSERT_EQ(index.size(), 2u);
  EXPECT_EQ(index[1]["content"], "q2");
  int64_t q2 = index[1]["id"];
  EXPECT_EQ(call("PUT", "/api/ai/chat/message", json{{"messageId", q2}, {"content", "q2 edited"}}.dump(), &st),
            (json{{"ok", true}}));
  // Read again through the history to see that the edit was stored in place: still three messages,
  // with q2 last.
  auto all = call("GET", "/api/ai/history?session_id=" + sid)["messages"];
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2]["content"], "q2 edited");
  // The test's database is new and holds three messages, so this id does not exist.
  auto missing = call("PUT", "/api/ai/chat/message", json{{"messageId", 99999}, {"content", "x"}}.dump(), &st);
  EXPECT_EQ(st, 404);
  EXPECT_EQ(missing["msgKey"], "MessageNotFound");

  // A missing or non-numeric message_id is a bad request (400). A real message without that tool
  // call is not found (404). A session that the project does not own is forbidden (403), and
  // leaving out the session is again 400.
  struct Case {
    std::string target;
    int status;
  } cases[] = {
      {"/api/ai/chat/tool-call?tool_id=t1", 400},
      {"/api/ai/chat/tool-call?tool_id=t1&message_id=abc", 400},
      {"/api/ai/chat/tool-call?tool_id=t1&message_id=" + std::to_string(q2), 404},
      {"/api/ai/chat/count?session_id=unknown", 403},
      {"/api/ai/chat/count", 400},
  };
  for (const auto& c : cases) {
    call("GET", c.target, "", &st);
    EXPECT_EQ(st, c.status) << c.target;
  }
  // A session of another project is out of reach.
  auto r = Fetch(port, "GET", "/api/ai/chat/count?session_id=" + sid,
                 {"Cookie: fl" + std::to_string(port) + "_fernlathe_project=" + dir.str()});
  // The same status as for an unknown session, so the answer does not tell whether the id exists
  // elsewhere.
  EXPECT_EQ(r.status, 403);
  // A deleted session of the project: 404 to read, 400 to write.
  call("DELETE", "/api/ai/session/delete?session_id=" + sid);
  call("GET", "/api/ai/history?session_id=" + sid, "", &st);
  EXPECT_EQ(st, 404);
  call("POST", "/api/ai/history", json{{"role", "user"}, {"content", "x"}, {"session_id", sid}}.dump(), &st);
  EXPECT_EQ(st, 400);
}

// A history longer than the pages it is read in comes as one JSON object in
// the usual encoding, every message once and in order.
TEST_F(HubE2E, LongHistoryIsOneObjectInOrder) {
  std::string sid = call("GET", "/api/ai/history")["sessionId"];
  const int n = 130;
  for (int i = 0; i < n; ++i)
    call("POST", "/api/ai/history",
         json{{"role", i % 2 ? "assistant" : "user"}, {"content", "<m" + std::to_string(i) + "&>"}, {"session_id", sid}}.dump());
  // Fetched directly and not through call, because the exact bytes of the body are checked before
  // parsing.
  auto r = Fetch(port, "GET", "/api/ai/history?session_id=" + sid, {cookie()});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.rfind("{\"messages\":[", 0), 0u);
  std::string tail = "],\"sessionId\":\"" + sid + "\"}\n";
  // Without this check a body shorter than the tail would make the unsigned subtraction below wrap
  // around.
  ASSERT_GE(r.body.size(), tail.size());
  EXPECT_EQ(r.body.substr(r.body.size() - tail.size()), tail);
  EXPECT_NE(r.body.find("\\u003cm7\\u0026\\u003e"), std::string::npos) << "escaped as every answer is";
  auto j = json::parse(r.body);
  ASSERT_EQ(j["messages"].size(), size_t(n));
  // Parsing undoes the escapes, and comparing by index shows that no message is lost, repeated or
  // out of place where two pages meet.
  for (int i = 0; i < n; ++i) EXPECT_EQ(j["messages"][i]["content"], "<m" + std::to_string(i) + "&>") << i;
}

}  // namespace

namespace {

TEST_F(HubE2E, QuickSendItems) {
  int st = 0;
  EXPECT_EQ(call("GET", "/api/chat/quick-send"), json::array());
  // Spaces and line breaks around label and command are removed before storing.
  auto a = call("POST", "/api/chat/quick-send", R"({"label":"  Fix  ","command":" fix the tests \n"})", &st);
  EXPECT_EQ(st, 201);
  EXPECT_EQ(a["label"], "Fix");
  EXPECT_EQ(a["command"], "fix the tests");
  // 4096 characters are the longest command accepted; 4097 are refused below. The address works
  // with a trailing slash too.
  auto b = call("POST", "/api/chat/quick-send/", json{{"label", "B"}, {"command", std::string(4096, 'c')}}.dump(), &st);
  EXPECT_EQ(st, 201);
  std::string threeByte;
  // 34 characters of three bytes each make 102 bytes. The label is refused although it has far
  // fewer than 100 characters, so the limit counts bytes.
  for (int i = 0; i < 34; i++) threeByte += "\xe5\xad\x97";
  for (const auto& body : {json{{"label", std::string(101, 'l')}, {"command", "x"}}, json{{"label", threeByte}, {"command", "x"}},
                           json{{"label", "x"}, {"command", std::string(4097, 'c')}}, json{{"label", "x"}, {"command", "   "}}}) {
    call("POST", "/api/chat/quick-send", body.dump(), &st);
    EXPECT_EQ(st, 400) << body.dump().substr(0, 60);
  }
  int64_t ida = a["id"], idb = b["id"];
  // The order of the ids becomes the order of the list: b first, then a. The inner braces stay an
  // array because their first element is a number, not a string.
  EXPECT_EQ(call("PUT", "/api/chat/quick-send/reorder", json{{"ids", {idb, ida}}}.dump(), &st), (json{{"success", true}}));
  EXPECT_EQ(call("PUT", "/api/chat/quick-send/" + std::to_string(ida) + "/", R"({"label":"A2","command":"c2"})", &st),
            (json{{"success", true}}));
  auto list = call("GET", "/api/chat/quick-send/");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], idb);
  EXPECT_EQ(list[1]["label"], "A2");
  call("PUT", "/api/chat/quick-send/abc", R"({"label":"x","command":"y"})", &st);
  EXPECT_EQ(st, 400);
  // Changing needs an item id or "reorder" in the path; PUT on the collection itself is not
  // allowed.
  call("PUT", "/api/chat/quick-send", R"({"ids":[]})", &st);
  EXPECT_EQ(st, 405);
  EXPECT_EQ(call("DELETE", "/api/chat/quick-send/" + std::to_string(ida)), (json{{"success", true}}));
  // Deleting an id that does not exist also reports success, so a delete can be repeated.
  EXPECT_EQ(call("DELETE", "/api/chat/quick-send/999999"), (json{{"success", true}}));
  // Only b is left.
  EXPECT_EQ(call("GET", "/api/chat/quick-send").size(), 1u);
}

}  // namespace

namespace {

TEST_F(HubE2E, ResumeAndImportOfAnAgentSession) {
  dir.Write("config/agents/acp.yaml", "id: acp\nname: acp\nbackend: claude\ntransport: acp-stdio\nacp_command: python3 " +
                                          std::string(FL_FAKES_DIR) + "/fake_acp_agent.py\n");
  // Agent files are read at start-up.
  srv->Signal(SIGTERM);
  // The new process uses the same port and data directory, so the old one has to be gone first.
  srv->WaitExit();
  // Keeping the port also keeps cookie() right, since the port is part of the cookie name.
  srv = std::make_unique<ServerProcess>(ServerProcess::Options{
      .args = {"--data-dir", (dir.path() / "data").string(), "--port", std::to_string(port)},
      .cwd = dir.str(),
      .extraEnv = {"PATH=" + (dir.path() / "bin").string() + ":/usr/bin:/bin", "HOME=" + dir.str()}});
  ASSERT_TRUE(srv->WaitForPort(port)) << srv->Stderr();

  int st = 0;
  // Resume: a deleted session of the project comes back; a live one is left.
  std::string sid = newSession();
  call("DELETE", "/api/ai/session/delete?session_id=" + sid);
  // A deleted session is not counted, yet its row can still be brought back by the resume below.
  EXPECT_EQ(call("GET", "/api/ai/sessions")["totalCount"], 0);
  EXPECT_EQ(call("POST", "/api/ai/session/resume", json{{"session_id", sid}}.dump(), &st),
            (json{{"ok", true}, {"session_id", sid}}));
  EXPECT_EQ(call("GET", "/api/ai/sessions")["totalCount"], 1);
  call("POST", "/api/ai/session/resume", json{{"session_id", sid}}.dump(), &st);
  EXPECT_EQ(st, 200);
  call("POST", "/api/ai/session/resume", json{{"session_id", "nope"}}.dump(), &st);
  EXPECT_EQ(st, 404);
  // No id at all is a bad request, unlike an unknown one, which is not found.
  call("POST", "/api/ai/session/resume", "{}", &st);
  EXPECT_EQ(st, 400);

  // The agent's capabilities are learnt when it is first started.
  call("GET", "/api/agents/acp/acp-sessions", "", &st);
  // Needed for the import that follows, hence fatal on failure.
  ASSERT_EQ(st, 200);
  auto imported = call("POST", "/api/ai/session/acp-load", json{{"agentId", "acp"}, {"acpSessionId", "old-1"}}.dump(), &st);
  ASSERT_EQ(st, 200) << imported.dump();
  std::string isid = imported["sessionId"];
  auto hist = call("GET", "/api/ai/history?session_id=" + isid)["messages"];
  ASSERT_EQ(hist.size(), 2u) << hist.dump();
  EXPECT_EQ(hist[0]["role"], "user");
  // The content of an imported message is a JSON document stored as a string, so it is parsed
  // again to reach the text of its first block.
  EXPECT_EQ(json::parse(hist[0]["content"].get<std::string>())["blocks"][0]["text"], "old question");
  EXPECT_EQ(json::parse(hist[1]["content"].get<std::string>())["blocks"][0]["text"], "old answer");
  json listed;
  auto all = call("GET", "/api/ai/sessions");
  for (const auto& s : all["sessions"])
    if (s["id"] == isid) listed = s;
  // The import has no title of its own in the request; it shows the text of the first question.
  EXPECT_EQ(listed["title"], "old question");
  EXPECT_EQ(listed["sourceSessionId"], "acp:old-1");

  // Importing it again, even after deleting the import, reuses that chat
  // session and does not duplicate its messages.
  call("DELETE", "/api/ai/session/delete?session_id=" + isid);
  auto again = call("POST", "/api/ai/session/acp-load", json{{"agentId", "acp"}, {"acpSessionId", "old-1"}}.dump(), &st);
  ASSERT_EQ(st, 200) << again.dump();
  EXPECT_EQ(again["sessionId"], isid);
  EXPECT_EQ(call("GET", "/api/ai/history?session_id=" + isid)["messages"].size(), 2u);

  auto missing =
      call("POST", "/api/ai/session/acp-load", json{{"agentId", "acp"}, {"acpSessionId", "missing-7"}}.dump(), &st);
  EXPECT_EQ(st, 404);
  EXPECT_EQ(missing["msgKey"], "ACPSessionNotFound");
  // An unknown agent is not found (404). The agent "fake" exists but is not set up with the
  // acp-stdio transport, so loading from it is a bad request (400).
  call("POST", "/api/ai/session/acp-load", json{{"agentId", "ghost"}, {"acpSessionId", "x"}}.dump(), &st);
  EXPECT_EQ(st, 404);
  call("POST", "/api/ai/session/acp-load", json{{"agentId", "fake"}, {"acpSessionId", "x"}}.dump(), &st);
  EXPECT_EQ(st, 400);
  // The resumed session and the import: neither the repeated import nor the failed ones added a
  // session.
  EXPECT_EQ(call("GET", "/api/ai/sessions")["totalCount"], 2);
}

}  // namespace

namespace {

TEST_F(HubE2E, SimpleSummaryIsStoredAndAnnounced) {
  // Replaces the whole file, so the two settings from SetUp are repeated; without them requests
  // would lose the login exemption and the default agent.
  dir.Write("config/config.yaml", "localhost_auth_exempt: true\ndefault_agent: fake\nsummarize:\n  backend: simple\n");
  srv->Signal(SIGTERM);
  srv->WaitExit();
  // Started anew with the same port and data directory, after the old process has ended, so that
  // the new configuration is read.
  srv = std::make_unique<ServerProcess>(ServerProcess::Options{
      .args = {"--data-dir", (dir.path() / "data").string(), "--port", std::to_string(port)},
      .cwd = dir.str(),
      .extraEnv = {"PATH=" + (dir.path() / "bin").string() + ":/usr/bin:/bin", "HOME=" + dir.str()}});
  ASSERT_TRUE(srv->WaitForPort(port)) << srv->Stderr();
  // Connected before the message is sent, because a summary is announced only to clients that are
  // there at the time.
  auto c = connect("tab");
  ASSERT_TRUE(c != nullptr);
  std::string sid = newSession();
  send(sid, "hello");
  std::optional<json> summary;
  // Skips the session updates that come first. If no further frame arrives within 60 seconds the
  // loop ends without a summary, and the check below fails.
  while (auto f = c->Read(60s)) {
    auto j = json::parse(*f);
    if (j.value("event", "") == "summary_update") {
      summary = j;
      break;
    }
  }
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->at("data")["targetType"], "chat_message");
  EXPECT_EQ(summary->at("data")["sessionID"], sid);
  EXPECT_EQ(summary->at("data")["projectPath"], project());
  EXPECT_FALSE(summary->at("data")["summary"].get<std::string>().empty());
  auto hist = call("GET", "/api/ai/history?session_id=" + sid)["messages"];
  ASSERT_EQ(hist.size(), 2u);
  // The summary belongs to the answer, message 1, and the stored text has to be the one that was
  // announced.
  EXPECT_EQ(hist[1]["summary"], summary->at("data")["summary"]) << hist.dump();
  // Summaries are live only: nothing kept for offline clients.
  for (const auto& e : call("GET", "/api/ai/events/pending")["events"]) EXPECT_NE(e["event_type"], "summary_update");
}

}  // namespace
