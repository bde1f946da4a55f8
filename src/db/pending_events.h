// Events kept for web clients that were offline when they happened: a
// session finished or was cancelled, an agent waits for a permission answer,
// a scheduled task run ended. Rows live in `pending_events`; both times are
// stored in the database's one time form (FormatDBTime) so that text order is
// time order, and the API shows them as RFC 3339.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/clock.h"
#include "db/types.h"

namespace fl::db {

class Database;

inline constexpr int kPendingEventsCap = 1000;

struct PendingEvent {
  std::string EventID;
  std::string EventType;
  std::string Payload;
  std::string ExpiresAt;  // RFC 3339, UTC, to the second
  std::string CreatedAt;  // RFC 3339, UTC, to the second
};
void to_json(nlohmann::ordered_json& j, const PendingEvent& e);

// Whether a frame of that event name and status is kept for offline clients.
bool IsNotifiableEvent(const std::string& eventName, const std::string& status);
// now + 7 days for a permission request, now + 24 hours otherwise.
TimePoint PendingEventExpiresAt(const std::string& eventName, const std::string& status, TimePoint now);

// Inserts one row, created at clock.Wall() (a repeated event id is
// ignored); nothing when the database is not open.
Status StorePendingEvent(Database& db, const std::string& eventID, const std::string& eventName, const std::string& payload,
                         TimePoint expiresAt, const Clock& clock);
// Rows not expired at clock.Wall(), in insertion order; with `after`, those
// stored after that event. An `after` that names no stored row (never
// stored, or cleaned up) returns nothing; an expired row not yet cleaned up
// still works as a position.
Result<std::vector<PendingEvent>> GetPendingEvents(Database& db, const std::string& after, const Clock& clock);
// Deletes rows expired at clock.Wall(), then all but the newest
// kPendingEventsCap rows; logs its own failures.
void CleanupPendingEvents(Database& db, const Clock& clock);

}  // namespace fl::db
