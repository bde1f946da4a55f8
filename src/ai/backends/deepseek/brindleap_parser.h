// The BrindLeap agent's stream-JSON output (agent kind "deepseek", program
// "brindleap"): each line's "type" already names an event kind, so the
// parser mostly copies fields across, renaming tool names and input keys to
// the canonical ones and remembering the agent's session id.
#pragma once

#include <optional>
#include <string>

#include "ai/contract.h"
#include "ai/tools.h"

namespace fl::ai {

class DeepSeekStreamParser : public LineParser {
 public:
  explicit DeepSeekStreamParser(RenameTable inputRemaps) : inputRemaps_(std::move(inputRemaps)) {}

  std::string GetCapturedSessionID() override { return sessionID_; }
  void ParseLine(const std::string& line, EventSink& out) override;

 private:
  std::string sessionID_;
  RenameTable inputRemaps_;
};

struct DeepSeekToolLine {
  std::string Name;
  std::string ID;
  std::optional<std::string> Input;  // raw JSON text; nullopt when absent
  bool Done = false;
  std::string Output;
  std::string Status;
};

ToolCall parseDeepSeekToolUse(const DeepSeekToolLine& m, const RenameTable& inputRemaps);
std::optional<ToolCall> parseDeepSeekToolResult(const DeepSeekToolLine& m);

// A parser with the BrindLeap kind's input renames.
LineParserPtr NewDeepSeekStreamParser();

}  // namespace fl::ai
