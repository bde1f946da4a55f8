// The small file in the data folder where a running server records how it
// can be reached (its effective port and scheme, which --port, PORT or a
// missing certificate may have made differ from the configuration). The
// command-line client reads it before the configuration.
#pragma once

#include <optional>
#include <string>

#include "core/result.h"

namespace fl::client {

inline constexpr const char* kAddressFileName = "server-address.json";

struct ServerAddress {
  int pid = 0;
  int port = 0;
  std::string scheme = "http";
  std::string certFile;  // absolute; the https server's own certificate
};

// Written whole (a temporary file renamed over it), readable by the user
// alone.
Status WriteAddressFile(const std::string& dataDir, const ServerAddress& a);
// Removes the file when it is this process's own (a newer server may have
// replaced it already).
void RemoveAddressFile(const std::string& dataDir, int pid);
// The recorded address of a server that still runs; nullopt when there is
// no file, it does not read, or its process is gone.
std::optional<ServerAddress> ReadAddressFile(const std::string& dataDir);

}  // namespace fl::client
