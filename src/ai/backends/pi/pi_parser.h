// The pi agent's JSON event mode: session, message-update (streamed text,
// thinking and tool-call deltas), message-end, tool-execution and agent-end
// lines. Tool calls are reported once, complete, at their end event.
#pragma once

#include <string>

#include "ai/contract.h"
#include "ai/tools.h"

namespace fl::ai {

class PiStreamParser : public LineParser {
 public:
  explicit PiStreamParser(RenameTable inputRemaps) : inputRemaps_(std::move(inputRemaps)) {}

  std::string GetCapturedSessionID() override { return sessionID_; }
  void ParseLine(const std::string& line, EventSink& out) override;

 private:
  std::string sessionID_;
  RenameTable inputRemaps_;
};

// The canonical input text of a pi tool call: "{}" for no arguments; "read",
// "write" and "edit" also move "path" to "file_path"; an edit's "edits"
// elements get "old_string"/"new_string".
std::string normalizePiToolInput(const std::string& name, const std::string& arguments, const RenameTable& table);
std::string normalizePiEditInput(const std::string& arguments, const RenameTable& table);

// A parser with the pi kind's input renames.
LineParserPtr NewPiStreamParser();

}  // namespace fl::ai
