// Shell commands an agent asks to run: started in the session's project
// folder through the login shell (/bin/sh when none is set) with an argument
// list, standard output and error captured together into a bounded buffer,
// the whole process group killed on kill, release, the time limit, or when
// the agent's connection goes away.
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>

#include "model/config.h"
#include "ai/acp/client.h"
#include "core/named_thread.h"
#include "platform/platform.h"
#include "ai/acp/conn.h"
#include "log/log.h"

namespace fl::ai::acp {

struct terminalSession {
  std::string id;
  std::unique_ptr<platform::Process> proc;
  ContextPtr limit;  // the time limit; its end kills the group
  uint64_t limitCallback = 0;
  size_t outputLimit = kDefaultTerminalOutputLimit;

  std::mutex mu;
  std::condition_variable doneCv;
  std::string output;
  bool truncated = false;
  bool done = false;
  std::optional<int64_t> exitCode;
  std::optional<std::string> signal;
  std::thread waiter;

  void kill() {
    if (proc) proc->KillGroup(SIGKILL);
  }
  void append(const char* p, size_t n) {
    std::lock_guard lk(mu);
    output.append(p, n);
    if (output.size() > outputLimit) {
      output.erase(0, output.size() - outputLimit);
      truncated = true;
    }
  }
  void run();
};

namespace {
std::string str(const json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string signalName(int sig) {
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

json exitStatusJSON(const terminalSession& t) {
  json st = json::object();
  st["exitCode"] = t.exitCode ? json(*t.exitCode) : json(nullptr);
  st["signal"] = t.signal ? json(*t.signal) : json(nullptr);
  return st;
}
}  // namespace

void terminalSession::run() {
  int fd = proc->StdoutFd();
  char buf[16384];
  bool exited = false;
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, exited ? 0 : 100);
    if (r < 0 && errno == EINTR) continue;
    if (r > 0) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      append(buf, static_cast<size_t>(n));
      continue;
    }
    // Nothing to read: once the shell has exited, what is left in the pipe
    // has been drained, and a background grandchild that still holds the
    // pipe open does not keep the terminal running.
    if (exited) break;
    if (proc->WaitFor(std::chrono::milliseconds(0))) exited = true;
  }
  platform::ExitStatus st = proc->Wait();
  {
    std::lock_guard lk(mu);
    if (st.Signal != 0) {
      exitCode = -1;
      signal = signalName(st.Signal);
    } else {
      exitCode = st.Code;
    }
    done = true;
  }
  doneCv.notify_all();
}

