/*
 * Stores chat messages and takes an assistant's answer through its life: a row is added as
 * streaming, its text grows in the row's content or as numbered pieces in chat_answer_pieces, and
 * finishing it writes the full text to the row and deletes the pieces. Readers build messages from
 * one fixed column order, prefer the pieces while a row streams, and can attach summaries. The
 * streaming and indexed flags are the shared state: a finished row with indexed = 0 waits for
 * indexing. Steps that must agree share one write transaction and reach Commit together.
 */
#include <functional>

#include "log/log.h"
#include "db/chat_store.h"
#include "db/database.h"

namespace fl::db {

namespace {

// NULL and text that ParseDBTime rejects both give a default TimePoint, so a bad stored time never
// fails the read of a whole row.
TimePoint timeOf(const Value& v) {
  if (v.IsNull()) return {};
  auto t = ParseDBTime(v.Text());
  return t ? *t : TimePoint{};
}

// Reads the JSON array that AddChatMessage stores. NULL and the empty text both mean no files;
// replayed messages store NULL, and AddChatMessage stores empty text when it is given none.
std::vector<std::string> decodeFiles(const Value& v) {
  if (v.IsNull()) return {};
  auto s = v.Text();
  if (s.empty()) return {};
  try {
    auto j = model::Json::parse(s);
    std::vector<std::string> out;
    // A non-string element throws here and discards the names already collected: ["a.txt", 5]
    // yields an empty list, not a list holding a.txt.
    for (const auto& e : j) out.push_back(e.get<std::string>());
    return out;
  } catch (const std::exception&) {
    // A damaged files value costs the message its attachments but not its text, and the rest of
    // the history still loads.
    return {};
  }
}

// Columns: id, role, content, files, backend, streaming, created_at, indexed.
const char* kHistoryCols = "id, role, content, files, backend, streaming, created_at, indexed";

// The indexes follow the order of kHistoryCols, so a column inserted there shifts the ones below.
// The session id is passed in because it is not among those columns.
model::ChatMessage messageFromRow(const std::vector<Value>& r, const std::string& sessionID) {
  model::ChatMessage m;
  m.ID = r[0].Int();
  m.Role = r[1].Text();
  m.Content = r[2].Text();
  m.Files = decodeFiles(r[3]);
  m.Backend = r[4].Text();
  m.Streaming = r[5].Int() != 0;
  m.CreatedAt = timeOf(r[6]);
  m.Indexed = r[7].Int() != 0;
  m.SessionID = sessionID;
  return m;
}

// Attaches the chat summaries of the assistant messages, read in slices of
// ids. A failed read leaves the messages without summaries.
void attachSummaries(Database& db, std::vector<model::ChatMessage>& msgs) {
  // Only assistant messages are looked up, so a page of user messages alone costs no query.
  std::vector<int64_t> ids;
  for (const auto& m : msgs)
    if (m.Role == "assistant") ids.push_back(m.ID);
  if (ids.empty()) return;
  // Summaries are gathered here first and copied to the messages only after the last slice has
  // been read. An error halfway therefore leaves no message with a summary, instead of some with
  // and some without.
  std::map<int64_t, std::string> found;
  try {
    // Chunks splits the ids so that one statement does not have to carry a placeholder for each
    // message of a long history.
    for (const auto& chunk : Chunks(ids)) {
      Args args;
      for (auto id : chunk) args.emplace_back(id);
      auto rows = db.ReadQuery("SELECT target_id, summary FROM summaries WHERE target_type = 'chat_message' AND target_id IN (" +
                                Placeholders(chunk.size()) + ")",
                            args);
      for (const auto& r : rows) found[r[0].Int()] = r[1].Text();
    }
  } catch (const Error&) {
    return;
  }
  for (auto& m : msgs) {
    if (m.Role != "assistant") continue;
    // An assistant message without a stored summary keeps its Summary as it was.
    if (auto it = found.find(m.ID); it != found.end()) m.Summary = it->second;
  }
}

// Number of UTF-8 code points; a malformed byte counts as one.
std::vector<size_t> codePointStarts(const std::string& s) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size();) {
    starts.push_back(i);
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the expected length. For example 0xC3 shifted right by 5 is 0x6, so two
    // bytes are expected; a stray continuation byte such as 0xA9 matches none of the patterns and
    // gets length 1.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    // Advances over continuation bytes only, and not past the end. A sequence cut short ends where
    // the next non-continuation byte begins, so that byte gets a start of its own. Since j begins
    // at i + 1, the outer loop moves on even over malformed text.
    size_t j = i + 1;
    while (j < i + len && j < s.size() && (static_cast<unsigned char>(s[j]) & 0xc0) == 0x80) ++j;
    i = j;
  }
  return starts;
}

