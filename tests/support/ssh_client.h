// OpenSSH's client driven by tests: a local port forward through an SSH
// server (or a command), the password given through an askpass script.
#pragma once

#include <memory>
#include <string>

#include "platform/process.h"
#include "support/support.h"

namespace fl::test {

class SSHForward {
 public:
  struct Options {
    int sshPort = 0;
    std::string user = "fernlathe";
    std::string password;
    std::string forward;   // "<local port>:<host>:<port>" ("" : none)
    std::string bindAddr;  // source address of the client ("" : default)
    std::string command;   // run instead of -N (opens a session channel)
    bool verbose = false;  // -v: the server's debug messages reach Stderr
  };
  explicit SSHForward(Options o);
  ~SSHForward();  // kills the client
  bool Started() const { return proc_ != nullptr; }
  // Waits until the forward's local port accepts, or the client exited.
  bool WaitReady(int localPort, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the client to end (a refused login ends it).
  std::optional<platform::ExitStatus> WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(30));
  std::string Stderr();

 private:
  TempDir dir_;
  std::unique_ptr<platform::Process> proc_;
};

}  // namespace fl::test
