// Code outlines: fixtures of several languages against golden lists, the
// markdown scan's rules, the kind table and the query predicates.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "workspace/outline.h"

using namespace fl::workspace;

namespace {

// Feeds source text to ExtractSymbols and ExtractMarkdownSymbols and compares the answers, either
// rendered as text or field by field. render() turns a result into one string, so golden files,
// inline expectations and failure messages share one form. The fixture test reads its input and
// its expected text from kData; the other tests carry their input inline. An absent symbol list
// and an empty one are different answers, and the tests keep them apart.
const std::string kData = std::string(FL_SOURCE_DIR) + "/tests/workspace/testdata/outline/";

// A file that cannot be opened reads as an empty string, not as an error. Binary mode keeps the
// line ends as stored.
std::string read(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// One line per symbol: "<level> <kind> <name> <line>-<endLine>".
std::string render(const SymbolResult& r) {
  std::string out = "lang " + r.lang + "\n";
  // An absent list prints "null", while an empty one leaves only the lang line, so the expected
  // text can tell them apart.
  if (!r.symbols) return out + "null\n";
  for (const auto& s : *r.symbols) {
    out += std::to_string(s.level) + " " + s.kind + " " + s.name + " " + std::to_string(s.line) + "-" +
           std::to_string(s.endLine) + "\n";
  }
  return out;
}

}  // namespace

TEST(Outline, FixturesMatchGoldenLists) {
  for (const char* name : {"sample.py", "sample.ts", "sample.go", "sample.md", "sample.tsx", "sample.rs"}) {
    std::string content = read(kData + name);
    // A missing fixture stops the test here instead of showing up below as a puzzling difference
    // in symbols.
    ASSERT_FALSE(content.empty()) << name;
    std::string got = render(ExtractSymbols(name, content));
    // A missing golden file reads as empty and cannot match, since render() always writes the lang
    // line.
    EXPECT_EQ(got, read(kData + name + ".golden")) << name << " gave:\n" << got;
  }
}

TEST(Outline, UnknownOrOversizedGiveNoSymbols) {
  // Size blanks the language too: big.py is one byte over kMaxOutlineBytes and must answer like a
  // file of unknown type.
  struct Row {
    const char* name;
    std::string content;
    const char* lang;
  } rows[] = {
      {"notes.txt", "def f(): pass\n", ""},
      {"Makefile", "all:\n", ""},
      {"big.py", std::string(kMaxOutlineBytes + 1, '#'), ""},
  };
  for (const auto& r : rows) {
    auto res = ExtractSymbols(r.name, r.content);
    EXPECT_EQ(res.lang, r.lang) << r.name;
    EXPECT_FALSE(res.symbols) << r.name;
  }
  // A known language without definitions answers an empty list, not null.
  auto res = ExtractSymbols("empty.py", "x + 1\n");
  EXPECT_EQ(res.lang, "python");
  ASSERT_TRUE(res.symbols);
  EXPECT_TRUE(res.symbols->empty());
  // Broken source still outlines what parses.
  res = ExtractSymbols("broken.py", "def ok():\n    pass\n\ndef (:\n");
  ASSERT_TRUE(res.symbols);
  ASSERT_FALSE(res.symbols->empty());
  // Only the first symbol is pinned; what becomes of the broken second def is left open.
  EXPECT_EQ((*res.symbols)[0].name, "ok");
}

TEST(Outline, OneSymbolPerStartLine) {
  auto twoOnOne = ExtractSymbols("one.js", "function a() {} function b() {}\n");
  ASSERT_TRUE(twoOnOne.symbols);
  ASSERT_EQ(twoOnOne.symbols->size(), 1u);
  EXPECT_EQ((*twoOnOne.symbols)[0].name, "a");
}

TEST(Outline, PredicatesAreEvaluated) {
  // #not-eq? keeps "constructor" out of the JavaScript methods; #not-match?
  // is on references only, which the outline leaves out anyway.
  auto res = ExtractSymbols("c.js", "class K {\n  constructor() {}\n  run() {}\n}\n");
  ASSERT_TRUE(res.symbols);
  std::vector<std::string> names;
  for (const auto& s : *res.symbols) names.push_back(s.kind + ":" + s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"class:K", "method:run"}));
}

TEST(Outline, KindsAndLevels) {
  struct Row {
    const char* capture;
    const char* kind;
    int level;
  } rows[] = {
      {"definition.function", "function", 2}, {"definition.method", "method", 2},   {"definition.class", "class", 1},
      {"definition.struct", "struct", 1},     {"definition.interface", "interface", 1}, {"definition.type", "type", 1},
      {"definition.enum", "enum", 1},         {"definition.variable", "variable", 2}, {"definition.constant", "constant", 2},
      {"definition.module", "module", 1},     {"definition.namespace", "namespace", 1}, {"definition.field", "field", 2},
      {"definition.property", "property", 2}, {"definition.constructor", "constructor", 2},
      {"definition.trait", "trait", 1},       {"definition.impl", "impl", 1},       {"definition.macro", "macro", 2},
      {"definition.other", "other", 2},
  };
  for (const auto& r : rows) {
    // The kind is what follows "definition." in the capture name.
    EXPECT_EQ(KindFromCapture(r.capture), r.kind) << r.capture;
    // The level is looked up from the derived kind, so a wrong kind can fail both checks.
    EXPECT_EQ(LevelFromKind(KindFromCapture(r.capture)), r.level) << r.capture;
  }
}

TEST(Outline, MarkdownEdgeCases) {
  struct Row {
    const char* name;
    std::string content;
    std::string want;
  } rows[] = {
      {"no headings", "text\nmore\n", "lang markdown\nnull\n"},
      {"final line feed counts as a line", "# A\ntext\n", "lang markdown\n1 heading A 1-3\n"},
      {"no final line feed", "# A\ntext", "lang markdown\n1 heading A 1-2\n"},
      {"deeper heading ends at the next of its level or above", "# A\n## B\n### C\n## D\n# E\n",
       "lang markdown\n1 heading A 1-4\n2 heading B 2-3\n3 heading C 3-3\n2 heading D 4-4\n1 heading E 5-6\n"},
      {"tab after the hashes", "#\tTabbed\n", "lang markdown\n1 heading Tabbed 1-2\n"},
      {"only hashes", "##\n# \n", "lang markdown\nnull\n"},
  };
  for (const auto& r : rows) EXPECT_EQ(render(ExtractMarkdownSymbols(r.content)), r.want) << r.name;
}
