/*
 * Turns stored messages and queries into indexable text. Chunking decodes UTF-8 to runes so that
 * windows, overlaps and break points are counted in characters and no cut falls inside one; each
 * piece is encoded again on the way out. Segmentation works on ICU's UTF-16 strings instead, with
 * offsets in units rather than runes. Word iterators hold state, so each call borrows its own from
 * a small pool guarded by a mutex.
 */
#include "search/text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <mutex>

#include "model/json.h"

namespace fl::search {

namespace {

bool isSpace(char32_t r) { return u_isUWhiteSpace(UChar32(r)); }

// Runes of UTF-8 text; an invalid sequence is one replacement rune.
std::u32string decode(std::string_view s) {
  // One rune takes at least one byte, so the byte count is enough room.
  std::u32string out;
  out.reserve(s.size());
  int32_t i = 0, n = int32_t(s.size());
  while (i < n) {
    UChar32 c;
    // The macro moves i past the sequence it read and gives a negative c for an ill-formed one.
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : char32_t(c));
  }
  return out;
}

std::string encode(const std::u32string& runes, size_t from, size_t to) {
  std::string out;
  out.reserve((to - from) * 3);
  for (size_t i = from; i < to; ++i) {
    uint8_t buf[4];
    int32_t k = 0;
    UBool err = false;
    // A value that is no valid code point sets err and is left out of the output.
    U8_APPEND(buf, k, 4, UChar32(runes[i]), err);
    if (!err) out.append(reinterpret_cast<char*>(buf), size_t(k));
  }
  return out;
}

std::string trimUTF8(const std::string& s) {
  auto r = decode(s);
  size_t a = 0, b = r.size();
  while (a < b && isSpace(r[a])) ++a;
  while (b > a && isSpace(r[b - 1])) --b;
  // Returns the original bytes when there is nothing to trim. Only a trimmed result passes through
  // the decoder, where invalid sequences become U+FFFD.
  if (a == 0 && b == r.size()) return s;
  return encode(r, a, b);
}

}  // namespace

