// Starting a chat session from an existing conversation by copying its
// stored rows: the session row, its finished messages and their chat
// summaries, all in one transaction (a failed copy leaves no half session).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/result.h"

namespace fl::db {

class Database;

// The error text is matched by callers: "not found", "not found in
// session", "must be a user message", "session limit", "does not belong".
Result<std::string> ForkSession(Database& db, const std::string& sourceSessionID, const std::string& projectPath,
                                const std::string& title, int64_t forkMessageID, int64_t maxSessions);

struct Continuation {
  std::string SessionID;
  bool Existed = false;
};
// The live chat session that continues a scheduled-task run, if any. Only
// reads: a deleted continuation counts as none (ContinueFromExecution
// restores it). The error "execution <id> not found" when no such run.
Result<std::optional<std::string>> CheckContinueSession(Database& db, int64_t executionID);
// Gets or makes the chat session that continues a finished run: the run's
// messages with their summaries and the agent's own session id, so the next
// turn resumes the agent's conversation. Errors mention "not found", "still
// running", "does not belong" or "session limit".
Result<Continuation> ContinueFromExecution(Database& db, int64_t executionID, const std::string& projectPath, int64_t maxSessions);

}  // namespace fl::db
