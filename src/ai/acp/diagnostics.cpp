/*
 * Turns facts about a process into short text for error messages. The readers take parent and
 * memory from the status file under /proc and count descriptors in the fd folder beside it; String
 * joins the known facts into one bracketed suffix. Zero or empty stands for "not known": the
 * readers give it when /proc yields nothing, and String leaves such a field out.
 */
#include "ai/acp/diagnostics.h"

#include <dirent.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace fl::ai::acp {

// Named codes win; any other code above 128 is read by the shell's rule of 128 plus signal number,
// so 134 gives "signal 6". The rest, such as 2, gives "", and String then prints the bare number.
std::string decodeExitCode(int64_t code) {
  switch (code) {
    case 1: return "general error";
    case 126: return "permission denied / not executable";
    case 127: return "command not found";
    case 128: return "invalid exit argument";
    case 129: return "SIGHUP";
    case 130: return "SIGINT (Ctrl+C)";
    case 137: return "SIGKILL (possible OOM killer)";
    case 139: return "SIGSEGV (segmentation fault)";
    case 141: return "SIGPIPE (broken pipe)";
    case 143: return "SIGTERM";
    default: break;
  }
  if (code > 128) return "signal " + std::to_string(code - 128);
  return "";
}

std::string formatUptime(std::chrono::nanoseconds d) {
  double secs = std::chrono::duration<double>(d).count();
  // Rounding comes before the split, so 59.6 s becomes 60 and prints as 1m0s, not as 60s.
  int64_t s = static_cast<int64_t>(std::llround(secs));
  int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  std::string out;
  if (h > 0) out += std::to_string(h) + "h";
  if (h > 0 || m > 0) out += std::to_string(m) + "m";
  out += std::to_string(sec) + "s";
  return out;
}

std::string stderrTail(const std::string& all) {
  if (all.size() <= kStderrTailBytes) return all;
  return "..." + all.substr(all.size() - kStderrTailBytes);
}

std::string crashDiagnostics::String() const {
  std::vector<std::string> parts;
  if (ExitCode != 0) {
    std::string p = "exit_code=" + std::to_string(ExitCode);
    // A recorded signal name takes precedence over the one derived from the code.
    if (!Signal.empty()) p += " (" + Signal + ")";
    else if (auto t = decodeExitCode(ExitCode); !t.empty()) p += " (" + t + ")";
    parts.push_back(p);
  }
  if (Uptime.count() > 0) parts.push_back("uptime=" + formatUptime(Uptime));
  if (ParentPID > 0) parts.push_back("ppid=" + std::to_string(ParentPID));
  // Whole-number division: 2047 kB prints as 1MB.
  if (VMRSSKB > 0) parts.push_back("rss=" + std::to_string(VMRSSKB / 1024) + "MB");
  if (FDCount > 0) parts.push_back("fds=" + std::to_string(FDCount));
  if (!StderrTail.empty()) parts.push_back("stderr: " + StderrTail);
  if (parts.empty()) return "";
  std::string s = " (";
  for (size_t i = 0; i < parts.size(); ++i) s += (i ? ", " : "") + parts[i];
  return s + ")";
}

// A missing line leaves its field at 0. ok is true even for empty text; it is false only when
// readProcStatus could not open the file.
ProcStatus parseProcStatus(const std::string& text) {
  ProcStatus st;
  st.ok = true;
  std::istringstream in(text);
  std::string line;
  auto num = [](const std::string& rest) -> int64_t {
    size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
    // strtoll stops at the first non-digit, so the "kB" after the VmRSS number needs no handling.
    return std::strtoll(rest.c_str() + i, nullptr, 10);
  };
  while (std::getline(in, line)) {
    if (line.rfind("PPid:", 0) == 0) st.ParentPID = num(line.substr(5));
    else if (line.rfind("VmRSS:", 0) == 0) st.VMRSSKB = num(line.substr(6));
  }
  return st;
}

ProcStatus readProcStatus(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  if (!f) return {};
  std::stringstream ss;
  ss << f.rdbuf();
  return parseProcStatus(ss.str());
}

int64_t countOpenFDs(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(path.c_str());
  if (!d) return 0;
  int64_t n = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace fl::ai::acp
