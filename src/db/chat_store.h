// Chat sessions and chat messages in the database.
//
// Operations that can fail answer with Result/Status carrying the database's
// own error text (unchanged unless noted); the single-value getters that the
// chat runtime polls answer a missing or unreadable row with an empty value.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "db/types.h"
#include "model/chat.h"

namespace fl::db {

class Database;

// ---- sessions ----

struct SessionInfo {
  std::string Title;
  std::string Backend;
  std::string AgentID;
  std::string Model;
  std::string Transport;
  bool AutoApprove = false;
  std::string ProjectPath;
};

// prefix + a fresh version-4 UUID not yet present in table.column; an error
// when the names are not plain identifiers, the random source fails or ten
// draws all collide.
Result<std::string> generateUUID(Database& db, const std::string& prefix, const std::string& table, const std::string& column);
Result<std::string> generateSessionID(Database& db);

// An empty session type stores "chat". The error "failed to generate unique
// session ID after 10 attempts" when no id can be drawn.
Result<std::string> CreateSession(Database& db, const std::string& projectPath, const std::string& backend,
                                  const std::string& title, const std::string& agentID, const std::string& model,
                                  const std::string& agentSource, const std::string& sessionType);

// Live sessions only unless noted; empty text / false / nullopt when missing.
std::string GetSessionBackend(Database& db, const std::string& sessionID);
std::string GetSessionProjectPath(Database& db, const std::string& sessionID);  // also soft-deleted
std::string GetSessionModel(Database& db, const std::string& sessionID);
std::string GetSessionTransport(Database& db, const std::string& sessionID);
std::string GetSessionAgentID(Database& db, const std::string& sessionID);
std::string GetExternalSessionID(Database& db, const std::string& sessionID);  // also soft-deleted
bool GetSessionAutoApprove(Database& db, const std::string& sessionID);
// An error also when there is no live session.
Result<std::string> GetSessionTitle(Database& db, const std::string& sessionID);
std::optional<SessionInfo> GetSessionFullInfo(Database& db, const std::string& sessionID);

struct LatestSession {
  std::string ID;
  std::string Backend;
};
// nullopt when the project has no live chat session.
Result<std::optional<LatestSession>> GetLatestSessionID(Database& db, const std::string& projectPath);
Result<int64_t> GetSessionCount(Database& db, const std::string& projectPath);
std::string GetLatestUserModel(Database& db, const std::string& agentID, const std::string& projectPath);
// Ids are looked up in slices, so any number of ids may be given.
Result<std::map<std::string, std::string>> GetSessionTitlesBatchIncludeDeleted(Database& db, const std::vector<std::string>& ids);

// A project's live chat sessions with unread counts, newest update first.
Result<std::vector<model::ChatSession>> GetSessions(Database& db, const std::string& projectPath, const std::string& backend);

struct SessionPage {
  // nullopt when nothing matched a positive limit (the API then shows null).
  std::optional<std::vector<model::ChatSession>> Sessions;
  bool HasMore = false;
};
// Keyset paging: sessions after (cursorTime, cursorID) in list order. The
// cursor time may be given in the stored form or as RFC 3339.
Result<SessionPage> GetSessionsPaged(Database& db, const std::string& projectPath, const std::string& backend, int limit,
                                     const std::string& cursorTime, const std::string& cursorID);

Result<std::vector<std::string>> GetExpiredDeletedSessions(Database& db, TimePoint cutoff);

// Any session, live or soft-deleted: its project and whether it is deleted.
struct SessionState {
  std::string ProjectPath;
  bool Deleted = false;
};
// nullopt when no session has that id.
Result<std::optional<SessionState>> GetSessionState(Database& db, const std::string& sessionID);
// Brings a soft-deleted session back; its updated_at becomes now. ctx only
// governs the statement (the write lock is taken regardless).
Status RestoreSession(Database& db, const std::string& sessionID, const ContextPtr& ctx = nullptr);

// A chat session imported from an agent-kept session (source_session_id).
struct ImportedSession {
  std::string ID;
  bool Deleted = false;
};
// The project's chat session imported from that source, live ones first,
// then the most recently updated; nullopt when there is none.
Result<std::optional<ImportedSession>> FindImportedSession(Database& db, const std::string& sourceSessionID,
                                                           const std::string& projectPath);
// The given source session ids that some chat session was imported from, in
// any project, live or deleted. Any number of ids may be given.
Result<std::set<std::string>> GetImportedSourceIDs(Database& db, const std::vector<std::string>& sourceSessionIDs);

Status UpdateSessionAutoApprove(Database& db, const std::string& sessionID, bool autoApprove);
Status UpdateSessionModel(Database& db, const std::string& sessionID, const std::string& model);
Status UpdateSessionTransport(Database& db, const std::string& sessionID, const std::string& transport);
Status UpdateSessionSourceID(Database& db, const std::string& sessionID, const std::string& sourceSessionID);
Status UpdateSessionTitle(Database& db, const std::string& sessionID, const std::string& title);
Status UpdateExternalSessionID(Database& db, const std::string& sessionID, const std::string& externalID);
// Sets a live session's updated_at to now (a turn of it finished).
Status TouchSession(Database& db, const std::string& sessionID);
// Marks the session read now, in the background; returns at once.
void UpdateLastRead(Database& db, const std::string& sessionID);
// The same, written before it returns.
Status UpdateLastReadSync(Database& db, const std::string& sessionID);

// Soft deletion of a session of that project; no error when nothing matches.
Status DeleteSession(Database& db, const std::string& projectPath, const std::string& sessionID);

struct PurgeResult {
  int64_t Sessions = 0;
  int64_t Messages = 0;
};
// Removes, in one transaction, the listed sessions that are still
// soft-deleted with updated_at before the cut-off, together with their
// messages, tool calls, raw outputs and task executions. A session restored
// since it was listed keeps everything.
Result<PurgeResult> PurgeDeletedData(Database& db, const std::vector<std::string>& sessionIDs, TimePoint cutoff);
// The same, in short transactions of at most batchRows rows each, so that a
// session of many thousand messages never holds the single writer for long.
// Each batch checks again that its session is still soft-deleted before the
// cut-off: a session restored meanwhile keeps what is left of it.
Result<PurgeResult> PurgeDeletedDataInBatches(Database& db, const std::vector<std::string>& sessionIDs, TimePoint cutoff,
                                              int batchRows = 500);
// Removes a session in any state with everything that belongs to it.
Status HardDeleteSession(Database& db, const std::string& sessionID);

// ---- messages ----

struct UnindexedMessage {
  int64_t ID = 0;
  std::string Content;
  std::string Role;
  std::string SessionID;
  std::string ProjectPath;
  std::string Backend;
  TimePoint CreatedAt{};
};
void to_json(model::Json& j, const UnindexedMessage& m);

// Stores a message, touches the session and gives it its first title, all in
// one transaction. Refused with "cannot add message to deleted session <id>"
// when the session is soft-deleted at the time of the insert.
Result<int64_t> AddChatMessage(Database& db, const std::string& projectPath, const std::string& backend,
                               const std::string& sessionID, const std::string& role, bool streaming,
                               const std::string& content, const std::vector<std::string>& files,
                               const std::string& fallbackTitle);

// A conversation an agent replayed when its session was imported.
struct ReplayedMessage {
  std::string Role;
  std::string Content;
};
// Stores the replay into the session in one transaction: with `replace` the
// session's earlier messages go first (only when the replay holds any), and
// with `restore` a soft-deleted session comes back.
Status SaveReplayedMessages(Database& db, const std::string& sessionID, const std::string& projectPath, const std::string& backend,
                            const std::vector<ReplayedMessage>& messages, bool replace, bool restore);

// The answer placeholder: the newest streaming assistant row of a project,
// backend and session.
Status UpdateStreamingMessage(Database& db, const std::string& projectPath, const std::string& backend,
                              const std::string& sessionID, const std::string& content);
// The same for a placeholder known by id; nothing once it no longer streams.
Status UpdateStreamingMessageByID(Database& db, int64_t messageID, const std::string& content);
// The stored form of a growing answer (chat/streaming_answer.h): its encoded
// text cut into numbered pieces beside the row, so that a flush writes only
// the pieces that changed. Pieces first, first+1, ... replace the stored ones
// and those numbered count or above go; false, and nothing written, once the
// row no longer streams. Readers of a streaming row see the pieces joined in
// place of its content; finishing the row drops them.
Result<bool> SaveStreamingPieces(Database& db, int64_t messageID, int64_t first, const std::vector<std::string>& pieces,
                                 int64_t count);
// The pieces of several growing answers in one transaction, so that many
// answers flushed together cost one commit: per row the pieces by number and
// the count, with the meaning SaveStreamingPieces gives them; rows that no
// longer stream are left alone.
struct StreamingPieceSet {
  int64_t MessageID = 0;
  std::map<int64_t, std::string> Pieces;
  int64_t Count = 0;
};
Status SaveStreamingPieceSets(Database& db, const std::vector<StreamingPieceSet>& sets);
// The joined pieces of a row; nullopt when it has none. Throws like the
// statement-level functions (for use inside store bodies).
std::optional<std::string> StreamingAnswerPieces(Database& db, int64_t messageID);
// Writes the final content, ends streaming and queues the row for indexing
// again; returns the row's id, 0 when there was no streaming row.
Result<int64_t> FinalizeStreamingMessage(Database& db, const std::string& projectPath, const std::string& backend,
                                         const std::string& sessionID, const std::string& content);
// The same for a placeholder known by id; false when it no longer streams.
Result<bool> FinalizeStreamingMessageByID(Database& db, int64_t messageID, const std::string& content);
// Writes an answer's final content into its row whether or not the row still
// streams: the turn's own answer, kept in memory while it could not be
// written, replaces what the closing of a stopped turn's rows put there
// meanwhile. False when the row is gone (its session was deleted).
Result<bool> StoreFinalAnswerByID(Database& db, int64_t messageID, const std::string& content);

// An answer row still marked streaming.
struct StreamingMessage {
  int64_t ID = 0;
  std::string Content;
};
// The session's assistant rows still marked streaming.
Result<std::vector<StreamingMessage>> GetStreamingMessages(Database& db, const std::string& sessionID);
// Ends a streaming row with that content, keeping its index mark; nothing
// once it no longer streams.
Status CloseStreamingMessage(Database& db, int64_t messageID, const std::string& content);

// The error "message <id> not found" when no message has that id.
Status UpdateMessageContent(Database& db, int64_t messageID, const std::string& content);
Status MarkMessageIndexed(Database& db, int64_t messageID);

struct HistoryPage {
  std::vector<model::ChatMessage> Messages;
  int64_t Total = 0;
};
Result<HistoryPage> GetChatHistoryPaged(Database& db, const std::string& projectPath, const std::string& backend,
                                        const std::string& sessionID, int limit, int64_t beforeID);
Result<std::vector<model::ChatMessage>> GetChatHistory(Database& db, const std::string& projectPath, const std::string& backend,
                                                       const std::string& sessionID);
// The same messages as GetChatHistory, read pageRows at a time: fn gets each
// page in turn (and may take its messages); false from fn ends the walk.
// Memory stays one page whatever the session's length. A message added
// during the walk is seen when it comes after the page being read.
Status ForEachChatHistoryPage(Database& db, const std::string& projectPath, const std::string& sessionID, int pageRows,
                              const std::function<bool(std::vector<model::ChatMessage>&)>& fn);
// The session's final messages in id order, handed to fn a page of at most
// pageRows at a time (with their summaries); fn returns false to stop.
Status ForEachSessionMessagePage(Database& db, const std::string& sessionID, int pageRows,
                                 const std::function<bool(std::vector<model::ChatMessage>&)>& fn);
Result<std::vector<model::ChatMessage>> GetMessagesBySessionID(Database& db, const std::string& sessionID);
// nullopt when no message has that id.
Result<std::optional<model::ChatMessage>> GetMessageByID(Database& db, int64_t messageID);
// The plain text of a message of that session; empty text when missing.
Result<std::string> GetMessageContent(Database& db, int64_t messageID, const std::string& sessionID);
Result<std::vector<model::ChatMessage>> GetUserMessageIndex(Database& db, const std::string& sessionID);
int64_t GetStreamingMessageID(Database& db, const std::string& sessionID);
int64_t GetChatMessageCount(Database& db, const std::string& sessionID);
int64_t GetAssistantMessageCount(Database& db, const std::string& sessionID);
bool SessionHasAssistant(Database& db, const std::string& sessionID);
Result<int64_t> GetMessageIDBeforeTime(Database& db, const std::string& projectPath, const std::string& backend,
                                       const std::string& sessionID, const std::string& timeText);
Result<std::vector<UnindexedMessage>> GetUnindexedMessages(Database& db, int limit);
Result<int64_t> UnindexedCount(Database& db);

// The first title of a session: at most 50 characters (code points), longer
// texts cut to 50 followed by "...".
std::string TruncateTitle(const std::string& s);
// Last path elements of the attached files joined by ", ".
std::string FileTitle(const std::vector<std::string>& files);

}  // namespace fl::db
