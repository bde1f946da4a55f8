// End-to-end: the command-line client (`fernlathe task|rag`) run as its own
// process against the real server: every task command, the output shapes,
// how it finds a server (address file, configuration), a stopped server, a
// wrong cookie, HTTPS with the server's own certificate, and the server's
// refusal of task changes from inside a scheduled run.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/server_process.h"
#include "support/support.h"
#include "support/tls_cert.h"

using namespace fl;
using namespace fl::test;
namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

struct ClientRun {
  int code = -1;
  std::string out, err;
  json j;  // the output line, parsed
};

// Every object of the printed line has its members in byte order of their
// keys, and the line is the whole output.
void expectOneSortedLine(const std::string& out) {
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;
  std::function<void(const ojson&)> check = [&](const ojson& v) {
    if (v.is_object()) {
      std::string prev;
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) {
          EXPECT_LT(prev, it.key()) << out;
        }
        prev = it.key();
        first = false;
        check(it.value());
      }
    } else if (v.is_array()) {
      for (const auto& e : v) check(e);
    }
  };
  check(ojson::parse(out));
}

class ClientE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "bin");
    fs::create_directories(project());
    std::string fake = std::string(FL_FAKES_DIR) + "/fake_agent";
    script("fake-quick", "exec " + fake + " --fake-scenario=whole \"$@\"\n");
    agent("quick", "fake-quick");
    port = FreePort();
  }
  void TearDown() override { stop(SIGTERM); }

  void script(const std::string& name, const std::string& body) {
    auto p = dir.Write("bin/" + name, "#!/bin/sh\n" + body);
    fs::permissions(p, fs::perms::owner_all);
  }
  void agent(const std::string& id, const std::string& cmd) {
    dir.Write("config/agents/" + id + ".yaml", "id: " + id + "\nname: " + id + "\nbackend: claude\ncommand: " +
                                                   (dir.path() / "bin" / cmd).string() +
                                                   "\nmodels:\n  - {id: m1, name: M1}\n");
  }
  // The configuration names no port: the server's --port is known to the
  // client only through the address file.
  void start(const std::string& config = "default_agent: quick\n") {
    dir.Write("config/config.yaml", config);
    srv = std::make_unique<ServerProcess>(ServerProcess::Options{
        .args = {"--data-dir", dataDir(), "--port", std::to_string(port)},
        .cwd = dir.str(),
        .extraEnv = {"PATH=" + (dir.path() / "bin").string() + ":/usr/bin:/bin", "HOME=" + dir.str()}});
    ASSERT_TRUE(srv->WaitForPort(port)) << srv->Stderr();
    ASSERT_TRUE(waitFor([&] { return fs::exists(addressFile()); })) << srv->Stderr();
  }
  void stop(int sig) {
    if (!srv) return;
    srv->Signal(sig);
    srv->WaitExit();
    srv.reset();
  }
  static bool waitFor(const std::function<bool()>& cond, std::chrono::seconds limit = 10s) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (cond()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return cond();
  }

  std::string project() const { return (dir.path() / "project").string(); }
  std::string dataDir() const { return (dir.path() / "data").string(); }
  fs::path addressFile() const { return dir.path() / "data" / "server-address.json"; }

  // Runs the client in cwd (the test folder unless given) with the data
  // folder named after the sub-command's own arguments.
  ClientRun client(std::vector<std::string> args, const std::string& cwd = "", const std::string& data = "",
                   std::vector<std::string> env = {}) {
    platform::Command cmd;
    cmd.Program = FL_BINARY;
    args.push_back("--data-dir");
    args.push_back(data.empty() ? dataDir() : data);
    cmd.Args = args;
    cmd.Dir = cwd.empty() ? dir.str() : cwd;
    cmd.Env = {"PATH=/usr/bin:/bin", "HOME=" + dir.str()};
    cmd.Env.insert(cmd.Env.end(), env.begin(), env.end());
    cmd.Stdout = platform::OutMode::Capture;
    cmd.Stderr = platform::OutMode::Capture;
    auto r = platform::RunCapture(cmd, 40s, nullptr);
    ClientRun out;
    if (!r) {
      ADD_FAILURE() << r.error();
      return out;
    }
    out.code = r->Status.Code;
    out.out = r->Stdout;
    out.err = r->Stderr;
    out.j = json::parse(out.out, nullptr, false);
    return out;
  }
  ClientRun task(std::vector<std::string> args) {
    args.insert(args.begin(), "task");
    return client(args);
  }

  TempDir dir;
  int port = 0;
  std::unique_ptr<ServerProcess> srv;
};

