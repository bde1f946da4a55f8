// Folding an agent's stream of events into the blocks of a stored answer, the
// non-blocking sends into a session's live queue, and the clean-ups applied
// to a finished block list (question markup, tool calls the agent's command
// line rejected).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/contract.h"
#include "core/context.h"
#include "model/chat.h"

namespace fl::ai {

using Blocks = std::vector<model::ContentBlock>;

inline constexpr size_t kNoBlock = size_t(-1);
// Folds one event into the list (appends or changes blocks, never removes).
// Returns the index of the block it appended or changed; kNoBlock when the
// event left the list as it was. Only that block changed.
size_t AccumulateBlock(Blocks& blocks, const StreamEvent& ev);
// Joins each run of adjacent thinking blocks and drops thinking left empty.
Blocks MergeConsecutiveThinkingBlocks(Blocks blocks);
// Sets a tool block's display fields from its name, id and input.
void upsertToolCallMeta(model::ContentBlock& block);

// Offers the event without waiting. False when ctx has ended; a full queue
// drops the event with a warning record and still answers true.
bool SendStreamEvent(const ContextPtr& ctx, EventQueue& live, StreamEvent ev);
// Offers a closing event without waiting; a full queue drops it (logged).
void SendFinalStreamEvent(EventQueue& live, StreamEvent ev);

// True when the text of some "text" block contains needle.
bool StringsContainsAnyBlock(const Blocks& blocks, std::string_view needle);
// Removes tool calls the agent's command line refused ("not found in agent
// cli") together with every errored call of the same name and the warnings
// about them.
Blocks RemoveRejectedToolBlocks(Blocks blocks);
// Turns an <ask-question> element written into a text block into an
// interactive AskUserQuestion tool block; ends with RemoveRejectedToolBlocks.
Blocks ConvertAskQuestionBlocks(Blocks blocks);

// Steps of the conversion. The question record is
// {"questions":[{"header","multiSelect","question","options":[{"label","description"?}]}]}.
std::string extractXMLCandidate(std::string_view text);
bool validateAskQuestionJSON(std::string_view text);
std::optional<nlohmann::ordered_json> parseAskQuestionXML(std::string_view text);
std::optional<nlohmann::ordered_json> parseAskQuestionJSON(std::string_view text);
nlohmann::ordered_json parseJSONOptions(const nlohmann::json& options);

// A span of text matched by one of the question-element scanners: the whole
// element [begin, end) and its inner text.
struct ElementMatch {
  size_t begin = 0, end = 0;
  std::string_view inner;
};
// Every non-overlapping match, in text order, of the three element shapes:
// closed by </ask-question>, ended by any closing tag, open to the end.
std::vector<ElementMatch> findClosedAskQuestion(std::string_view text);
std::vector<ElementMatch> findAskQuestionEndedByAnyTag(std::string_view text);
std::vector<ElementMatch> findOpenAskQuestion(std::string_view text);

}  // namespace fl::ai
