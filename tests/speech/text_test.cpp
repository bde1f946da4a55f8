/*
 * Pins down how text is made ready for speech: the Markdown stripper, the language names, the
 * prompt and the pipeline that uses them. The pipeline strips its input, returns it as it is when
 * short, and otherwise calls a pass function once or twice and strips the result. Here that
 * function is a recorder that replays prepared answers, so the tests can check how many passes ran
 * and what each was given.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "core/strings.h"
#include "speech/text.h"

namespace fl::speech {
namespace {

// Removing something leaves the blanks on both sides of it, hence the double spaces in the
// results. Only the ends of the whole text are trimmed: in the table case the first row keeps its
// trailing space and the last row its leading one. Runs of newlines are cut to two, so five become
// two.
TEST(StripMarkdown, Rewrites) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"image gone, link keeps its text", "See ![diagram](a.png) and [the docs](https://x.io/d).", "See  and the docs."},
      {"text between < and > is dropped", "if a < b then c > d ok", "if a  d ok"},
      {"fenced block across lines", "before\n```cpp\nint x;\n```\nafter", "before\n\nafter"},
      {"four blank lines become one", "a\n\n\n\n\nb", "a\n\nb"},
      {"escaped asterisk is removed at the end", "5 \\* 3", "5  3"},
      {"web address eats text up to ASCII space", "see https://x.io/path中文说明 then", "see  then"},
      {"bold, italics, strike", "**bold** __b2__ *it* _i2_ ~~gone~~", "bold b2 it i2 gone"},
      {"headings and quotes", "## Title\n> quoted\n####### seven", "Title\nquoted\n seven"},
      {"lists and task lists", "- [x] done\n* item\n  + nested\n12. twelve", "done\nitem\nnested\ntwelve"},
      {"table with separator row", "| a | b |\n|---|:--|\n| 1 | 2 |", "a  b \n\n 1  2"},
      {"horizontal rule and footnotes", "text[^1]\n\n---\n\n[^1]: the note\nend", "text\n\nend"},
      {"emoji short codes", "ship it :rocket: now :+1:", "ship it  now"},
      {"unclosed markers stay until the last step", "a * b and [x](", "a  b and [x]("},
  };
  for (const auto& c : cases) EXPECT_EQ(StripMarkdown(c.in), c.want) << c.name;
}

TEST(StripMarkdown, InlineCodeLimit) {
  // The limit is inclusive: 100 characters are kept without their backticks, while 101 make the
  // whole span vanish instead of being cut short.
  std::string at(100, 'x'), over(101, 'x');
  EXPECT_EQ(StripMarkdown("run `" + at + "` now"), "run " + at + " now");
  EXPECT_EQ(StripMarkdown("run `" + over + "` now"), "run  now");
  // Characters, not bytes: 4 Chinese characters fit a limit of 4.
  EXPECT_EQ(StripMarkdown("`中文代码`", 4), "中文代码");
  // Four characters, 12 bytes in UTF-8, are over a limit of 3, so nothing is left.
  EXPECT_EQ(StripMarkdown("`中文代码`", 3), "");
}

// Each question reads as text, header in parentheses, then the options separated by commas. A
// description is left out when it is empty or repeats the label, as with Postgres, so it is not
// spoken twice. Questions are separated by a single space.
TEST(StripMarkdown, QuestionForms) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"xml items",
       "<ask-question>\n<item><question>Which DB?</question><header>Storage</header>"
       "<option><label>SQLite</label><description>embedded</description></option>"
       "<option><label>Postgres</label><description>Postgres</description></option></item>"
       "<item><question>Go on?</question></item>\n</ask-question>",
       "Which DB? (Storage): SQLite — embedded, Postgres Go on?"},
      {"json questions",
       R"(<ask-question>{"questions":[{"question":"Pick one","header":"H","options":[{"label":"A","description":"first"},{"label":"B","description":""}]}]}</ask-question>)",
       "Pick one (H): A — first, B"},
      {"neither form keeps the text without tags", "<ask-question>plain <b>bold</b> words</ask-question>",
       "plain bold words"},
      {"unclosed block is an ordinary tag", "x <ask-question> y", "x  y"},
  };
  for (const auto& c : cases) EXPECT_EQ(StripMarkdown(c.in), c.want) << c.name;
}

// Each step is one forward scan: texts built to make a backtracking pattern
// rescan (unclosed delimiters, long blank runs, line starts that almost
// match) would run for hours at a megabyte if a step were quadratic; the
// benchmark measures the rate.
TEST(StripMarkdown, PathologicalInputsFinish) {
  std::vector<std::string> units = {"[^a\n", "  \n", "`", "**a", "<", "![a](", "|-\n", ":a", "- \n", "~~x"};
  for (const auto& u : units) {
    std::string big;
    while (big.size() < (1u << 20)) big += u;
    // The size check is a loose one. The real test is that the call returns at all, for an input
    // of at least 1,048,576 bytes.
    EXPECT_LE(StripMarkdown(big).size(), big.size()) << "unit " << u;
  }
}

// Codes of two or three letters and full names lead to the same name, and "JA" shows that case is
// ignored. What the table does not hold, such as "pt-BR", comes back unchanged.
TEST(LanguageName, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {{"JA", "Japanese"}, {"jpn", "Japanese"}, {"Japanese", "Japanese"}, {"zh", "Chinese"},
               {"cmn", "Chinese"}, {"pt-BR", "pt-BR"},   {"", ""},                 {"Klingon", "Klingon"}};
  for (const auto& c : cases) EXPECT_EQ(LanguageName(c.in), c.want) << c.in;
}

TEST(SpokenSummaryPrompt, ExactText) {
  std::string p = kSpokenSummaryPrompt;
  // size() counts bytes, not characters. An edit to the prompt that changes its length or line
  // count has to update these two numbers.
  EXPECT_EQ(p.size(), 1365u);
  EXPECT_EQ(std::count(p.begin(), p.end(), '\n'), 12);
}

struct PassLog {
  std::vector<std::pair<std::string, int>> calls;  // text, pass
  // From the latest pass only; each call overwrites it.
  std::string system;
};

SummarizePassFunc recordingPass(PassLog& log, std::vector<Result<std::string>> answers) {
  // Held by shared pointer so that copies of the returned function go on from the same position.
  // The log is captured by reference and must outlive the function.
  auto next = std::make_shared<size_t>(0);
  return [&log, answers, next](const ContextPtr&, const std::string& text, const std::string& system,
                               int pass) -> Result<std::string> {
    log.calls.push_back({text, pass});
    log.system = system;
    // at() throws when there are more passes than answers, so an empty list means that no call is
    // expected.
    return answers.at((*next)++);
  };
}

TEST(TTSPipeline, PassesAndThresholds) {
  std::string short299(299, 'a'), long300(300, 'a');
  {
    PassLog log;
    TTSPipeline p(recordingPass(log, {}), "BASE", false, {});
    // With its asterisks the input has 303 characters. It stays below 300 only because it is
    // stripped before it is measured.
    auto r = p.Summarize(nullptr, "**" + short299 + "**", "zh");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, short299);
    EXPECT_TRUE(log.calls.empty()) << "299 characters need no model";
  }
  {
    PassLog log;
    TTSPipeline p(recordingPass(log, {std::string(4000, 'b')}), "BASE", false, {});
    // 300 characters is the shortest text that reaches the model.
    auto r = p.Summarize(nullptr, long300, "zh");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(log.calls.size(), 1u) << "exactly 4000 bytes is final";
    EXPECT_EQ(log.system,
              "BASE\n\nOutput in Chinese. Translate any non-Chinese content first (keep proper nouns, variable "
              "names, and commands in their original form).");
  }
  {
    PassLog log;
    // One byte over 4000 triggers the second pass, whose answer then replaces the first.
    TTSPipeline p(recordingPass(log, {std::string(4001, 'b'), std::string("**second**")}), "BASE", false, {});
    auto r = p.Summarize(nullptr, long300, "en");
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(log.calls.size(), 2u);
    EXPECT_EQ(log.calls[1].second, 2);
    EXPECT_EQ(*r, "second") << "the result is stripped";
  }
  {
    PassLog log;
    TTSPipeline p(recordingPass(log, {std::string(4001, 'b'), Err("pass 2 down")}), "BASE", true, {});
    auto r = p.Summarize(nullptr, long300, "en");
    ASSERT_TRUE(r.ok()) << "a failing second pass keeps the first";
    // The first answer is returned in full, although it is over the limit that caused the second
    // pass.
    EXPECT_EQ(r->size(), 4001u);
  }
  {
    PassLog log;
    TTSPipeline p(recordingPass(log, {Err("openai (pass 1) returned no choices")}), "BASE", false, {});
    auto r = p.Summarize(nullptr, long300, "en");
    ASSERT_FALSE(r.ok());
    // With no earlier answer to fall back on, the error of the first pass is handed on word for
    // word.
    EXPECT_EQ(r.error(), "openai (pass 1) returned no choices");
  }
  {
    PassLog log;
    TextLimits lim;
    lim.maxSummarizeRunes = 500;
    TTSPipeline p(recordingPass(log, {std::string("ok")}), "BASE", true, lim);
    ASSERT_TRUE(p.Summarize(nullptr, std::string(400, 'x') + std::string(200, 'y'), "").ok());
    // 600 characters against a limit of 500: the first 100 are dropped, which leaves 300 of the
    // 400 x and all 200 y.
    EXPECT_EQ(log.calls[0].first, std::string(300, 'x') + std::string(200, 'y')) << "the end of a long text is kept";
  }
}

}  // namespace
}  // namespace fl::speech
