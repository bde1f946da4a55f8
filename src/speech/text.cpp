/*
 * Turns Markdown into plain speakable text and condenses long texts through a model-request
 * function that the pipeline is given. StripMarkdown hands one string through a chain of small
 * steps, each working on the output of the one before, so their order decides what is still
 * recognised. Many steps run on rewrite, with NextOf and RunEnd remembering the last scan; these
 * helpers view one input string and live for one step. TTSPipeline::Summarize sits on top: it
 * prepares the text, returns a short one at once, and otherwise calls the model with the prompt
 * from SystemPrompt and puts the answer through StripMarkdown unless Markdown is to be preserved.
 */
#include "speech/text.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/strings.h"

namespace fl::speech {

namespace {

constexpr size_t npos = std::string::npos;

// \s of the patterns: ASCII space, tab, line feed, form feed, carriage return.
bool isWS(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Looks at the input of the step, not at what has been written, so what follows a removed marker
// on the same line does not count as a new line start.
bool lineStart(std::string_view s, size_t i) { return i == 0 || s[i - 1] == '\n'; }

// The next position of c at or after from. Queries come with non-decreasing
// from, so the scans of one step stay linear in all.
class NextOf {
 public:
  NextOf(std::string_view s, char c) : s_(s), c_(c) {}
  size_t operator()(size_t from) {
    // A remembered npos stays valid for any later from, so a missing character costs one scan to
    // the end. Only a from that moves back, or passes the remembered hit, searches again.
    if (!init_ || from < from_ || (at_ != npos && at_ < from)) {
      at_ = s_.find(c_, from);
      init_ = true;
    }
    from_ = from;
    return at_;
  }

 private:
  std::string_view s_;
  char c_;
  size_t at_ = 0, from_ = 0;
  bool init_ = false;
};

// The end of the run of class characters that starts at i. A query inside
// the run last measured reuses it, so runs of blank lines, each of which is
// a line start, are measured once.
class RunEnd {
 public:
  RunEnd(std::string_view s, bool (*in)(char)) : s_(s), in_(in) {}
  size_t operator()(size_t i) {
    if (start_ != npos && i >= start_ && i < end_) return end_;
    size_t j = i;
    while (j < s_.size() && in_(s_[j])) j++;
    // An empty run is not stored, so the last real run stays available for later queries.
    if (j > i) start_ = i, end_ = j;
    return j;
  }

 private:
  std::string_view s_;
  bool (*in_)(char);
  size_t start_ = npos, end_ = 0;
};

// Runs a step over the text: at each position match(i) gives the end of a
// match starting there (npos for none) and writes its replacement.
template <class Match>
std::string rewrite(std::string_view s, Match match) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t end = match(i, out);
    if (end == npos) {
      out.push_back(s[i++]);
    } else {
      i = end;
    }
  }
  return out;
}

std::string trimmed(std::string_view s) { return TrimSpace(s); }

// The inner text of the first <tag>...</tag> of s; nullopt without one.
std::optional<std::string_view> firstElement(std::string_view s, std::string_view tag, size_t* after = nullptr) {
  // Tags are matched literally, without attributes or nesting: the element ends at the first
  // closing tag after the opening one.
  std::string open = "<" + std::string(tag) + ">", close = "</" + std::string(tag) + ">";
  size_t b = s.find(open);
  if (b == npos) return std::nullopt;
  size_t e = s.find(close, b + open.size());
  if (e == npos) return std::nullopt;
  // The offset just past the closing tag, relative to s. allElements passes a shortened view, so
  // it adds this to its own position instead of assigning it.
  if (after) *after = e + close.size();
  return s.substr(b + open.size(), e - b - open.size());
}

std::vector<std::string_view> allElements(std::string_view s, std::string_view tag) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t after = 0;
    auto el = firstElement(s.substr(pos), tag, &after);
    if (!el) break;
    out.push_back(*el);
    pos += after;
  }
  return out;
}

// "label — description" when the description adds something.
std::string optionText(const std::string& label, const std::string& desc) {
  if (!desc.empty() && desc != label) return label.empty() ? " — " + desc : label + " — " + desc;
  return label;
}

