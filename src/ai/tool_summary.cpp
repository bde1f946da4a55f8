/*
 * Derives the display texts of a tool call from its name and JSON input. The templates in the
 * unnamed namespaces hold each rule once, and the exported overloads apply them to both JSON
 * types. An event's raw input is parsed first and becomes a null pointer when it is empty, does
 * not parse or is not an object, so the extractors must accept null and answer with empty strings.
 * Texts used as a summary pass through truncateStr, while display names and file paths are
 * returned at full length.
 */
#include "ai/tool_summary.h"

#include <algorithm>
#include <cctype>

namespace fl::ai {

using nlohmann::json;

namespace {

// Counted in code points, not bytes: 200 four-byte characters make a summary of 800 bytes.
constexpr size_t kSummaryChars = 200;

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the byte
// at s[i] does not start a valid sequence (overlong forms, surrogates and
// values past U+10FFFF are invalid).
size_t utf8SeqLen(std::string_view s, size_t i) {
  unsigned char c = s[i];
  if (c < 0x80) return 1;
  size_t n;
  uint32_t cp;
  // Lead bytes C0 and C1 could only start overlong forms and F5 upwards exceeds U+10FFFF, so they
  // fall through to 0. For E2 82 AC, cp starts as 2, becomes 0x82 and ends as 0x20AC.
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // Two-byte sequences need no such check, because a lead of at least C2 already gives 0x80 or
  // more.
  if (n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return n;
}

// The result points into the input, so it is valid only while that object lives unchanged.
template <class J>
const J* textValue(const J* input, const char* key) {
  if (!input || !input->is_object()) return nullptr;
  auto it = input->find(key);
  if (it == input->end() || !it->is_string()) return nullptr;
  return &*it;
}

// A missing key, a value that is not a string and an empty string all give "", so callers can
// simply try their next choice.
template <class J>
std::string nonEmptyText(const J* input, const char* key) {
  const J* v = textValue(input, key);
  return v ? v->template get<std::string>() : std::string();
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower((unsigned char)c));
  return out;
}

struct SummaryField {
  const char* key;
  bool pathLike;
};
// The order is the priority: the first key with non-empty text wins. With both "command" and
// "path" present, the command is shown.
constexpr SummaryField kSummaryFields[] = {
    {"description", false}, {"file_path", true}, {"command", false}, {"pattern", false},
    {"query", false},       {"url", false},      {"skill", false},   {"path", true},
};

}  // namespace

std::string truncateStr(std::string_view text) {
  size_t count = 0, i = 0;
  while (i < text.size() && count < kSummaryChars) {
    size_t n = utf8SeqLen(text, i);
    i += n ? n : 1;
    ++count;
  }
  // Text that fits is returned byte for byte, invalid bytes included; replacement happens only on
  // a cut.
  if (i >= text.size()) return std::string(text);
  // A cut is made: keep the first 200 characters, invalid bytes replaced.
  std::string out;
  out.reserve(i + 16);
  // This repeats the steps of the counting loop, so k lands exactly on i and no sequence is split.
  for (size_t k = 0; k < i;) {
    size_t n = utf8SeqLen(text, k);
    if (n) {
      out.append(text.substr(k, n));
      k += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++k;
    }
  }
  return out;
}

std::string baseName(std::string_view path) {
  std::string p(path);
  // Separators are unified and trailing ones dropped before the search; otherwise "a/b/" would
  // give an empty name instead of "b". A path of separators alone gives "".
  std::replace(p.begin(), p.end(), '\\', '/');
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (p.empty()) return "";
  auto pos = p.rfind('/');
  return pos == std::string::npos ? p : p.substr(pos + 1);
}

namespace {

template <class J>
std::string askSummary(const J& input) {
  if (!input.is_object()) return "";
  auto qs = input.find("questions");
  // The emptiness test must come before [0], since indexing past the end of a const JSON array is
  // undefined.
  if (qs == input.end() || !qs->is_array() || qs->empty() || !(*qs)[0].is_object()) return "";
  const J& first = (*qs)[0];
  for (const char* key : {"header", "question"}) {
    std::string v = nonEmptyText(&first, key);
    if (!v.empty()) return truncateStr(v);
  }
  return "";
}

template <class J>
std::string summary(std::string_view name, const J* input) {
  if (!input || !input->is_object()) return "";
  std::string lname = lower(name);
  if (lname == "askuserquestion") return askSummary(*input);
  for (const auto& f : kSummaryFields) {
    std::string v = nonEmptyText(input, f.key);
    if (!v.empty()) return truncateStr(f.pathLike ? baseName(v) : v);
  }
  if (lname == "agent") {
    std::string p = nonEmptyText(input, "prompt");
    if (!p.empty()) return truncateStr(p);
  }
  // Empty strings count as present here, unlike in the rules above. Paths "a/x" and "b/y" give "x
  // → y".
  const J* src = textValue(input, "src_path");
  const J* dst = textValue(input, "dst_path");
  if (src && dst)
    return truncateStr(baseName(src->template get<std::string>()) + " → " +
                       baseName(dst->template get<std::string>()));
  const J* first = nullptr;
  const std::string* firstKey = nullptr;
  // An ordered_json iterates in insertion order, so the lowest key has to be searched for.
  // {"z":"1","b":"2","a":3} gives "2", as the number under "a" is skipped.
  for (auto it = input->begin(); it != input->end(); ++it) {
    if (!it->is_string()) continue;
    if (!firstKey || it.key() < *firstKey) {
      firstKey = &it.key();
      first = &*it;
    }
  }
  return first ? truncateStr(first->template get<std::string>()) : "";
}

template <class J>
std::string displayName(std::string_view name, const J* input) {
  if (!input || !input->is_object() || lower(name) != "agent") return "";
  return nonEmptyText(input, "subagent_type");
}

template <class J>
std::string filePath(const J* input) {
  std::string fp = nonEmptyText(input, "file_path");
  if (!fp.empty()) return fp;
  if (const J* p = textValue(input, "path")) return p->template get<std::string>();
  return "";
}

}  // namespace

std::string ExtractSummary(std::string_view name, const json* input) { return summary(name, input); }
std::string ExtractSummary(std::string_view name, const nlohmann::ordered_json* input) { return summary(name, input); }
std::string ExtractDisplayName(std::string_view name, const json* input) { return displayName(name, input); }
std::string ExtractDisplayName(std::string_view name, const nlohmann::ordered_json* input) {
  return displayName(name, input);
}
std::string ExtractFilePath(const json* input) { return filePath(input); }
std::string ExtractFilePath(const nlohmann::ordered_json* input) { return filePath(input); }

ToolCallMeta ExtractToolCallMetaFromInput(const std::string& name, const std::string& id, const json* input) {
  // The values are matched by position, so their order must follow the member order of
  // ToolCallMeta.
  return ToolCallMeta{id, ExtractSummary(name, input), ExtractDisplayName(name, input), ExtractFilePath(input)};
}
ToolCallMeta ExtractToolCallMetaFromInput(const std::string& name, const std::string& id,
                                          const nlohmann::ordered_json* input) {
  return ToolCallMeta{id, ExtractSummary(name, input), ExtractDisplayName(name, input), ExtractFilePath(input)};
}

ToolCallMeta ExtractToolCallMeta(const StreamEvent& ev) {
  if (!ev.Tool) return {};
  // Declared outside the block because the pointer passed on below refers to it.
  json input;
  const json* in = nullptr;
  if (!ev.Tool->Input.empty()) {
    input = json::parse(ev.Tool->Input, nullptr, false);
    if (!input.is_discarded() && input.is_object()) in = &input;
  }
  return ExtractToolCallMetaFromInput(ev.Tool->Name, ev.Tool->ID, in);
}

}  // namespace fl::ai
