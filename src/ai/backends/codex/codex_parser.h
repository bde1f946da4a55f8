// The JSON event lines that codex prints on a new (not resumed) run: thread,
// turn and item events. Only command executions become tool calls (named
// Bash); the thread id is the agent session id a later run resumes.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "ai/contract.h"

namespace fl::ai {

class CodexStreamParser : public LineParser {
 public:
  std::string GetCapturedSessionID() override { return sessionID_; }
  void ParseLine(const std::string& line, EventSink& out) override;

 private:
  std::string sessionID_;
};

struct CodexItem {
  std::string ID;
  std::string Type;
  std::string Text;
  std::string Command;
  std::string AggregatedOutput;
  std::optional<int64_t> ExitCode;
  std::string Status;
  std::string Message;  // of an "error" item
};

// (thinking, content) of an agent message: the inside of a leading
// <think>...</think> block is thinking; text without tags is split at its
// first blank line. Text around a closed think block is kept as content.
std::pair<std::string, std::string> codexSplitThinking(const std::string& s);

// The tool calls of a command execution's start and completion; nullopt for
// any other item type.
std::optional<ToolCall> parseCodexToolStart(const CodexItem& item);
std::optional<ToolCall> parseCodexToolComplete(const CodexItem& item);

LineParserPtr NewCodexStreamParser();

}  // namespace fl::ai
