// The text side of conversation search: the readable text of a stored
// message, its cut into overlapping chunks, and word segmentation (ICU's
// dictionary-based word breaks), applied the same way to the indexed chunks
// and to queries so that Chinese text, which has no blanks between words, is
// found word by word.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace fl::search {

struct TextChunk {
  std::string Text;
  int64_t TokenCount = 0;
  int64_t Index = 0;
};

// The text to index: a user message's content trimmed; for an answer, its
// "text" blocks joined by a blank line (thinking and tools left out), or the
// trimmed content when it is not the stored block form.
std::string ExtractTextFromContent(const std::string& content, const std::string& role);

// CJK runes / 1.5 plus words x 1.3, each truncated.
int64_t estimateTokens(std::string_view text);
bool isCJK(char32_t r);
// The end to use for the window [start, end) of runes: after a blank line, a
// line feed, a sentence mark or a blank among the last 200 positions.
size_t findBreakPoint(const std::u32string& runes, size_t start, size_t end);
// Windows of 4 x maxTokens runes sharing 4 x overlap runes.
std::vector<TextChunk> ChunkText(const std::string& text, int64_t maxTokens, int64_t overlap);

// Word segmentation. Immutable after construction; any number of threads
// may segment at once (each call works on its own iterator).
class Segmenter {
 public:
  // Loads ICU's word-break rules and dictionaries.
  static Result<std::shared_ptr<Segmenter>> Load();
  ~Segmenter();

  // The words of the text in order; a CJK word of three or more runes is
  // preceded by the dictionary words of two and three runes inside it (the
  // search-engine cut), so a query for a part of a compound finds it.
  // Spaces and punctuation give no token.
  std::vector<std::string> Tokens(std::string_view text) const;

 private:
  struct Impl;
  explicit Segmenter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The tokens joined with single blanks; the text unchanged without a
// segmenter.
std::string SegmentText(const Segmenter* seg, std::string_view text);
// The tokens of a query; without a segmenter, the blank-separated words.
std::vector<std::string> QueryTokens(const Segmenter* seg, std::string_view query);

}  // namespace fl::search
