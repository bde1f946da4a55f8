/*
 * Checks the life of a chat session: creation, listing by pages, unread counts, soft deletion,
 * restoring, purging and import. Sessions are made through the store and then often given fixed
 * times by SQL, because listing order, expiry and unread counts depend on stored times. Deletion
 * first only marks the row, so some reads still answer for a deleted session, and a purge or hard
 * delete removes its rows later. Read marks may also be written in the background, and closing the
 * database waits for them.
 */
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "support/db_fixture.h"
#include "db/chat_store.h"
#include "db/tool_calls.h"

namespace fl::test {
namespace {

using SessionStoreTest = DbTest;

// Sets a session's updated_at to a fixed stored time.
void SetUpdated(db::Database& database, const std::string& id, const std::string& t) {
  database.WriteExec("UPDATE chat_sessions SET updated_at = ? WHERE id = ?", {t, id});
}

// Empty arguments must turn into usable defaults, and generated ids must have the right form and
// not repeat.
TEST_F(SessionStoreTest, CreateSessionDefaultsAndIDs) {
  auto id = Must(db::CreateSession(database, "/p", "claude", "title", "agent", "model", "user", ""));
  // Matches a version 4 UUID in lower case: the third group starts with 4 and the fourth with 8,
  // 9, a or b.
  static const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(std::regex_match(id, uuid)) << id;
  auto r = database.ReadRow(
      "SELECT session_type, external_session_id, deleted, last_read_at IS NULL, agent_source FROM chat_sessions WHERE id = ?",
      {id});
  // The session was created with an empty type, which is stored as "chat".
  EXPECT_EQ(r.Text(0), "chat");
  EXPECT_EQ(r.Text(1), "");
  EXPECT_EQ(r.Int(2), 0);
  // This column is the result of IS NULL, so 1 means that the session has never been read.
  EXPECT_EQ(r.Int(3), 1);
  EXPECT_EQ(r.Text(4), "user");

  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = Must(db::generateUUID(database, "x-", "chat_sessions", "id"));
    // Skips the two characters of the prefix "x-" before matching the UUID.
    EXPECT_TRUE(std::regex_match(u.substr(2), uuid)) << u;
    EXPECT_TRUE(seen.insert(u).second);
  }
  // SQL cannot bind a table or column name as a parameter, so such names end up in the statement
  // text. Those with a space, a hyphen, a leading digit or a semicolon must be refused.
  for (const char* bad : {"chat sessions", "chat-sessions", "1abc", "x;DROP TABLE chat_sessions"})
    EXPECT_FALSE(db::generateUUID(database, "", bad, "id").ok()) << bad;
  EXPECT_FALSE(db::generateUUID(database, "", "chat_sessions", "id = id OR 1").ok());
}

// The same getters are called before and after a soft delete, to fix which of them still answer
// for a deleted session.
TEST_F(SessionStoreTest, GettersOnLiveAndDeletedSessions) {
  auto id = Must(db::CreateSession(database, "/p", "codex", "T", "ag", "gpt", "default", "chat"));
  Must(db::UpdateExternalSessionID(database, id, "ext-1"));
  Must(db::UpdateSessionAutoApprove(database, id, true));
  Must(db::UpdateSessionTransport(database, id, "acp-stdio"));
  EXPECT_EQ(db::GetSessionBackend(database, id), "codex");
  EXPECT_EQ(db::GetSessionModel(database, id), "gpt");
  EXPECT_EQ(db::GetSessionTransport(database, id), "acp-stdio");
  EXPECT_TRUE(db::GetSessionAutoApprove(database, id));
  EXPECT_EQ(Must(db::GetSessionTitle(database, id)), "T");
  auto info = db::GetSessionFullInfo(database, id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->ProjectPath, "/p");
  EXPECT_EQ(info->AgentID, "ag");

  // The project must match for a delete to take effect.
  Must(db::DeleteSession(database, "/other", id));
  EXPECT_EQ(db::GetSessionBackend(database, id), "codex") << "another project's delete leaves it live";
  Must(db::DeleteSession(database, "/p", id));
  // Once deleted, the session gives an empty backend, no auto-approval and no full info, and
  // asking for its title is an error.
  EXPECT_EQ(db::GetSessionBackend(database, id), "");
  EXPECT_FALSE(db::GetSessionAutoApprove(database, id));
  EXPECT_FALSE(db::GetSessionFullInfo(database, id));
  EXPECT_FALSE(db::GetSessionTitle(database, id).ok());
  // Project path and external id can still be read after deletion, unlike the values above.
  EXPECT_EQ(db::GetSessionProjectPath(database, id), "/p");
  EXPECT_EQ(db::GetExternalSessionID(database, id), "ext-1");
  EXPECT_EQ(db::GetSessionBackend(database, "missing"), "");
}

TEST_F(SessionStoreTest, ListingPagesByKeyset) {
  std::vector<std::string> ids;
  // i / 2 puts sessions 0 and 1 at second 0, 2 and 3 at second 1, and so on, with session 20 alone
  // at second 10. Newest first, a page of 20 takes that one, nine full pairs and half of the pair
  // at second 0. The page break thus falls inside a tie.
  for (int i = 0; i < 21; ++i) {
    auto id = Must(db::CreateSession(database, "/p", "claude", "s" + std::to_string(i), "", "", "", ""));
    // Two sessions share each second, so paging must split ties by id.
    char t[32];
    std::snprintf(t, sizeof t, "2025-01-01 10:00:%02d", i / 2);
    SetUpdated(database, id, t);
    ids.push_back(id);
  }
  // Neither this scheduled session nor the one of "/q" may appear in the listing or the count,
  // which both stay at 21.
  Must(db::CreateSession(database, "/p", "claude", "scheduled", "", "", "", "scheduled"));
  Must(db::CreateSession(database, "/q", "claude", "other project", "", "", "", ""));

  auto all = Must(db::GetSessions(database, "/p", ""));
  ASSERT_EQ(all.size(), 21u);
  auto first = Must(db::GetSessionsPaged(database, "/p", "", 20, "", ""));
  ASSERT_TRUE(first.Sessions);
  ASSERT_EQ(first.Sessions->size(), 20u);
  EXPECT_TRUE(first.HasMore);
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ((*first.Sessions)[i].ID, all[i].ID);

  const auto& last = first.Sessions->back();
  // The API passes the RFC 3339 time of the last listed session.
  auto second = Must(db::GetSessionsPaged(database, "/p", "", 20, model::FormatRFC3339(last.UpdatedAt), last.ID));
  ASSERT_TRUE(second.Sessions);
  ASSERT_EQ(second.Sessions->size(), 1u);
  EXPECT_EQ((*second.Sessions)[0].ID, all[20].ID);
  EXPECT_FALSE(second.HasMore);

  // A project without sessions gives an absent list in the paged call, but an empty one from
  // GetSessions.
  EXPECT_FALSE(Must(db::GetSessionsPaged(database, "/none", "", 20, "", "")).Sessions);
  EXPECT_TRUE(Must(db::GetSessions(database, "/none", "")).empty());
  // A limit of 0 means no limit.
  EXPECT_EQ(Must(db::GetSessionsPaged(database, "/p", "", 0, "", "")).Sessions->size(), 21u);
  EXPECT_EQ(Must(db::GetSessions(database, "/p", "codex")).size(), 0u);
  EXPECT_EQ(Must(db::GetSessionCount(database, "/p")), 21);
  auto latest = Must(db::GetLatestSessionID(database, "/p"));
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->ID, all[0].ID);
  EXPECT_FALSE(Must(db::GetLatestSessionID(database, "/none")));
}

