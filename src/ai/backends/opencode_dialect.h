// The opencode dialect, shared by opencode and mimo (an opencode derivative
// with the same arguments, output and tool tables): the argument builder,
// the line filter, the tool tables and the parser of the JSON event lines,
// an envelope with "type", "timestamp", "sessionID" and a "part" whose shape
// depends on the type. A tool line carries the call's current state, so one
// call arrives as several tool_use events with one id.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "ai/backends/kinds.h"
#include "ai/contract.h"

namespace fl::ai {

std::vector<std::string> buildOpenCodeStreamArgs(const ChatRequest& req);
// mimo's list: opencode's without the switch that shows reasoning, which
// the derivative is not known to accept.
std::vector<std::string> buildMimoStreamArgs(const ChatRequest& req);
// What both read from standard input: the prompt, with the system prompt in
// front of it when due.
std::string openCodeStdin(const ChatRequest& req);
// Plugin log lines dropped, then JSON lines only.
std::optional<std::string> filterOpenCodeLine(const std::string& line);
const ToolNameTable& OpenCodeToolNames();
const RenameTable& OpenCodeInputRemaps();

class OpenCodeStreamParser : public LineParser {
 public:
  OpenCodeStreamParser(ToolNameTable toolNames, RenameTable inputRemaps)
      : toolNames_(std::move(toolNames)), inputRemaps_(std::move(inputRemaps)) {}

  // The last session id seen on any line; the runner reports each new one.
  std::string GetCapturedSessionID() override { return sessionID_; }
  void ParseLine(const std::string& line, EventSink& out) override;

 private:
  std::string sessionID_;
  ToolNameTable toolNames_;
  RenameTable inputRemaps_;
  // Usage of every step of the turn: a step that ends in tool calls is
  // followed by more, and the turn used them all.
  int64_t inputTokens_ = 0, outputTokens_ = 0;
  double cost_ = 0;
};

// The tool call of a "tool_use" part; nullopt when the part does not decode.
std::optional<ToolCall> parseOpenCodeToolEvent(const nlohmann::json& part, const ToolNameTable& toolNames,
                                               const RenameTable& inputRemaps);

// A parser with the opencode tool-name map and input renames.
LineParserPtr NewOpenCodeStreamParser();

}  // namespace fl::ai
