// End-to-end: scheduled tasks against the real server binary with the fake
// command-line agent: the task API, runs on the timer and on request,
// cancelling, executions, continuing a run as a chat, task events on the
// hub, restarts, and the refusals of bad input.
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

// These tests start the real server on a temporary folder and check scheduled tasks from outside,
// over HTTP and the event WebSocket. SetUp writes the agent scripts and the configuration first,
// because start() launches the server on them, and TearDown stops it. Requests carry a project
// cookie. A run goes on after the request that triggered it has been answered, so tests create a
// task, trigger it or leave it to the timer, then poll with the wait helpers before they check
// results. A restart inside a test keeps the port and the data folder, so stored tasks are found
// again.
class TasksE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "bin");
    fs::create_directories(project());
    fs::create_directories(other());
    std::string fake = std::string(FL_FAKES_DIR) + "/fake_agent";
    // exec replaces the shell with the agent, so the process the server started is the agent
    // itself and no shell stands between them. "$@" hands on the server's own arguments after the
    // scenario.
    script("fake-quick", "exec " + fake + " --fake-scenario=whole \"$@\"\n");
    // The two seconds of sleep keep a run open long enough for a test to see it running and to
    // have a second trigger refused.
    script("fake-slow", "sleep 2\nexec " + fake + " --fake-scenario=whole \"$@\"\n");
    script("fake-hang", "exec " + fake + " --fake-scenario=hang \"$@\"\n");
    script("fake-crash", "exec " + fake + " --fake-scenario=crash \"$@\"\n");
    // Each pair gives an agent id and its script: "slow" becomes config/agents/slow.yaml, whose
    // command is the full path of bin/fake-slow.
    for (auto [id, cmd] : std::vector<std::pair<std::string, std::string>>{
             {"quick", "fake-quick"}, {"slow", "fake-slow"}, {"hang", "fake-hang"}, {"crash", "fake-crash"}})
      dir.Write("config/agents/" + id + ".yaml", "id: " + id + "\nname: " + id + "\nbackend: claude\ncommand: " +
                                                     (dir.path() / "bin" / cmd).string() +
                                                     "\nmodels:\n  - {id: m1, name: M1}\n");
    dir.Write("config/agents/acp.yaml", "id: acp\nname: acp\nbackend: claude\ntransport: acp-stdio\nacp_command: python3 " +
                                            std::string(FL_FAKES_DIR) + "/fake_acp_agent.py\n");
    // Requests in these tests carry no login, only the project cookie, so the exemption for
    // localhost has to be on.
    dir.Write("config/config.yaml", "localhost_auth_exempt: true\ndefault_agent: quick\n");
    start();
  }
  void TearDown() override { stop(SIGTERM); }

  // Writes a shell script and makes it executable for its owner; without the permission the server
  // could not start it as a command.
  void script(const std::string& name, const std::string& body) {
    auto p = dir.Write("bin/" + name, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
  }
  // Also serves restarts within a test. The port is picked on the first call only, and the data
  // folder stays the same, so the project cookie, whose name holds the port, and the stored tasks
  // remain valid.
  void start() {
    if (!port) port = FreePort();
    srv = std::make_unique<ServerProcess>(ServerProcess::Options{
        .args = {"--data-dir", (dir.path() / "data").string(), "--port", std::to_string(port)},
        .cwd = dir.str(),
        .extraEnv = {"PATH=" + (dir.path() / "bin").string() + ":/usr/bin:/bin", "HOME=" + dir.str(),
                     "FERNLATHE_HUB_PING_MS=300"}});
    // A fatal assertion leaves only start() itself. From SetUp it also keeps the test body from
    // running, but a test that calls start() again goes on after a failure here.
    ASSERT_TRUE(srv->WaitForPort(port)) << srv->Stderr();
  }
  // Waits for the process to end before dropping it, so the port and the data folder are free when
  // start() follows. Without a server it does nothing.
  void stop(int sig) {
    if (!srv) return;
    srv->Signal(sig);
    srv->WaitExit();
    srv.reset();
  }

  std::string project() const { return (dir.path() / "project").string(); }
  std::string other() const { return (dir.path() / "other").string(); }
  // The cookie name contains the port: on port 8080 it is fl8080_fernlathe_project.
  std::string cookie(const std::string& p) const { return "Cookie: fl" + std::to_string(port) + "_fernlathe_project=" + p; }
  // An empty proj stands for the fixture's own project, so this helper cannot send a request
  // without one; the test of that case calls Fetch directly. The content type is sent only along
  // with a body.
  HttpResponse raw(const std::string& method, const std::string& target, const std::string& body = "",
                   const std::string& proj = "") {
    std::vector<std::string> h{cookie(proj.empty() ? project() : proj)};
    if (!body.empty()) h.push_back("Content-Type: application/json");
    return Fetch(port, method, target, h, body);
  }
  // A null body sends no body at all. The parse does not throw on a reply that is not JSON but
  // gives a discarded value, so a test that cares only about the status can still read it.
  json call(const std::string& method, const std::string& target, const json& body = nullptr, int* status = nullptr,
            const std::string& proj = "") {
    auto r = raw(method, target, body.is_null() ? "" : body.dump(), proj);
    if (status) *status = r.status;
    return json::parse(r.body, nullptr, false);
  }
  // Fills in the required fields a test leaves out. create({}) passes a null value, on which
  // contains() is false and the first assignment makes an object. The default schedule fires once
  // a day at 03:00, so the runs a test counts normally come from its own triggers.
  int64_t create(json body, const std::string& proj = "") {
    int st = 0;
    if (!body.contains("name")) body["name"] = "nightly";
    if (!body.contains("cron_expr")) body["cron_expr"] = "0 3 * * *";
    if (!body.contains("agent_id")) body["agent_id"] = "quick";
    if (!body.contains("prompt")) body["prompt"] = "check the build";
    auto j = call("POST", "/api/tasks", body, &st, proj);
    EXPECT_EQ(st, 200) << j.dump();
    return j["task"].value("id", int64_t(0));
  }
  std::string path(int64_t id, const std::string& rest = "") { return "/api/tasks/" + std::to_string(id) + rest; }
  json task(int64_t id) { return call("GET", path(id)); }
  json put(int64_t id, const json& body, int* status = nullptr) { return call("PUT", path(id), body, status); }
  json executions(int64_t id, const std::string& query = "") { return call("GET", path(id, "/executions" + query)); }
  // Waits until the task has n executions and none runs.
  json waitRuns(int64_t id, size_t n, std::chrono::seconds limit = 30s) {
    // A steady clock keeps the limit right even if the system time is changed during the test.
    auto end = std::chrono::steady_clock::now() + limit;
    json ex;
    while (std::chrono::steady_clock::now() < end) {
      ex = executions(id)["executions"];
      bool running = false;
      for (const auto& e : ex) running |= e["status"] == "running";
      // The execution list and the task's own running count must both say that nothing runs. More
      // than n executions also end the wait, so callers that need an exact number check the size
      // themselves.
      if (ex.size() >= n && !running && task(id).value("runningCount", 0) == 0) return ex;
      std::this_thread::sleep_for(100ms);
    }
    // A time-out is recorded as a non-fatal failure and the last list seen is returned, so the
    // caller goes on with whatever it holds.
    ADD_FAILURE() << "runs did not finish: " << ex.dump();
    return ex;
  }
  // Polls up to 300 times, 100 ms apart, so for about 30 seconds, and returns the task as it was
  // when a run was first seen. Callers read runningExecutions from that snapshot rather than
  // asking again, since the run may end in between. On a time-out the result is null.
  json waitRunning(int64_t id) {
    for (int i = 0; i < 300; i++) {
      auto t = task(id);
      if (t.value("runningCount", 0) > 0) return t;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no run started";
    return json();
  }
  // Polls for about 30 seconds, like waitRunning, but on a time-out returns the last task seen,
  // which the failure message also prints.
  json waitStatus(int64_t id, const std::string& status) {
    json t;
    for (int i = 0; i < 300; i++) {
      t = task(id);
      if (t["status"] == status) return t;
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "task never became " << status << ": " << t.dump();
    return t;
  }
  // Triggers once an earlier run has let go of the task.
  int trigger(int64_t id) {
    int st = 0;
    for (int i = 0; i < 50; i++) {
      put(id, {{"action", "trigger"}}, &st);
      // 409 means that an earlier run still holds the task, so only that status is tried again, up
      // to 50 times at 100 ms, about 5 seconds. Any other status, good or bad, goes back at once
      // for the caller to check.
      if (st != 409) return st;
      std::this_thread::sleep_for(100ms);
    }
    return st;
  }

  // Declared before srv, so it is destroyed after it: the folder outlives the server that uses it.
  TempDir dir;
  // 0 means that no port has been picked yet; start() tests for it.
  int port = 0;
  std::unique_ptr<ServerProcess> srv;
};

TEST_F(TasksE2E, CreateTriggerTwiceAndAOnceTaskCompletes) {
  // Compares the whole object, so an extra field, or null in place of the empty list, would fail
  // too.
  EXPECT_EQ(call("GET", "/api/tasks"), (json{{"tasks", json::array()}, {"hasUnread", false}}));
  // The slow agent keeps the first run alive while the second trigger is sent.
  int64_t id = create({{"agent_id", "slow"}, {"repeat_mode", "once"}});
  auto t = task(id);
  EXPECT_EQ(t["status"], "active");
  EXPECT_EQ(t["repeatMode"], "once");
  EXPECT_TRUE(t.contains("nextRunAt")) << t.dump();
  EXPECT_EQ(t["projectPath"], project());

  int st = 0;
  // The answer comes back while the run is still going; otherwise the next trigger could not meet
  // a running task.
  EXPECT_EQ(put(id, {{"action", "trigger"}}, &st), (json{{"ok", true}}));
  EXPECT_EQ(st, 200);
  auto second = put(id, {{"action", "trigger"}}, &st);
  EXPECT_EQ(st, 409);
  EXPECT_EQ(second["msgKey"], "TaskAlreadyRunning");
  // The run need not show in the task the moment the trigger is answered, so it is polled for.
  auto running = waitRunning(id);
  ASSERT_EQ(running["runningExecutions"].size(), 1u);
  EXPECT_EQ(running["runningExecutions"][0]["triggerType"], "manual");

  auto ex = waitRuns(id, 1);
  // Exactly one execution: the refused second trigger left no row behind.
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0]["status"], "completed");
  EXPECT_TRUE(ex[0]["isUnread"].get<bool>());
  EXPECT_GT(ex[0]["messageId"].get<int64_t>(), 0);
  EXPECT_NE(ex[0]["content"].get<std::string>().find("blocks"), std::string::npos);
  t = waitStatus(id, "completed");
  // A completed task has no next run, and the field is then left out rather than sent empty.
  EXPECT_FALSE(t.contains("nextRunAt")) << t.dump();
  EXPECT_EQ(t["runCount"], 1);
  EXPECT_EQ(t["unreadCount"], 1);
  EXPECT_EQ(call("GET", "/api/tasks")["hasUnread"], true);

  // Read marks: one execution, then the task.
  EXPECT_EQ(put(id, {{"action", "read"}, {"executionId", std::to_string(ex[0]["id"].get<int64_t>())}}, &st),
            (json{{"ok", true}}));
  // At zero the count is absent, not 0. The execution was named by its id as text, although the
  // list gives that id as a number.
  EXPECT_FALSE(task(id).contains("unreadCount"));
  EXPECT_FALSE(executions(id)["executions"][0]["isUnread"].get<bool>());
  // Without an executionId the action applies to the whole task, and it succeeds even though
  // nothing is unread any more.
  EXPECT_EQ(put(id, {{"action", "read"}}, &st), (json{{"ok", true}}));
  EXPECT_EQ(call("GET", "/api/tasks")["hasUnread"], false);

  // A field update of a completed task makes it active again from 0 runs.
  auto upd = put(id, {{"max_runs", 0}}, &st);
  EXPECT_EQ(st, 200) << upd.dump();
  EXPECT_EQ(upd["task"]["status"], "active");
  EXPECT_EQ(upd["task"]["runCount"], 0);
  // The update carried only max_runs; fields that are not sent keep their stored values.
  EXPECT_EQ(upd["task"]["name"], "nightly");
}

