// What can be learnt about an agent process that was found dead, rendered as
// one text that is appended to error messages and log records.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace fl::ai::acp {

struct crashDiagnostics {
  int64_t ExitCode = 0;
  std::string StderrTail;
  bool WasAlive = false;
  std::chrono::nanoseconds Uptime{0};
  std::string Signal;
  int64_t ParentPID = 0;
  int64_t VMRSSKB = 0;
  int64_t FDCount = 0;

  // "" or " (exit_code=137 (SIGKILL (possible OOM killer)), uptime=3s, ...)".
  std::string String() const;
};

inline constexpr size_t kStderrTailBytes = 2048;

std::string decodeExitCode(int64_t code);
// Whole seconds, rounded half away from zero, as 1h2m3s / 4m0s / 45s / 0s.
std::string formatUptime(std::chrono::nanoseconds d);
// The last kStderrTailBytes bytes, with "..." in front when cut.
std::string stderrTail(const std::string& all);

struct ProcStatus {
  int64_t ParentPID = 0;
  int64_t VMRSSKB = 0;
  bool ok = false;
};
ProcStatus readProcStatus(pid_t pid);
// Parses the text of a /proc/<pid>/status file.
ProcStatus parseProcStatus(const std::string& text);
int64_t countOpenFDs(pid_t pid);

}  // namespace fl::ai::acp
