// Text work shared by every summariser of spoken replies: Markdown turned
// into plain speakable text, language codes turned into the English names
// the prompts use, and the one- or two-pass condensing pipeline around one
// model request.
//
// StripMarkdown is a fixed sequence of rewrites, each a single forward scan
// of the text (agent answers can be megabytes long; a backtracking regular
// expression over a whole answer is not linear). Every step replaces the
// leftmost non-overlapping matches of its pattern, in the order written in
// text.cpp.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/result.h"

namespace fl::speech {

// The limits of the tts section that the text work reads.
struct TextLimits {
  int64_t inlineCodeMaxLen = 100;    // longer inline code is dropped
  int64_t maxSummarizeRunes = 10000;  // longer texts keep their end only
};

// Markdown to plain speakable text; the agent's question forms become
// sentences. Pure and linear in the text's length.
std::string StripMarkdown(std::string_view text, int64_t inlineCodeMaxLen = 100);

// "ja", "jpn", "Japanese" (any case) -> "Japanese"; anything else unchanged.
std::string LanguageName(const std::string& codeOrName);

// The last n code points of a UTF-8 text (the whole text when shorter).
std::string LastRunes(std::string_view s, size_t n);

struct PreparedText {
  std::string text;
  bool needsModel = false;
};
// Markdown stripped unless preserved; under 300 characters nothing is asked
// of a model; longer texts keep their last maxSummarizeRunes characters.
PreparedText PrepareTextForSummarization(std::string_view text, bool preserveMarkdown, const TextLimits& limits);

// The spoken-summary prompt every speech summariser sends.
extern const char* const kSpokenSummaryPrompt;

// Condenses a text for listening.
class Summarizer {
 public:
  virtual ~Summarizer() = default;
  virtual Result<std::string> Summarize(const ContextPtr& ctx, const std::string& text,
                                        const std::string& language) const = 0;
};
using SummarizerPtr = std::shared_ptr<const Summarizer>;

// One model request: (context, text, system prompt, pass 1 or 2).
using SummarizePassFunc =
    std::function<Result<std::string>(const ContextPtr&, const std::string&, const std::string&, int)>;

// Prepares the text, asks the model once, and once more when the first
// answer is longer than 4000 bytes (a failing second pass keeps the first).
class TTSPipeline {
 public:
  TTSPipeline(SummarizePassFunc pass, std::string basePrompt, bool preserveMarkdown, TextLimits limits)
      : pass_(std::move(pass)), basePrompt_(std::move(basePrompt)), preserve_(preserveMarkdown), limits_(limits) {}
  Result<std::string> Summarize(const ContextPtr& ctx, const std::string& text, const std::string& language) const;
  // The system prompt for a language ("" names none).
  std::string SystemPrompt(const std::string& language) const;

 private:
  SummarizePassFunc pass_;
  std::string basePrompt_;
  bool preserve_;
  TextLimits limits_;
};

}  // namespace fl::speech
