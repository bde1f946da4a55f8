/*
 * Stores and reads back the side rows of an assistant answer. Each database function runs its body
 * inside Guard, so an Error thrown there reaches the caller in the returned Status or Result.
 * UpsertToolCall may write the same call repeatedly as it progresses; GetToolCall finds it by the
 * same pair of tool id and message id, and to_json turns the record into JSON.
 */
#include "db/tool_calls.h"

#include "db/database.h"

namespace fl::db {

void to_json(model::Json& j, const ToolCallRecord& r) {
  model::Json input;
  // Parsing nests the input as a JSON value: the text {"path":"a"} comes out as an object, not as
  // a quoted string. An empty Input does not parse and becomes null.
  try {
    input = model::Json::parse(r.Input);
  } catch (const std::exception&) {
    input = nullptr;  // never emit invalid JSON for a damaged row
  }
  j = model::Json{{"id", r.ID},          {"message_id", r.MessageID}, {"session_id", r.SessionID},
                  {"tool_id", r.ToolID}, {"name", r.Name},            {"input", input},
                  {"output", r.Output},  {"status", r.Status},        {"done", r.Done},
                  {"summary", r.Summary}, {"created_at", model::FormatRFC3339(r.CreatedAt)}};
}

Status UpsertToolCall(Database& db, int64_t messageID, const std::string& sessionID, const std::string& toolID,
                      const std::string& name, const std::string& output, const std::string& inputJSON,
                      const std::string& status, const std::string& summary, bool done) {
  return Guard([&] {
    try {
      // SQLite accepts this conflict target only with a unique index on (tool_id, message_id). On
      // a repeat, name, session_id and created_at keep their first values. A call stored with
      // output "ok" and repeated with "" still holds "ok".
      db.WriteExec(
          "INSERT INTO chat_tool_calls (message_id, session_id, tool_id, name, input, output, status, done, summary) "
          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
          "ON CONFLICT(tool_id, message_id) DO UPDATE SET input = excluded.input, status = excluded.status, "
          "done = excluded.done, summary = excluded.summary, "
          "output = CASE WHEN excluded.output != '' THEN excluded.output ELSE chat_tool_calls.output END",
          {messageID, sessionID, toolID, name, inputJSON, output, status, done ? 1 : 0, summary});
    } catch (const Error& e) {
      throw Error::Wrap("UpsertToolCall", e);
    }
  });
}

Result<std::optional<ToolCallRecord>> GetToolCall(Database& db, const std::string& toolID, int64_t messageID) {
  return Guard([&]() -> std::optional<ToolCallRecord> {
    auto r = db.ReadRow(
        "SELECT id, message_id, session_id, tool_id, name, input, output, status, done, summary, created_at "
        "FROM chat_tool_calls WHERE tool_id = ? AND message_id = ?",
        {toolID, messageID});
    // Two cases arrive here: no such row, which is a normal nullopt, and a failed query, which is
    // thrown.
    if (!r.Found()) {
      if (r.Err() && !r.Err()->NoRows()) throw Error::Wrap("GetToolCall", *r.Err());
      return std::nullopt;
    }
    ToolCallRecord rec;
    // The indexes follow the column order of the SELECT above, so both must change together.
    rec.ID = r.Int(0);
    rec.MessageID = r.Int(1);
    rec.SessionID = r.Text(2);
    rec.ToolID = r.Text(3);
    rec.Name = r.Text(4);
    rec.Input = r.Text(5);
    rec.Output = r.Text(6);
    rec.Status = r.Text(7);
    rec.Done = r.Int(8) != 0;
    rec.Summary = r.Text(9);
    // A null or unparsable time leaves CreatedAt at its default, the epoch.
    if (!r.IsNull(10))
      if (auto t = ParseDBTime(r.Text(10))) rec.CreatedAt = *t;
    return rec;
  });
}

Status SaveMetadata(Database& db, int64_t messageID, const ai::Metadata* m) {
  return Guard([&] {
    if (messageID <= 0 || !m) return;
    db.WriteExec(
        "INSERT OR REPLACE INTO chat_metadata (message_id, mode, thinking_effort, transport, model, input_tokens, "
        "output_tokens, duration_ms, wall_ms, cost_usd, stop_reason, is_error, error_message, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)",
        {messageID, m->Mode, m->ThinkingEffort, m->Transport, m->Model, m->InputTokens, m->OutputTokens, m->DurationMs,
         m->WallMs, m->CostUSD, m->StopReason, m->IsError ? 1 : 0, m->ErrorMessage});
  });
}

Status SaveRawResponse(Database& db, const std::string& sessionID, int64_t messageID, const std::string& backend,
                       const std::string& rawOutput) {
  return Guard([&] {
    db.WriteExec("INSERT INTO ai_raw_responses (session_id, message_id, backend, raw_output) VALUES (?, ?, ?, ?)",
              {sessionID, messageID, backend, rawOutput});
  });
}

}  // namespace fl::db