TEST_F(SessionStoreTest, UnreadCounts) {
  auto s = Must(db::CreateSession(database, "/p", "claude", "t", "", "", "", ""));
  // Inserts by SQL because created_at has to be an exact second, and the streaming flag and
  // project vary from row to row.
  auto add = [&](const char* role, int streaming, const char* at, const char* project = "/p") {
    database.WriteExec(
        "INSERT INTO chat_history (project_path, role, content, session_id, streaming, created_at) VALUES (?, ?, 'x', ?, ?, ?)",
        {project, role, s, streaming, at});
  };
  // Of these five rows only the first two count as unread. The third is still streaming, the
  // fourth is from the user and the fifth belongs to another project.
  add("assistant", 0, "2025-01-01 10:00:00");
  add("assistant", 0, "2025-01-01 10:00:05");
  add("assistant", 1, "2025-01-01 10:00:06");
  add("user", 0, "2025-01-01 10:00:07");
  add("assistant", 0, "2025-01-01 10:00:08", "/elsewhere");
  EXPECT_EQ(Must(db::GetSessions(database, "/p", ""))[0].UnreadCount, 2) << "never read: every finished answer of the project";

  // Only answers later than the mark are unread, so those at :00 and :05 both drop out.
  database.WriteExec("UPDATE chat_sessions SET last_read_at = '2025-01-01 10:00:05' WHERE id = ?", {s});
  EXPECT_EQ(Must(db::GetSessions(database, "/p", ""))[0].UnreadCount, 0) << "an answer of the same second is read";
  // This finished answer is one second past the mark and counts; the streaming row of the same
  // second still does not.
  add("assistant", 0, "2025-01-01 10:00:06");
  auto listed = Must(db::GetSessions(database, "/p", ""))[0];
  EXPECT_EQ(listed.UnreadCount, 1);
  ASSERT_TRUE(listed.LastReadAt);
  EXPECT_EQ(sqlite::FormatDBTime(*listed.LastReadAt), "2025-01-01 10:00:05");

  // Marks the session read at the current time, which is later than the 2025 rows, and the effect
  // is visible to the next read.
  Must(db::UpdateLastReadSync(database, s));
  EXPECT_EQ(Must(db::GetSessions(database, "/p", ""))[0].UnreadCount, 0);
}

