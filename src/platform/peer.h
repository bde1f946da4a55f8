// Which local process is on the other end of a TCP connection, told by the
// kernel's socket tables instead of by anything the peer says.
#pragma once

#include <string>
#include <vector>

namespace fl::platform {

// Whether the connection whose far end is remoteAddr ("ip:port", IPv6 as
// "[ip]:port") is held by a process of this host that carries every one of
// the "NAME=value" entries in its environment as it was started, or that
// descends from such a process. A process cannot change what its ancestors
// were started with, so clearing its own variables does not escape the
// check. False when the peer is on another host or belongs to another user.
bool ConnectionFromMarkedProcess(const std::string& remoteAddr, const std::vector<std::string>& entries);

}  // namespace fl::platform
