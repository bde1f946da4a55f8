// End-to-end: the real server binary, started on a free loopback port with a
// temporary data folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/server_process.h"
#include "support/support.h"

using namespace fl::test;
using namespace std::chrono_literals;

namespace {

// Starts the real server with various arguments, environments and configuration files and judges
// it from outside: by exit code, output, ports, log and files. The tests work in temporary
// folders, which also serve as the server's working folder. They wait for the port before sending
// requests, and for the exit before reading the exit code. Two helpers support them, one for the
// date in the log file's name and one for loopback addresses.
std::string today() {
  time_t t = time(nullptr);
  struct tm lt;
  // Local time rather than UTC, because the log file is looked up under the local date.
  localtime_r(&t, &lt);
  char buf[16];
  strftime(buf, sizeof buf, "%Y-%m-%d", &lt);
  return buf;
}

std::string url(int port, const std::string& path, const std::string& scheme = "http") {
  return scheme + "://127.0.0.1:" + std::to_string(port) + path;
}

}  // namespace

TEST(Startup, HelpPrintsUsageAndCreatesNothing) {
  TempDir d;
  auto data = d.path() / "data";
  // The data folder is named on purpose, so the test can show that -h wins and the folder is not
  // created.
  ServerProcess srv({.args = {"-h", "--data-dir", data.string()}, .cwd = d.str()});
  auto st = srv.WaitExit();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Code, 0);
  EXPECT_EQ(srv.Stdout(),
            "FernLathe - Mobile-first AI workstation\n\nUsage: fernlathe <command> [options]\n\nCommands:\n"
            "  task    Manage scheduled tasks (cron-based AI execution)\n"
            "  rag     Search and retrieve conversation history\n\n"
            "Run \"fernlathe <command> --help\" for more information.\n\nServer options:\n"
            "  --port PORT       Server port (overrides config file, default: 20000)\n"
            "  --data-dir DIR    Runtime data directory (default: <binary_dir>/.fernlathe)\n");
  EXPECT_FALSE(std::filesystem::exists(data));
  // The working folder is checked too, so a stray log or configuration file would also be noticed.
  EXPECT_TRUE(std::filesystem::is_empty(d.path()));
}

TEST(Startup, FirstStartThenGracefulStop) {
  TempDir d;
  auto data = d.path() / "data";
  int port = FreePort();
  ServerProcess srv({.args = {"--data-dir", data.string(), "--port", std::to_string(port)}, .cwd = d.str()});
  ASSERT_TRUE(srv.WaitForPort(port)) << srv.Stderr();

  auto pw = ReadFile(data / "auto-password");
  // regex_match needs the whole text to fit, so the file holds exactly 32 lower-case hex digits
  // and no line end.
  EXPECT_TRUE(std::regex_match(pw, std::regex("[0-9a-f]{32}"))) << pw;
  struct stat st;
  ASSERT_EQ(stat((data / "auto-password").c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  auto r = Get(url(port, "/no-such-page"));
  // A 404 shows that requests are really being answered, which an accepted connection alone would
  // not.
  EXPECT_EQ(r.status, 404) << r.error;

  // Every thread of the running server carries a name of its own (a thread
  // left unnamed shows the program's).
  std::filesystem::path tasks = "/proc/" + std::to_string(srv.Pid()) + "/task";
  size_t threads = 0;
  for (const auto& t : std::filesystem::directory_iterator(tasks)) {
    std::string name = ReadFile(t.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    // In /proc the main thread has the process id as its thread id; it may keep the program's
    // name.
    if (t.path().filename() == std::to_string(srv.Pid())) continue;  // the main thread
    threads++;
    EXPECT_NE(name, "fernlathe") << "unnamed thread " << t.path().filename();
  }
  // Without this, a server with no further threads would pass the loop unchecked.
  EXPECT_GT(threads, 0u);

  srv.Signal(SIGTERM);
  auto ex = srv.WaitExit();
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->Code, 0) << srv.Stderr();

  // Read after the exit, so the lines of the shutdown are in it as well.
  auto log = ReadFile(data / "logs" / ("fernlathe-" + today() + ".log"));
  for (auto msg : {"msg=\"server starting\"", "msg=\"auto-generated password (no password configured)\"",
                   "msg=\"server ready\"", "msg=\"received shutdown signal, draining connections...\"",
                   "msg=\"server stopped\""}) {
    EXPECT_NE(log.find(msg), std::string::npos) << msg << "\n" << log;
  }
  // Positions in the text stand for order in time: the shutdown is announced before the server
  // reports that it has stopped.
  EXPECT_LT(log.find("draining connections"), log.find("server stopped"));
  EXPECT_EQ(log.find(pw), std::string::npos) << "the password itself is never logged";
}

// Each server lives in its own block, so the first object is gone before the second server is
// started.
TEST(Startup, PortSources) {
  TempDir d;
  int envPort = FreePort(), cliPort = FreePort();
  {
    ServerProcess srv({.args = {"--data-dir", (d.path() / "a").string(), "--port", std::to_string(cliPort)},
                       .cwd = d.str(),
                       .extraEnv = {"PORT=" + std::to_string(envPort)}});
    EXPECT_TRUE(srv.WaitForPort(cliPort)) << srv.Stderr();
    // The command line replaces PORT; the server does not listen on both.
    EXPECT_FALSE(PortAccepts(envPort));
  }
  {
    // An invalid --port is ignored; PORT applies.
    ServerProcess srv({.args = {"--data-dir", (d.path() / "b").string(), "--port", "70000"},
                       .cwd = d.str(),
                       .extraEnv = {"PORT=" + std::to_string(envPort)}});
    // 70000 is above 65535, the highest port number, so the server has to fall back to the
    // environment.
    EXPECT_TRUE(srv.WaitForPort(envPort)) << srv.Stderr();
  }
}

TEST(Startup, FailuresExitWithOne) {
  TempDir d;
  // A port that is already taken.
  int port = FreePort();
  ServerProcess first({.args = {"--data-dir", (d.path() / "a").string(), "--port", std::to_string(port)}, .cwd = d.str()});
  // The first server must be listening before the second starts, or either of them could win the
  // port.
  ASSERT_TRUE(first.WaitForPort(port));
  // A data folder of its own leaves the port as the only thing the two servers compete for.
  ServerProcess second({.args = {"--data-dir", (d.path() / "b").string(), "--port", std::to_string(port)}, .cwd = d.str()});
  auto ex = second.WaitExit();
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->Code, 1);
  EXPECT_NE(second.Stderr().find("msg=\"failed to listen\""), std::string::npos) << second.Stderr();

  // A configuration file that cannot be parsed (found in the working folder).
  TempDir w;
  // Valid YAML, but a list at the top where the settings need a map.
  w.Write("config/config.yaml", "- a\n- b\n");
  ServerProcess bad({.args = {"--data-dir", (w.path() / "data").string()}, .cwd = w.str()});
  ex = bad.WaitExit();
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->Code, 1);
  // The message must be the very first output, so nothing is logged before the configuration has
  // been read.
  EXPECT_EQ(bad.Stderr().rfind("Failed to parse config/config.yaml: ", 0), 0u) << bad.Stderr();
}

