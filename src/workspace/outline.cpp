/*
 * Turns one file's text into outline symbols. ExtractSymbols picks the language from the file
 * name's extension and sends markdown to a plain line scan. Other languages go to a Tagger, which
 * parses the text with tree-sitter, runs the grammar's tags query over the tree and filters the
 * matches by predicates decoded when the tagger was built. The resulting tags become symbols with
 * a kind, a level and line numbers from 1. Taggers sit in a process-wide map behind one mutex, and
 * each has a mutex of its own that lets one run proceed at a time.
 */
#include "workspace/outline.h"

#include <tree_sitter/api.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "core/strings.h"
#include "log/log.h"
#include "workspace/outline_grammars.h"

namespace fl::workspace {

namespace {

// Cuts the directory part off first, so a dot in a folder name does not count: "v1.2/README" gives
// "" and "src/Main.PY" gives ".py". Only ASCII letters are lowered, which leaves the bytes of
// UTF-8 names alone and does not depend on the locale.
std::string lowerExt(const std::string& name) {
  auto slash = name.rfind('/');
  std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  std::string ext = base.substr(dot);
  for (auto& c : ext) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ext;
}

// A predicate of a query pattern, evaluated on each match: the C runtime
// parses them but leaves their meaning to the caller.
struct Predicate {
  enum Op { Eq, NotEq, Match, NotMatch, AnyOf } op;
  // Capture ids of the query, compared with the index of each capture in a match.
  uint32_t capture = 0;
  bool otherIsCapture = false;
  uint32_t otherCapture = 0;
  std::string text;               // literal of #eq? / #not-eq?
  std::vector<std::string> set;   // #any-of?, and the words of #match? / #not-match?
};

// Copies the bytes a node covers. Offsets outside the text or in the wrong order give "", so
// substr can't throw.
std::string nodeText(TSNode n, std::string_view src) {
  uint32_t a = ts_node_start_byte(n), b = ts_node_end_byte(n);
  if (a > src.size() || b > src.size() || b < a) return "";
  return std::string(src.substr(a, b - a));
}

// A compiled tags query with its decoded predicates. Build fills both before the object is shared,
// and Run only reads them afterwards.
class Tagger {
 public:
  // Gives nullptr with err set when the query does not compile or a predicate has an unsupported
  // form; dropping the half-built object then frees its query. The query text must not be null,
  // which getOrCreateTagger checks beforehand.
  static std::shared_ptr<Tagger> Build(const GrammarInfo& g, std::string* err) {
    auto t = std::shared_ptr<Tagger>(new Tagger());
    t->lang_ = g.language();
    uint32_t errOffset = 0;
    TSQueryError errType = TSQueryErrorNone;
    std::string_view q = g.tagsQuery;
    t->query_ = ts_query_new(t->lang_, q.data(), uint32_t(q.size()), &errOffset, &errType);
    if (!t->query_) {
      *err = "tags query error " + std::to_string(int(errType)) + " at offset " + std::to_string(errOffset);
      return nullptr;
    }
    uint32_t patterns = ts_query_pattern_count(t->query_);
    // Sized before the loop because parsePredicates appends to the slot of its pattern.
    t->predicates_.resize(patterns);
    for (uint32_t p = 0; p < patterns; p++) {
      if (!t->parsePredicates(p, err)) return nullptr;
    }
    return t;
  }
  ~Tagger() {
    if (query_) ts_query_delete(query_);
  }

  // Name offsets are bytes and come from the name node; rows count from 0 and come from the node
  // of the whole definition or reference.
  struct Tag {
    std::string capture;  // "definition.function", "reference.call", ...
    std::string name;
    uint32_t nameStart = 0, nameEnd = 0;
    uint32_t startRow = 0, endRow = 0;
    uint32_t pattern = 0;
  };