// Takes project path, backend and session id, in that order. MAX without GROUP BY returns one row
// even when nothing matches, holding NULL, so a caller has to test for NULL and not just for a
// missing row.
const char* kNewestStreaming =
    "SELECT MAX(id) FROM chat_history WHERE project_path = ? AND backend = ? AND session_id = ? "
    "AND role = 'assistant' AND streaming = 1";

// A finished row keeps its content in the row itself; the pieces of its
// streaming days go with it.
const char* kDropPieces = "DELETE FROM chat_answer_pieces WHERE message_id = ?";

// A streaming row shows its answer as stored so far. A row finished between
// the two reads has lost its pieces: it is read again, now final.
void fillStreamingContent(Database& db, model::ChatMessage& m) {
  // For a finished row the content column is already the answer, so no second query is made.
  if (!m.Streaming) return;
  // Stored pieces win over the content column, which may hold less than they do while the answer
  // is being flushed piece by piece.
  if (auto c = StreamingAnswerPieces(db, m.ID)) {
    m.Content = std::move(*c);
    return;
  }
  // No pieces has two possible causes: the answer is streamed through the content column, or it
  // was finished after the first read. Reading content and flag together in one statement settles
  // both, as the two values belong to the same state of the row.
  auto r = db.ReadRow("SELECT content, streaming FROM chat_history WHERE id = ?", {m.ID});
  // If the row has gone or the read fails, the message keeps what the first read gave it.
  if (!r.Found()) return;
  m.Content = r.Text(0);
  m.Streaming = r.Int(1) != 0;
}

}  // namespace

// Joins the pieces in seq order, which is the order of the text. No rows gives nullopt, not an
// empty string, so callers can tell an answer without pieces from one whose pieces are empty, and
// fall back to the content column only in the first case.
std::optional<std::string> StreamingAnswerPieces(Database& db, int64_t messageID) {
  auto rows = db.ReadQuery("SELECT body FROM chat_answer_pieces WHERE message_id = ? ORDER BY seq", {messageID});
  if (rows.empty()) return std::nullopt;
  std::string out;
  for (const auto& r : rows) out += r[0].Text();
  return out;
}

// The JSON library finds this function by its name and argument types when an UnindexedMessage is
// converted, so the signature has to stay. The time leaves as RFC 3339 text, not in the database's
// own form.
void to_json(model::Json& j, const UnindexedMessage& m) {
  j = model::Json{{"id", m.ID},
                  {"content", m.Content},
                  {"role", m.Role},
                  {"session_id", m.SessionID},
                  {"project_path", m.ProjectPath},
                  {"backend", m.Backend},
                  {"created_at", model::FormatRFC3339(m.CreatedAt)}};
}

// Limits a title to 50 code points, counted in characters and not bytes, so multi-byte text is not
// cut inside a character. The three dots come on top of the 50.
std::string TruncateTitle(const std::string& s) {
  auto starts = codePointStarts(s);
  if (starts.size() <= 50) return s;
  // starts[50] is the byte offset of the 51st code point, which exists because the size is at
  // least 51 here. A title of 51 two-byte characters is cut at byte 100.
  return s.substr(0, starts[50]) + "...";
}