std::string ExtractTextFromContent(const std::string& content, const std::string& role) {
  if (role == "user") return trimUTF8(content);
  // Parsing with exceptions off: malformed JSON gives a discarded value, tested on the next line,
  // instead of throwing.
  auto j = model::Json::parse(content, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return trimUTF8(content);
  auto it = j.find("blocks");
  // A JSON object without a "blocks" array yields no text at all, unlike content that is not an
  // object, which is used as it stands.
  if (it == j.end() || !it->is_array()) return "";
  std::string out;
  for (const auto& b : *it) {
    if (!b.is_object()) continue;
    auto t = b.find("type"), x = b.find("text");
    if (t == b.end() || !t->is_string() || *t != "text") continue;
    if (x == b.end() || !x->is_string()) continue;
    const auto& s = x->get_ref<const std::string&>();
    if (s.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += s;
  }
  return trimUTF8(out);
}

// Goes by Unicode script, so shared punctuation such as the ideographic full stop, whose script is
// Common, is not CJK.
bool isCJK(char32_t r) {
  UErrorCode ec = U_ZERO_ERROR;
  UScriptCode sc = uscript_getScript(UChar32(r), &ec);
  if (U_FAILURE(ec)) return false;
  return sc == USCRIPT_HAN || sc == USCRIPT_HANGUL || sc == USCRIPT_HIRAGANA || sc == USCRIPT_KATAKANA;
}

namespace {
// A word is a run of runes that are neither blank nor CJK, so punctuation joins the word it
// touches and a CJK rune ends it. Three CJK runes and two words give 2 + 2 = 4, since 2.6 is cut
// to 2.
int64_t estimateRunes(const std::u32string& r, size_t from, size_t to) {
  int64_t cjk = 0, words = 0;
  bool inWord = false;
  for (size_t i = from; i < to; ++i) {
    char32_t c = r[i];
    if (isCJK(c)) {
      ++cjk;
      inWord = false;
    } else if (isSpace(c)) {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++words;
    }
  }
  return int64_t(double(cjk) / 1.5) + int64_t(double(words) * 1.3);
}
}  // namespace

int64_t estimateTokens(std::string_view text) {
  auto r = decode(text);
  return estimateRunes(r, 0, r.size());
}

// Tries the kinds of break in order of preference, each over the whole tail, so a blank line far
// back wins over a full stop near the end. The result is greater than start whenever end is, and
// may pass end by one or two runes, because the rune at end itself is tested. With end 400 and a
// lone line feed at 390 as the best break, it returns 391.
size_t findBreakPoint(const std::u32string& R, size_t start, size_t end) {
  const size_t L = R.size();
  // The subtraction is capped at the window's length, so a window under 200 runes does not reach
  // back before start.
  size_t floor = end - std::min<size_t>(end - start, 200);
  auto pass = [&](auto&& test) -> size_t {
    for (size_t i = end; i > floor; --i) {
      if (i >= L) continue;
      if (size_t e = test(i)) return e;
    }
    // Zero can mean "not found" because a match returns at least i + 1.
    return 0;
  };
  if (size_t e = pass([&](size_t i) -> size_t { return i + 1 < L && R[i] == '\n' && R[i + 1] == '\n' ? i + 2 : 0; }))
    return e;
  if (size_t e = pass([&](size_t i) -> size_t { return R[i] == '\n' ? i + 1 : 0; })) return e;
  if (size_t e = pass([&](size_t i) -> size_t {
        char32_t c = R[i];
        bool mark = c == '.' || c == '!' || c == '?' || c == 0x3002 || c == 0xFF01 || c == 0xFF1F;
        return mark ? i + 1 : 0;
      }))
    return e;
  if (size_t e = pass([&](size_t i) -> size_t { return isSpace(R[i]) ? i + 1 : 0; })) return e;
  return end;
}

std::vector<TextChunk> ChunkText(const std::string& text, int64_t maxTokens, int64_t overlap) {
  std::vector<TextChunk> out;
  if (text.empty() || maxTokens <= 0) return out;
  auto R = decode(text);
  int64_t whole = estimateRunes(R, 0, R.size());
  // Text that fits is kept whole and untrimmed as chunk 0, even when it is all blanks and
  // estimated at zero.
  if (whole <= maxTokens) {
    out.push_back({text, whole, 0});
    return out;
  }
  const size_t L = R.size();
  const size_t window = size_t(4 * maxTokens);
  const size_t back = overlap > 0 ? size_t(4 * overlap) : 0;
  size_t start = 0;
  int64_t n = 0;
  for (;;) {
    size_t end = std::min(L, start + window);
    if (end < L) end = findBreakPoint(R, start, end);
    size_t a = start, b = end;
    while (a < b && isSpace(R[a])) ++a;
    while (b > a && isSpace(R[b - 1])) --b;
    if (a < b) {
      // The index counts kept chunks only, so a window of nothing but blanks leaves no gap in the
      // numbering.
      out.push_back({encode(R, a, b), estimateRunes(R, a, b), n});
      ++n;
    }
    if (end >= L) break;
    // Steps back for the overlap only if that still lands after start; otherwise the next window
    // begins at end, which keeps the loop moving. With an overlap of 10 tokens back is 40, so a
    // window from 0 to 391 is followed by one starting at 351.
    size_t next = end > back && end - back > start ? end - back : end;
    start = next;
    if (start >= L) break;
  }
  return out;
}

// ---- segmentation ----

struct Segmenter::Impl {
  // Only cloned once loaded and never moved over text itself, so threads can share it.
  std::unique_ptr<icu::BreakIterator> proto;
  // Iterators cloned earlier and free again: a clone costs more than a
  // short query's whole segmentation.
  std::mutex mu;
  std::vector<std::unique_ptr<icu::BreakIterator>> spare;

  // The lock covers the spare list only; cloning happens after it is released, so a slow clone
  // holds up no other thread.
  std::unique_ptr<icu::BreakIterator> take() {
    {
      std::lock_guard g(mu);
      if (!spare.empty()) {
        auto it = std::move(spare.back());
        spare.pop_back();
        return it;
      }
    }
    return std::unique_ptr<icu::BreakIterator>(proto->clone());
  }
  void give(std::unique_ptr<icu::BreakIterator> it) {
    // Null arrives when a lease never took its second iterator.
    if (!it) return;
    std::lock_guard g(mu);
    // Beyond the cap the iterator is simply destroyed, which bounds what a burst of parallel calls
    // leaves in memory.
    if (spare.size() < kMaxSpare) spare.push_back(std::move(it));
  }
  static constexpr size_t kMaxSpare = 16;
};

Segmenter::Segmenter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Segmenter::~Segmenter() = default;

Result<std::shared_ptr<Segmenter>> Segmenter::Load() {
  UErrorCode ec = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), ec));
  if (U_FAILURE(ec) || !it) return Err(std::string("load word-break dictionary: ") + u_errorName(ec));
  auto impl = std::make_unique<Impl>();
  impl->proto = std::move(it);
  // Plain new, because the constructor is private and out of make_shared's reach.
  return std::shared_ptr<Segmenter>(new Segmenter(std::move(impl)));
}

