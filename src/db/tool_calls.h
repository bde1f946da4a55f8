// Side tables of an assistant answer, keyed by its message id: the full
// input and output of its tool calls, the run's metadata and the agent's raw
// output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ai/contract.h"
#include "core/result.h"
#include "model/chat.h"

namespace fl::db {

class Database;

struct ToolCallRecord {
  int64_t ID = 0;
  int64_t MessageID = 0;
  std::string SessionID;
  std::string ToolID;
  std::string Name;
  std::string Input;  // JSON text, written into JSON unchanged
  std::string Output;
  std::string Status;
  bool Done = false;
  std::string Summary;
  model::TimePoint CreatedAt{};
};
void to_json(model::Json& j, const ToolCallRecord& r);

// Inserts the call, or updates input, status, done and summary of the stored
// call with the same (tool id, message id); an empty output keeps the stored
// one. The error reads "UpsertToolCall: <cause>".
Status UpsertToolCall(Database& db, int64_t messageID, const std::string& sessionID, const std::string& toolID,
                      const std::string& name, const std::string& output, const std::string& inputJSON,
                      const std::string& status, const std::string& summary, bool done);
// nullopt when not stored; the error reads "GetToolCall: <cause>".
Result<std::optional<ToolCallRecord>> GetToolCall(Database& db, const std::string& toolID, int64_t messageID);

// Stores (replacing) the run metadata of an answer; does nothing for a
// message id of 0 or below or no metadata.
Status SaveMetadata(Database& db, int64_t messageID, const ai::Metadata* meta);
Status SaveRawResponse(Database& db, const std::string& sessionID, int64_t messageID, const std::string& backend,
                       const std::string& rawOutput);

}  // namespace fl::db
