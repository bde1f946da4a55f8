/*
 * Checks the startup banner from the inside out: the column width of a string, the formatting of
 * durations, the text lines and finally the box drawn around them. Alignment rests on the width
 * function, because bytes, characters and terminal columns differ for emoji and Chinese text. The
 * version lookup is tested here as well.
 */
#include <gtest/gtest.h>

#include "startup/banner.h"
#include "version/version.h"

using namespace fl;
using namespace fl::startup;
using namespace std::chrono_literals;

TEST(Banner, DisplayWidth) {
  struct Case {
    std::string text;
    int width;
  };
  // The first case is 2 columns for the emoji, 1 for the space and 6 for "Local:". Chinese
  // characters take 2 each, and an invalid byte counts as 1.
  for (auto& c : std::vector<Case>{{"💻 Local:", 9},
                                   {"⚡", 1},
                                   {"●✦—", 3},
                                   {"⌨️", 2},
                                   {"北京", 4},
                                   {"\xff", 1},
                                   {"abc", 3}}) {
    EXPECT_EQ(displayWidth(c.text), c.width) << c.text;
  }
  // 9 columns padded to 14 means five spaces. Text that is already too wide is returned uncut.
  EXPECT_EQ(padRight("💻 Local:", 14), "💻 Local:     ");
  EXPECT_EQ(padRight("toolong", 3), "toolong");
}

TEST(Banner, Durations) {
  EXPECT_EQ(formatDuration(999ns), "999ns");
  EXPECT_EQ(formatDuration(1500us), "1.5ms");
  // From a microsecond up the unit is milliseconds with one decimal, so 1999 ns shows as 0.0ms.
  EXPECT_EQ(formatDuration(1999ns), "0.0ms");
  EXPECT_EQ(formatDuration(3s + 40ms), "3.0s");
}

TEST(Banner, Lines) {
  BannerInfo b;
  b.Version = "1.2.3";
  b.Scheme = "http";
  b.Port = 20000;
  b.DataDir = "/home/u/.fernlathe";
  // The widest name takes 8 columns, so "Claude" gets two spaces of padding and "x" seven, before
  // the gap of two. The counts also cover the singular "1 model".
  b.Agents = {{"Claude", 3}, {"北京智能", 1}, {"x", 0}};
  b.SSHEnabled = true;
  b.SSHPort = 2222;
  b.TTSEngine = "edge";
  b.TerminalEnabled = true;
  b.TaskCount = 2;
  b.StartupDuration = 1500us;
  auto lines = buildLines(b);
  std::vector<std::string> want = {
      "🐾 FernLathe  1.2.3",
      "",
      "💻 Local:     http://localhost:20000",
      "🔐 Auth:      password configured",
      "",
      "🤖 Agents:",
      "  ● Claude    3 models",
      "  ● 北京智能  1 model",
      "  ● x         0 models",
      "",
      "🔒 SSH:       ssh -p 2222 fernlathe@localhost",
      "",
      "📁 Data:      /home/u/.fernlathe",
      "",
      "🔊 TTS: edge  🔍 RAG —  ⌨️ Terminal ✦  📋 Tasks: 2",
      "",
      "⚡ Ready in 1.5ms",
  };
  EXPECT_EQ(lines, want);

  b.NetworkIP = "192.168.1.5";
  b.PasswordFile = "/data/auto-password";
  b.Agents.clear();
  lines = buildLines(b);
  // A network address adds a line at index 3 and moves the password to 4. It also replaces
  // localhost in the SSH command.
  EXPECT_EQ(lines[3], "🌐 Network:   http://192.168.1.5:20000");
  EXPECT_EQ(lines[4], "🔑 Password:  /data/auto-password");
  EXPECT_EQ(lines[6], "🤖 Agents:    (none — install agents from welcome screen)");
  EXPECT_EQ(lines[8], "🔒 SSH:       ssh -p 2222 fernlathe@192.168.1.5");
}

TEST(Banner, BoxCornersAlign) {
  BannerInfo b;
  b.Version = "v";
  b.Scheme = "https";
  b.Port = 1;
  std::string out = RenderBanner(b);
  std::vector<std::string> rows;
  size_t i = 0;
  while (i < out.size()) {
    // Relies on the output ending with a newline, so that find succeeds for the last row too.
    size_t j = out.find('\n', i);
    rows.push_back(out.substr(i, j - i));
    i = j + 1;
  }
  ASSERT_GE(rows.size(), 4u);
  EXPECT_EQ(rows.front(), "");
  // The top border sets the width for the rows below it. It is measured in columns because border
  // characters take several bytes each.
  int top = displayWidth(rows[1]);
  for (size_t k = 2; k + 1 < rows.size(); k++)
    if (!rows[k].empty()) EXPECT_EQ(displayWidth(rows[k]), top) << rows[k];
  EXPECT_EQ(rows[1].rfind(" ┌", 0), 0u);
}

// An explicit version wins. Next comes the commit, cut to 7 characters; "abc" is too short for
// that, so the third argument is used. "(devel)" counts as no version and gives "dev".
TEST(Version, Resolution) {
  EXPECT_EQ(version::Resolve("1.0", "abcdef123", "v2"), "1.0");
  EXPECT_EQ(version::Resolve("", "abcdef123", "v2"), "abcdef1");
  EXPECT_EQ(version::Resolve("", "abc", "v2"), "v2");
  EXPECT_EQ(version::Resolve("", "", "(devel)"), "dev");
  EXPECT_EQ(version::Resolve("", "", ""), "dev");
  EXPECT_FALSE(version::Get().empty());
}
