/*
 * Runs the system's ssh program with a password login and watches it as a child process. The
 * constructor writes the password and its askpass script into a temporary folder, which must
 * outlive the client because ssh runs the script during login. WaitReady then probes the forwarded
 * port, while WaitExit suits commands and refused logins.
 */
#include "support/ssh_client.h"

#include <sys/stat.h>

#include <thread>

#include "support/server_process.h"

namespace fl::test {

SSHForward::SSHForward(Options o) {
  // The password reaches the client only through the askpass program.
  auto pw = dir_.Write("pw", o.password);
  auto askpass = dir_.Write("askpass.sh", "#!/bin/sh\ncat '" + pw.string() + "'\n");
  ::chmod(askpass.c_str(), 0700);
  platform::Command c;
  c.Program = "ssh";
  // An empty configuration file keeps the user's own ssh settings from changing the result.
  c.Args = {"-F", "/dev/null",
            "-o", "StrictHostKeyChecking=no",
            "-o", "UserKnownHostsFile=/dev/null",
            "-o", "PreferredAuthentications=password",
            "-o", "PubkeyAuthentication=no",
            "-o", "NumberOfPasswordPrompts=3",
            "-o", "ExitOnForwardFailure=yes",
            "-o", "ConnectTimeout=20",
            "-o", std::string("LogLevel=") + (o.verbose ? "DEBUG1" : "ERROR"),
            "-p", std::to_string(o.sshPort)};
  if (!o.forward.empty()) c.Args.insert(c.Args.end(), {"-L", o.forward});
  if (!o.bindAddr.empty()) c.Args.insert(c.Args.end(), {"-b", o.bindAddr});
  if (o.command.empty()) c.Args.push_back("-N");
  c.Args.push_back(o.user + "@127.0.0.1");
  // The command has to follow the destination, since ssh takes what comes after the host as the
  // remote command.
  if (!o.command.empty()) c.Args.push_back(o.command);
  c.Env = platform::CurrentEnvironment();
  c.Env.push_back("SSH_ASKPASS=" + askpass.string());
  // Makes ssh use the askpass program even when the tests run in a terminal.
  c.Env.push_back("SSH_ASKPASS_REQUIRE=force");
  c.Env.push_back("DISPLAY=:0");
  c.Env.push_back("HOME=" + dir_.str());
  c.Stderr = platform::OutMode::Capture;
  if (auto started = platform::Process::Start(c)) proc_ = std::move(*started);
}

SSHForward::~SSHForward() {
  if (proc_) {
    proc_->KillGroup(9);
    // Waiting after the kill reaps the client before dir_ is removed.
    proc_->Wait();
  }
}

bool SSHForward::WaitReady(int localPort, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Checked before the port, so a client that has already exited isn't reported ready because
    // something else listens there.
    if (!proc_ || proc_->Exited()) return false;
    if (PortAccepts(localPort)) return true;
    if (proc_->WaitFor(std::chrono::milliseconds(100))) return false;
  }
  return false;
}

std::optional<platform::ExitStatus> SSHForward::WaitExit(std::chrono::milliseconds limit) {
  if (!proc_) return std::nullopt;
  return proc_->WaitFor(limit);
}

std::string SSHForward::Stderr() { return proc_ ? proc_->StderrText() : ""; }

}  // namespace fl::test
