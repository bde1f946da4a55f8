// A message that looks like an option ("--version", "-h") reaches every
// kind's program as the message: after the "--" that ends the options,
// glued to its option ("--prompt=..."), or on standard input. The argument
// lists and standard input come from each kind's own builders, in-process;
// two kinds are also run as programs, to see the message arrive.
#include <gtest/gtest.h>

#include <mutex>

#include "ai/backends/codex/codex.h"
#include "ai/backends/kinds.h"
#include "ai/backends/vecli/vecli.h"
#include "ai/factory.h"
#include "ai_test_util.h"

namespace fl::ai {
namespace {

enum class Route { Stdin, AfterDashes, Glued };

struct Handed {
  std::vector<std::string> args;  // after the program
  std::string stdinText;
};

// What the kind hands its program for req, from the kind's own parts: the
// shared runner's argument builder and standard-input step, or the builders
// of the kinds that run their program themselves.
Handed handedTo(const KindDescriptor& k, const ChatRequest& req) {
  Handed h;
  if (k.Spec.ID == "codex") {
    h.args = req.Resume && !req.SessionID.empty() ? buildCodexResumeArgs(req.SessionID, req) : buildCodexStreamArgs(req);
  } else if (k.Spec.ID == "vecli") {
    h.args = buildVeCLIArgs(req);
  } else {
    EXPECT_TRUE(k.BuildArgs) << k.Spec.ID;
    if (k.BuildArgs) h.args = k.BuildArgs(req);
    if (k.StdinText)
      h.stdinText = k.StdinText(req);
    else if (k.PromptOnStdin)
      h.stdinText = req.Prompt;
  }
  return h;
}

TEST(PromptPosition, OptionLikeMessagesReachEveryKindAsTheMessage) {
  struct Row {
    std::string kind;
    Route route;
  };
  const std::vector<Row> rows = {
      {"claude", Route::Stdin},         {"codebuddy", Route::Stdin}, {"opencode", Route::Stdin},
      {"codex", Route::AfterDashes},    {"qoder", Route::Stdin},     {"vecli", Route::Glued},
      {"deepseek", Route::AfterDashes}, {"pi", Route::Stdin},        {"cline", Route::AfterDashes},
      {"kimi", Route::Glued},           {"copilot", Route::Stdin},   {"mimo", Route::Stdin},
  };
  ASSERT_EQ(rows.size(), BuiltinKinds().size());
  for (const auto& row : rows) {
    const KindDescriptor* k = FindBuiltinKind(row.kind);
    ASSERT_NE(k, nullptr) << row.kind;
    // "--version" on a new conversation, "-h" on a resumed one (whose
    // argument lists differ).
    for (bool resume : {false, true}) {
      std::string prompt = resume ? "-h" : "--version";
      SCOPED_TRACE(row.kind + " / " + prompt + (resume ? " / resumed" : " / new"));
      ChatRequest req;
      req.Prompt = prompt;
      req.Resume = resume;
      req.SessionID = resume ? "sess-1" : "";
      req.WorkDir = "/w";
      Handed h = handedTo(*k, req);
      auto dashes = std::find(h.args.begin(), h.args.end(), "--");
      switch (row.route) {
        case Route::Stdin:
          EXPECT_EQ(h.stdinText, prompt);
          // pi refuses "--" as an unknown option.
          if (row.kind == "pi") EXPECT_EQ(dashes, h.args.end());
          break;
        case Route::AfterDashes:
          ASSERT_NE(dashes, h.args.end());
          ASSERT_EQ(h.args.end() - dashes, 2) << "the message is the only word after --";
          EXPECT_EQ(*(dashes + 1), prompt);
          break;
        case Route::Glued:
          EXPECT_NE(std::find(h.args.begin(), h.args.end(), "--prompt=" + prompt), h.args.end());
          break;
      }
      // Among the options the message may only stand as the value of the
      // option that takes it (copilot's "-p", which also gets standard
      // input).
      for (auto it = h.args.begin(); it != dashes; ++it) {
        if (*it != prompt) continue;
        EXPECT_TRUE(it != h.args.begin() && *(it - 1) == "-p") << "a bare option-like message among the options";
      }
    }
  }
}

// Two kinds as programs, through the factory: pi (standard input, no "--")
// and codex (after "--"). The fake reads "--version" among its options as
// its own option, as the real programs do, and then prints no answer.
TEST(PromptPosition, OptionLikeMessageRunsAsTheMessage) {
  static std::once_flag once;
  std::call_once(once, [] { RegisterBuiltinKinds(); });
  for (const char* kind : {"pi", "codex"}) {
    SCOPED_TRACE(kind);
    fl::test::TempDir dir;
    ChatRequest req;
    req.Prompt = "--version";
    req.WorkDir = dir.str();
    req.Command = std::string(FL_FAKES_DIR) + "/fake_dialects.py";
    auto b = NewBackend(kind);
    ASSERT_TRUE(b.ok()) << b.error();
    auto s = (*b)->ExecuteStream(Context::Background(), req);
    ASSERT_TRUE(s.ok()) << s.Error;
    auto evs = testutil::Drain(s.Events);
    EXPECT_EQ(testutil::Count(evs, ev::Done), 1u) << "the program answered the message";
    EXPECT_EQ(testutil::Count(evs, ev::Error), 0u);
    auto rec = nlohmann::json::parse(fl::test::ReadFile(dir.path() / "fake-record.json"));
    auto argv = rec["argv"].get<std::vector<std::string>>();
    if (std::string(kind) == "pi") {
      EXPECT_EQ(rec["message"], "--version");
      EXPECT_EQ(std::find(argv.begin(), argv.end(), "--"), argv.end());
    } else {
      ASSERT_GE(argv.size(), 2u);
      EXPECT_EQ(argv[argv.size() - 2], "--");
      EXPECT_EQ(argv.back(), "--version");
    }
  }
}

}  // namespace
}  // namespace fl::ai
