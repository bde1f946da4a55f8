/*
 * Checks the store of pending events: which ones are worth keeping, how long they last, how a
 * reader resumes after the last id it saw, and what the clean-up removes. Rows go in through
 * StorePendingEvent with an expiry reckoned from a clock the test moves itself, are read with
 * GetPendingEvents and are deleted by CleanupPendingEvents. Reading hides expired rows but leaves
 * them in the table, so it matters whether a check comes before or after the clean-up.
 */
#include "support/db_fixture.h"
#include "core/clock.h"
#include "db/pending_events.h"

namespace fl::test {
namespace {

using PendingEventsTest = DbTest;
using namespace std::chrono_literals;

TEST_F(PendingEventsTest, NotifiableEventsAndTheirLifetimes) {
  struct Case {
    std::string event, status;
    bool kept;
  } cases[] = {
      {"session_update", "completed", true},      {"session_update", "cancelled", true},
      {"session_update", "permission_pending", true}, {"session_update", "running", false},
      {"session_update", "permission_resolved", false}, {"task_update", "failed", true},
      {"task_update", "running", false},           {"summary_update", "completed", false},
  };
  for (const auto& c : cases) EXPECT_EQ(db::IsNotifiableEvent(c.event, c.status), c.kept) << c.event << " " << c.status;
  auto now = std::chrono::system_clock::now();
  // The lifetime depends on the status: a pending permission lasts 168 hours, a completed session
  // 24. Both are reckoned from the passed-in time, so the comparison is exact.
  EXPECT_EQ(db::PendingEventExpiresAt("session_update", "permission_pending", now), now + 24h * 7);
  EXPECT_EQ(db::PendingEventExpiresAt("session_update", "completed", now), now + 24h);
}

// Rows leave the list, then the table, once the clock passes their expiry
// (stored to the second).
TEST_F(PendingEventsTest, RowsExpireWithTheClock) {
  ManualClock clock;
  auto store = [&](const std::string& id, const std::string& name, const std::string& status) {
    Must(db::StorePendingEvent(database, id, name, "{}", db::PendingEventExpiresAt(name, status, clock.Wall()), clock));
  };
  store("evt_done", "session_update", "completed");
  store("evt_ask", "session_update", "permission_pending");
  store("evt_task", "task_update", "failed");
  auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& e : Must(db::GetPendingEvents(database, "", clock))) out.push_back(e.EventID);
    return out;
  };
  using V = std::vector<std::string>;
  // Advances count from the step before, so the clock stands at 0 s, 86399 s, 86401 s, seven days
  // less a second and seven days plus a second.
  struct Step {
    const char* name;
    std::chrono::seconds advance;
    V listed;
    int rowsAfterCleanup;
  } steps[] = {
      {"fresh", 0s, V{"evt_done", "evt_ask", "evt_task"}, 3},
      {"a second before a day", 24h - 1s, V{"evt_done", "evt_ask", "evt_task"}, 3},
      {"a second after a day", 2s, V{"evt_ask"}, 1},
      {"a second before a week", 24h * 6 - 2s, V{"evt_ask"}, 1},
      {"a second after a week", 2s, V{}, 0},
  };
  for (const auto& st : steps) {
    clock.Advance(st.advance);
    // The list is read before the clean-up, so at 86401 s evt_done and evt_task must be hidden
    // while their rows are still there; the count then shows that the clean-up deleted them.
    EXPECT_EQ(ids(), st.listed) << st.name;
    db::CleanupPendingEvents(database, clock);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_events"), st.rowsAfterCleanup) << st.name;
  }
}

TEST_F(PendingEventsTest, AfterAnIdReturnsLaterRowsAndAnUnknownIdNothing) {
  ManualClock clock;
  auto now = clock.Wall();
  Must(db::StorePendingEvent(database, "evt_1", "session_update", R"({"n":1})", now + 1h, clock));
  Must(db::StorePendingEvent(database, "evt_2", "session_update", R"({"n":2})", now - 1s, clock));  // already expired
  Must(db::StorePendingEvent(database, "evt_3", "task_update", R"({"n":3})", now + 1h, clock));
  // Must also wraps the repeated store, so it has to report success; the payload check below shows
  // that the first one stays.
  Must(db::StorePendingEvent(database, "evt_3", "task_update", R"({"n":"dup"})", now + 1h, clock));  // repeated id ignored
  auto ids = [](const Result<std::vector<db::PendingEvent>>& v) {
    std::vector<std::string> out;
    for (const auto& e : Must(v)) out.push_back(e.EventID);
    return out;
  };
  EXPECT_EQ(ids(db::GetPendingEvents(database, "", clock)), (std::vector<std::string>{"evt_1", "evt_3"}));
  EXPECT_EQ(ids(db::GetPendingEvents(database, "evt_1", clock)), (std::vector<std::string>{"evt_3"}));
  // An expired but not yet cleaned row still works as a position.
  EXPECT_EQ(ids(db::GetPendingEvents(database, "evt_2", clock)), (std::vector<std::string>{"evt_3"}));
  EXPECT_EQ(ids(db::GetPendingEvents(database, "evt_never", clock)), std::vector<std::string>{});
  auto all = Must(db::GetPendingEvents(database, "", clock));
  EXPECT_EQ(all[1].Payload, R"({"n":3})");
  // Both times in one form on disk, RFC 3339 on the way out.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_events WHERE expires_at LIKE '____-__-__ __:__:__' AND "
                  "created_at LIKE '____-__-__ __:__:__'"),
            3);
  // Ten characters of date, the T at index 10, eight of time and the Z make 20, so no fraction of
  // a second is present.
  EXPECT_EQ(all[0].ExpiresAt.size(), 20u);
  EXPECT_EQ(all[0].ExpiresAt[10], 'T');
  EXPECT_EQ(all[0].ExpiresAt.back(), 'Z');

  db::CleanupPendingEvents(database, clock);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_events"), 2);
  // The deleted row's id is no position any more.
  EXPECT_EQ(ids(db::GetPendingEvents(database, "evt_2", clock)), std::vector<std::string>{});
  // evt_3 is still stored, but nothing follows it.
  EXPECT_EQ(ids(db::GetPendingEvents(database, "evt_3", clock)), std::vector<std::string>{});
}

TEST_F(PendingEventsTest, CleanupKeepsTheNewestThousand) {
  ManualClock clock;
  auto now = clock.Wall();
  auto tx = database.WriteBegin();
  // Rows are written directly because created_at must differ: row i is created at now - 2000 s + i
  // s, in the past and a second apart. None has expired, so the limit alone can remove rows, and
  // 1050 - 1000 = 50 go, evt_0 to evt_49.
  for (int i = 0; i < 1050; i++)
    tx.Exec("INSERT INTO pending_events (event_id, event_type, payload, expires_at, created_at) VALUES (?, "
            "'session_update', '{}', ?, ?)",
            {"evt_" + std::to_string(i), sqlite::FormatDBTime(now + 1h), sqlite::FormatDBTime(now - 2000s + std::chrono::seconds(i))});
  tx.Commit();
  db::CleanupPendingEvents(database, clock);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_events"), 1000);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_events WHERE event_id IN ('evt_0', 'evt_49')"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM pending_events WHERE event_id = 'evt_50'"), 1);
}

}  // namespace
}  // namespace fl::test
