// A real fernlathe server process for end-to-end tests, and a small HTTP
// client to talk to it.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/process.h"

namespace fl::test {

struct HttpResult {
  int status = 0;  // 0 when the request failed
  std::string error;
  std::map<std::string, std::string> headers;  // lower-case names, last value wins
  std::vector<std::string> setCookies;
  std::string body;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  bool insecure = true;              // accept self-signed certificates
  long timeoutMs = 10000;
};

HttpResult Http(const HttpRequest& req);
inline HttpResult Get(const std::string& url, std::vector<std::string> headers = {}) {
  HttpRequest r;
  r.url = url;
  r.headers = std::move(headers);
  return Http(r);
}

// Starts build/fernlathe with the given arguments in a working folder (its
// own temp folder unless given), its output captured.
//
// The server writes its settings beside its executable, so it is never run
// from the build folder itself: it runs as a link in a folder of links to
// the build's executable and the files it finds beside itself. A settings
// change of one test thus never reaches the servers of the others.
class ServerProcess {
 public:
  struct Options {
    std::vector<std::string> args;
    std::string cwd;                     // empty: a fresh temp folder
    std::string binDir;                  // the executable's folder; empty: a fresh temp folder
    std::vector<std::string> extraEnv;   // "K=V", appended (last wins)
    int waitPort = 0;                    // wait until this port accepts
    // Signals the server starts with ignored (a shell sets them, then runs
    // the server in its place), e.g. SIGXFSZ so a file-size limit set on it
    // later turns into failing writes.
    std::vector<int> ignoredSignals;
    std::string program;                 // empty: the built fernlathe
  };
  explicit ServerProcess(Options opts);
  ~ServerProcess();  // kills the process group if it still runs

  bool Started() const { return proc_ != nullptr; }
  // Waits until the port accepts TCP connections or the process exits.
  bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(20));
  void Signal(int sig);
  // Waits for exit; nullopt on time-out.
  std::optional<platform::ExitStatus> WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::string Stderr() const;
  std::string Stdout() const;
  const std::string& Cwd() const { return cwd_; }
  const std::string& BinDir() const { return binDir_; }
  pid_t Pid() const;

 private:
  std::unique_ptr<platform::Process> proc_;
  std::string cwd_;
  std::string binDir_;
  std::string ownDir_;
  std::string ownBinDir_;
};

// Makes dir hold links to the build's executable and its companions (the
// guard program, the vector extension); returns the executable's path there.
std::string LinkServerBinary(const std::string& dir);

bool PortAccepts(int port);

}  // namespace fl::test