namespace {

// Word pieces of s as [start, end) offsets in UTF-16 units; spaces and
// punctuation (rule status "none") are left out.
std::vector<std::pair<int32_t, int32_t>> words(icu::BreakIterator& it, const icu::UnicodeString& s) {
  std::vector<std::pair<int32_t, int32_t>> out;
  // Must come first: a spare iterator was last set to another call's text.
  it.setText(s);
  int32_t a = it.first();
  for (int32_t b = it.next(); b != icu::BreakIterator::DONE; a = b, b = it.next())
    if (it.getRuleStatus() >= UBRK_WORD_NONE_LIMIT) out.emplace_back(a, b);
  return out;
}

std::string utf8(const icu::UnicodeString& s) {
  std::string out;
  s.toUTF8String(out);
  return out;
}

}  // namespace

std::vector<std::string> Segmenter::Tokens(std::string_view text) const {
  std::vector<std::string> out;
  if (text.empty()) return out;
  // Handed back to the spares on every way out.
  struct Lease {
    Impl& impl;
    std::unique_ptr<icu::BreakIterator> it;
    ~Lease() { impl.give(std::move(it)); }
  };
  // The second iterator starts empty and is taken only when a long CJK word turns up.
  Lease it{*impl_, impl_->take()}, sub{*impl_, nullptr};
  auto s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  for (auto [a, b] : words(*it.it, s)) {
    icu::UnicodeString w(s, a, b - a);
    int32_t runes = w.countChar32();
    if (runes >= 3 && isCJK(char32_t(w.char32At(0)))) {
      // The shorter dictionary words inside: a two- or three-rune piece is
      // one when the dictionary keeps it whole on its own.
      if (!sub.it) sub.it = impl_->take();
      // Lengths stop short of the word itself, which is added once after the loops. A four-rune
      // word tries three pairs, then two triples; a three-rune word tries its two pairs.
      for (int32_t len = 2; len <= 3 && len < runes; ++len) {
        for (int32_t i = 0; i + len <= runes; ++i) {
          // Converts rune positions to UTF-16 offsets, as a rune outside the basic plane takes two
          // units.
          int32_t from = w.moveIndex32(0, i), to = w.moveIndex32(from, len);
          icu::UnicodeString piece(w, from, to - from);
          auto pw = words(*sub.it, piece);
          // One piece spanning the whole string means ICU found no break inside it.
          if (pw.size() == 1 && pw[0].first == 0 && pw[0].second == piece.length()) out.push_back(utf8(piece));
        }
      }
    }
    out.push_back(utf8(w));
  }
  return out;
}

std::string SegmentText(const Segmenter* seg, std::string_view text) {
  if (!seg) return std::string(text);
  std::string out;
  for (const auto& t : seg->Tokens(text)) {
    if (!out.empty()) out += ' ';
    out += t;
  }
  return out;
}

// The fallback splits at blanks only, so punctuation stays attached to its word, whereas the
// segmenter drops it.
std::vector<std::string> QueryTokens(const Segmenter* seg, std::string_view query) {
  if (seg) return seg->Tokens(query);
  std::vector<std::string> out;
  auto r = decode(query);
  size_t i = 0;
  while (i < r.size()) {
    while (i < r.size() && isSpace(r[i])) ++i;
    size_t j = i;
    while (j < r.size() && !isSpace(r[j])) ++j;
    if (j > i) out.push_back(encode(r, i, j));
    i = j;
  }
  return out;
}

}  // namespace fl::search
