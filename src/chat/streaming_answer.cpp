#include "chat/streaming_answer.h"

#include <algorithm>

namespace fl::chat {

namespace {

constexpr std::string_view kHead = "{\"blocks\":[";

std::string dump(const model::Json& j) { return j.dump(-1, ' ', false, model::Json::error_handler_t::replace); }

// A text as it stands between the quotes of a JSON string.
std::string escapeText(std::string_view text) {
  std::string s = dump(model::Json(std::string(text)));
  return s.substr(1, s.size() - 2);
}

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The block's fields without its text: the frame its text is set into.
model::ContentBlock withoutText(const model::ContentBlock& b, std::string marker) {
  model::ContentBlock f;
  f.Type = b.Type;
  f.Text = std::move(marker);
  f.Reason = b.Reason;
  f.Name = b.Name;
  f.ID = b.ID;
  f.Input = b.Input;
  f.Output = b.Output;
  f.Status = b.Status;
  f.Done = b.Done;
  f.Summary = b.Summary;
  f.DisplayName = b.DisplayName;
  f.FilePath = b.FilePath;
  return f;
}

}  // namespace

void StreamingAnswer::Touch(size_t index) {
  if (index == ai::kNoBlock) return;
  dirtyFrom_ = std::min(dirtyFrom_, index);
}

void StreamingAnswer::Reset() {
  cache_.clear();
  offsets_.clear();
  enc_.clear();
  metaEnc_.clear();
  storedCount_ = 0;
  dirtyFrom_ = 0;
}

void StreamingAnswer::encodeBlock(const model::ContentBlock& b, Cached& c) {
  // Tool blocks are small in the stored (slim) form and change in place, so
  // they are encoded whole; so are blocks without text.
  if (b.Type == "tool_use" || b.Text.empty()) {
    c = Cached{};
    c.enc = dump(model::Json(b));
    return;
  }
  // The frame is the block encoded with a one-byte marker as its text. An
  // unescaped "text":" occurs only as the key itself (inside strings quotes
  // are escaped), so the search finds the text's place exactly.
  static const std::string kMarkerKey = "\"text\":\"\\u0001\"";
  std::string frame = dump(model::Json(withoutText(b, "\x01")));
  size_t at = frame.find(kMarkerKey);
  if (at == std::string::npos) {
    c = Cached{};
    c.enc = dump(model::Json(b));
    return;
  }
  std::string head = frame.substr(0, at + 8), tail = frame.substr(at + kMarkerKey.size() - 1);
  bool sameFrame = head == c.frameHead && tail == c.frameTail;
  // Text only grows at its end; an append that starts inside a character
  // (a split multi-byte sequence) is escaped again as a whole.
  if (sameFrame && c.rawLen <= b.Text.size() && c.rawLen > 0 &&
      (c.rawLen == b.Text.size() || !isContinuationByte(b.Text[c.rawLen]))) {
    if (c.rawLen < b.Text.size()) c.escaped += escapeText(std::string_view(b.Text).substr(c.rawLen));
  } else {
    c.escaped = escapeText(b.Text);
  }
  c.rawLen = b.Text.size();
  c.frameHead = std::move(head);
  c.frameTail = std::move(tail);
  c.enc.clear();
  c.enc.reserve(c.frameHead.size() + c.escaped.size() + c.frameTail.size());
  c.enc.append(c.frameHead).append(c.escaped).append(c.frameTail);
}

AnswerPieces StreamingAnswer::Encode(const ai::Blocks& blocks, const ai::Metadata* meta) {
  std::string metaEnc;
  if (meta)
    metaEnc = ",\"metadata\":" + nlohmann::json(*meta).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  // Re-encode from the first touched block; blocks past the cached ones are
  // new, so they are encoded as well. Before the first Encode nothing is.
  size_t from = std::min({dirtyFrom_, cache_.size(), blocks.size()});
  size_t start;
  if (enc_.empty()) {
    from = 0;
    enc_.assign(kHead);
    start = enc_.size();
  } else if (from < offsets_.size()) {
    start = offsets_[from];
  } else {
    start = enc_.size() - metaEnc_.size() - 2;  // the closing "]"
  }
  std::string oldTail = enc_.substr(start);
  enc_.resize(start);
  cache_.resize(blocks.size());
  offsets_.resize(blocks.size());
  for (size_t i = from; i < blocks.size(); ++i) {
    offsets_[i] = enc_.size();
    if (i > 0) enc_ += ',';
    encodeBlock(blocks[i], cache_[i]);
    enc_ += cache_[i].enc;
  }
  enc_ += ']';
  enc_ += metaEnc;
  enc_ += '}';
  metaEnc_ = std::move(metaEnc);
  dirtyFrom_ = kClean;

  AnswerPieces out;
  out.Count = int64_t((enc_.size() + kAnswerPieceBytes - 1) / kAnswerPieceBytes);
  std::string_view newTail = std::string_view(enc_).substr(start);
  if (newTail == oldTail && storedCount_ == out.Count) {
    out.First = out.Count;
    return out;
  }
  // Pieces from the one holding the first byte that differs.
  size_t same = 0, n = std::min(oldTail.size(), newTail.size());
  while (same < n && oldTail[same] == newTail[same]) ++same;
  size_t first = std::min((start + same) / kAnswerPieceBytes, size_t(storedCount_));
  out.First = int64_t(first);
  for (size_t p = first * kAnswerPieceBytes; p < enc_.size(); p += kAnswerPieceBytes)
    out.Pieces.push_back(enc_.substr(p, kAnswerPieceBytes));
  storedCount_ = out.Count;
  return out;
}

}  // namespace fl::chat