RpcReply FernLatheACPClient::CreateTerminal(const json& params) {
  std::string command = str(params, "command");
  std::string project = projectDir();
  if (project.empty()) return RpcReply::Internal("start command: no project folder for this session");
  std::string cwd = str(params, "cwd");
  if (cwd.empty()) cwd = project;
  if (cwd[0] != '/' || !isPathUnderRoot(cwd, project))
    return RpcReply::Internal("start command: working folder not under the project folder: " + cwd);
  auto prot = protectedDirs();
  if (!prot) return RpcReply::Internal("start command: working folder not under the project folder: " + cwd);
  for (const auto& p : *prot)
    if (!p.empty() && isPathUnderRoot(cwd, p))
      return RpcReply::Internal("start command: working folder not under the project folder: " + cwd);

  std::vector<std::string> args;
  if (params.contains("args") && params["args"].is_array())
    for (const auto& a : params["args"])
      if (a.is_string()) args.push_back(a.get<std::string>());

  // The agent's arguments are handed to the command text as positional
  // parameters ("$@"), never spliced into it. A small /bin/sh trampoline
  // joins standard error to standard output, so both arrive interleaved in
  // one pipe, then runs the login shell with the argument list.
  std::string shell = platform::ResolveLoginShell();
  std::string text = args.empty() ? command : command + " \"$@\"";
  platform::Command cmd;
  cmd.Program = "/bin/sh";
  cmd.Args = {"-c", "exec 2>&1; c=$1; shift; exec \"$0\" -c \"$c\" \"$0\" \"$@\"", shell, text};
  cmd.Args.insert(cmd.Args.end(), args.begin(), args.end());
  cmd.Dir = cwd;
  cmd.Env = platform::CurrentEnvironment();
  cmd.GuardProgram = host_ ? host_->GuardProgram() : "";  // dies with the server
  cmd.Background = true;  // the agent's work, like the agent
  cmd.KeepDescendants = true;  // and what it leaves running ends with it
  if (params.contains("env") && params["env"].is_array())
    for (const auto& v : params["env"])
      if (v.is_object() && !str(v, "name").empty()) cmd.Env.push_back(str(v, "name") + "=" + str(v, "value"));
  // After the agent's variables: none of them can lift the mark.
  if (auto conn = connRef_.lock(); conn && host_ && host_->ScheduledRun(conn->FernlatheSID()))
    platform::MarkScheduledRun(cmd);
  cmd.Stdin = platform::StdinMode::Null;
  cmd.Stdout = platform::OutMode::Pipe;
  cmd.Stderr = platform::OutMode::Null;

  auto t = std::make_shared<terminalSession>();
  if (params.contains("outputByteLimit") && params["outputByteLimit"].is_number_integer() &&
      params["outputByteLimit"].get<int64_t>() > 0)
    t->outputLimit = std::min<size_t>(static_cast<size_t>(params["outputByteLimit"].get<int64_t>()),
                                      kDefaultTerminalOutputLimit);
  {
    std::lock_guard lk(termMu_);
    if (shutdown_) return RpcReply::Internal("start command: connection closed");
  }
  auto started = platform::Process::Start(cmd);
  if (!started) return RpcReply::Internal("start command: " + started.error());
  t->proc = std::move(*started);
  t->id = "term-" + std::to_string(++termSeq_);
  t->limit = Context::WithTimeout(Context::Background(), Timing().TerminalTimeLimit);
  platform::Process* raw = t->proc.get();
  t->limitCallback = t->limit->OnCancel([raw] { raw->KillGroup(SIGKILL); });
  terminalSession* tp = t.get();
  t->waiter = std::thread([tp] { RunNamed("acp-terminal", [tp] { tp->run(); }); });
  {
    std::lock_guard lk(termMu_);
    terminals_[t->id] = t;
  }
  log::Debug("acp: terminal created", {{"terminal_id", t->id}, {"command", command}});
  return RpcReply::Ok(json{{"terminalId", t->id}});
}

std::shared_ptr<terminalSession> FernLatheACPClient::findTerminal(const std::string& id, bool remove) {
  std::lock_guard lk(termMu_);
  auto it = terminals_.find(id);
  if (it == terminals_.end()) return nullptr;
  auto t = it->second;
  if (remove) terminals_.erase(it);
  return t;
}

// Kills the command's whole group and waits for its waiter thread; the
// session must already be out of the table.
void FernLatheACPClient::releaseTerminal(terminalSession& t) {
  t.kill();
  if (t.waiter.joinable()) t.waiter.join();
  t.limit->RemoveCallback(t.limitCallback);
}

RpcReply FernLatheACPClient::TerminalOutput(const json& params) {
  std::string id = str(params, "terminalId");
  std::shared_ptr<terminalSession> t = findTerminal(id, false);
  if (!t) return RpcReply::Internal("terminal " + id + " not found");
  std::lock_guard lk(t->mu);
  json out = {{"output", t->output}, {"truncated", t->truncated}};
  if (t->done) out["exitStatus"] = exitStatusJSON(*t);
  return RpcReply::Ok(out);
}

RpcReply FernLatheACPClient::WaitForTerminalExit(const json& params) {
  std::string id = str(params, "terminalId");
  std::shared_ptr<terminalSession> t = findTerminal(id, false);
  if (!t) return RpcReply::Internal("terminal " + id + " not found");
  std::unique_lock lk(t->mu);
  t->doneCv.wait(lk, [&] { return t->done; });
  return RpcReply::Ok(exitStatusJSON(*t));
}

RpcReply FernLatheACPClient::KillTerminal(const json& params) {
  std::string id = str(params, "terminalId");
  std::shared_ptr<terminalSession> t = findTerminal(id, false);
  if (t) t->kill();
  return RpcReply::Ok(json::object());
}

RpcReply FernLatheACPClient::ReleaseTerminal(const json& params) {
  std::string id = str(params, "terminalId");
  if (auto t = findTerminal(id, true)) releaseTerminal(*t);
  return RpcReply::Ok(json::object());
}

void FernLatheACPClient::Shutdown() {
  std::map<std::string, std::shared_ptr<terminalSession>> all;
  {
    std::lock_guard lk(termMu_);
    shutdown_ = true;
    all.swap(terminals_);
  }
  for (auto& [id, t] : all) releaseTerminal(*t);
}

}  // namespace fl::ai::acp
