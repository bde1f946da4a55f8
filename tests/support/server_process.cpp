/*
 * Starts a server as a child process in its own folders and talks to it through libcurl.
 * Construction settles the folders, links the executable, builds the command and starts it, then
 * waits for a port if one is given. A failed start leaves proc_ null, and the methods check for
 * that, so tests should look at Started first. Http is independent of the process and makes a new
 * handle for each request.
 */
#include "support/server_process.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "support/support.h"

namespace fl::test {

namespace {

size_t onBody(char* p, size_t sz, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, sz * n);
  // libcurl treats any count other than the one it passed in as a write error and aborts the
  // transfer.
  return sz * n;
}

size_t onHeader(char* p, size_t sz, size_t n, void* ud) {
  auto* r = static_cast<HttpResult*>(ud);
  std::string line(p, sz * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // A status line starts a new header block, for instance after an interim 100 answer, so what the
  // earlier block left is dropped.
  if (line.rfind("HTTP/", 0) == 0) {
    r->headers.clear();
    r->setCookies.clear();
    return sz * n;
  }
  auto colon = line.find(':');
  if (colon == std::string::npos) return sz * n;
  std::string name = line.substr(0, colon);
  std::transform(name.begin(), name.end(), name.begin(), ::tolower);
  std::string value = line.substr(colon + 1);
  value.erase(0, value.find_first_not_of(' '));
  if (name == "set-cookie") r->setCookies.push_back(value);
  // The map keeps one value per name, so repeated cookies survive only in setCookies.
  r->headers[name] = value;
  return sz * n;
}

}  // namespace

HttpResult Http(const HttpRequest& req) {
  // The static initialiser runs the global setup once, on the first request, even when several
  // threads call Http.
  static bool init = (curl_global_init(CURL_GLOBAL_DEFAULT), true);
  (void)init;
  HttpResult r;
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  // A custom method name alone would leave libcurl waiting for the body that a HEAD answer
  // announces but never sends.
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
    // libcurl keeps this pointer without copying, so req.body must live until the transfer ends.
    // The explicit size lets the body hold zero bytes or be empty.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, long(req.body.size()));
  }
  curl_slist* hs = nullptr;
  for (auto& h : req.headers) hs = curl_slist_append(hs, h.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req.timeoutMs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  if (req.insecure) {
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  CURLcode rc = curl_easy_perform(c);
  // On failure the status stays 0 and error has the text. An HTTP error such as 404 still counts
  // as CURLE_OK.
  if (rc == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    r.status = int(code);
  } else {
    r.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  return r;
}

bool PortAccepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

std::string LinkServerBinary(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  for (fs::path target : {FL_BINARY, FL_GUARD, FL_VEC0}) {
    fs::path link = fs::path(dir) / target.filename();
    // Targets that weren't built are skipped, and existing links are kept, so several servers can
    // use one folder in turn.
    if (!fs::exists(target) || fs::is_symlink(link)) continue;
    fs::create_symlink(target, link, ec);
  }
  return (fs::path(dir) / fs::path(FL_BINARY).filename()).string();
}

ServerProcess::ServerProcess(Options opts) {
  if (opts.cwd.empty()) {
    char tmpl[] = "/tmp/flserver-XXXXXX";
    ownDir_ = mkdtemp(tmpl);
    cwd_ = ownDir_;
  } else {
    cwd_ = opts.cwd;
  }
  if (opts.binDir.empty()) {
    char tmpl[] = "/tmp/flbin-XXXXXX";
    ownBinDir_ = mkdtemp(tmpl);
    binDir_ = ownBinDir_;
  } else {
    binDir_ = opts.binDir;
  }
  platform::Command cmd;
  cmd.Program = opts.program.empty() ? LinkServerBinary(binDir_) : opts.program;
  cmd.Args = opts.args;
  if (!opts.ignoredSignals.empty()) {
    std::string traps;
    for (int sig : opts.ignoredSignals) traps += "trap '' " + std::to_string(sig) + "; ";
    // Ignored signals stay ignored across exec, and exec keeps the process id, so Signal reaches
    // the server and not a shell. With 25 the script is: trap '' 25; exec "$0" "$@". There $0 is
    // the server's path and "$@" its arguments.
    cmd.Args = {"-c", traps + "exec \"$0\" \"$@\"", cmd.Program};
    cmd.Program = "/bin/sh";
    cmd.Args.insert(cmd.Args.end(), opts.args.begin(), opts.args.end());
  }
  cmd.Dir = cwd_;
  cmd.Env = platform::CurrentEnvironment();
  for (auto& e : opts.extraEnv) cmd.Env.push_back(e);
  cmd.Stdout = platform::OutMode::Capture;
  cmd.Stderr = platform::OutMode::Capture;
  cmd.CaptureLimit = 4 << 20;
  if (auto started = platform::Process::Start(cmd)) proc_ = std::move(*started);
  if (opts.waitPort) WaitForPort(opts.waitPort);
}

ServerProcess::~ServerProcess() {
  // The process is stopped before its folders are removed, so it can't write into them during the
  // removal.
  if (proc_ && !proc_->Exited()) {
    proc_->KillGroup(SIGKILL);
    proc_->WaitFor(std::chrono::seconds(5));
  }
  std::error_code ec;
  if (!ownDir_.empty()) std::filesystem::remove_all(ownDir_, ec);
  if (!ownBinDir_.empty()) std::filesystem::remove_all(ownBinDir_, ec);
}

bool ServerProcess::WaitForPort(int port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (PortAccepts(port)) return true;
    if (!proc_ || proc_->Exited()) return false;
    // Serves as the pause between two tries, but ends at once when the process exits.
    if (proc_->WaitFor(std::chrono::milliseconds(50))) return false;
  }
  return false;
}

void ServerProcess::Signal(int sig) {
  // Signals this one process, unlike the destructor, which kills the whole group.
  if (proc_) kill(proc_->Pid(), sig);
}

std::optional<platform::ExitStatus> ServerProcess::WaitExit(std::chrono::milliseconds limit) {
  if (!proc_) return std::nullopt;
  return proc_->WaitFor(limit);
}

std::string ServerProcess::Stderr() const { return proc_ ? proc_->StderrText() : ""; }
std::string ServerProcess::Stdout() const { return proc_ ? proc_->StdoutText() : ""; }

pid_t ServerProcess::Pid() const { return proc_ ? proc_->Pid() : -1; }

}  // namespace fl::test