  // One tagging call at a time per tagger. nullopt when the work passed
  // the deadline (parsing and the query both give up then).
  std::optional<std::vector<Tag>> Run(std::string_view src, std::chrono::steady_clock::time_point deadline) {
    // The caller fixes the deadline before this lock is taken, so time spent waiting for another
    // run of the same language counts against it.
    std::lock_guard lk(mu_);
    std::vector<Tag> tags;
    std::unique_ptr<TSParser, void (*)(TSParser*)> parser(ts_parser_new(), ts_parser_delete);
    // Refused when the grammar's ABI version does not fit the library; the answer is then an empty
    // list, not nullopt.
    if (!ts_parser_set_language(parser.get(), lang_)) return tags;
    TSInput input{};
    input.payload = &src;
    input.encoding = TSInputEncodingUTF8;
    // Hands the parser everything from the asked byte to the end in one piece, without copying. A
    // read length of 0 marks the end of the text.
    input.read = [](void* payload, uint32_t byte, TSPoint, uint32_t* read) -> const char* {
      auto* text = static_cast<std::string_view*>(payload);
      if (byte >= text->size()) {
        *read = 0;
        return "";
      }
      *read = uint32_t(text->size() - byte);
      return text->data() + byte;
    };
    TSParseOptions parseOpts{};
    parseOpts.payload = &deadline;
    // Returning true makes the parser stop and give no tree.
    parseOpts.progress_callback = [](TSParseState* st) {
      return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point*>(st->payload);
    };
    std::unique_ptr<TSTree, void (*)(TSTree*)> tree(
        ts_parser_parse_with_options(parser.get(), nullptr, input, parseOpts), ts_tree_delete);
    // A missing tree means a timeout only if the deadline has passed; otherwise the result is an
    // empty list.
    if (!tree) return std::chrono::steady_clock::now() > deadline ? std::nullopt : std::optional(tags);
    std::unique_ptr<TSQueryCursor, void (*)(TSQueryCursor*)> cursor(ts_query_cursor_new(), ts_query_cursor_delete);
    TSQueryCursorOptions queryOpts{};
    queryOpts.payload = &deadline;
    queryOpts.progress_callback = [](TSQueryCursorState* st) {
      return std::chrono::steady_clock::now() > *static_cast<std::chrono::steady_clock::time_point*>(st->payload);
    };
    ts_query_cursor_exec_with_options(cursor.get(), query_, ts_tree_root_node(tree.get()), &queryOpts);
    TSQueryMatch m;
    while (ts_query_cursor_next_match(cursor.get(), &m)) {
      if (!matches(m, src)) continue;
      const TSNode* nameNode = nullptr;
      const TSNode* defNode = nullptr;
      std::string kindCapture;
      // The first "name" capture wins, while the last definition or reference capture does. Other
      // captures, such as doc comments, are passed over, and a match lacking either of the two
      // gives no tag.
      for (uint16_t i = 0; i < m.capture_count; i++) {
        uint32_t len = 0;
        const char* cptr = ts_query_capture_name_for_id(query_, m.captures[i].index, &len);
        std::string_view cname(cptr, len);
        if (cname == "name") {
          if (!nameNode) nameNode = &m.captures[i].node;
        } else if (cname.rfind("definition.", 0) == 0 || cname.rfind("reference.", 0) == 0) {
          defNode = &m.captures[i].node;
          kindCapture = std::string(cname);
        }
      }
      if (!nameNode || !defNode) continue;
      Tag t;
      // References are kept here and take part in the removal of duplicates below, so a reference
      // from an earlier pattern displaces a definition on the same name node. ExtractSymbols drops
      // them later.
      t.capture = kindCapture;
      t.name = nodeText(*nameNode, src);
      t.nameStart = ts_node_start_byte(*nameNode);
      t.nameEnd = ts_node_end_byte(*nameNode);
      t.startRow = ts_node_start_point(*defNode).row;
      t.endRow = ts_node_end_point(*defNode).row;
      t.pattern = m.pattern_index;
      tags.push_back(std::move(t));
    }
    // One tag per name node, the earliest pattern winning, in the order of
    // the names in the text.
    std::sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) {
      return std::tie(a.nameEnd, a.nameStart, a.pattern) < std::tie(b.nameEnd, b.nameStart, b.pattern);
    });
    tags.erase(std::unique(tags.begin(), tags.end(),
                           [](const Tag& a, const Tag& b) { return a.nameEnd == b.nameEnd && a.nameStart == b.nameStart; }),
               tags.end());
    // A cursor stopped by its callback ends the loop just as a finished one does. This check keeps
    // a partial list from passing as a full one.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    return tags;
  }

 private:
  Tagger() = default;

