// The ports the proxy forwards, kept across restarts (`forwarded_ports`).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.h"

namespace fl::db {

class Database;

struct ForwardedPortRow {
  int64_t LocalPort = 0;
  int64_t Port = 0;
  std::string Host;
  std::string Name;
  std::string Protocol;
};

// Every stored port, in table order.
Result<std::vector<ForwardedPortRow>> GetForwardedPorts(Database& db);
// Stores the port, replacing any earlier row of the same local port.
Status SaveForwardedPort(Database& db, const ForwardedPortRow& port);
Status DeleteForwardedPort(Database& db, int64_t localPort);

}  // namespace fl::db