// Builds a title from base names, accepting both slash kinds: "docs/a.txt" and "C:\img\b.png" give
// "a.txt, b.png". The result is empty if no path has a usable name, and AddChatMessage then turns
// to its fallback title.
std::string FileTitle(const std::vector<std::string>& files) {
  std::string out;
  for (const auto& p : files) {
    auto pos = p.find_last_of("/\\");
    std::string name = pos == std::string::npos ? p : p.substr(pos + 1);
    // A path ending in a separator has an empty last part, and "." names no file; neither may
    // leave a stray comma in the title.
    if (name.empty() || name == ".") continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out;
}

// Inserts the message, renews the session's updated_at and, for a first user message, sets the
// session title, all in one transaction. Returns the new row's id, which the by-ID streaming
// functions take.
Result<int64_t> AddChatMessage(Database& db, const std::string& projectPath, const std::string& backend, const std::string& sessionID,
                               const std::string& role, bool streaming, const std::string& content,
                               const std::vector<std::string>& files, const std::string& fallbackTitle) {
  return Guard([&]() -> int64_t {
    std::string filesValue;
    if (!files.empty()) filesValue = model::Json(files).dump();
    auto tx = db.WriteBegin();
    // Checked inside the transaction: a session deleted after a check made
    // before it would otherwise still receive the message.
    auto del = tx.QueryRow("SELECT deleted FROM chat_sessions WHERE id = ?", {sessionID});
    // Throwing here leaves before the insert. Only a row found with deleted = 1 is refused; a
    // session id without a row does not trip this check.
    if (del.Found() && del.Int(0) == 1) throw Error("cannot add message to deleted session " + sessionID);
    // The row starts with indexed = 0. If it is also streaming, the indexing queries pass over it
    // until it is finished.
    auto res = tx.Exec(
        "INSERT INTO chat_history (project_path, backend, session_id, role, content, files, streaming, indexed) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, 0)",
        {projectPath, backend, sessionID, role, content, filesValue, streaming ? 1 : 0});
    tx.Exec("UPDATE chat_sessions SET updated_at = CURRENT_TIMESTAMP WHERE id = ?", {sessionID});
    if (role == "user") {
      auto cnt = tx.QueryRow("SELECT COUNT(*) FROM chat_history WHERE session_id = ?", {sessionID});
      // The count runs after the insert in the same transaction and includes the new row, so 1
      // means this is the session's first message. A later user message leaves the title alone.
      if (cnt.Found() && cnt.Int(0) == 1) {
        // The title comes from the first source that yields text: the message itself, then the
        // file names, then the caller's fallback. A message with only attachments is thus named
        // after its files.
        std::string title = model::ExtractPlainText(content);
        if (title.empty() && !files.empty()) title = FileTitle(files);
        if (title.empty()) title = fallbackTitle;
        tx.Exec("UPDATE chat_sessions SET title = ? WHERE id = ?", {TruncateTitle(title), sessionID});
      }
    }
    tx.Commit();
    // The id was taken from the insert's own result, so the session updates that followed cannot
    // change it.
    return res.lastInsertId;
  });
}

// Writes a replayed conversation as finished, unindexed rows in the order given, which history
// reads keep because they sort by id. The old rows' removal, the inserts and the restore are
// committed together, so a reader does not find the history half replaced.
Status SaveReplayedMessages(Database& db, const std::string& sessionID, const std::string& projectPath, const std::string& backend,
                            const std::vector<ReplayedMessage>& messages, bool replace, bool restore) {
  return Guard([&] {
    auto tx = db.WriteBegin();
    // An empty replay leaves the stored history in place even when replace is set, so a source
    // that returned nothing cannot wipe a session.
    if (replace && !messages.empty()) tx.Exec("DELETE FROM chat_history WHERE session_id = ?", {sessionID});
    for (const auto& m : messages)
      tx.Exec(
          "INSERT INTO chat_history (project_path, role, content, files, session_id, backend, streaming, indexed) "
          "VALUES (?, ?, ?, NULL, ?, ?, 0, 0)",
          {projectPath, m.Role, m.Content, sessionID, backend});
    // Restoring also renews updated_at, which for a deleted session held its deletion time, and
    // does so even when there are no messages.
    if (restore)
      tx.Exec("UPDATE chat_sessions SET deleted = 0, updated_at = ? WHERE id = ?",
              {FormatDBTime(std::chrono::system_clock::now()), sessionID});
    tx.Commit();
  });
}

// Overwrites the content of the newest streaming answer with the text so far. If none is
// streaming, the sub-query gives NULL, the comparison matches no row, and the call succeeds
// without writing.
Status UpdateStreamingMessage(Database& db, const std::string& projectPath, const std::string& backend, const std::string& sessionID,
                              const std::string& content) {
  return Guard([&] {
    db.WriteExec(std::string("UPDATE chat_history SET content = ? WHERE id = (") + kNewestStreaming + ")",
              {content, projectPath, backend, sessionID});
  });
}

// The streaming = 1 condition keeps a late flush from overwriting an answer that has since been
// finished. Such a flush is dropped silently and still reports success.
Status UpdateStreamingMessageByID(Database& db, int64_t messageID, const std::string& content) {
  return Guard([&] {
    db.WriteExec("UPDATE chat_history SET content = ? WHERE id = ? AND streaming = 1", {content, messageID});
  });
}

namespace {

// One row's part of a pieces write, inside the caller's transaction; false,
// and nothing written, once the row no longer streams.
template <class EachPiece>
bool writePieces(Tx& tx, int64_t messageID, int64_t count, EachPiece each) {
  // Checking the flag inside the write transaction matters: pieces added after the row was
  // finished would be left behind, as finishing has already deleted the row's pieces.
  auto r = tx.QueryRow("SELECT streaming FROM chat_history WHERE id = ?", {messageID});
  if (!r.Found() || r.Int(0) != 1) return false;
  // The caller's function receives a put callback and calls it once per piece, which lets
  // consecutive pieces and pieces with explicit numbers share this code.
  each([&](int64_t seq, const std::string& body) {
    tx.Exec("INSERT OR REPLACE INTO chat_answer_pieces (message_id, seq, body) VALUES (?, ?, ?)",
            {messageID, seq, body});
  });
  // count is the answer's total number of pieces, numbered from 0. If it had 6 and now has 4, the
  // rows with seq 4 and 5 go; otherwise their old text would still be appended on reading.
  tx.Exec("DELETE FROM chat_answer_pieces WHERE message_id = ? AND seq >= ?", {messageID, count});
  return true;
}

}  // namespace

// Stores the pieces from number first onward and leaves earlier ones untouched. With first = 2,
// two pieces and count = 4, it writes seq 2 and 3 and removes those from 4 up. Returns false once
// the row is missing or no longer streams, which tells the caller to stop flushing.
Result<bool> SaveStreamingPieces(Database& db, int64_t messageID, int64_t first, const std::vector<std::string>& pieces,
                                 int64_t count) {
  return Guard([&]() -> bool {
    auto tx = db.WriteBegin();
    bool streaming = writePieces(tx, messageID, count, [&](const auto& put) {
      for (size_t i = 0; i < pieces.size(); ++i) put(first + int64_t(i), pieces[i]);
    });
    if (!streaming) {
      tx.Rollback();
      return false;
    }
    tx.Commit();
    return true;
  });
}

// Flushes several answers with one commit. The result of writePieces is deliberately not needed: a
// set whose row has finished writes nothing and the other sets are still stored, but the caller is
// not told which were skipped.
Status SaveStreamingPieceSets(Database& db, const std::vector<StreamingPieceSet>& sets) {
  return Guard([&] {
    auto tx = db.WriteBegin();
    for (const auto& s : sets)
      writePieces(tx, s.MessageID, s.Count, [&](const auto& put) {
        for (const auto& [seq, body] : s.Pieces) put(seq, body);
      });
    tx.Commit();
  });
}

namespace {

// Stores an answer's final content (to be indexed again) and drops the
// pieces its flushes kept; `extra` narrows which row may be finished (a
// constant condition, never input). True when a row changed.
bool finishAnswer(Tx& tx, int64_t id, const std::string& content, std::string_view extra) {
  // Clearing streaming makes readers use the content column, so the full text has to be written by
  // the same statement. Resetting indexed puts the row back among those that GetUnindexedMessages
  // returns.
  auto r = tx.Exec("UPDATE chat_history SET content = ?, streaming = 0, indexed = 0 WHERE id = ?" + std::string(extra),
                   {content, id});
  tx.Exec(kDropPieces, {id});
  return r.rowsAffected > 0;
}

}  // namespace

// Finishes the newest streaming answer for this project, backend and session, and returns its id,
// or 0 if none was streaming.
Result<int64_t> FinalizeStreamingMessage(Database& db, const std::string& projectPath, const std::string& backend,
                                         const std::string& sessionID, const std::string& content) {
  return Guard([&]() -> int64_t {
    // Finding the row and finishing it in one transaction returns exactly the
    // row that was finalised.
    auto tx = db.WriteBegin();
    auto r = tx.QueryRow(kNewestStreaming, {projectPath, backend, sessionID});
    if (!r.Found() || r.IsNull(0)) {
      tx.Rollback();
      return 0;
    }
    int64_t id = r.Int(0);
    // No extra condition is needed, since the row was found streaming within this same
    // transaction.
    finishAnswer(tx, id, content, "");
    tx.Commit();
    return id;
  });
}

// Finishes a row only while it streams. A second call for the same message changes no content and
// returns false, so the first final text stands.
Result<bool> FinalizeStreamingMessageByID(Database& db, int64_t messageID, const std::string& content) {
  return Guard([&]() -> bool {
    auto tx = db.WriteBegin();
    bool changed = finishAnswer(tx, messageID, content, " AND streaming = 1");
    tx.Commit();
    return changed;
  });
}

// Unlike FinalizeStreamingMessageByID, this also replaces the text of an answer that is already
// finished, which then has to be indexed again. Rows of another role keep their content, and the
// call returns false for them.
Result<bool> StoreFinalAnswerByID(Database& db, int64_t messageID, const std::string& content) {
  return Guard([&]() -> bool {
    auto tx = db.WriteBegin();
    bool changed = finishAnswer(tx, messageID, content, " AND role = 'assistant'");
    tx.Commit();
    return changed;
  });
}

Result<std::vector<StreamingMessage>> GetStreamingMessages(Database& db, const std::string& sessionID) {
  return Guard([&]() -> std::vector<StreamingMessage> {
    std::vector<StreamingMessage> out;
    for (const auto& r : db.ReadQuery(
             "SELECT id, content FROM chat_history WHERE session_id = ? AND role = 'assistant' AND streaming = 1",
             {sessionID})) {
      int64_t id = r[0].Int();
      // The pieces are used if there are any, else the content column, as either way of streaming
      // may have been used for the row.
      out.push_back(StreamingMessage{id, StreamingAnswerPieces(db, id).value_or(r[1].Text())});
    }
    return out;
  });
}

// Ends streaming with the given text but, unlike finishAnswer, leaves the indexed flag as it is. A
// row that has already finished keeps its content.
Status CloseStreamingMessage(Database& db, int64_t messageID, const std::string& content) {
  return Guard([&] {
    auto tx = db.WriteBegin();
    tx.Exec("UPDATE chat_history SET content = ?, streaming = 0 WHERE id = ? AND streaming = 1", {content, messageID});
    tx.Exec(kDropPieces, {messageID});
    tx.Commit();
  });
}

// Changes the text of any message, streaming or not, and leaves both flags alone, so an indexed
// row is not queued again by this call.
Status UpdateMessageContent(Database& db, int64_t messageID, const std::string& content) {
  return Guard([&] {
    auto res = db.WriteExec("UPDATE chat_history SET content = ? WHERE id = ?", {content, messageID});
    // An id that matches nothing is reported as a NoRows error, which lets callers tell it from a
    // failed write.
    if (res.rowsAffected == 0)
      throw Error("message " + std::to_string(messageID) + " not found", Error::Kind::NoRows);
  });
}

// Takes the row out of the unindexed queue until finishAnswer resets the flag.
Status MarkMessageIndexed(Database& db, int64_t messageID) {
  return Guard([&] {
    db.WriteExec("UPDATE chat_history SET indexed = 1 WHERE id = ?", {messageID});
  });
}

namespace {
// Reads one page of history, oldest first. A limit of 0 or less returns the whole history and
// ignores beforeID.
HistoryPage historyPage(Database& db, const std::string& projectPath, const std::string& sessionID, int limit, int64_t beforeID) {
  HistoryPage page;
  // Total covers the whole session, streaming rows included, and not just this page.
  page.Total = GetChatMessageCount(db, sessionID);
  std::string cols = kHistoryCols;
  Rows rows;
  if (limit > 0 && beforeID > 0) {
    // The inner query takes the newest rows below beforeID and the outer one turns them back to
    // ascending order. With ids 1 to 10, limit 3 and beforeID 8 the page is 5, 6, 7; ascending
    // order inside would give 1, 2, 3.
    rows = db.ReadQuery("SELECT * FROM (SELECT " + cols +
                         " FROM chat_history WHERE project_path = ? AND session_id = ? AND id < ? ORDER BY id DESC "
                         "LIMIT ?) ORDER BY id ASC",
                     {projectPath, sessionID, beforeID, limit});
  } else if (limit > 0) {
    rows = db.ReadQuery("SELECT * FROM (SELECT " + cols +
                         " FROM chat_history WHERE project_path = ? AND session_id = ? ORDER BY id DESC LIMIT ?) "
                         "ORDER BY id ASC",
                     {projectPath, sessionID, limit});
  } else {
    rows = db.ReadQuery("SELECT " + cols + " FROM chat_history WHERE project_path = ? AND session_id = ? ORDER BY id ASC",
                     {projectPath, sessionID});
  }
  for (const auto& r : rows) page.Messages.push_back(messageFromRow(r, sessionID));
  for (auto& m : page.Messages) fillStreamingContent(db, m);
  attachSummaries(db, page.Messages);
  return page;
}
}  // namespace

Result<HistoryPage> GetChatHistoryPaged(Database& db, const std::string& projectPath, const std::string& backend,
                                        const std::string& sessionID, int limit, int64_t beforeID) {
  return Guard([&]() -> HistoryPage {
    return historyPage(db, projectPath, sessionID, limit, beforeID);
  });
}

Result<std::vector<model::ChatMessage>> GetChatHistory(Database& db, const std::string& projectPath, const std::string& backend,
                                                       const std::string& sessionID) {
  return Guard([&]() -> std::vector<model::ChatMessage> {
    return historyPage(db, projectPath, sessionID, 0, 0).Messages;
  });
}

// Walks the history in ascending id order without holding it all in memory. fn may change the page
// it is given and returns false to stop early.
Status ForEachChatHistoryPage(Database& db, const std::string& projectPath, const std::string& sessionID, int pageRows,
                              const std::function<bool(std::vector<model::ChatMessage>&)>& fn) {
  return Guard([&] {
    int64_t lastID = 0;
    for (;;) {
      auto rows = db.ReadQuery(std::string("SELECT ") + kHistoryCols +
                                " FROM chat_history WHERE project_path = ? AND session_id = ? AND id > ? "
                                "ORDER BY id ASC LIMIT ?",
                            {projectPath, sessionID, lastID, pageRows});
      if (rows.empty()) return;
      std::vector<model::ChatMessage> page;
      page.reserve(rows.size());
      for (const auto& r : rows) page.push_back(messageFromRow(r, sessionID));
      // Taken before fn runs, because fn gets the page by non-const reference and may empty or
      // reorder it.
      lastID = page.back().ID;
      // A short page is the last one. With pageRows 100, 250 rows come as 100, 100 and 50 and no
      // further query follows; 200 rows need a third query, which comes back empty.
      bool full = int(rows.size()) == pageRows;
      // Releases the raw rows, whose text has been taken into page, before the further reads and
      // the callback.
      rows = {};
      for (auto& m : page) fillStreamingContent(db, m);
      attachSummaries(db, page);
      if (!fn(page) || !full) return;
    }
  });
}

// Works like ForEachChatHistoryPage but covers the session in whatever project and leaves out
// streaming rows, so there are no pieces to fill in.
Status ForEachSessionMessagePage(Database& db, const std::string& sessionID, int pageRows,
                                 const std::function<bool(std::vector<model::ChatMessage>&)>& fn) {
  return Guard([&] {
    int64_t lastID = 0;
    for (;;) {
      // Keyset pages on (session_id, id): each page reads its own rows only.
      auto rows = db.ReadQuery(std::string("SELECT ") + kHistoryCols +
                                   " FROM chat_history WHERE session_id = ? AND id > ? AND streaming = 0 "
                                   "ORDER BY id ASC LIMIT ?",
                               {sessionID, lastID, pageRows});
      if (rows.empty()) return;
      std::vector<model::ChatMessage> page;
      page.reserve(rows.size());
      for (const auto& r : rows) page.push_back(messageFromRow(r, sessionID));
      lastID = page.back().ID;
      bool full = int(rows.size()) == pageRows;
      rows = {};
      attachSummaries(db, page);
      if (!fn(page) || !full) return;
    }
  });
}

Result<std::vector<model::ChatMessage>> GetMessagesBySessionID(Database& db, const std::string& sessionID) {
  return Guard([&]() -> std::vector<model::ChatMessage> {
    std::vector<model::ChatMessage> out;
    for (const auto& r : db.ReadQuery(std::string("SELECT ") + kHistoryCols +
                                       " FROM chat_history WHERE session_id = ? AND streaming = 0 ORDER BY id ASC",
                                   {sessionID}))
      out.push_back(messageFromRow(r, sessionID));
    attachSummaries(db, out);
    return out;
  });
}

// Returns nullopt for an unknown id, while a real read error is thrown into Guard, so the caller
// can tell the two apart.
Result<std::optional<model::ChatMessage>> GetMessageByID(Database& db, int64_t messageID) {
  return Guard([&]() -> std::optional<model::ChatMessage> {
    auto r = db.ReadRow(std::string("SELECT ") + kHistoryCols +
                         ", COALESCE(session_id, ''), project_path FROM chat_history WHERE id = ?",
                     {messageID});
    if (!r.Found()) {
      if (r.Err() && !r.Err()->NoRows()) throw *r.Err();
      return std::nullopt;
    }
    std::vector<Value> vals;
    // The ten values are the eight of kHistoryCols at 0 to 7, then the session id at 8 and the
    // project path at 9. Adding a history column moves the last two and changes this bound.
    for (size_t i = 0; i < 10; ++i) vals.push_back(r.At(i));
    auto m = messageFromRow(vals, vals[8].Text());
    m.ProjectPath = vals[9].Text();
    fillStreamingContent(db, m);
    return m;
  });
}

// The id must belong to the given session; otherwise the result is empty, just as for a missing
// message. The stored content is reduced to plain text.
Result<std::string> GetMessageContent(Database& db, int64_t messageID, const std::string& sessionID) {
  return Guard([&]() -> std::string {
    auto r = db.ReadRow("SELECT content FROM chat_history WHERE id = ? AND session_id = ?", {messageID, sessionID});
    if (!r.Found()) {
      if (r.Err() && !r.Err()->NoRows()) throw *r.Err();
      return {};
    }
    return model::ExtractPlainText(r.Text(0));
  });
}

// Returns the session's user messages with only the fields set below; the others keep their
// defaults, so these are not full history messages.
Result<std::vector<model::ChatMessage>> GetUserMessageIndex(Database& db, const std::string& sessionID) {
  return Guard([&]() -> std::vector<model::ChatMessage> {
    std::vector<model::ChatMessage> out;
    for (const auto& r : db.ReadQuery(
             "SELECT id, content, files, created_at FROM chat_history WHERE session_id = ? AND role = 'user' "
             "AND streaming = 0 ORDER BY id ASC",
             {sessionID})) {
      model::ChatMessage m;
      m.ID = r[0].Int();
      m.Role = "user";
      m.Content = r[1].Text();
      m.Files = decodeFiles(r[2]);
      m.CreatedAt = timeOf(r[3]);
      out.push_back(std::move(m));
    }
    return out;
  });
}

// Prefers the newest streaming answer and falls back to the newest finished one, then to 0. With
// id 7 streaming and id 9 finished, the result is 7.
int64_t GetStreamingMessageID(Database& db, const std::string& sessionID) {
  auto r = db.ReadRow(
      "SELECT COALESCE("
      "(SELECT MAX(id) FROM chat_history WHERE session_id = ? AND role = 'assistant' AND streaming = 1),"
      "(SELECT MAX(id) FROM chat_history WHERE session_id = ? AND role = 'assistant' AND streaming = 0), 0)",
      {sessionID, sessionID});
  if (!r.Found()) return 0;
  return r.Int(0);
}

// Counts messages of every role, streaming ones too. A failed read gives 0, the same as an empty
// session.
int64_t GetChatMessageCount(Database& db, const std::string& sessionID) {
  auto r = db.ReadRow("SELECT COUNT(*) FROM chat_history WHERE session_id = ?", {sessionID});
  return r.Found() ? r.Int(0) : 0;
}

// Leaves out an answer still being streamed, so SessionHasAssistant turns true only once an answer
// is finished.
int64_t GetAssistantMessageCount(Database& db, const std::string& sessionID) {
  auto r = db.ReadRow("SELECT COUNT(*) FROM chat_history WHERE session_id = ? AND role = 'assistant' AND streaming = 0",
                   {sessionID});
  return r.Found() ? r.Int(0) : 0;
}

bool SessionHasAssistant(Database& db, const std::string& sessionID) { return GetAssistantMessageCount(db, sessionID) > 0; }

// Returns the highest message id created strictly before the time, or 0 if there is none.
Result<int64_t> GetMessageIDBeforeTime(Database& db, const std::string& projectPath, const std::string& backend,
                                       const std::string& sessionID, const std::string& timeText) {
  return Guard([&]() -> int64_t {
    std::string t = timeText;
    // created_at is compared as text, so a time in another accepted form is first brought to the
    // stored form. Text that does not parse is compared as it stands.
    if (auto tp = ParseDBTime(timeText)) t = FormatDBTime(*tp);
    return db.ReadRow(
               "SELECT COALESCE(MAX(id), 0) FROM chat_history WHERE project_path = ? AND backend = ? AND session_id = ? "
               "AND created_at < ?",
               {projectPath, backend, sessionID, t})
        .Int(0);
  });
}

// Returns the newest waiting messages first, so recent ones come ahead of an old backlog.
// Streaming rows are left out because their text is still changing.
Result<std::vector<UnindexedMessage>> GetUnindexedMessages(Database& db, int limit) {
  return Guard([&]() -> std::vector<UnindexedMessage> {
    std::vector<UnindexedMessage> out;
    for (const auto& r : db.ReadQuery(
             "SELECT id, content, role, COALESCE(session_id, ''), project_path, backend, created_at FROM chat_history "
             "WHERE indexed = 0 AND streaming = 0 ORDER BY created_at DESC LIMIT ?",
             {limit})) {
      out.push_back(UnindexedMessage{r[0].Int(), r[1].Text(), r[2].Text(), r[3].Text(), r[4].Text(), r[5].Text(),
                                     timeOf(r[6])});
    }
    return out;
  });
}

// Uses the same condition as GetUnindexedMessages, so the number is the backlog which that
// function draws from.
Result<int64_t> UnindexedCount(Database& db) {
  return Guard([&]() -> int64_t {
    return db.ReadRow("SELECT COUNT(*) FROM chat_history WHERE indexed = 0 AND streaming = 0").Int(0);
  });
}

}  // namespace fl::db