  // Decodes the flat step list of one pattern, in which a Done step closes each predicate. For
  // #eq? with a capture and a string the steps are String, Capture, String, Done: i is 0, end is
  // 3, end - i is 3 counting the operator, and the next predicate starts at 4.
  bool parsePredicates(uint32_t pattern, std::string* err) {
    uint32_t steps = 0;
    const TSQueryPredicateStep* s = ts_query_predicates_for_pattern(query_, pattern, &steps);
    auto str = [&](uint32_t id) {
      uint32_t len = 0;
      const char* v = ts_query_string_value_for_id(query_, id, &len);
      return std::string(v, len);
    };
    for (uint32_t i = 0; i < steps;) {
      uint32_t end = i;
      while (end < steps && s[end].type != TSQueryPredicateStepTypeDone) end++;
      if (end > i && s[i].type == TSQueryPredicateStepTypeString) {
        std::string op = str(s[i].value_id);
        // Checks the bound before the type, so a predicate with too few arguments is reported, not
        // read past its end.
        auto argIs = [&](uint32_t k, TSQueryPredicateStepType t) { return i + k < end && s[i + k].type == t; };
        Predicate p{};
        bool known = true;
        if (op == "eq?" || op == "not-eq?") {
          p.op = op == "eq?" ? Predicate::Eq : Predicate::NotEq;
          if (!argIs(1, TSQueryPredicateStepTypeCapture) || end - i != 3) {
            *err = "#" + op + " needs a capture and one argument";
            return false;
          }
          p.capture = s[i + 1].value_id;
          if (s[i + 2].type == TSQueryPredicateStepTypeCapture) {
            p.otherIsCapture = true;
            p.otherCapture = s[i + 2].value_id;
          } else {
            p.text = str(s[i + 2].value_id);
          }
        } else if (op == "match?" || op == "not-match?") {
          p.op = op == "match?" ? Predicate::Match : Predicate::NotMatch;
          if (!argIs(1, TSQueryPredicateStepTypeCapture) || !argIs(2, TSQueryPredicateStepTypeString) || end - i != 3) {
            *err = "#" + op + " needs a capture and a pattern";
            return false;
          }
          p.capture = s[i + 1].value_id;
          // Decoded once at build time, so a match costs only string comparisons. A pattern of
          // another form fails the whole tagger instead of being ignored, which would let wrong
          // names through.
          auto words = WholeWordAlternatives(str(s[i + 2].value_id));
          if (!words) {
            *err = "#" + op + " pattern: only ^(word|word...)$ is supported";
            return false;
          }
          p.set = std::move(*words);
        } else if (op == "any-of?") {
          p.op = Predicate::AnyOf;
          if (!argIs(1, TSQueryPredicateStepTypeCapture)) {
            *err = "#any-of? needs a capture";
            return false;
          }
          p.capture = s[i + 1].value_id;
          for (uint32_t k = i + 2; k < end; k++) p.set.push_back(str(s[k].value_id));
        } else {
          // Directives ("strip!", "select-adjacent!", "set!") shape doc
          // comments and properties, which the outline does not use.
          known = false;
        }
        if (known) predicates_[pattern].push_back(std::move(p));
      }
      i = end + 1;
    }
    return true;
  }

  // Every predicate holds for every node of its capture (vacuously for a
  // quantified capture that matched nothing).
  bool matches(const TSQueryMatch& m, std::string_view src) const {
    for (const auto& p : predicates_[m.pattern_index]) {
      std::string other;
      if (p.otherIsCapture) {
        bool found = false;
        // When the other capture holds several nodes, the first one supplies the text to compare
        // with.
        for (uint16_t i = 0; i < m.capture_count && !found; i++) {
          if (m.captures[i].index == p.otherCapture) {
            other = nodeText(m.captures[i].node, src);
            found = true;
          }
        }
        // With nothing to compare against, the predicate counts as fulfilled.
        if (!found) continue;
      }
      for (uint16_t i = 0; i < m.capture_count; i++) {
        if (m.captures[i].index != p.capture) continue;
        std::string text = nodeText(m.captures[i].node, src);
        bool ok = true;
        switch (p.op) {
          case Predicate::Eq: ok = text == (p.otherIsCapture ? other : p.text); break;
          case Predicate::NotEq: ok = text != (p.otherIsCapture ? other : p.text); break;
          case Predicate::Match: ok = std::find(p.set.begin(), p.set.end(), text) != p.set.end(); break;
          case Predicate::NotMatch: ok = std::find(p.set.begin(), p.set.end(), text) == p.set.end(); break;
          case Predicate::AnyOf: ok = std::find(p.set.begin(), p.set.end(), text) != p.set.end(); break;
        }
        if (!ok) return false;
      }
    }
    return true;
  }

