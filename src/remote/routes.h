// HTTP routes of remote access: the forwarded-port list, listening-port
// detection, the SSH connection help and the companion app's log upload.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "handler/json.h"
#include "handler/route.h"
#include "remote/registry.h"
#include "remote/ssh_server.h"

namespace fl::remote {

struct RemoteDeps {
  // Both absent while port forwarding is off.
  std::shared_ptr<ProxyRegistry> registry;
  std::shared_ptr<SSHServer> ssh;
  std::string logDir;  // android.log goes here
  // android.log is cut at this size and kept as android.log.1 (replacing an
  // older one), so the two take at most twice this much of the log folder.
  uint64_t androidLogMaxBytes = 8ull << 20;
  // Bytes of log lines one client address may add: a burst of this many,
  // refilled at androidLogBytesPerSecond.
  uint64_t androidLogBurstBytes = 256 * 1024;
  uint64_t androidLogBytesPerSecond = 16 * 1024;
};

handler::Routes RemoteRoutes(RemoteDeps deps);

// The ready-made ssh command for the listed ports ("" with none).
std::string BuildSSHCommand(const std::vector<ForwardedPort>& ports, const std::string& host, int sshPort);

struct AndroidLogEntry {
  std::string level, tag, msg;
  int64_t ts = 0;
};
// One log line: local time with milliseconds, level, tag and message; line
// feeds become "\n" and other control characters are dropped.
std::string FormatAndroidLogLine(const AndroidLogEntry& e);

handler::Json ToJSON(const ForwardedPort& p);
handler::Json ToJSON(const DetectedPort& p);
handler::Json ToJSON(const SSHConnectionStats& s);

}  // namespace fl::remote
