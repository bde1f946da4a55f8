#include "service/agent_install.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <thread>

#include "core/named_thread.h"
#include "core/queue.h"
#include "core/strings.h"
#include "log/log.h"
#include "model/config.h"
#include "platform/process.h"

namespace fl::service {

using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

// Variables an installer needs: where programs and home are, who runs them,
// the locale and terminal, the temporary folder, the network proxies and
// npm's and Node's own settings. Anything else the server was given (a
// database address, a personal access token, a service's credentials) has
// no business in a script that an installer downloads and runs.
bool installerNeeds(const std::string& name) {
  static const char* const kExact[] = {"PATH", "HOME", "USER", "LOGNAME", "SHELL", "LANG", "TERM", "TMPDIR"};
  for (const char* n : kExact)
    if (name == n) return true;
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  static const char* const kProxies[] = {"http_proxy", "https_proxy", "no_proxy", "all_proxy"};
  for (const char* n : kProxies)
    if (lower == n) return true;
  return name.rfind("LC_", 0) == 0 || lower.rfind("npm_config_", 0) == 0 || name.rfind("NODE_", 0) == 0;
}

}  // namespace

std::vector<std::string> InstallEnvironment(const std::vector<std::string>& env,
                                            const std::set<std::string>& secretValues) {
  static const char* const kSecretWords[] = {"KEY", "TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL", "AUTH"};
  std::vector<std::string> out;
  for (const auto& entry : env) {
    auto eq = entry.find('=');
    std::string name = entry.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : entry.substr(eq + 1);
    if (!installerNeeds(name)) continue;
    // Even among those: npm's and Node's settings can carry registry
    // tokens, and any variable may hold one of the server's own secrets.
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    bool secret = false;
    for (const char* w : kSecretWords) secret = secret || upper.find(w) != std::string::npos;
    secret = secret || (!value.empty() && secretValues.count(value) > 0);
    if (!secret) out.push_back(entry);
  }
  return out;
}

namespace {

struct LogLine {
  std::string line;
  const char* stream = "stdout";
};

// Reads both output streams line by line into the queue until both end or
// `stop` is cancelled. A line longer than `maxLine` ends the lines of its
// stream; the rest of that stream is still read and dropped, so the program
// never blocks on a full pipe.
void readLines(int outFd, int errFd, BoundedQueue<LogLine>& q, const ContextPtr& stop, size_t maxLine) {
  struct Stream {
    int fd;
    const char* name;
    std::string buf;
    bool overlong = false;
  } streams[2] = {{outFd, "stdout", {}, false}, {errFd, "stderr", {}, false}};
  auto emit = [&](Stream& s, std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return q.Push(LogLine{std::move(line), s.name}, stop) == PushResult::Ok;
  };
  char chunk[8192];
  while (!stop->Done()) {
    pollfd fds[2];
    int n = 0;
    Stream* which[2];
    for (auto& s : streams)
      if (s.fd >= 0) {
        fds[n] = {s.fd, POLLIN, 0};
        which[n++] = &s;
      }
    if (n == 0) break;
    int rc = ::poll(fds, nfds_t(n), 100);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    for (int i = 0; i < n; i++) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Stream& s = *which[i];
      ssize_t got = ::read(s.fd, chunk, sizeof chunk);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        if (!s.overlong && !s.buf.empty() && !emit(s, std::move(s.buf))) return;
        s.fd = -1;
        continue;
      }
      if (s.overlong) continue;
      s.buf.append(chunk, size_t(got));
      size_t start = 0;
      for (size_t nl; (nl = s.buf.find('\n', start)) != std::string::npos; start = nl + 1) {
        if (nl - start > maxLine) {
          s.overlong = true;
          break;
        }
        if (!emit(s, s.buf.substr(start, nl - start))) return;
      }
      if (s.overlong) {
        s.buf.clear();
        continue;
      }
      s.buf.erase(0, start);
      if (s.buf.size() > maxLine) {
        s.overlong = true;
        s.buf.clear();
      }
    }
  }
}

}  // namespace

AgentInstaller::AgentInstaller(Options opts) : opts_(std::move(opts)) {}

AgentInstaller::~AgentInstaller() { Stop(); }

void AgentInstaller::Stop() {
  stopped_->Cancel("server stopping");
  // Waits for a running installation to see the cancellation and end.
  std::lock_guard lk(installMu_);
}

std::unique_ptr<AgentInstaller::Slot> AgentInstaller::TryAcquire() {
  std::unique_lock lk(installMu_, std::try_to_lock);
  if (!lk.owns_lock() || stopped_->Done()) return nullptr;
  return std::make_unique<Slot>(std::move(lk));
}