TEST(Startup, TLSWithPlainDevListener) {
  TempDir d;
  // A self-signed certificate made by the openssl tool.
  auto cert = d.path() / "cert.pem", key = d.path() / "key.pem";
  // The key is written without a passphrase, so the server can load it unattended.
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=localhost -keyout " +
                    key.string() + " -out " + cert.string() + " 2>/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0);
  int port = FreePort(), dev = FreePort();
  // Certificate paths come from the environment; .env is loaded before the
  // scheme is chosen.
  d.Write("config/config.yaml", "tls:\n  enabled: true\ndev_port: " + std::to_string(dev) + "\n");
  d.Write(".env", "CERT_FILE=" + cert.string() + "\nKEY_FILE=" + key.string() + "\n");
  ServerProcess srv({.args = {"--data-dir", (d.path() / "data").string(), "--port", std::to_string(port)}, .cwd = d.str()});
  ASSERT_TRUE(srv.WaitForPort(port)) << srv.Stderr();
  // Both listeners are awaited separately, since one being ready says nothing about the other.
  ASSERT_TRUE(srv.WaitForPort(dev)) << srv.Stderr();
  auto r = Get(url(port, "/nothing", "https"));
  EXPECT_EQ(r.status, 404) << r.error;
  // Status 0 means that no HTTP answer came back at all.
  EXPECT_EQ(Get(url(port, "/nothing")).status, 0) << "plain HTTP is not answered on the TLS port";
  // The development port serves the same routes over plain HTTP, so the unknown path gets its 404
  // there too.
  EXPECT_EQ(Get(url(dev, "/nothing")).status, 404);
  EXPECT_NE(srv.Stderr().find("msg=\"starting with TLS\""), std::string::npos);
  // SIGINT must lead to the same clean exit as the SIGTERM used in the graceful stop test.
  srv.Signal(SIGINT);
  auto ex = srv.WaitExit();
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->Code, 0);
}

TEST(Startup, DatabaseCreatedAndIntactAfterKill) {
  TempDir d;
  auto data = d.path() / "data";
  int port = FreePort();
  // Shared by all the runs, so each start continues with whatever database the previous kill left.
  std::vector<std::string> args = {"--data-dir", data.string(), "--port", std::to_string(port)};
  // Killed at different moments of the schema creation and migrations, then
  // once while serving.
  for (int delayMs : {5, 15, 30, 60, 120, -1}) {
    ServerProcess srv({.args = args, .cwd = d.str()});
    // The value -1 stands for the kill while serving: it waits for the port instead of a fixed
    // time.
    if (delayMs < 0) ASSERT_TRUE(srv.WaitForPort(port)) << srv.Stderr();
    else std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    // SIGKILL cannot be caught, so the server gets no chance to close the database.
    srv.Signal(SIGKILL);
    // The next start needs the same port and database, so the killed process must be gone first.
    ASSERT_TRUE(srv.WaitExit());
  }
  {
    ServerProcess srv({.args = args, .cwd = d.str()});
    // This start has to finish the schema over whatever state the six kills left.
    ASSERT_TRUE(srv.WaitForPort(port)) << srv.Stderr();
  }
  auto sql = [&](const std::string& q) { return SqliteQuery(data / "FernLathe.db", q); };
  EXPECT_EQ(sql("PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(sql("PRAGMA journal_mode"), "wal\n");
  // .tables is a command of the sqlite3 shell and not SQL, so SqliteQuery has to keep running
  // queries through that tool.
  EXPECT_NE(sql(".tables").find("chat_sessions"), std::string::npos);
}
