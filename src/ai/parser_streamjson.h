// The parser of the stream-JSON dialect printed by claude and, in the same
// shape, by codebuddy, cline, copilot and qoder: one JSON object per line,
// either whole messages or partial messages (stream events) followed by the
// whole message. Each piece of text, thinking and tool call is emitted once.
#pragma once

#include <map>
#include <set>
#include <string>

#include "ai/contract.h"

namespace fl::ai {

class StreamParser : public LineParser {
 public:
  // Always empty: the session id arrives in the final metadata event.
  std::string GetCapturedSessionID() override { return ""; }
  void ParseLine(const std::string& line, EventSink& out) override;

  struct ToolResultAccum {
    std::string ToolUseID;
    std::string Output;
    bool IsError = false;
  };

 private:
  struct Line;
  struct Block;
  struct Event;
  void handleUser(const Line& l, EventSink& out);
  void handleAssistant(const Line& l, EventSink& out);
  void appendToolUseEvents(const Block& b, EventSink& out);
  void handleStreamEvent(const Event& e, EventSink& out);
  void handleResult(const Line& l, EventSink& out);

  bool receivedPartial_ = false;
  bool receivedPartialThinking_ = false;
  bool receivedPartialToolUse_ = false;
  std::string model_;
  std::map<int64_t, ToolCall> activeTools_;
  std::map<int64_t, ToolResultAccum> activeToolResults_;
  std::map<int64_t, bool> activeThinkingBlocks_;
  std::set<std::string> emittedToolInputEmpty_;
};

LineParserPtr NewStreamParser();

// The text of a tool result's "content": a JSON text, the "text" parts of an
// array of typed parts (each after a line feed unless it is the array's
// first element), or else the raw JSON itself.
std::string extractContentText(const std::string& rawJSON);

}  // namespace fl::ai
