/*
 * Loads, stores and deletes forwarded port rows, each function running one SQL statement whose
 * Error Guard turns into a failed result.
 */
#include "db/forwarded_ports.h"

#include "db/database.h"

namespace fl::db {

Result<std::vector<ForwardedPortRow>> GetForwardedPorts(Database& db) {
  return Guard([&] {
    std::vector<ForwardedPortRow> out;
    for (const auto& r : db.ReadQuery("SELECT local_port, port, host, name, protocol FROM forwarded_ports"))
      out.push_back(ForwardedPortRow{r[0].Int(), r[1].Int(), r[2].Text(), r[3].Text(), r[4].Text()});
    return out;
  });
}

Status SaveForwardedPort(Database& db, const ForwardedPortRow& p) {
  return Guard([&] {
    // created_at is not listed, so a replacing row takes its default, the current time.
    db.WriteExec("INSERT OR REPLACE INTO forwarded_ports (local_port, port, host, name, protocol) VALUES (?, ?, ?, ?, ?)",
              {p.LocalPort, p.Port, p.Host, p.Name, p.Protocol});
  });
}

Status DeleteForwardedPort(Database& db, int64_t localPort) {
  // Deleting a port that has no row still succeeds.
  return Guard([&] { db.WriteExec("DELETE FROM forwarded_ports WHERE local_port = ?", {localPort}); });
}

}  // namespace fl::db