// An agent whose program dies halfway through its answer (text printed,
// exit 3, no result line) has not finished: the run is failed, and a "once"
// task stays to run again.
TEST_F(TasksE2E, ARunWhoseAgentCrashedFailsAndTheOnceTaskIsLeftToRetry) {
  int64_t id = create({{"agent_id", "crash"}, {"repeat_mode", "once"}});
  // Taken before the run, to show further down that the failed run did not move the schedule.
  const json before = task(id);
  ASSERT_TRUE(before.contains("nextRunAt")) << before.dump();
  ASSERT_EQ(trigger(id), 200);
  auto ex = waitRuns(id, 1);
  ASSERT_EQ(ex.size(), 1u);
  EXPECT_EQ(ex[0]["status"], "failed") << ex.dump();
  // The answer keeps what the agent said and why it stopped.
  std::string content = ex[0].value("content", "");
  // Both parts are needed: the text printed before the crash and the reason added after it.
  EXPECT_NE(content.find("half an answer"), std::string::npos) << content;
  EXPECT_NE(content.find("AI backend exited abnormally"), std::string::npos) << content;
  auto t = task(id);
  EXPECT_EQ(t["status"], "active") << t.dump();
  // A failed run counts as a run, yet it does not complete the "once" task, which stays active
  // with its old next run time.
  EXPECT_EQ(t["runCount"], 1);
  EXPECT_EQ(t["nextRunAt"], before["nextRunAt"]);
  EXPECT_NE(srv->Stderr().find("task execution ended without terminal event"), std::string::npos);
}