// Builds one sentence per item and joins them with a space. Question "Which?", header "DB", option
// "A" and option "B" described as "small" give "Which? (DB): A, B — small".
std::string askQuestionXML(const std::vector<std::string_view>& items) {
  std::string out;
  for (size_t n = 0; n < items.size(); n++) {
    std::string_view item = items[n];
    std::string line;
    if (auto q = firstElement(item, "question")) line = trimmed(*q);
    if (auto h = firstElement(item, "header"); h && !trimmed(*h).empty()) line += " (" + trimmed(*h) + ")";
    auto opts = allElements(item, "option");
    if (!opts.empty()) {
      line += ": ";
      for (size_t k = 0; k < opts.size(); k++) {
        std::string label, desc;
        if (auto l = firstElement(opts[k], "label")) label = trimmed(*l);
        if (auto d = firstElement(opts[k], "description")) desc = trimmed(*d);
        if (k) line += ", ";
        line += optionText(label, desc);
      }
    }
    if (n) out += " ";
    out += line;
  }
  return out;
}

std::string jsonString(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<std::string> askQuestionJSON(std::string_view inner) {
  // With exceptions switched off, bad input gives a discarded value, which is not an object and so
  // ends in nullopt below.
  auto j = nlohmann::json::parse(inner, nullptr, false);
  if (!j.is_object() || !j.contains("questions") || !j["questions"].is_array() || j["questions"].empty())
    return std::nullopt;
  std::string out;
  bool first = true;
  for (const auto& q : j["questions"]) {
    // One malformed question rejects the whole form, so flattenQuestions falls back to the raw
    // text without tags. A malformed option further down is merely skipped.
    if (!q.is_object()) return std::nullopt;
    std::string line = jsonString(q, "question");
    if (auto h = jsonString(q, "header"); !h.empty()) line += " (" + h + ")";
    if (q.contains("options") && q["options"].is_array() && !q["options"].empty()) {
      line += ": ";
      bool firstOpt = true;
      for (const auto& o : q["options"]) {
        if (!o.is_object()) continue;
        if (!firstOpt) line += ", ";
        firstOpt = false;
        line += optionText(jsonString(o, "label"), jsonString(o, "description"));
      }
    }
    if (!first) out += " ";
    first = false;
    out += line;
  }
  return out;
}

// Every tag </?[a-zA-Z][^>]*> removed.
std::string stripTags(std::string_view s) {
  // A letter must follow "<" or "</", so "a < b" is left alone here; the later tags step is
  // broader.
  NextOf gt(s, '>');
  return rewrite(s, [&](size_t i, std::string&) -> size_t {
    if (s[i] != '<') return npos;
    size_t j = i + 1;
    if (j < s.size() && s[j] == '/') j++;
    if (j >= s.size() || !std::isalpha(static_cast<unsigned char>(s[j]))) return npos;
    size_t k = gt(j + 1);
    return k == npos ? npos : k + 1;
  });
}

// Tries the XML items first, then JSON, and last keeps the raw text without its tags, so a form in
// neither shape still yields its words.
std::string flattenQuestions(std::string_view inner) {
  auto items = allElements(inner, "item");
  if (!items.empty()) return askQuestionXML(items);
  if (auto j = askQuestionJSON(inner)) return *j;
  return stripTags(inner);
}

// ---- the steps, in order ----

std::string unescape(std::string_view s) {
  static const std::string_view escapable = "\\`*_{}[]()#+-.!|~";
  return rewrite(s, [&](size_t i, std::string& out) -> size_t {
    if (s[i] != '\\' || i + 1 >= s.size() || escapable.find(s[i + 1]) == npos) return npos;
    out.push_back(s[i + 1]);
    // Both characters are consumed, so an emitted backslash cannot start another escape: two
    // backslashes and a star become one backslash and a star.
    return i + 2;
  });
}

std::string askQuestions(std::string_view s) {
  static const std::string_view open = "<ask-question>", close = "</ask-question>";
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t b = s.find(open, pos);
    size_t e = b == npos ? npos : s.find(close, b + open.size());
    // An opening tag without its closing tag ends the search, and everything from pos on is copied
    // unchanged.
    if (e == npos) break;
    out.append(s.substr(pos, b - pos));
    out += flattenQuestions(TrimSpaceView(s.substr(b + open.size(), e - b - open.size())));
    pos = e + close.size();
  }
  out.append(s.substr(pos));
  return out;
}

// A pair of delimiters with anything between (shortest): fenced code.
std::string fencedCode(std::string_view s) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t b = s.find("```", pos);
    size_t e = b == npos ? npos : s.find("```", b + 3);
    // A fence without a partner stays, together with the text after it; only complete pairs are
    // cut out, along with any language word behind the opening fence.
    if (e == npos) break;
    out.append(s.substr(pos, b - pos));
    pos = e + 3;
  }
  out.append(s.substr(pos));
  return out;
}

