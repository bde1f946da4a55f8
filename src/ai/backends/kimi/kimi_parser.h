// The kimi agent's command-line output: one flat JSON object per line, typed
// "init", "message", "tool_use", "tool_result", "error" or "result". Each
// message line is a piece of answer text; each tool line is complete.
#pragma once

#include <string>

#include "ai/backends/kinds.h"
#include "ai/contract.h"

namespace fl::ai {

class StreamJSONParser : public LineParser {
 public:
  StreamJSONParser(ToolNameTable toolNames, RenameTable inputRemaps)
      : toolNames_(std::move(toolNames)), inputRemaps_(std::move(inputRemaps)) {}

  // Always empty: the id from the init line reaches the runtime through the
  // final metadata event only.
  std::string GetCapturedSessionID() override { return ""; }
  void ParseLine(const std::string& line, EventSink& out) override;

 private:
  std::string sessionID_;
  std::string model_;
  ToolNameTable toolNames_;
  RenameTable inputRemaps_;
};

// A parser with the kimi kind's tool-name map and input renames.
LineParserPtr NewKimiStreamParser();

}  // namespace fl::ai
