// Text extraction, chunking and word segmentation of conversation search.
#include <gtest/gtest.h>

#include <algorithm>

#include "db/search_store.h"
#include "search/text.h"

using namespace fl;
using namespace fl::search;

namespace {

std::string words(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? " " : "") + std::string("word") + std::to_string(i % 10);
  return s;
}

bool has(const std::vector<std::string>& v, const std::string& x) { return std::find(v.begin(), v.end(), x) != v.end(); }

TEST(SearchText, ExtractsTheReadableText) {
  struct Case {
    const char* name;
    std::string content, role, want;
  } cases[] = {
      {"user trimmed", "  hello \n", "user", "hello"},
      {"user JSON kept as text", R"({"blocks":[]})", "user", R"({"blocks":[]})"},
      {"answer not JSON", "  plain answer ", "assistant", "plain answer"},
      {"answer text blocks only",
       R"({"blocks":[{"type":"thinking","text":"hmm"},{"type":"text","text":"A"},{"type":"text","text":""},)"
       R"({"type":"tool_use","text":"x"},{"type":"text","text":"B"}]})",
       "assistant", "A\n\nB"},
      {"object without blocks", "{}", "assistant", ""},
      {"blocks of the wrong type", R"({"blocks":"text"})", "assistant", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractTextFromContent(c.content, c.role), c.want) << c.name;
}

TEST(SearchText, EstimatesTokensByScriptAndWords) {
  EXPECT_EQ(estimateTokens("中文 word"), 2);  // 2 Han / 1.5 -> 1, 1 word x 1.3 -> 1
  EXPECT_EQ(estimateTokens(words(400)), 520);
  EXPECT_EQ(estimateTokens("\xff\xfe a"), 2);  // invalid bytes are replacement runes: one word, then "a"
  EXPECT_EQ(estimateTokens(""), 0);
}

TEST(SearchText, ChunksOnlyTextsOverTheLimit) {
  EXPECT_EQ(ChunkText(words(393), 512, 64).size(), 1u);  // estimate 510
  auto many = ChunkText(words(400), 512, 64);           // estimate 520
  ASSERT_GE(many.size(), 2u);
  for (size_t i = 0; i < many.size(); ++i) EXPECT_EQ(many[i].Index, int64_t(i));
  EXPECT_TRUE(ChunkText("", 512, 64).empty());
  EXPECT_TRUE(ChunkText("abc", 0, 64).empty());
}

TEST(SearchText, ChunksOverlapAndEndWithTheText) {
  // 3000 Han runes without any break point: windows of exactly 400 runes
  // (maxTokens 100), each next one starting 40 runes back.
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "中";
  auto chunks = ChunkText(text, 100, 10);
  ASSERT_EQ(chunks.size(), 9u);
  EXPECT_EQ(chunks[0].Text.size() / 3, 400u);
  size_t covered = 0;
  for (const auto& c : chunks) covered += c.Text.size() / 3 - (covered ? 40 : 0);
  EXPECT_EQ(covered, 3000u);
  // The last chunk reaches the end; none is only the previous one's overlap.
  EXPECT_EQ(chunks.back().Text.size() / 3, 120u);
}

TEST(SearchText, BreaksAtTheBestMarkInTheLastPositions) {
  struct Case {
    const char* name;
    std::u32string text;
    size_t start, end, want;
  } cases[] = {
      {"blank line beats sentence mark", U"aaaa\n\nbbb. ccc", 0, 12, 6},
      {"line feed beats sentence mark", U"aa. bb\ncc dd", 0, 10, 7},
      {"full-width mark", U"你好。世界你好啊", 0, 6, 3},
      {"blank when nothing else", U"aaa bbb ccc", 0, 9, 8},
      {"nothing: end stays", U"abcdefghij", 0, 6, 6},
  };
  for (const auto& c : cases) EXPECT_EQ(findBreakPoint(c.text, c.start, c.end), c.want) << c.name;
  // Only the last 200 positions are looked at.
  std::u32string far = U"a\n" + std::u32string(300, U'b');
  EXPECT_EQ(findBreakPoint(far, 0, 290), 290u);
}

TEST(SearchText, SegmentsChineseIntoWordsWithTheirParts) {
  auto seg = Segmenter::Load();
  ASSERT_TRUE(seg) << seg.error();
  auto t = (*seg)->Tokens("我们在北京大学学习自然语言处理");
  for (const char* w : {"我们", "北京", "大学", "学习", "自然", "语言", "处理"}) EXPECT_TRUE(has(t, w)) << w;
  // A compound is preceded by the dictionary words inside it.
  auto compound = (*seg)->Tokens("北京大学");
  if (has(compound, "北京大学")) {
    EXPECT_TRUE(has(compound, "北京"));
    EXPECT_TRUE(has(compound, "大学"));
  }
  // Punctuation and blanks give no token; Latin words stay whole.
  EXPECT_EQ((*seg)->Tokens("  \"hello,\" (world) * ^ "), (std::vector<std::string>{"hello", "world"}));
  EXPECT_TRUE((*seg)->Tokens("?!... ，。").empty());
  EXPECT_EQ(SegmentText(nullptr, "不变 text"), "不变 text");
}

TEST(SearchText, QueryTokensNeverCarrySyntax) {
  // Whatever the user types, the match expression is one phrase of quoted
  // tokens joined by "+", with the quotes inside doubled.
  EXPECT_EQ(db::FTSMatchExpression({"say", "\"hi\"", "NEAR"}), R"("say" + """hi""" + "NEAR")");
  EXPECT_EQ(db::FTSMatchExpression({}), "");
  EXPECT_EQ(QueryTokens(nullptr, " a  b\tc "), (std::vector<std::string>{"a", "b", "c"}));
}

}  // namespace