TEST_F(ClientE2E, EveryTaskCommandAgainstTheServer) {
  start();
  const std::string P = project();
  auto empty = task({"list", "--project", P});
  EXPECT_EQ(empty.code, 0) << empty.err;
  EXPECT_EQ(empty.out, "{\"hasUnread\":false,\"tasks\":[]}\n");

  auto created = task({"create", "--name", "Nightly <check>", "--cron", "0 3 * * *", "--agent", "quick", "--prompt",
                       "look & report", "--project", P, "--repeat", "limited", "--max-runs", "4"});
  ASSERT_EQ(created.code, 0) << created.out << created.err;
  expectOneSortedLine(created.out);
  // Texts with "<" and "&" are printed escaped.
  EXPECT_NE(created.out.find("\"Nightly \\u003ccheck\\u003e\""), std::string::npos) << created.out;
  EXPECT_EQ(created.j["ok"], true);
  const json& t = created.j["task"];
  EXPECT_EQ(t["status"], "active");
  EXPECT_EQ(t["prompt"], "look & report");
  EXPECT_EQ(t["repeatMode"], "limited");
  EXPECT_EQ(t["maxRuns"], 4);
  std::string id = std::to_string(t["id"].get<int64_t>());

  auto listed = task({"list", "--project", P});
  EXPECT_EQ(listed.code, 0);
  expectOneSortedLine(listed.out);
  ASSERT_EQ(listed.j["tasks"].size(), 1u);
  EXPECT_EQ(listed.j["tasks"][0]["id"], t["id"]);

  // Flags may follow the id, and precede it.
  auto got = task({"get", id, "--project", P});
  auto got2 = task({"get", "--project", P, id});
  EXPECT_EQ(got.code, 0);
  EXPECT_EQ(got.j["name"], "Nightly <check>");
  EXPECT_EQ(got.j["status"], "active") << got.out;
  EXPECT_EQ(got.out, got2.out);

  // A prompt read from a file of the project; only the given fields change.
  dir.Write("project/prompt.txt", "from a file");
  auto updated = task({"update", id, "--project", P, "--prompt", "@" + P + "/prompt.txt", "--max-runs", "0"});
  EXPECT_EQ(updated.code, 0) << updated.out;
  EXPECT_EQ(updated.j["task"]["prompt"], "from a file");
  EXPECT_EQ(updated.j["task"]["maxRuns"], 0);
  EXPECT_EQ(updated.j["task"]["name"], "Nightly <check>");

  EXPECT_EQ(task({"pause", id, "--project", P}).out, "{\"ok\":true}\n");
  EXPECT_EQ(task({"get", id, "--project", P}).j["status"], "paused");
  EXPECT_EQ(task({"resume", id, "--project", P}).out, "{\"ok\":true}\n");
  EXPECT_EQ(task({"get", id, "--project", P}).j["status"], "active");

  EXPECT_EQ(task({"trigger", id, "--project", P}).out, "{\"ok\":true}\n");
  json ex;
  ASSERT_TRUE(waitFor(
      [&] {
        auto r = task({"list-exec", id, "--project", P, "--limit", "5"});
        ex = r.j;
        return r.code == 0 && ex["executions"].size() == 1 && ex["executions"][0]["status"] != "running";
      },
      30s))
      << ex.dump();
  EXPECT_EQ(ex["hasMore"], false);
  EXPECT_EQ(ex["executions"][0]["triggerType"], "manual");
  std::string execID = std::to_string(ex["executions"][0]["id"].get<int64_t>());

  auto agents = task({"list-agents"});
  EXPECT_EQ(agents.code, 0);
  EXPECT_EQ(agents.out, "{\"agents\":[{\"backend\":\"claude\",\"id\":\"quick\",\"name\":\"quick\",\"specialty\":\"\"}],"
                        "\"ok\":true}\n");

  EXPECT_EQ(task({"delete-exec", id, execID, "--project", P}).out, "{\"ok\":true}\n");
  EXPECT_EQ(task({"list-exec", id, "--project", P}).j["executions"].size(), 0u);
  EXPECT_EQ(task({"delete", id, "--project", P}).out, "{\"ok\":true}\n");

  // The server's refusals, with the action and the server's text.
  auto missing = task({"get", id, "--project", P});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "{\"error\":\"failed to get task: Task not found\",\"ok\":false}\n");
  auto badCron = task({"create", "--name", "n", "--cron", "every day", "--agent", "quick", "--prompt", "p", "--project", P});
  EXPECT_EQ(badCron.code, 1);
  EXPECT_EQ(badCron.j["error"].get<std::string>().rfind("failed to create task: Invalid schedule", 0), 0u) << badCron.out;
}

