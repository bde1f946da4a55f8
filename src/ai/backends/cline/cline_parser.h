// The output of cline 3's JSON mode: one JSON object per line, an
// "agent_event" envelope around the agent's own events (pieces of text,
// reasoning and tool calls between "content_start" and "content_end", token
// usage per model call, iteration marks), "hook_event" lines, and one
// "run_result" line at the end. Lines of the older stream-JSON dialect go to
// the shared stream-JSON parser.
//
// cline prints no session id it could resume (and resuming by id starts its
// interactive mode), so no id is reported: every turn starts afresh and the
// chat hands it the earlier conversation in the prompt.
#pragma once

#include <map>
#include <string>

#include "ai/contract.h"
#include "ai/parser_streamjson.h"

namespace fl::ai {

class ClineStreamParser : public LineParser {
 public:
  std::string GetCapturedSessionID() override { return ""; }
  void ParseLine(const std::string& line, EventSink& out) override;

 private:
  void agentEvent(const nlohmann::json& ev, EventSink& out);
  void runResult(const nlohmann::json& line, EventSink& out);
  // The part of a piece not sent yet: cline's pieces carry the new text and
  // the text accumulated so far.
  std::string unsent(const std::string& kind, const nlohmann::json& ev);

  StreamParser legacy_;
  std::map<std::string, std::string> sent_;  // content type -> text sent in the current block
  bool thinkingOpen_ = false;
  std::string lastToolID_;
  int toolCount_ = 0;
  int64_t inputTokens_ = 0, outputTokens_ = 0;
  double cost_ = 0;
  std::string model_;
  bool ended_ = false;
};

LineParserPtr NewClineStreamParser();

}  // namespace fl::ai