// ^\[\^[^\]]+\]:\s+.*$
std::string footnoteDefs(std::string_view s) {
  NextOf close(s, ']');
  RunEnd ws(s, isWS);
  return rewrite(s, [&](size_t i, std::string&) -> size_t {
    if (!lineStart(s, i) || s.compare(i, 2, "[^") != 0) return npos;
    size_t k = close(i + 2);
    if (k == npos || k == i + 2 || k + 1 >= s.size() || s[k + 1] != ':') return npos;
    // The whitespace may include line breaks, so a note that starts on the line after "[^1]:" is
    // removed too. The line break that ends the note stays.
    size_t w = ws(k + 2);
    if (w == k + 2) return npos;
    size_t nl = s.find('\n', w);
    return nl == npos ? s.size() : nl;
  });
}

bool isWSOrBar(char c) { return isWS(c) || c == '|'; }
bool isTableSep(char c) { return isWS(c) || c == '|' || c == ':' || c == '-'; }

// ^[\s|]*([-:]+[\s|:-]*)+$ : the match runs over the table characters to
// the last end of a line among them.
std::string tableSeparators(std::string_view s) {
  RunEnd lead(s, isWSOrBar), body(s, isTableSep);
  size_t memoEnd = npos, memoNL = npos;
  return rewrite(s, [&](size_t i, std::string&) -> size_t {
    if (!lineStart(s, i)) return npos;
    size_t a = lead(i);
    // After leading blanks and bars the first character must be a dash or colon, which lets
    // ordinary rows such as "| a | b |" through.
    if (a >= s.size() || (s[a] != '-' && s[a] != ':')) return npos;
    size_t b = body(a);
    if (b == s.size()) return b;
    // The run can spill into the next row, so the match backs up to the last line break in it. For
    // "|---|", a line break and "| x", the run ends at 8 on the "x", the break is at 5, and the
    // next row keeps its "| ". Line starts sharing one run reuse the backward search.
    if (b != memoEnd) memoEnd = b, memoNL = s.rfind('\n', b - 1);
    // A line break at or before a belongs to an earlier line. This is what spares a list line such
    // as "- item", whose run ends before the line does.
    if (memoNL == npos || memoNL <= a) return npos;
    return memoNL;
  });
}

std::string tags(std::string_view s) {
  NextOf gt(s, '>');
  return rewrite(s, [&](size_t i, std::string&) -> size_t {
    if (s[i] != '<') return npos;
    size_t k = gt(i + 1);
    // Anything non-empty up to the next ">" is removed, even across lines; a bare "<>" stays.
    if (k == npos || k == i + 1) return npos;
    return k + 1;
  });
}

bool isBullet(char c) { return c == '-' || c == '*' || c == '+'; }

// ^\s*[-*+]\s+ and, with checkbox, \[[ xX]\]\s* after it.
std::string listMarkers(std::string_view s, bool checkbox) {
  RunEnd ws(s, isWS);
  return rewrite(s, [&](size_t i, std::string&) -> size_t {
    if (!lineStart(s, i)) return npos;
    size_t j = ws(i);
    if (j >= s.size() || !isBullet(s[j])) return npos;
    size_t k = ws(j + 1);
    if (k == j + 1) return npos;
    // The plain form ends after the marker's whitespace. The checkbox form goes on to require "[
    // ]", "[x]" or "[X]" and otherwise leaves the line for the plain pass.
    if (!checkbox) return k;
    if (k + 2 >= s.size() || s[k] != '[' || s[k + 2] != ']') return npos;
    char m = s[k + 1];
    if (m != ' ' && m != 'x' && m != 'X') return npos;
    return ws(k + 3);
  });
}

// ^\s*\d+\.\s+
std::string numberedMarkers(std::string_view s) {
  RunEnd ws(s, isWS), digits(s, isDigit);
  return rewrite(s, [&](size_t i, std::string&) -> size_t {
    if (!lineStart(s, i)) return npos;
    size_t j = ws(i);
    size_t d = digits(j);
    if (d == j || d >= s.size() || s[d] != '.') return npos;
    // Whitespace after the dot is required, so "12. Buy" becomes "Buy" while "3.5 km" keeps its
    // number.
    size_t k = ws(d + 1);
    return k == d + 1 ? npos : k;
  });
}

// ^>\s?
std::string quoteMarkers(std::string_view s) {
  return rewrite(s, [&](size_t i, std::string&) -> size_t {
    if (!lineStart(s, i) || s[i] != '>') return npos;
    return i + 1 < s.size() && isWS(s[i + 1]) ? i + 2 : i + 1;
  });
}