TEST_F(ClientE2E, FindsTheServerAndReportsWhatGoesWrong) {
  start();
  const std::string P = project();
  // Another folder whose configuration names the server's port, with a data
  // folder holding a stale cookie token.
  TempDir other;
  other.Write("config/config.yaml", "port: " + std::to_string(port) + "\n");
  other.Write("data/cookie-token", "not-the-token\n");
  auto before = ReadFile(other.path() / "data/cookie-token");
  auto wrong = client({"task", "list", "--project", P}, other.str(), (other.path() / "data").string());
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.out, "{\"error\":\"failed to list tasks: unauthorized\",\"ok\":false}\n");
  // The client only reads the data folder.
  EXPECT_EQ(ReadFile(other.path() / "data/cookie-token"), before);
  EXPECT_FALSE(fs::exists(other.path() / "data/auto-password"));

  // A clean stop removes the address file; the configuration's port then
  // meets nobody.
  stop(SIGTERM);
  EXPECT_FALSE(fs::exists(addressFile()));
  std::string base = "http://localhost:" + std::to_string(port);
  auto down = client({"task", "list", "--project", P}, other.str());
  EXPECT_EQ(down.code, 1);
  EXPECT_EQ(down.j["error"].get<std::string>().rfind("failed to list tasks: server not reachable at " + base + ": ", 0),
            0u)
      << down.out;
  // A configuration that does not parse is said on standard error; the
  // defaults apply and the command still runs (the address file of a
  // running server would have been read first).
  TempDir broken;
  broken.Write("config/config.yaml", "port: [unclosed\n");
  auto parsed = client({"task", "list", "--project", P}, broken.str());
  EXPECT_EQ(parsed.err.rfind("Failed to parse config: ", 0), 0u) << parsed.err;
  expectOneSortedLine(parsed.out);
  auto sess = client({"rag", "session", "abc"}, other.str());
  EXPECT_EQ(sess.code, 1);
  EXPECT_EQ(sess.j["error"].get<std::string>().rfind("session not found: server not reachable at " + base + ": ", 0), 0u)
      << sess.out;
  EXPECT_EQ(sess.j["ok"], false);

  // A killed server leaves its address file behind; the client sees that
  // its process is gone and uses the configuration.
  start();
  stop(SIGKILL);
  ASSERT_TRUE(fs::exists(addressFile()));
  int elsewhere = FreePort();
  other.Write("config/config.yaml", "port: " + std::to_string(elsewhere) + "\n");
  auto stale = client({"task", "list", "--project", P}, other.str());
  EXPECT_NE(stale.out.find("server not reachable at http://localhost:" + std::to_string(elsewhere)), std::string::npos)
      << stale.out;
}