TEST_F(SessionStoreTest, TitlesBatchIncludesDeletedAndHandlesLongLists) {
  auto a = Must(db::CreateSession(database, "/p", "claude", "A", "", "", "", ""));
  // An empty title is left out of the result, so three existing sessions give two entries.
  auto b = Must(db::CreateSession(database, "/p", "claude", "", "", "", "", ""));
  auto c = Must(db::CreateSession(database, "/p", "claude", "C", "", "", "", ""));
  Must(db::DeleteSession(database, "/p", c));
  // More ids than SQLite accepts as parameters of one statement (32766).
  std::vector<std::string> ids;
  for (int i = 0; i < 33000; ++i) ids.push_back("missing-" + std::to_string(i));
  // The real ids come last, so they are found only if the whole long list is worked through.
  ids.push_back(a);
  ids.push_back(b);
  ids.push_back(c);
  auto titles = Must(db::GetSessionTitlesBatchIncludeDeleted(database, ids));
  // The size is checked before the lookups because operator[] on a map would add a missing key.
  EXPECT_EQ(titles.size(), 2u);
  EXPECT_EQ(titles[a], "A");
  EXPECT_EQ(titles[c], "C");
  EXPECT_TRUE(Must(db::GetSessionTitlesBatchIncludeDeleted(database, {})).empty());
}

