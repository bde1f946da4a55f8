// Terminal benchmark against the real server: starts build/fernlathe on a
// free loopback port with a temporary data folder, opens a terminal over the
// WebSocket and measures
//  - throughput: `yes | head -c 200M` printed in the shell, received by this
//    client as "output" frames (goal: at least 100 MB/s of the command's
//    200 MiB);
//  - keystroke echo: one character typed, until its echo arrives (goal:
//    p50 at most 2 ms).
//
//   bench/terminal_bench.sh             # builds and runs this program
//   SIZE=50M KEYS=500 bench/terminal_bench.sh
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <poll.h>
#include <unistd.h>

#include "platform/process.h"
#include "support/server_process.h"
#include "support/support.h"
#include "support/ws_client.h"

using namespace fl::test;
using namespace std::chrono;
using Json = nlohmann::json;

namespace {

std::string env(const char* name, const char* def) {
  const char* v = std::getenv(name);
  return v && *v ? v : def;
}

double sizeBytes(const std::string& s) {
  double n = std::atof(s.c_str());
  switch (s.empty() ? 0 : s.back()) {
    case 'K': return n * 1024;
    case 'M': return n * 1024 * 1024;
    case 'G': return n * 1024 * 1024 * 1024;
    default: return n;
  }
}

int fail(const std::string& why) {
  std::fprintf(stderr, "terminal_bench: %s\n", why.c_str());
  return 1;
}

bool send(WsClient& c, const std::string& data) { return c.SendText(Json{{"type", "input"}, {"data", data}}.dump()); }

// Drains frames until the output shows needle; counts the data bytes.
bool readUntil(WsClient& c, const std::string& needle, size_t* bytes, seconds limit) {
  auto deadline = steady_clock::now() + limit;
  std::string tail;
  while (steady_clock::now() < deadline) {
    auto m = c.Read(milliseconds(500));
    if (!m) {
      if (c.WaitClosed(milliseconds(0))) return false;
      continue;
    }
    Json j = Json::parse(*m);
    const std::string& d = j.value("data", std::string());
    if (bytes) *bytes += d.size();
    tail += d;
    if (tail.find(needle) != std::string::npos) return true;
    if (tail.size() > 4 * needle.size() + 64) tail.erase(0, tail.size() - 2 * needle.size() - 32);
  }
  return false;
}

// The same command on a pseudo-terminal read directly, without the server:
// the ceiling the kernel's terminal layer sets on this machine. Returns the
// seconds it took, or a negative number on failure.
double bareTerminal(const std::string& command, size_t* bytes) {
  fl::platform::Command cmd;
  cmd.Program = "/bin/sh";
  cmd.Args = {"-c", command};
  cmd.Env = fl::platform::CurrentEnvironment();
  cmd.Pty = true;
  std::string err;
  auto t0 = steady_clock::now();
  auto p = fl::platform::Process::Start(cmd, &err);
  if (!p) return -1;
  char buf[4096];
  for (;;) {
    pollfd pfd{p->PtyFd(), POLLIN, 0};
    ::poll(&pfd, 1, 1000);
    ssize_t n = ::read(p->PtyFd(), buf, sizeof buf);
    if (n > 0) *bytes += static_cast<size_t>(n);
    else if (n < 0 && errno == EAGAIN) continue;
    else break;
  }
  p->Wait();
  return duration<double>(steady_clock::now() - t0).count();
}

}  // namespace