  std::mutex mu_;
  const TSLanguage* lang_ = nullptr;
  // Owned, and freed by the destructor; null when the query did not compile.
  TSQuery* query_ = nullptr;
  // Indexed by the pattern index that a match carries.
  std::vector<std::vector<Predicate>> predicates_;
};

// Built once per language and process; a failed build is retried by the
// next request.
std::mutex gTaggersMu;
// Entries are not removed, so a tagger stays for the life of the process.
std::map<std::string, std::shared_ptr<Tagger>> gTaggers;

// The lock is released while the query compiles, so requests for other languages are not held up.
// Two first requests for one language may both build; the later one replaces the entry, and the
// shared_ptr keeps the earlier one alive for its user.
std::shared_ptr<Tagger> getOrCreateTagger(const std::string& lang, std::string* err) {
  {
    std::lock_guard lk(gTaggersMu);
    if (auto it = gTaggers.find(lang); it != gTaggers.end()) return it->second;
  }
  const GrammarInfo* g = nullptr;
  for (const auto& row : CompiledGrammars()) {
    if (lang == row.name) g = &row;
  }
  // Leaves err empty, which tells the caller that the language simply has no tags query and
  // nothing needs logging.
  if (!g || !g->tagsQuery || !*g->tagsQuery) return nullptr;
  auto t = Tagger::Build(*g, err);
  if (!t) return nullptr;
  std::lock_guard lk(gTaggersMu);
  gTaggers[lang] = t;
  return t;
}

}  // namespace

std::string DetectOutlineLanguage(const std::string& fileName) {
  static const std::map<std::string, std::string> byExt = {
      {".py", "python"},   {".pyw", "python"},     {".pyi", "python"},     {".js", "javascript"},
      {".mjs", "javascript"}, {".cjs", "javascript"}, {".jsx", "javascript"}, {".ts", "typescript"},
      {".mts", "typescript"}, {".cts", "typescript"}, {".tsx", "tsx"},        {".go", "go"},
      {".rs", "rust"},     {".c", "c"},            {".h", "c"},            {".java", "java"},
      {".md", "markdown"}, {".markdown", "markdown"}, {".mdx", "markdown"},
  };
  auto it = byExt.find(lowerExt(fileName));
  return it == byExt.end() ? "" : it->second;
}

// Strips the anchors and one pair of parentheses, then splits at "|": "^(self|cls)$" gives "self"
// and "cls", and "^main$" gives "main". An empty word, as in "^(a||b)$", or any other regex
// character refuses the whole pattern.
std::optional<std::vector<std::string>> WholeWordAlternatives(std::string_view pattern) {
  if (pattern.size() < 3 || pattern.front() != '^' || pattern.back() != '$') return std::nullopt;
  pattern = pattern.substr(1, pattern.size() - 2);
  if (pattern.size() >= 2 && pattern.front() == '(' && pattern.back() == ')') pattern = pattern.substr(1, pattern.size() - 2);
  std::vector<std::string> words;
  for (;;) {
    size_t bar = pattern.find('|');
    // Without a bar the count is npos, which takes the rest as the last word.
    std::string_view w = pattern.substr(0, bar);
    if (w.empty()) return std::nullopt;
    for (char c : w)
      if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
    words.emplace_back(w);
    if (bar == std::string_view::npos) return words;
    pattern.remove_prefix(bar + 1);
  }
}

// "definition.method" becomes "method"; a name without the prefix comes back unchanged.
std::string KindFromCapture(std::string_view capture) {
  constexpr std::string_view prefix = "definition.";
  if (capture.rfind(prefix, 0) == 0) return std::string(capture.substr(prefix.size()));
  return std::string(capture);
}

int LevelFromKind(std::string_view kind) {
  // The transparent comparator lets a string_view be looked up without building a string.
  static const std::set<std::string, std::less<>> top = {"class", "struct", "interface", "namespace", "module",
                                                          "trait", "impl",   "type",      "enum"};
  return top.count(kind) ? 1 : 2;
}

