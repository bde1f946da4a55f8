// The pi agent's JSON event mode: session, message-update (streamed text,
// thinking and tool-call deltas), message-end, tool-execution and agent-end
// lines. Tool calls are reported once, complete, at their end event.
#pragma once

#include <string>

#include "ai/contract.h"
#include "ai/run_io.h"
#include "ai/tools.h"

namespace fl::ai {

class PiStreamParser : public LineParser, public FinishingParser {
 public:
  explicit PiStreamParser(RenameTable inputRemaps) : inputRemaps_(std::move(inputRemaps)) {}

  std::string GetCapturedSessionID() override { return sessionID_; }
  void ParseLine(const std::string& line, EventSink& out) override;
  // A model failure with no retry after it ends the run here.
  void Finish(EventSink& out) override;

 private:
  std::string sessionID_;
  RenameTable inputRemaps_;
  // pi retries a failed model call itself: after the failure's agent_end it
  // may announce a retry, so a failure ends the run only when nothing
  // follows it.
  std::string pendingError_;
  bool sawEnd_ = false;  // an agent_end was printed
  bool ended_ = false;   // the run's end was sent
  // Usage of every model call of the turn (a turn with tool calls makes
  // several).
  int64_t inputTokens_ = 0, outputTokens_ = 0;
  double cost_ = 0;
};

// The canonical input text of a pi tool call: "{}" for no arguments; "read",
// "write" and "edit" also move "path" to "file_path"; an edit's "edits"
// elements get "old_string"/"new_string".
std::string normalizePiToolInput(const std::string& name, const std::string& arguments, const RenameTable& table);
std::string normalizePiEditInput(const std::string& arguments, const RenameTable& table);

// A parser with the pi kind's input renames.
LineParserPtr NewPiStreamParser();

}  // namespace fl::ai