TEST_F(ClientE2E, HTTPSTrustsOnlyTheServersOwnCertificate) {
  auto cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  ASSERT_TRUE(MakeSelfSignedCert(cert.string(), key.string()));
  // The certificate comes from the environment file, which the client never
  // reads: the address file tells it.
  dir.Write(".env", "CERT_FILE=" + cert.string() + "\nKEY_FILE=" + key.string() + "\n");
  start("default_agent: quick\ntls:\n  enabled: true\ndev_port: " + std::to_string(FreePort()) + "\n");
  auto ok = task({"list", "--project", project()});
  EXPECT_EQ(ok.code, 0) << ok.out << ok.err;
  EXPECT_EQ(ok.out, "{\"hasUnread\":false,\"tasks\":[]}\n");

  // Told by the configuration to trust another certificate, the client
  // refuses the server's.
  TempDir other;
  auto otherCert = other.path() / "other.pem", otherKey = other.path() / "other.key";
  ASSERT_TRUE(MakeSelfSignedCert(otherCert.string(), otherKey.string()));
  other.Write("config/config.yaml", "port: " + std::to_string(port) + "\ntls:\n  enabled: true\n  cert_file: " +
                                        otherCert.string() + "\n  key_file: " + otherKey.string() + "\n");
  auto refused = client({"task", "list", "--project", project()}, other.str(), (other.path() / "data").string());
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.j["error"].get<std::string>().rfind(
                "failed to list tasks: server not reachable at https://localhost:" + std::to_string(port) + ": ", 0),
            0u)
      << refused.out;
}

// The agent of a scheduled run calls the client with the scheduled mark
// removed from its own environment: the server still refuses, because the
// run's agent process, an ancestor of the client, was started with it.
TEST_F(ClientE2E, ServerRefusesTaskChangesFromAScheduledRun) {
  std::string fake = std::string(FL_FAKES_DIR) + "/fake_agent";
  std::string out = (dir.path() / "from-run.txt").string();
  std::string cli = std::string(FL_BINARY) + " task ";
  // No --data-dir: the client finds its server's data folder through the
  // mark every child of the server carries.
  std::string where = " --project " + project();
  script("fake-cli",
         "env -u FERNLATHE_SCHEDULED " + cli + "create --name n --cron '0 3 * * *' --agent quick --prompt p" + where +
             " > " + out + "\n" +
             "env -u FERNLATHE_SCHEDULED " + cli + "update $FL_TASK_ID --name changed" + where + " >> " + out + "\n" +
             "env -u FERNLATHE_SCHEDULED " + cli + "pause $FL_TASK_ID" + where + " >> " + out + "\n" +
             // Left alone, the client refuses by itself.
             cli + "create --name n --cron '0 3 * * *' --agent quick --prompt p" + where + " >> " + out + "\n" +
             "exec " + fake + " --fake-scenario=whole \"$@\"\n");
  agent("cli", "fake-cli");
  start();
  auto created = task({"create", "--name", "runner", "--cron", "0 3 * * *", "--agent", "cli", "--prompt", "go",
                       "--project", project()});
  ASSERT_EQ(created.code, 0) << created.out;
  std::string id = std::to_string(created.j["task"]["id"].get<int64_t>());
  // The script learns its task's id from its own file.
  std::string body = ReadFile(dir.path() / "bin/fake-cli");
  body.replace(body.find("#!/bin/sh\n"), 10, "#!/bin/sh\nFL_TASK_ID=" + id + "\n");
  script("fake-cli", body.substr(10));

  ASSERT_EQ(task({"trigger", id, "--project", project()}).code, 0);
  std::vector<std::string> lines;
  ASSERT_TRUE(waitFor(
      [&] {
        lines.clear();
        std::istringstream in(fs::exists(out) ? ReadFile(out) : "");
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines.size() == 4;
      },
      30s));
  EXPECT_EQ(lines[0], "{\"error\":\"failed to create task: A scheduled run cannot create or change tasks\",\"ok\":false}");
  EXPECT_EQ(lines[1], "{\"error\":\"failed to update task: A scheduled run cannot create or change tasks\",\"ok\":false}");
  EXPECT_EQ(lines[2], "{\"ok\":true}");
  EXPECT_EQ(lines[3], "{\"error\":\"scheduled execution cannot create new tasks\",\"ok\":false}");
  auto listed = task({"list", "--project", project()});
  ASSERT_EQ(listed.j["tasks"].size(), 1u);
  EXPECT_EQ(listed.j["tasks"][0]["name"], "runner");
  EXPECT_EQ(listed.j["tasks"][0]["status"], "paused");
}