// Bracket kinds are not paired with each other, and a closer at depth 0 is ignored, so the count
// can't go negative: "([{}])" gives 3 and "))((" gives 2.
int NestingDepth(std::string_view content) {
  int depth = 0, deepest = 0;
  for (char c : content) {
    if (c == '(' || c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
      depth--;
    }
  }
  return deepest;
}

// Symbols stay nullopt when the outline could not be made: text too large, unknown language, no
// tagger, nesting too deep or time up. A code file that was processed but has no definitions gets
// an empty list instead. Past the size and language checks, lang is set even if the outline then
// fails.
SymbolResult ExtractSymbols(const std::string& fileName, std::string_view content) {
  SymbolResult res;
  if (content.size() > kMaxOutlineBytes) return res;
  std::string lang = DetectOutlineLanguage(fileName);
  if (lang.empty()) return res;
  if (lang == "markdown") return ExtractMarkdownSymbols(content);
  res.lang = lang;
  std::string err;
  auto tagger = getOrCreateTagger(lang, &err);
  if (!tagger) {
    if (!err.empty()) log::Warn("outline: tagger unavailable", {{"lang", lang}, {"err", err}});
    return res;
  }
  // A syntax tree costs a couple of hundred times the text when the text
  // nests deeply: such a file is not outlined at all, and any other stops
  // at the time limit. The parser's memory goes back to the system after.
  if (NestingDepth(content) > kMaxOutlineDepth) {
    log::Debug("outline: nesting too deep", {{"lang", lang}});
    return res;
  }
  auto tags = tagger->Run(content, std::chrono::steady_clock::now() + kOutlineTimeLimit);
  ::malloc_trim(0);
  if (!tags) {
    log::Debug("outline: time limit reached", {{"lang", lang}});
    return res;
  }
  std::vector<Symbol> symbols;
  std::set<int> lines;
  for (auto& t : *tags) {
    // Filtered before the line is claimed, so a reference can't take the place of a definition on
    // the same line.
    if (t.capture.rfind("definition.", 0) != 0 || t.name.empty()) continue;
    int line = int(t.startRow) + 1;
    if (!lines.insert(line).second) continue;  // one symbol per start line, the first wins
    Symbol s;
    s.name = std::move(t.name);
    s.kind = KindFromCapture(t.capture);
    s.level = LevelFromKind(s.kind);
    s.line = line;
    s.endLine = int(t.endRow) + 1;
    symbols.push_back(std::move(s));
  }
  res.symbols = std::move(symbols);
  return res;
}

// Unlike code, a document without headings answers nullopt, with lang still set.
SymbolResult ExtractMarkdownSymbols(std::string_view content) {
  struct Heading {
    int level;
    std::string name;
    int line;
  };
  std::vector<Heading> headings;
  // Counts the pieces between newlines: at a heading it is the line number from 1, and after the
  // loop it is the number of the last line.
  int pieces = 0;
  size_t start = 0;
  for (;;) {
    size_t nl = content.find('\n', start);
    std::string_view raw = content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    pieces++;
    std::string_view line = TrimSpaceView(raw);
    // The line is already trimmed, so indented headings count and a bare "#" is too short.
    if (line.size() >= 2 && line[0] == '#') {
      size_t m = 0;
      while (m < line.size() && line[m] == '#') m++;
      // Takes one to six "#" followed by a blank: "#tag" and a run of seven are no headings. The
      // size test must precede the read of line[m], since a line such as "###" ends there.
      if (m <= 6 && line.size() > m && (line[m] == ' ' || line[m] == '\t')) {
        std::string name = TrimSpace(line.substr(m));
        if (!name.empty()) headings.push_back({int(m), std::move(name), pieces});
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  SymbolResult res;
  res.lang = "markdown";
  if (headings.empty()) return res;
  std::vector<Symbol> symbols;
  for (size_t i = 0; i < headings.size(); i++) {
    int end = pieces;
    for (size_t j = i + 1; j < headings.size(); j++) {
      if (headings[j].level <= headings[i].level) {
        end = headings[j].line - 1;
        break;
      }
    }
    symbols.push_back(Symbol{headings[i].name, "heading", headings[i].line, end, headings[i].level});
  }
  res.symbols = std::move(symbols);
  return res;
}

}  // namespace fl::workspace