// open + [^c]+ + close, where open and close are `n` copies of c; the
// content is kept (or handed to keep, which writes what stays).
bool repeated(std::string_view s, size_t i, char c, size_t n) {
  // The length check comes first so that the loop cannot read past the end of the view.
  if (i + n > s.size()) return false;
  for (size_t k = 0; k < n; k++)
    if (s[i + k] != c) return false;
  return true;
}

template <class Keep>
std::string delimited(std::string_view s, char c, size_t n, Keep keep) {
  NextOf next(s, c);
  return rewrite(s, [&](size_t i, std::string& out) -> size_t {
    if (!repeated(s, i, c, n)) return npos;
    size_t k = next(i + n);
    // k is the very next c, so the content can never contain c itself: "**a*b**" does not match
    // with n = 2. Empty content, as in "****", does not match either.
    if (k == npos || k == i + n || !repeated(s, k, c, n)) return npos;
    keep(s.substr(i + n, k - i - n), out);
    return k + n;
  });
}

std::string keepInner(std::string_view s, char c, size_t n) {
  return delimited(s, c, n, [](std::string_view inner, std::string& out) { out.append(inner); });
}

// ^#{1,6}\s+
std::string headings(std::string_view s) {
  RunEnd ws(s, isWS);
  return rewrite(s, [&](size_t i, std::string&) -> size_t {
    if (!lineStart(s, i)) return npos;
    size_t j = i;
    while (j < s.size() && j - i < 6 && s[j] == '#') j++;
    // "#tag" and seven marks in a row are not headings, as no whitespace follows within six marks.
    // Their "#" goes in the final removeChars and the words stay.
    if (j == i || j >= s.size() || !isWS(s[j])) return npos;
    return ws(j);
  });
}

// [text](address), with keepText false for images (the "!" before it).
std::string links(std::string_view s, bool image) {
  NextOf close(s, ']'), paren(s, ')');
  return rewrite(s, [&](size_t i, std::string& out) -> size_t {
    size_t b = i;
    if (image) {
      if (s[i] != '!') return npos;
      b = i + 1;
    }
    if (b >= s.size() || s[b] != '[') return npos;
    size_t k = close(b + 1);
    // An image may have an empty description, since its text is dropped anyway; a link needs text
    // to leave behind.
    if (k == npos || (!image && k == b + 1) || k + 1 >= s.size() || s[k + 1] != '(') return npos;
    size_t p = paren(k + 2);
    if (p == npos || p == k + 2) return npos;
    if (!image) out.append(s.substr(b + 1, k - b - 1));
    return p + 1;
  });
}

bool isRule(char c) { return c == '-' || c == '*' || c == '_'; }

// ^[-*_]{3,}\s*$
std::string rules(std::string_view s) {
  RunEnd run(s, isRule), ws(s, isWS);
  return rewrite(s, [&](size_t i, std::string&) -> size_t {
    if (!lineStart(s, i)) return npos;
    size_t r = run(i);
    if (r - i < 3) return npos;
    size_t w = ws(r);
    if (w == s.size()) return w;
    if (w == r) return npos;
    // Backs up to the last line break in the trailing whitespace, so the next line keeps its
    // indentation. "***", two line breaks and "Next" leave one line break and "Next". Without a
    // line break after the run, as in "--- text", there is no match.
    size_t nl = s.rfind('\n', w - 1);
    return nl == npos || nl < r ? npos : nl;
  });
}

// \[\^[^\]]+\]
std::string footnoteRefs(std::string_view s) {
  NextOf close(s, ']');
  return rewrite(s, [&](size_t i, std::string&) -> size_t {
    if (s.compare(i, 2, "[^") != 0) return npos;
    size_t k = close(i + 2);
    return k == npos || k == i + 2 ? npos : k + 1;
  });
}

// The cast matters for UTF-8 text: bytes from 0x80 up may be negative as char, and isalnum is
// undefined for such values.
bool isShortcode(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '+' || c == '-'; }

// :[a-zA-Z0-9_+-]+:
std::string emoji(std::string_view s) {
  RunEnd run(s, isShortcode);
  return rewrite(s, [&](size_t i, std::string&) -> size_t {
    if (s[i] != ':') return npos;
    size_t k = run(i + 1);
    return k == i + 1 || k >= s.size() || s[k] != ':' ? npos : k + 1;
  });
}

bool notWS(char c) { return !isWS(c); }

