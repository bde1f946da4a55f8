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
};

// The tool call of a "tool_use" part; nullopt when the part does not decode.
std::optional<ToolCall> parseOpenCodeToolEvent(const nlohmann::json& part, const ToolNameTable& toolNames,
                                               const RenameTable& inputRemaps);

// A parser with the opencode tool-name map and input renames.
LineParserPtr NewOpenCodeStreamParser();

}  // namespace fl::ai