struct PurgeFixture : DbTest {
  // A session with two messages, a tool call, a raw output and an execution.
  std::string Make(const std::string& title) {
    auto id = Must(db::CreateSession(database, "/p", "claude", title, "", "", "", ""));
    Must(db::AddChatMessage(database, "/p", "claude", id, "user", false, "q", {}, ""));
    auto m = Must(db::AddChatMessage(database, "/p", "claude", id, "assistant", false, "a", {}, ""));
    Must(db::UpsertToolCall(database, m, id, "t1", "Bash", "out", "{}", "success", "", true));
    Must(db::SaveRawResponse(database, id, m, "claude", "raw"));
    // The execution row is written by plain SQL; Rows below counts it with the others.
    database.WriteExec("INSERT INTO task_executions (task_id, session_id) VALUES (1, ?)", {id});
    return id;
  }
  // Adds up the rows of five tables that belong to one session. A session fresh from Make gives 6:
  // two messages, one tool call, one raw response, one execution and the session itself. The
  // numbered parameter ?1 lets a single bound id serve all five subqueries.
  int64_t Rows(const std::string& id) {
    return Count(
        "SELECT (SELECT COUNT(*) FROM chat_history WHERE session_id = ?1) + (SELECT COUNT(*) FROM chat_tool_calls WHERE "
        "session_id = ?1) + (SELECT COUNT(*) FROM ai_raw_responses WHERE session_id = ?1) + (SELECT COUNT(*) FROM "
        "task_executions WHERE session_id = ?1) + (SELECT COUNT(*) FROM chat_sessions WHERE id = ?1)",
        {id});
  }
};

// The four sessions differ in one respect each: deleted long ago, deleted long ago but then
// restored, never deleted, and deleted just now. Only the first may go.
TEST_F(PurgeFixture, PurgeRemovesOnlySessionsStillExpired) {
  auto expired = Make("expired");
  auto restored = Make("restored");
  auto live = Make("live");
  auto recent = Make("recently deleted");
  for (const auto& id : {expired, restored}) {
    Must(db::DeleteSession(database, "/p", id));
    SetUpdated(database, id, "2020-01-01 00:00:00");
  }
  Must(db::DeleteSession(database, "/p", recent));
  // The 2020 sessions are far older than this limit of 24 hours, while the one deleted a moment
  // ago is not.
  auto cutoff = std::chrono::system_clock::now() - std::chrono::hours(24);
  auto listed = Must(db::GetExpiredDeletedSessions(database, cutoff));
  // Ids are random, so both lists are sorted before they are compared.
  std::sort(listed.begin(), listed.end());
  std::vector<std::string> want{expired, restored};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed, want);

  // The user restores one session between the listing and the purge.
  database.WriteExec("UPDATE chat_sessions SET deleted = 0, updated_at = CURRENT_TIMESTAMP WHERE id = ?", {restored});
  // All four ids are passed, including ones that never expired. The purge has to check each
  // session again instead of relying on the list, or it would destroy the restored one.
  auto res = Must(db::PurgeDeletedData(database, {expired, restored, live, recent}, cutoff));
  EXPECT_EQ(res.Sessions, 1);
  EXPECT_EQ(res.Messages, 2);
  EXPECT_EQ(Rows(expired), 0);
  // The other three must keep all six rows, not just their session row.
  for (const auto& id : {restored, live, recent}) EXPECT_EQ(Rows(id), 6) << id;

  auto none = Must(db::PurgeDeletedData(database, {}, cutoff));
  EXPECT_EQ(none.Sessions + none.Messages, 0);
}

// Purges 1100 sessions in one call, each with one message, so both totals must be 1100 and no
// session may remain.
TEST_F(PurgeFixture, PurgeOfManySessions) {
  std::vector<std::string> ids;
  for (int i = 0; i < 1100; ++i) {
    auto id = "s" + std::to_string(i);
    ids.push_back(id);
  }
  {
    // The rows are written directly, already deleted and dated 2020, so they have expired by any
    // recent cutoff. Committing before the purge makes them visible to it.
    auto tx = database.WriteBegin();
    for (const auto& id : ids) {
      tx.Exec("INSERT INTO chat_sessions (id, project_path, backend, title, deleted, updated_at) VALUES (?, '/p', 'c', 't', 1, '2020-01-01 00:00:00')",
              {id});
      tx.Exec("INSERT INTO chat_history (project_path, role, content, session_id) VALUES ('/p', 'user', 'x', ?)", {id});
    }
    tx.Commit();
  }
  auto res = Must(db::PurgeDeletedData(database, ids, std::chrono::system_clock::now()));
  EXPECT_EQ(res.Sessions, 1100);
  EXPECT_EQ(res.Messages, 1100);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_sessions"), 0);
}