// https?://\S+
std::string webAddresses(std::string_view s) {
  RunEnd run(s, notWS);
  return rewrite(s, [&](size_t i, std::string&) -> size_t {
    size_t j;
    if (s.compare(i, 7, "http://") == 0) j = i + 7;
    else if (s.compare(i, 8, "https://") == 0) j = i + 8;
    else return npos;
    // The run goes on to the next whitespace, so punctuation directly behind an address is removed
    // with it.
    size_t k = run(j);
    return k == j ? npos : k;
  });
}

// \n{3,} -> \n\n
std::string blankLines(std::string_view s) {
  return rewrite(s, [&](size_t i, std::string& out) -> size_t {
    if (s[i] != '\n') return npos;
    size_t j = i;
    while (j < s.size() && s[j] == '\n') j++;
    // Runs of one or two line breaks are copied whole, so that the scan moves past them in one go.
    if (j - i < 3) {
      out.append(j - i, '\n');
      return j;
    }
    out += "\n\n";
    return j;
  });
}

// Works byte by byte, so set must be ASCII; the bytes of a multi-byte UTF-8 character then never
// match and it stays whole.
std::string removeChars(std::string_view s, std::string_view set) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (set.find(c) == npos) out.push_back(c);
  return out;
}

}  // namespace

std::string LastRunes(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = s.size(); i > 0; i--) {
    // Continuation bytes (10xxxxxx) are not counted, so the cut falls on the start of a code
    // point: for "aé" and n = 1 the last byte is skipped and "é" is returned. With n = 0 the count
    // never matches and the whole text comes back.
    if ((static_cast<unsigned char>(s[i - 1]) & 0xC0) != 0x80 && ++count == n) return std::string(s.substr(i - 1));
  }
  return std::string(s);
}

std::string StripMarkdown(std::string_view text, int64_t inlineCodeMaxLen) {
  // Each step returns a new string, so its view of s stays valid until the assignment. Unescaping
  // first means later steps see the bare characters: "\*a\*" becomes "*a*" here and "a" further
  // down.
  std::string s = unescape(text);
  // Must come before the tags step, which would erase the markup that the question forms are read
  // from.
  s = askQuestions(s);
  s = fencedCode(s);
  // Definitions go before references; the other way round, footnoteRefs would take "[^1]" and
  // leave ": note" to be spoken.
  s = footnoteDefs(s);
  s = tableSeparators(s);
  s = tags(s);
  // Checkbox items go first, because the plain pass would take only "- " from "- [x] Done" and
  // leave "[x] Done".
  s = listMarkers(s, true);
  s = listMarkers(s, false);
  s = numberedMarkers(s);
  s = quoteMarkers(s);
  s = keepInner(s, '~', 2);
  // Length is counted in code points: with a limit of 100, a span of 100 keeps its text and one of
  // 101 disappears entirely.
  s = delimited(s, '`', 1, [&](std::string_view inner, std::string& out) {
    if (int64_t(RuneCount(inner)) <= inlineCodeMaxLen) out.append(inner);
  });
  // Double markers go before single ones. A single pass over "**a**" would match only the inner
  // pair and leave "*a*".
  s = keepInner(s, '*', 2);
  s = keepInner(s, '_', 2);
  s = keepInner(s, '*', 1);
  s = keepInner(s, '_', 1);
  s = headings(s);
  // Images go before links, or "![alt](u)" would become "!alt". Both go before webAddresses, whose
  // run to the next whitespace would swallow the closing bracket and break the pattern.
  s = links(s, true);
  s = links(s, false);
  s = rules(s);
  s = footnoteRefs(s);
  s = emoji(s);
  s = removeChars(s, "|");
  s = webAddresses(s);
  // Runs after the steps that empty whole lines, so the gaps they leave are closed up too.
  s = blankLines(s);
  // Sweeps up markers that no pattern paired, such as a lone backtick. The underscore is not in
  // the set, so an unpaired one stays.
  s = removeChars(s, "\\#*~`|");
  return TrimSpace(s);
}

std::string LanguageName(const std::string& codeOrName) {
  static const struct {
    const char *two, *three, *name;
  } table[] = {
      {"ar", "ara", "Arabic"},   {"de", "deu", "German"},     {"en", "eng", "English"}, {"es", "spa", "Spanish"},
      {"fr", "fra", "French"},   {"it", "ita", "Italian"},    {"ja", "jpn", "Japanese"}, {"ko", "kor", "Korean"},
      {"pt", "por", "Portuguese"}, {"ru", "rus", "Russian"}, {"zh", "cmn", "Chinese"},
  };
  // Only a lowered copy is compared, so an unknown value is returned with its own spelling: "JPN"
  // gives "Japanese", while "en-US" stays "en-US". An empty string stays empty, which SystemPrompt
  // relies on.
  std::string lower = codeOrName;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& row : table) {
    std::string name = row.name;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == row.two || lower == row.three || lower == name) return row.name;
  }
  return codeOrName;
}

