// The stored form of an answer that is still growing.
//
// Rewriting the whole answer on every flush costs the square of its size: a
// 50 KB answer flushed after every few events made the server write hundreds
// of bytes per byte it kept. Instead the encoded answer (the same bytes
// BuildAnswerJSON writes) is kept as numbered pieces of kAnswerPieceBytes,
// and a flush replaces only the pieces from the first byte that changed: in
// the usual case the last, partly filled piece and the new ones after it.
//
// Encoding is incremental too. Blocks the executor did not touch since the
// last flush keep their cached bytes, and a growing text or thinking block
// escapes only the text appended since (text blocks only ever grow at their
// end). So both the bytes written and the work done per flush follow what
// changed, not the size of the answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ai/blocks.h"

namespace fl::chat {

inline constexpr size_t kAnswerPieceBytes = 4096;

// What a flush writes: pieces First, First+1, ... replace the stored ones of
// those numbers, and every stored piece numbered Count or above goes.
struct AnswerPieces {
  int64_t First = 0;
  std::vector<std::string> Pieces;
  int64_t Count = 0;
};

class StreamingAnswer {
 public:
  // Block `index` was changed or appended since the last Encode.
  void Touch(size_t index);
  // A new answer begins (into a new row, which holds no pieces yet).
  void Reset();

  // Brings the encoding up to the blocks and metadata given and returns the
  // pieces that differ from the previous Encode (none when nothing changed).
  AnswerPieces Encode(const ai::Blocks& blocks, const ai::Metadata* meta);
  // The whole encoding as of the last Encode.
  const std::string& Encoded() const { return enc_; }

 private:
  static constexpr size_t kClean = size_t(-1);

  // A block's bytes. Text and thinking blocks are kept as the frame around
  // their text (the block's encoding with an empty marker for the text) and
  // the text escaped so far, so appended text is escaped on its own.
  struct Cached {
    std::string enc;
    std::string frameHead, frameTail;  // empty: no frame (encoded whole)
    std::string escaped;
    size_t rawLen = 0;
  };
  void encodeBlock(const model::ContentBlock& b, Cached& c);

  std::vector<Cached> cache_;
  std::vector<size_t> offsets_;  // where block i (with its leading comma) starts in enc_
  std::string enc_;
  std::string metaEnc_;
  int64_t storedCount_ = 0;  // pieces the last Encode left stored
  size_t dirtyFrom_ = 0;  // nothing encoded yet: everything is dirty
};

}  // namespace fl::chat
