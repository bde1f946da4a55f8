// Starting a chat session from an existing conversation by copying its
// stored rows: the session row, its finished messages and their chat
// summaries, all in one transaction (a failed copy leaves no half session).
#pragma once

#include <cstdint>
#include <string>

namespace fl::db {

// Throws Error whose text callers match: "not found", "not found in
// session", "must be a user message", "session limit", "does not belong".
std::string ForkSession(const std::string& sourceSessionID, const std::string& projectPath,
                        const std::string& title, int64_t forkMessageID, int64_t maxSessions);

}  // namespace fl::db