PreparedText PrepareTextForSummarization(std::string_view text, bool preserveMarkdown, const TextLimits& limits) {
  std::string s = preserveMarkdown ? std::string(text) : StripMarkdown(text, limits.inlineCodeMaxLen);
  // Counted after stripping, so 350 characters of Markdown that shrink to 280 need no model.
  size_t n = RuneCount(s);
  if (n < 300) return {std::move(s), false};
  // A limit of zero or less turns the cut off. Otherwise the end of the text is kept, not its
  // beginning.
  if (limits.maxSummarizeRunes > 0 && n > size_t(limits.maxSummarizeRunes))
    s = LastRunes(s, size_t(limits.maxSummarizeRunes));
  return {std::move(s), true};
}

// SystemPrompt appends the output language, so this text names none. Rule 7 matters because
// PrepareTextForSummarization may cut a long text in the middle of a sentence.
const char* const kSpokenSummaryPrompt =
    "You are a text condenser for TTS voice playback. Your job is to faithfully condense the given text into "
    "natural spoken language that can be read aloud as-is.\n"
    "\n"
    "Core principle: Preserve the original meaning and tone exactly. You are condensing, not responding — never "
    "add your own opinions, commentary, or conversational replies. The output should sound like the original "
    "author speaking concisely, not like someone chatting about the content.\n"
    "\n"
    "Rules:\n"
    "1. Preserve all key information, conclusions, and important details from the original text. Do not bias "
    "toward only the end — retain substance throughout.\n"
    "2. Omit code, commands, file paths, config values, and technical syntax that cannot be read aloud "
    "naturally.\n"
    "3. Omit intermediate step-by-step reasoning, verbose explanations, and redundant repetition — but keep the "
    "essential points they lead to.\n"
    "4. Use natural spoken language. Plain text only — no markdown, no formatting.\n"
    "5. No meta-phrases like \"In summary\", \"The answer is\", or \"Here's what was said.\"\n"
    "6. Ignore XML/HTML tags, schedule proposals, tool-call artifacts, and UI labels.\n"
    "7. Drop any fragmented or incoherent text caused by truncation — output only fluent, complete content.\n"
    "8. Maintain the original author's stance and intent. If the original is neutral/explanatory, stay neutral. "
    "If it makes a claim, preserve that claim faithfully.";

std::string TTSPipeline::SystemPrompt(const std::string& language) const {
  std::string name = LanguageName(language);
  // Without a language (the chat's own summaries) the model keeps the
  // original's language instead of being told to translate into nothing.
  if (name.empty()) return basePrompt_ + "\n\nOutput in the same language as the original text.";
  // An unknown language is put in as it was given; "ja" yields "Output in Japanese. Translate any
  // non-Japanese content first".
  return basePrompt_ + "\n\nOutput in " + name + ". Translate any non-" + name +
         " content first (keep proper nouns, variable names, and commands in their original form).";
}

Result<std::string> TTSPipeline::Summarize(const ContextPtr& ctx, const std::string& text,
                                           const std::string& language) const {
  auto prepared = PrepareTextForSummarization(text, preserve_, limits_);
  // Short text is returned as prepared, without a request, and is therefore neither condensed nor
  // translated.
  if (!prepared.needsModel) return prepared.text;
  std::string system = SystemPrompt(language);
  auto first = pass_(ctx, prepared.text, system, 1);
  // A failed first pass is the result of the whole call; the prepared text is not used in its
  // place.
  if (!first) return first;
  std::string result = std::move(*first);
  // This counts bytes, not characters: Japanese at three bytes each passes the mark at 1334
  // characters. The second pass condenses the first answer, not the source text, and its result is
  // accepted at any length.
  if (result.size() > 4000) {
    if (auto second = pass_(ctx, result, system, 2)) result = std::move(*second);
  }
  // The model may answer in Markdown despite the prompt, so its answer is stripped like the input
  // was.
  if (!preserve_) result = StripMarkdown(result, limits_.inlineCodeMaxLen);
  return result;
}

}  // namespace fl::speech
