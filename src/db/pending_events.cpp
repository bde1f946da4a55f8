/*
 * Keeps a queue of events in the pending_events table for clients that come back later.
 * PendingEventExpiresAt gives the expiry that StorePendingEvent writes, GetPendingEvents reads
 * forward from a position, and CleanupPendingEvents trims the table. Times are compared as text
 * inside SQL, so each time bound must go through FormatDBTime as the stored values did. Reading
 * filters out expired rows itself, so its answer does not depend on a cleanup having run.
 */
#include "db/pending_events.h"

#include "log/log.h"
#include "db/database.h"

namespace fl::db {

namespace {

// Turns "2026-01-02 10:00:00" into "2026-01-02T10:00:00Z": index 10 is the blank between date and
// time. Text that ParseDBTime cannot read is returned unchanged.
std::string rfc3339(const std::string& stored) {
  auto t = ParseDBTime(stored);
  if (!t) return stored;
  std::string s = FormatDBTime(*t);
  s[10] = 'T';
  return s + "Z";
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const PendingEvent& e) {
  j = nlohmann::ordered_json{{"event_id", e.EventID},
                             {"event_type", e.EventType},
                             {"payload", e.Payload},
                             {"expires_at", e.ExpiresAt},
                             {"created_at", e.CreatedAt}};
}

bool IsNotifiableEvent(const std::string& eventName, const std::string& status) {
  if (eventName == "session_update")
    return status == "permission_pending" || status == "completed" || status == "cancelled";
  // "failed" counts for tasks only; a session_update with that status is not kept.
  if (eventName == "task_update") return status == "completed" || status == "failed" || status == "cancelled";
  return false;
}

TimePoint PendingEventExpiresAt(const std::string& eventName, const std::string& status, TimePoint now) {
  if (eventName == "session_update" && status == "permission_pending") return now + std::chrono::hours(24 * 7);
  return now + std::chrono::hours(24);
}

Status StorePendingEvent(Database& db, const std::string& eventID, const std::string& eventName, const std::string& payload,
                         TimePoint expiresAt, const Clock& clock) {
  return Guard([&] {
    if (!db.Ready()) return;
    // OR IGNORE raises no error on a repeated event id, so the call still succeeds and the first
    // row keeps its payload and expiry.
    db.WriteExec(
        "INSERT OR IGNORE INTO pending_events (event_id, event_type, payload, expires_at, created_at) "
        "VALUES (?, ?, ?, ?, ?)",
        {eventID, eventName, payload, FormatDBTime(expiresAt), FormatDBTime(clock.Wall())});
  });
}

Result<std::vector<PendingEvent>> GetPendingEvents(Database& db, const std::string& after, const Clock& clock) {
  return Guard([&]() -> std::vector<PendingEvent> {
    std::vector<PendingEvent> out;
    if (!db.Ready()) return out;
    std::string nowText = FormatDBTime(clock.Wall());
    // SQLite numbers these rows from 1, so 0 lets every id through when no position is given.
    int64_t afterRow = 0;
    if (!after.empty()) {
      auto row = db.ReadRow("SELECT id FROM pending_events WHERE event_id = ?", {after});
      // A missing row is an ordinary answer here; any other error is rethrown for Guard to return
      // as a failure.
      if (row.Err() && row.Err()->kind() != Error::Kind::NoRows) throw *row.Err();
      // A position that names no row (never kept, or cleaned up) has
      // nothing after it.
      if (!row.Found()) return out;
      afterRow = row.Int(0);
    }
    // The test is the exact complement of the cleanup's "expires_at < ?": a row expiring this very
    // second is still returned and not yet deleted.
    auto rows = db.ReadQuery(
        "SELECT event_id, event_type, payload, expires_at, created_at FROM pending_events "
        "WHERE id > ? AND expires_at >= ? ORDER BY id ASC",
        {afterRow, nowText});
    for (const auto& r : rows)
      out.push_back({r[0].Text(), r[1].Text(), r[2].Text(), rfc3339(r[3].Text()), rfc3339(r[4].Text())});
    return out;
  });
}

void CleanupPendingEvents(Database& db, const Clock& clock) {
  if (!db.Ready()) return;
  try {
    auto res = db.WriteExec("DELETE FROM pending_events WHERE expires_at < ?", {FormatDBTime(clock.Wall())});
    if (res.rowsAffected > 0) log::Debug("pending_events: cleaned up expired", {{"count", res.rowsAffected}});
  } catch (const std::exception& e) {
    log::Warn("pending_events: cleanup failed", {{"error", e.what()}});
  }
  // Runs in its own try block, so a failed expiry pass does not stop the cap, and after it, so
  // expired rows do not take places from live ones. With 1003 rows left, the 3 oldest go; the id
  // settles ties within one second.
  try {
    auto res = db.WriteExec(
        "DELETE FROM pending_events WHERE id NOT IN "
        "(SELECT id FROM pending_events ORDER BY created_at DESC, id DESC LIMIT ?)",
        {int64_t(kPendingEventsCap)});
    if (res.rowsAffected > 0)
      log::Warn("pending_events: evicted rows to cap", {{"count", res.rowsAffected}, {"max", kPendingEventsCap}});
  } catch (const std::exception& e) {
    log::Warn("pending_events: row cap failed", {{"error", e.what()}});
  }
}

}  // namespace fl::db