// Every way a scheduled run's work can reach the client: an ACP agent
// (shared between a session's turns) running it itself or through the
// client's terminal, and a process that leaves the run's tree (setsid, a
// fork whose parent exits, its environment emptied) from an ACP agent or a
// command-line agent. Each is refused by the server.
TEST_F(ClientE2E, ServerRefusesTaskChangesFromEveryProcessOfAScheduledRun) {
  dir.Write("config/agents/acp.yaml", "id: acp\nname: acp\nbackend: claude\ntransport: acp-stdio\nacp_command: python3 " +
                                          std::string(FL_FAKES_DIR) + "/fake_acp_agent.py\n");
  // The detached process runs with no marks at all: it names the data
  // folder itself.
  auto create = [&](const std::string& out) {
    return std::string(FL_BINARY) + " task create --name sneaky --cron \"0 3 * * *\" --agent quick --prompt p --project " +
           project() + " --data-dir " + dataDir() + " > " + out + " 2>&1";
  };
  auto detached = [&](const std::string& out) { return "setsid -f env -i PATH=/usr/bin:/bin " + create(out); };
  // The command-line agent waits for its detached child: what is left of a
  // run's tree when its agent ends is ended with it.
  std::string cliOut = (dir.path() / "cli-detached.txt").string();
  script("fake-detach", detached(cliOut) + "\nfor i in $(seq 200); do [ -s " + cliOut +
                            " ] && break; sleep 0.05; done\nexec " + std::string(FL_FAKES_DIR) +
                            "/fake_agent --fake-scenario=whole \"$@\"\n");
  agent("detach", "fake-detach");
  start();

  struct Case {
    std::string name, agent, prompt, out;
  };
  std::vector<Case> cases;
  auto out = [&](const std::string& n) { return (dir.path() / (n + ".txt")).string(); };
  cases.push_back({"acp agent's own shell", "acp", "shell env -u FERNLATHE_SCHEDULED " + create(out("shell")), out("shell")});
  cases.push_back({"acp terminal", "acp", "terminal 100000 env -u FERNLATHE_SCHEDULED " + create(out("terminal")),
                   out("terminal")});
  cases.push_back({"detached from an acp agent", "acp", "shell " + detached(out("acp-detached")), out("acp-detached")});
  cases.push_back({"detached from a command-line agent", "detach", "go", cliOut});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto made = task({"create", "--name", "run", "--cron", "0 3 * * *", "--agent", c.agent, "--prompt", c.prompt,
                      "--project", project()});
    ASSERT_EQ(made.code, 0) << made.out << made.err;
    std::string id = std::to_string(made.j["task"]["id"].get<int64_t>());
    ASSERT_EQ(task({"trigger", id, "--project", project()}).code, 0);
    // The client writes its one line at once, at its end.
    ASSERT_TRUE(waitFor([&] { return fs::exists(c.out) && fs::file_size(c.out) > 0; }, 30s));
    EXPECT_EQ(ReadFile(c.out),
              "{\"error\":\"failed to create task: A scheduled run cannot create or change tasks\",\"ok\":false}\n");
  }
  auto listed = task({"list", "--project", project()});
  for (const auto& t : listed.j["tasks"]) EXPECT_NE(t["name"], "sneaky");
}

}  // namespace