TEST_F(PurgeFixture, HardDeleteRemovesEverything) {
  auto id = Make("x");
  auto keep = Make("y");
  // Needs neither an earlier soft delete nor a cutoff: this session is live and still loses all
  // its rows.
  Must(db::HardDeleteSession(database, id));
  EXPECT_EQ(Rows(id), 0);
  EXPECT_EQ(Rows(keep), 6);
}

TEST_F(SessionStoreTest, LatestUserModelAndSetters) {
  auto a = Must(db::CreateSession(database, "/p", "claude", "a", "ag", "m-old", "", ""));
  auto b = Must(db::CreateSession(database, "/p", "claude", "b", "ag", "", "", ""));
  auto c = Must(db::CreateSession(database, "/p", "claude", "c", "ag", "m-new", "", "scheduled"));
  SetUpdated(database, a, "2025-01-01 00:00:00");
  SetUpdated(database, b, "2025-01-03 00:00:00");
  SetUpdated(database, c, "2025-01-02 00:00:00");
  // b is the newest but has no model, so it is passed over. c of 2 January beats a of 1 January,
  // even though c is a scheduled session.
  EXPECT_EQ(db::GetLatestUserModel(database, "ag", "/p"), "m-new");
  EXPECT_EQ(db::GetLatestUserModel(database, "other", "/p"), "");
  Must(db::UpdateSessionModel(database, a, "m3"));
  Must(db::UpdateSessionSourceID(database, a, "acp:xyz"));
  Must(db::UpdateSessionTitle(database, a, "renamed"));
  auto s = Must(db::GetSessions(database, "/p", ""));
  auto it = std::find_if(s.begin(), s.end(), [&](const auto& x) { return x.ID == a; });
  ASSERT_NE(it, s.end());
  EXPECT_EQ(it->SourceSessionID, "acp:xyz");
  EXPECT_EQ(it->Title, "renamed");
  EXPECT_EQ(sqlite::FormatDBTime(it->UpdatedAt), "2025-01-01 00:00:00") << "setters leave updated_at alone";
  // Setting a value on an unknown id is not reported as an error.
  EXPECT_TRUE(db::UpdateSessionModel(database, "missing", "m").ok());
}

}  // namespace
}  // namespace fl::test

namespace fl::test {
namespace {

TEST_F(SessionStoreTest, BackgroundReadMarkLandsBeforeClose) {
  auto s = Must(db::CreateSession(database, "/p", "claude", "t", "", "", "", ""));
  // Returns without waiting for the mark to be written, so the result can only be checked after
  // Close.
  db::UpdateLastRead(database, s);
  database.Close();  // waits for the background write
  // Statements throw on a closed database, so the same directory is opened again to look at the
  // stored mark.
  ASSERT_TRUE(database.Open(dir.str(), true).ok());
  EXPECT_EQ(Count("SELECT last_read_at IS NOT NULL FROM chat_sessions WHERE id = ?", {s}), 1);
}

namespace {
// Linux lists one directory per thread under /proc/self/task, with the thread's name in comm. The
// kernel cuts names to 15 characters, so a longer name would never match. If a thread ends during
// the walk and its file cannot be opened, comm stays empty and it is not counted.
int threadsNamed(const std::string& name) {
  int n = 0;
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(t.path() / "comm");
    std::string comm;
    std::getline(f, comm);
    n += comm == name;
  }
  return n;
}
}  // namespace

// A burst of chat reads while the database is busy: every read used to
// start a thread of its own that waited for the write lock. One worker
// takes them all, each session once, and every mark still lands.
TEST_F(SessionStoreTest, ReadMarksShareOneWorker) {
  std::vector<std::string> ids;
  for (int i = 0; i < 50; i++) ids.push_back(Must(db::CreateSession(database, "/p", "claude", "t", "", "", "", "")));
  {
    auto busy = database.WriteBegin();  // the marks wait behind this
    // Four rounds over 50 sessions make 200 requests while the write lock is held.
    for (int round = 0; round < 4; round++)
      for (const auto& id : ids) db::UpdateLastRead(database, id);
    // At most one, not exactly one, because the worker need not be running at this moment.
    EXPECT_LE(threadsNamed("mark-read"), 1);
    // Frees the write lock; without this the waiting marks could not be written and Close would
    // have nothing to finish.
    busy.Rollback();
  }
  database.Close();
  ASSERT_TRUE(database.Open(dir.str(), true).ok());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_sessions WHERE last_read_at IS NOT NULL"), 50);
}

}  // namespace
}  // namespace fl::test