int main() {
  std::string size = env("SIZE", "200M");
  int keys = std::atoi(env("KEYS", "1000").c_str());

  TempDir dir;
  dir.Write("config/config.yaml", "password: bench-pass\nlog_level: warn\n");
  std::filesystem::create_directories(dir.path() / "project");
  int port = FreePort();
  ServerProcess srv(ServerProcess::Options{
      .args = {"--data-dir", (dir.path() / "data").string(), "--port", std::to_string(port)},
      .cwd = dir.str(),
      .extraEnv = {"HOME=" + dir.str(), "SHELL=/bin/sh"}});
  if (!srv.WaitForPort(port)) return fail("server did not start: " + srv.Stderr());

  std::string base = "http://127.0.0.1:" + std::to_string(port);
  HttpRequest login;
  login.method = "POST";
  login.url = base + "/login";
  login.body = R"({"password":"bench-pass"})";
  login.headers = {"Content-Type: application/json"};
  auto res = Http(login);
  if (res.status != 200 || res.setCookies.empty()) return fail("login failed: " + res.body);
  std::string cookie = res.setCookies[0].substr(0, res.setCookies[0].find(';'));
  cookie += "; fl" + std::to_string(port) + "_fernlathe_project=" + (dir.path() / "project").string();

  auto conn = WsClient::Connect(port, "/api/terminal/ws", {"Cookie: " + cookie});
  if (!conn.client) return fail("websocket: " + conn.error + " (status " + std::to_string(conn.status) + ")");
  WsClient& c = *conn.client;
  c.SendText(R"({"type":"resize","cols":200,"rows":50})");
  std::this_thread::sleep_for(milliseconds(300));
  send(c, "stty -echoctl; echo READY_$((20+1))\n");
  if (!readUntil(c, "READY_21", nullptr, seconds(20))) return fail("shell did not answer");

  // Throughput: short lines (what the goal names) and long lines (fewer
  // line ends for the terminal layer to expand), each beside the bare
  // pseudo-terminal's figure for the same command.
  double source = sizeBytes(size);
  const std::string longLine(100, 'x');
  struct Run {
    const char* name;
    std::string command;
  };
  for (const Run& run : {Run{"yes", "yes | head -c " + size}, Run{"yes <100 chars>", "yes " + longLine + " | head -c " + size}}) {
    size_t bareBytes = 0;
    double bare = bareTerminal(run.command, &bareBytes);
    size_t received = 0;
    auto t0 = steady_clock::now();
    send(c, run.command + "; echo DONE_$((40+2))\n");
    if (!readUntil(c, "DONE_42", &received, seconds(900))) return fail("throughput run did not finish");
    double secs = duration<double>(steady_clock::now() - t0).count();
    double mbps = source / 1e6 / secs;
    std::printf("throughput `%s | head -c %s`: %.2f s = %.1f MB/s of command output through the WebSocket "
                "(%.1f MB/s of frame data incl. CR); bare pseudo-terminal without the server: %.1f MB/s; goal >= 100 MB/s: %s\n",
                run.name, size.c_str(), secs, mbps, received / 1e6 / secs, bare > 0 ? source / 1e6 / bare : 0.0,
                mbps >= 100 ? "met" : "NOT met");
  }

  // Keystroke echo: the terminal echoes each typed character.
  std::vector<double> rtt;
  for (int i = 0; i < keys; i++) {
    std::string ch(1, static_cast<char>('a' + i % 26));
    auto k0 = steady_clock::now();
    send(c, ch);
    bool got = false;
    while (!got) {
      auto m = c.Read(seconds(5));
      if (!m) return fail("no echo");
      if (Json::parse(*m).value("data", std::string()).find(ch) != std::string::npos) got = true;
    }
    rtt.push_back(duration<double, std::milli>(steady_clock::now() - k0).count());
    // Clear the line now and then so the shell's line stays short.
    if (i % 50 == 49) {
      send(c, "\x15");
      std::this_thread::sleep_for(milliseconds(20));
      while (c.Read(milliseconds(20))) {
      }
    }
  }
  std::sort(rtt.begin(), rtt.end());
  auto pct = [&](double p) { return rtt[std::min(rtt.size() - 1, static_cast<size_t>(p * rtt.size()))]; };
  std::printf("keystroke echo: %d keys, p50 %.3f ms, p90 %.3f ms, p99 %.3f ms, goal p50 <= 2 ms: %s\n", keys, pct(0.5),
              pct(0.9), pct(0.99), pct(0.5) <= 2.0 ? "met" : "NOT met");
  c.SendText(R"({"type":"close"})");
  c.WaitClosed(seconds(10));
  return 0;
}