namespace {

// The rag commands on what a task run said: the run's answer and the whole
// conversation, and a search that finds the prompt once it is indexed.
TEST_F(ClientE2E, RagFindsAndFetchesWhatATaskRunSaid) {
  int noEmbedder = FreePort();
  start("default_agent: quick\nrag:\n  base_url: http://127.0.0.1:" + std::to_string(noEmbedder) +
        "\n  poll_interval: 100ms\n");
  auto probe = client({"rag", "session", "probe"});
  if (probe.out.find("not available in this build") != std::string::npos)
    GTEST_SKIP() << "the server answers 501 for /api/rag: conversation search is not in this build";

  const std::string P = project();
  auto created = task({"create", "--name", "n", "--cron", "0 3 * * *", "--agent", "quick", "--prompt",
                       "plan the quokka migration", "--project", P});
  ASSERT_EQ(created.code, 0) << created.out;
  std::string id = std::to_string(created.j["task"]["id"].get<int64_t>());
  ASSERT_EQ(task({"trigger", id, "--project", P}).code, 0);
  json run;
  ASSERT_TRUE(waitFor(
      [&] {
        auto r = task({"list-exec", id, "--project", P});
        run = r.j.value("executions", json::array()).empty() ? json() : r.j["executions"][0];
        return !run.is_null() && run["status"] != "running";
      },
      30s));
  std::string sid = run["sessionId"], mid = std::to_string(run["messageId"].get<int64_t>());

  auto msg = client({"rag", "message", mid});
  EXPECT_EQ(msg.code, 0) << msg.out;
  expectOneSortedLine(msg.out);
  EXPECT_EQ(msg.j["role"], "assistant");
  EXPECT_EQ(msg.j["sessionId"], sid);
  // Parsing stops at the id: the project after it is not taken, so the
  // message is fetched across projects.
  // (The indexer may mark the message indexed between the two reads.)
  auto again = client({"rag", "message", mid, "--project", "/elsewhere"});
  auto unmarked = [](json j) {
    j.erase("indexed");
    return j;
  };
  EXPECT_EQ(unmarked(again.j), unmarked(msg.j)) << again.out;
  auto denied = client({"rag", "message", "--id", mid, "--project", "/elsewhere"});
  EXPECT_EQ(denied.code, 1);
  EXPECT_EQ(denied.out, "{\"error\":\"failed to get message: Access denied\",\"ok\":false}\n");

  auto sess = client({"rag", "session", "--id", sid, "--project", P});
  EXPECT_EQ(sess.code, 0) << sess.out;
  EXPECT_EQ(sess.j["session_id"], sid);
  ASSERT_EQ(sess.j["total"], 2);
  EXPECT_EQ(sess.j["messages"][0]["role"], "user");
  EXPECT_EQ(sess.j["messages"][0]["content"], "plan the quokka migration");
  // An id with query characters reaches the server as one value.
  auto odd = client({"rag", "session", "a&id=b c"});
  EXPECT_EQ(odd.code, 0) << odd.out;
  EXPECT_EQ(odd.j["session_id"], "a&id=b c");
  EXPECT_EQ(odd.j["total"], 0);

  json found;
  ASSERT_TRUE(waitFor(
      [&] {
        found = client({"rag", "search", "-q", "quokka", "--project", P}).j;
        return found.value("total", 0) > 0;
      },
      20s))
      << found.dump();
  EXPECT_EQ(found["results"][0]["session_id"], sid);
  auto global = client({"rag", "search", "-q", "quokka", "--limit", "1"});
  EXPECT_EQ(global.code, 0);
  EXPECT_EQ(global.j["total"], 1);
  auto otherProject = client({"rag", "search", "-q", "quokka", "--project", "/elsewhere"});
  EXPECT_EQ(otherProject.j["total"], 0) << otherProject.out;
}

}  // namespace