// A summariser that cannot be built from a change ("api" without its address,
// accepted while the page switches to it) leaves the one in use: the runs
// after it are still summarised.
TEST_F(TasksE2E, AFailedSummariserChangeKeepsTheSummariesGoing) {
  int st = 0;
  auto res = call("PATCH", "/api/config", {{"summarize", {{"backend", "api"}, {"api", {{"base_url", ""}}}}}}, &st);
  // The change is accepted with 200 although no summariser can be built from it; only the log
  // tells of the failure.
  ASSERT_EQ(st, 200) << res.dump();
  // The log reaches standard error through the log's own writer, a moment
  // after the answer: wait for the line itself.
  auto logged = [&](const std::string& line) {
    // The sleep sits in the loop's step, so the first look happens at once and later ones follow
    // every 20 ms, for up to 10 seconds.
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(20ms))
      if (srv->Stderr().find(line) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(logged("hot-reload: TTS provider reconfigured"));
  EXPECT_TRUE(logged("hot-reload: failed to recreate task summarizer"));
  // Checked only after the failure line has been seen. Any earlier, the success line could be
  // missing simply because the log had not been written yet.
  EXPECT_EQ(srv->Stderr().find("hot-reload: summarizer reconfigured"), std::string::npos);

  int64_t id = create({});
  ASSERT_EQ(trigger(id), 200);
  ASSERT_EQ(waitRuns(id, 1)[0]["status"], "completed");
  json ex;
  // The summary may arrive after the run is already completed, so waitRuns is not enough. The loop
  // waits up to 200 times 50 ms, 10 seconds, for the field to become a string.
  for (int i = 0; i < 200; i++) {
    ex = executions(id)["executions"][0];
    if (ex["summary"].is_string()) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(ex["summary"].is_string()) << ex.dump();

  // A change that builds is applied and says so.
  call("PATCH", "/api/config", {{"summarize", {{"backend", "simple"}}}}, &st);
  ASSERT_EQ(st, 200);
  EXPECT_TRUE(logged("hot-reload: summarizer reconfigured"));
}

TEST_F(TasksE2E, LimitedTaskOnTheTimerCompletesAfterItsLastRun) {
  // Fires every second but may run only twice. The test never triggers it, so both runs have to
  // come from the timer.
  int64_t id = create({{"cron_expr", "@every 1s"}, {"repeat_mode", "limited"}, {"max_runs", 2}});
  auto t = waitStatus(id, "completed");
  EXPECT_EQ(t["runCount"], 2);
  auto ex = waitRuns(id, 2);
  ASSERT_EQ(ex.size(), 2u);
  for (const auto& e : ex) {
    EXPECT_EQ(e["status"], "completed");
    EXPECT_EQ(e["triggerType"], "auto");
  }
  // At one firing per second, 2.5 seconds would leave room for at least two more runs if
  // completion had not stopped the schedule.
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(executions(id)["executions"].size(), 2u);
}

TEST_F(TasksE2E, PauseResumeCancelAndDelete) {
  // The hanging agent does not finish by itself, so the run stays open until the test cancels it.
  int64_t id = create({{"agent_id", "hang"}});
  int st = 0;
  EXPECT_EQ(put(id, {{"action", "pause"}}, &st), (json{{"ok", true}}));
  EXPECT_EQ(task(id)["status"], "paused");
  EXPECT_EQ(put(id, {{"action", "resume"}}, &st), (json{{"ok", true}}));
  EXPECT_EQ(task(id)["status"], "active");
  // The task is active already, and a resume is accepted only for a paused one; the refusal comes
  // back as 500.
  put(id, {{"action", "resume"}}, &st);
  EXPECT_EQ(st, 500);

  ASSERT_EQ(trigger(id), 200);
  auto running = waitRunning(id);
  // A running execution goes by two ids: the text id listed in runningExecutions, which cancel
  // takes, and the numeric row id from the execution list, which deleteExecution takes.
  std::string sid = running["runningExecutions"][0]["id"];
  int64_t rowID = executions(id)["executions"][0]["id"];
  // The execution row id is not what cancel takes; another task's run
  // cannot be cancelled through this one.
  auto wrong = put(id, {{"action", "cancel"}, {"executionId", std::to_string(rowID)}}, &st);
  EXPECT_EQ(st, 404);
  EXPECT_EQ(wrong["msgKey"], "TaskExecutionNotFound");
  // A second task with no run of its own, used to send the first task's valid running id through
  // the wrong task.
  int64_t otherTask = create({});
  put(otherTask, {{"action", "cancel"}, {"executionId", sid}}, &st);
  EXPECT_EQ(st, 404);
  auto del = put(id, {{"action", "deleteExecution"}, {"executionId", std::to_string(rowID)}}, &st);
  // The row of a run still in progress cannot be deleted; the same request succeeds below, once
  // the run has been cancelled.
  EXPECT_EQ(st, 409);
  EXPECT_EQ(del["msgKey"], "TaskExecutionRunning");
  // Cancel has no "whole task" form as read does: without an executionId it is a bad request.
  put(id, {{"action", "cancel"}}, &st);
  EXPECT_EQ(st, 400);
  EXPECT_EQ(put(id, {{"action", "cancel"}, {"executionId", sid}}, &st), (json{{"ok", true}}));
  auto ex = waitRuns(id, 1);
  EXPECT_EQ(ex[0]["status"], "cancelled");
  // A cancelled run counts as well, and the count falls back to 0 below when its execution is
  // deleted.
  EXPECT_EQ(task(id)["runCount"], 1);

  // A finished execution goes, with its run session out of the chat list.
  EXPECT_EQ(put(id, {{"action", "deleteExecution"}, {"executionId", std::to_string(rowID)}}, &st), (json{{"ok", true}}));
  EXPECT_EQ(executions(id)["executions"].size(), 0u);
  EXPECT_EQ(task(id)["runCount"], 0);

  // Deleting a task while it runs cancels the run first.
  ASSERT_EQ(trigger(id), 200);
  // The delete must meet a live run; sent straight after the trigger, it might come before the run
  // had started.
  waitRunning(id);
  EXPECT_EQ(call("DELETE", path(id), nullptr, &st), (json{{"ok", true}}));
  call("GET", path(id), nullptr, &st);
  EXPECT_EQ(st, 404);
}

TEST_F(TasksE2E, ExecutionsArePagedAndARunContinuesAsAChat) {
  int64_t id = create({});
  // Each round waits until i executions exist and none runs, so the three rows are made strictly
  // one after another and their ids follow their age.
  for (size_t i = 1; i <= 3; i++) {
    ASSERT_EQ(trigger(id), 200);
    waitRuns(id, i);
  }
  // Three rows with a limit of 2 give one full page with more to come and a second page of one
  // row.
  auto p1 = executions(id, "?limit=2");
  ASSERT_EQ(p1["executions"].size(), 2u);
  EXPECT_EQ(p1["hasMore"], true);
  // The cursor is the last row of the page, given by its creation time and its id together, so
  // rows that share a time can still be told apart.
  auto last = p1["executions"][1];
  auto p2 = executions(id, "?limit=2&cursor=" + last["createdAt"].get<std::string>() +
                               "&cursor_id=" + std::to_string(last["id"].get<int64_t>()));
  ASSERT_EQ(p2["executions"].size(), 1u);
  EXPECT_EQ(p2["hasMore"], false);
  // The list runs from newest to oldest, so the row on the second page has a smaller id than the
  // last one on the first.
  EXPECT_LT(p2["executions"][0]["id"].get<int64_t>(), last["id"].get<int64_t>());
  // hasMore belongs to paged requests; without a limit it is left out.
  EXPECT_FALSE(executions(id).contains("hasMore"));

  int64_t exec = last["id"];
  std::string cont = path(id, "/executions/" + std::to_string(exec) + "/continue");
  int st = 0;
  // GET on this route only looks up whether a chat exists, and POST creates it, so the lookup has
  // to leave the answer at false for the POST below.
  EXPECT_EQ(call("GET", cont, nullptr, &st), (json{{"exists", false}, {"sessionId", ""}}));
  // Uses raw() and not call(), because the Set-Cookie header is checked as well as the body.
  auto r = raw("POST", cont);
  ASSERT_EQ(r.status, 200) << r.body;
  auto made = json::parse(r.body);
  EXPECT_EQ(made["ok"], true);
  EXPECT_EQ(made["alreadyExists"], false);
  EXPECT_EQ(made["sessionCount"], 1);
  std::string sid = made["sessionId"];
  EXPECT_NE(r.Header("Set-Cookie").find("chat_session_id=" + sid), std::string::npos) << r.Header("Set-Cookie");
  EXPECT_EQ(call("GET", cont), (json{{"exists", true}, {"sessionId", sid}}));
  // The copy holds the run's conversation, and the chat goes on there.
  auto hist = call("GET", "/api/ai/chat?session_id=" + sid + "&limit=100");
  EXPECT_EQ(hist["messages"].size(), 2u) << hist.dump();
  auto sent = call("POST", "/api/ai/chat?session_id=" + sid, {{"message", "and then?"}});
  EXPECT_EQ(sent.value("started", false), true) << sent.dump();
  // A second POST makes no further copy: it returns the same session, even though the chat has
  // moved on since.
  auto again = call("POST", cont);
  EXPECT_EQ(again["alreadyExists"], true);
  EXPECT_EQ(again["sessionId"], sid);

  // An execution of another task, or of another project's task.
  int64_t other = create({});
  // The execution exists but belongs to the first task, so through this one it is not found.
  call("GET", path(other, "/executions/" + std::to_string(exec) + "/continue"), nullptr, &st);
  EXPECT_EQ(st, 404);
  // The local variable other hides the fixture's method, hence this->. The same execution asked
  // for from the other project is refused with 403, not 404.
  call("POST", cont, nullptr, &st, this->other());
  EXPECT_EQ(st, 403);
}

TEST_F(TasksE2E, TaskEventsReachTheHubInOrderAndWaitForOfflineClients) {
  auto c = WsClient::Connect(port, "/api/ai/events/ws?client_id=phone").client;
  ASSERT_TRUE(c);
  int64_t id = create({});
  ASSERT_EQ(trigger(id), 200);
  std::vector<json> seen;
  // Other events may arrive on the same socket and are skipped; only task_update frames count
  // towards the two. Each read waits up to 30 seconds.
  while (seen.size() < 2) {
    auto f = c->Read(30s);
    ASSERT_TRUE(f);
    auto j = json::parse(*f, nullptr, false);
    if (j.value("event", "") == "task_update") seen.push_back(j["data"]);
  }
  EXPECT_EQ(seen[0]["status"], "running");
  EXPECT_EQ(seen[0]["task_id"], std::to_string(id));
  EXPECT_EQ(seen[1]["status"], "completed");
  EXPECT_EQ(seen[1]["session_title"], "nightly");
  EXPECT_EQ(seen[1]["project_path"], project());
  // The same execution id in both events shows that they tell of one run from start to end.
  EXPECT_EQ(seen[0]["execution_id"], seen[1]["execution_id"]);
  waitRuns(id, 1);

  // The phone goes away: the next run's end waits for it.
  c->Drop();
  // Gives the server time to notice that the connection is gone; otherwise the next event might
  // still be sent to the dead socket instead of being kept.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(trigger(id), 200);
  waitRuns(id, 2);
  json pending;
  for (int i = 0; i < 50; i++) {
    pending = call("GET", "/api/ai/events/pending")["events"];
    if (!pending.empty()) break;
    std::this_thread::sleep_for(100ms);
  }
  // One event, not two: of the second run only its end is kept for the absent client, not its
  // start.
  ASSERT_EQ(pending.size(), 1u) << pending.dump();
  EXPECT_EQ(pending[0]["event_type"], "task_update");
  // The payload is JSON stored as text inside the JSON answer, so it needs a parse of its own. The
  // frame inside has the same data object as a live event.
  auto frame = json::parse(pending[0]["payload"].get<std::string>());
  EXPECT_EQ(frame["data"]["status"], "completed");
  EXPECT_EQ(frame["data"]["task_id"], std::to_string(id));
}

TEST_F(TasksE2E, RestartFailsTheRunningExecutionAndTheScheduleGoesOn) {
  // SIGKILL leaves the server no chance to record anything, while SIGTERM lets it shut down in
  // order; the interrupted run must end up failed either way.
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
    int64_t id = create({{"agent_id", "hang"}, {"cron_expr", "@every 2s"}});
    waitRunning(id);
    stop(sig);
    // Runs on the same data folder and port, so the task id from before the stop is still good.
    start();
    auto ex = executions(id)["executions"];
    // The two-second schedule may already have started a new run by now, so more than one row is
    // allowed.
    ASSERT_GE(ex.size(), 1u);
    // The list is newest first, so the last row is the oldest one, the run that the stop cut off.
    EXPECT_EQ(ex.back()["status"], "failed") << ex.dump();
    // The next firing after the restart starts a new run.
    auto t = waitRunning(id);
    EXPECT_EQ(t["runningExecutions"][0]["triggerType"], "auto");
    int st = 0;
    // Removes the task and its hanging run, so that the next round starts without them.
    call("DELETE", path(id), nullptr, &st);
    EXPECT_EQ(st, 200);
  }
}

TEST_F(TasksE2E, UnattendedProtocolRunsFollowTheTasksOwnApproval) {
  // Without the task's approval the run waits for the user, and shows it.
  int64_t asks = create({{"agent_id", "acp"}, {"prompt", "permission"}});
  ASSERT_EQ(trigger(asks), 200);
  json waiting;
  // Waits up to about 20 seconds. The fields are read with defaults because they may be absent
  // until the run asks for permission.
  for (int i = 0; i < 200; i++) {
    waiting = task(asks);
    auto runs = waiting.value("runningExecutions", json::array());
    if (!runs.empty() && runs[0].value("waitingPermission", false)) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(waiting["runningExecutions"][0].value("waitingPermission", false), true) << waiting.dump();
  auto ex = executions(asks)["executions"];
  // Waiting is a flag beside the status, not a status of its own: the execution still counts as
  // running.
  EXPECT_EQ(ex[0]["status"], "running");
  EXPECT_EQ(ex[0].value("waitingPermission", false), true) << ex.dump();
  int st = 0;
  // A run that waits for an answer can be cancelled like any other, with the id from
  // runningExecutions.
  put(asks, {{"action", "cancel"}, {"executionId", waiting["runningExecutions"][0]["id"]}}, &st);
  EXPECT_EQ(st, 200);
  EXPECT_EQ(waitRuns(asks, 1)[0]["status"], "cancelled");

  // With it, the request is approved and the run completes.
  int64_t approved = create({{"agent_id", "acp"}, {"prompt", "permission"}, {"auto_approve", true}});
  EXPECT_EQ(task(approved)["autoApprove"], true);
  ASSERT_EQ(trigger(approved), 200);
  auto done = waitRuns(approved, 1);
  EXPECT_EQ(done[0]["status"], "completed");
  // The agent's answer contains the outcome of its request, so this text shows that the approval
  // really reached it.
  EXPECT_NE(done[0]["content"].get<std::string>().find("PERM:selected"), std::string::npos) << done[0].dump();
}

TEST_F(TasksE2E, BadInputIsRefusedAndNothingIsStored) {
  // Each pair straddles a limit: 200 characters are the longest name accepted and 201 are refused;
  // the prompt does the same at 30000 and 30001.
  std::string longName(201, 'n'), okName(200, 'n');
  std::string longPrompt(30001, 'p'), okPrompt(30000, 'p');
  // The body holds nothing but the field under test. The create loop fills in the others, and the
  // update loop further down sends the body as it is.
  struct Case {
    const char* name;
    json body;
    int status;
    std::string key;
  };
  std::vector<Case> cases = {
      {"no prompt", {{"prompt", ""}}, 400, "TaskFieldsRequired"},
      {"blank name", {{"name", "  "}}, 400, "TaskFieldsRequired"},
      {"name past its limit", {{"name", longName}}, 400, "TaskFieldTooLong"},
      {"prompt past its limit", {{"prompt", longPrompt}}, 400, "TaskFieldTooLong"},
      {"cron past its limit", {{"cron_expr", std::string(201, '*')}}, 400, "TaskFieldTooLong"},
      {"session id past its limit", {{"session_id", std::string(129, 's')}}, 400, "TaskFieldTooLong"},
      {"malformed cron", {{"cron_expr", "0 * * * * *"}}, 400, "TaskCronInvalid"},
      {"cron that never fires", {{"cron_expr", "0 0 30 2 *"}}, 400, "TaskCronInvalid"},
      {"zone without a schedule", {{"cron_expr", "TZ=UTC"}}, 400, "TaskCronInvalid"},
      {"unknown agent", {{"agent_id", "nobody"}}, 400, "TaskAgentNotFound"},
      {"unknown repeat mode", {{"repeat_mode", "twice"}}, 400, "TaskRepeatModeInvalid"},
      {"negative max runs", {{"max_runs", -1}}, 400, "TaskMaxRunsInvalid"},
      {"max runs past its limit", {{"max_runs", 1000001}}, 400, "TaskMaxRunsInvalid"},
      {"max runs as text", {{"max_runs", "3"}}, 400, "InvalidRequestBody"},
      {"name as a number", {{"name", 5}}, 400, "InvalidRequestBody"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, so that the defaults added for creating do not leak into the updates that use the
    // same cases later.
    json body = c.body;
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"name", "n"}, {"cron_expr", "0 3 * * *"}, {"agent_id", "quick"}, {"prompt", "p"}})
      if (!body.contains(k)) body[k] = v;
    int st = 0;
    auto j = call("POST", "/api/tasks", body, &st);
    EXPECT_EQ(st, c.status) << j.dump();
    EXPECT_EQ(j.value("msgKey", ""), c.key) << j.dump();
    EXPECT_TRUE(j.contains("error")) << j.dump();
  }
  // Sent through raw(), since call() takes a json value and could only produce well-formed text.
  auto notJSON = raw("POST", "/api/tasks", "{nope");
  EXPECT_EQ(notJSON.status, 400);
  EXPECT_EQ(call("GET", "/api/tasks")["tasks"].size(), 0u);

  // At the limits: stored.
  int64_t id = create({{"name", okName}, {"prompt", okPrompt}, {"max_runs", 1000000}, {"repeat_mode", "limited"}});
  // All three values sit exactly on their limits, so a check that is off by one would refuse them.
  ASSERT_GT(id, 0);
  auto before = task(id);

  // Updates: the same limits; nothing changes on a refusal.
  int st = 0;
  for (auto& c : cases) {
    if (c.key == "TaskFieldsRequired") continue;  // blank fields keep the stored value
    SCOPED_TRACE(std::string("update: ") + c.name);
    auto j = put(id, c.body, &st);
    EXPECT_EQ(st, c.status) << j.dump();
    EXPECT_EQ(j.value("msgKey", ""), c.key) << j.dump();
  }
  auto after = task(id);
  EXPECT_EQ(after["name"], before["name"]);
  EXPECT_EQ(after["cronExpr"], before["cronExpr"]);
  // The unchanged update time shows that the refused updates did not write the row at all, not
  // even with its old values.
  EXPECT_EQ(after["updatedAt"], before["updatedAt"]);

  // Ids and projects.
  struct IdCase {
    std::string method, target;
    int status;
    std::string key;
  };
  // Belongs to the other project, so requests with the usual cookie must be refused on each of its
  // routes.
  int64_t foreign = create({}, other());
  // Task ids are plain digits: "1e3" is refused, and so is a number of twenty nines, which does
  // not fit in 64 bits. A well-formed but unknown id gives 404, while a task that exists in
  // another project gives 403.
  std::vector<IdCase> ids = {
      {"GET", "/api/tasks/", 400, "TaskIdRequired"},
      {"GET", "/api/tasks/abc", 400, "TaskIdInvalid"},
      {"GET", "/api/tasks/1e3", 400, "TaskIdInvalid"},
      {"GET", "/api/tasks/99999999999999999999", 400, "TaskIdInvalid"},
      {"GET", "/api/tasks/424242", 404, "TaskNotFound"},
      {"GET", path(foreign), 403, "AccessDenied"},
      {"PUT", path(foreign), 403, "AccessDenied"},
      {"DELETE", path(foreign), 403, "AccessDenied"},
      {"GET", path(foreign, "/executions"), 403, "AccessDenied"},
      {"GET", path(foreign, "/executions/1/continue"), 403, "AccessDenied"},
      {"POST", path(foreign, "/executions/1/continue"), 403, "AccessDenied"},
      {"GET", path(id, "/executions/x/continue"), 400, "ExecutionIdInvalid"},
      {"PATCH", path(id, "/executions/1/continue"), 405, "MethodNotAllowed"},
      {"POST", path(id), 405, "MethodNotAllowed"},
      {"PATCH", "/api/tasks", 405, "MethodNotAllowed"},
      {"GET", path(id, "/executions/7/continue"), 404, "ExecutionNotFound"},
  };
  for (const auto& c : ids) {
    SCOPED_TRACE(c.method + " " + c.target);
    // PUT gets a valid action, so that the refusal comes from the id or the project and not from a
    // missing body.
    auto j = call(c.method, c.target, c.method == "PUT" ? json{{"action", "pause"}} : json(nullptr), &st);
    EXPECT_EQ(st, c.status) << j.dump();
    EXPECT_EQ(j.value("msgKey", ""), c.key) << j.dump();
  }
  for (const auto& [action, exec, status, key] : std::vector<std::tuple<std::string, json, int, std::string>>{
           {"read", "x1", 400, "TaskExecutionIdInvalid"},
           {"read", "777", 404, "TaskExecutionNotFound"},
           {"deleteExecution", "", 400, "TaskExecutionIdRequired"},
           {"deleteExecution", "1.5", 400, "TaskExecutionIdInvalid"},
           {"deleteExecution", "777", 404, "TaskExecutionNotFound"},
       }) {
    SCOPED_TRACE(action + " " + exec.dump());
    // "x1" and "1.5" are not ids and give 400; "777" is well formed but names no execution, hence
    // 404.
    auto j = put(id, {{"action", action}, {"executionId", exec}}, &st);
    EXPECT_EQ(st, status) << j.dump();
    EXPECT_EQ(j.value("msgKey", ""), key) << j.dump();
  }
  // No project: refused before anything else.
  auto none = Fetch(port, "GET", "/api/tasks", {}, "");
  EXPECT_EQ(none.status, 403);
  EXPECT_EQ(task(foreign).value("msgKey", ""), "AccessDenied");
  // Seen from its own project the task is still there and active, so the refused pause and delete
  // above had no effect.
  EXPECT_EQ(call("GET", path(foreign), nullptr, &st, other())["status"], "active");
}

}  // namespace