namespace fl::test {
namespace {

TEST_F(SessionStoreTest, ImportedSessionsAndRestore) {
  auto older = Must(db::CreateSession(database, "/p", "claude", "older", "", "", "", ""));
  auto newer = Must(db::CreateSession(database, "/p", "claude", "newer", "", "", "", ""));
  auto elsewhere = Must(db::CreateSession(database, "/q", "claude", "q", "", "", "", ""));
  // All three share one source id, so project, deletion state and time decide which one is found.
  for (const auto& id : {older, newer, elsewhere}) Must(db::UpdateSessionSourceID(database, id, "acp:x"));
  SetUpdated(database, older, "2025-01-01 00:00:00");
  SetUpdated(database, newer, "2025-01-02 00:00:00");
  Must(db::DeleteSession(database, "/p", newer));

  auto found = Must(db::FindImportedSession(database, "acp:x", "/p"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->ID, older) << "a live import wins over a newer deleted one";
  EXPECT_FALSE(found->Deleted);
  EXPECT_FALSE(Must(db::FindImportedSession(database, "acp:y", "/p")));
  // Returns only the ids that some session was imported from, so "acp:y" is missing.
  EXPECT_EQ(Must(db::GetImportedSourceIDs(database, {"acp:x", "acp:y"})), std::set<std::string>{"acp:x"});

  // Unlike the full info, the state can be read for a deleted session; an unknown id gives no
  // value.
  auto state = Must(db::GetSessionState(database, newer));
  ASSERT_TRUE(state);
  EXPECT_EQ(state->ProjectPath, "/p");
  EXPECT_TRUE(state->Deleted);
  EXPECT_FALSE(Must(db::GetSessionState(database, "missing")));
  Must(db::RestoreSession(database, newer));
  EXPECT_FALSE(Must(db::GetSessionState(database, newer))->Deleted);

  // A replay replaces the earlier messages only when it holds any.
  Must(db::AddChatMessage(database, "/p", "claude", older, "user", false, "old", {}, ""));
  // The list is empty, so the message "old" survives although replacement is asked for.
  Must(db::SaveReplayedMessages(database, older, "/p", "claude", {}, true, false));
  EXPECT_EQ(db::GetChatMessageCount(database, older), 1);
  Must(db::DeleteSession(database, "/p", older));
  // Two messages take the place of "old", leaving two rows and not three, in the order given. The
  // session was deleted just before, and with the last argument true it is live again afterwards.
  Must(db::SaveReplayedMessages(database, older, "/p", "claude", {{"user", "q"}, {"assistant", "a"}}, true, true));
  auto msgs = Must(db::GetMessagesBySessionID(database, older));
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Content, "q");
  EXPECT_EQ(msgs[1].Role, "assistant");
  EXPECT_FALSE(Must(db::GetSessionState(database, older))->Deleted);
}

}  // namespace
}  // namespace fl::test