void AgentInstaller::Run(const Slot&, const std::string& backendID, const std::string& command,
                         const ContextPtr& reqCtx, InstallSink& sink) {
  if (!sink.Event("install_start", ojson{{"backend_id", backendID}, {"command", command}})) return;

  auto words = SplitFields(command);
  if (words.empty()) {
    sink.Event("install_error", ojson{{"error", "empty install command"}, {"command", command}});
    return;
  }
  platform::Command cmd;
  cmd.Program = words[0];
  cmd.Args.assign(words.begin() + 1, words.end());
  cmd.GuardProgram = opts_.guardProgram;  // dies with the server
  cmd.Env = InstallEnvironment(platform::CurrentEnvironment(),
                               opts_.secretValues ? opts_.secretValues() : std::set<std::string>{});
  cmd.Stdin = platform::StdinMode::Null;
  cmd.Stdout = platform::OutMode::Pipe;
  cmd.Stderr = platform::OutMode::Pipe;
  auto started = platform::Process::Start(cmd);
  if (!started) {
    sink.Event("install_error", ojson{{"error", started.error()}, {"command", command}});
    return;
  }
  std::unique_ptr<platform::Process> proc = std::move(*started);
  log::Info("agent install started", {{"backend", backendID}, {"pid", int64_t(proc->Pid())}});

  // Ends at the deadline, when the client goes away or when the server stops.
  auto ctx = Context::WithTimeout(reqCtx, opts_.deadline);
  CancelCallback onStop(stopped_, [ctx] { ctx->Cancel("server stopping"); });

  BoundedQueue<LogLine> lines(opts_.lineQueue);
  auto readerStop = Context::WithCancel(Context::Background());
  std::thread reader([&] {
    RunNamed("install reader", [&] {
      readLines(proc->StdoutFd(), proc->StderrFd(), lines, readerStop, opts_.maxLine);
      lines.Close();
    });
  });

  bool killed = false, gone = false, linesClosed = false;
  std::optional<platform::ExitStatus> exit;
  auto beat = Clock::now() + opts_.heartbeat;
  auto send = [&](const LogLine& l) {
    if (!sink.Event("install_log", ojson{{"line", l.line}, {"stream", l.stream}})) gone = true;
  };
  while (!gone) {
    if (reqCtx->Done()) {
      gone = true;
      break;
    }
    if (ctx->Done() && !killed) {
      proc->KillGroup();
      killed = true;
    }
    auto until = std::min(beat, Clock::now() + 100ms);
    if (!linesClosed) {
      LogLine l;
      switch (lines.PopUntil(l, until, reqCtx)) {
        case PopResult::Ok: send(l); break;
        case PopResult::Closed: linesClosed = true; break;
        default: break;
      }
    } else {
      exit = proc->WaitFor(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
    }
    if (!exit) exit = proc->WaitFor(0ms);
    if (!gone && Clock::now() >= beat) {
      if (!sink.Heartbeat()) gone = true;
      beat += opts_.heartbeat;
    }
    if (exit && !gone) {
      // What the readers still hold, until both streams end. A grandchild
      // that escaped the group could keep a pipe open: the wait is bounded.
      auto grace = Clock::now() + 2s;
      LogLine l;
      while (!linesClosed && !gone && Clock::now() < grace) {
        auto r = lines.PopUntil(l, grace, reqCtx);
        if (r == PopResult::Ok) send(l);
        else if (r == PopResult::Closed) linesClosed = true;
        else break;
      }
      break;
    }
  }
  if (gone || !exit) proc->KillGroup();
  readerStop->Cancel();
  lines.Close();
  reader.join();
  if (gone) {
    log::Info("agent install abandoned: client went away", {{"backend", backendID}});
    return;
  }
  if (exit->Success()) {
    log::Info("agent install succeeded", {{"backend", backendID}});
    sink.Event("install_success", ojson{{"backend_id", backendID}});
    return;
  }
  std::string err = exit->String();
  if (killed && ctx->Error() == Context::Err::DeadlineExceeded)
    err = "timed out after " +
          (opts_.deadline.count() % 1000 == 0 ? std::to_string(opts_.deadline.count() / 1000) + " s"
                                              : std::to_string(opts_.deadline.count()) + " ms") +
          ": " + err;
  else if (killed && stopped_->Done())
    err = "stopped with the server: " + err;
  log::Warn("agent install failed", {{"backend", backendID}, {"error", err}});
  sink.Event("install_error", ojson{{"error", err}, {"command", command}});
}

}  // namespace fl::service
