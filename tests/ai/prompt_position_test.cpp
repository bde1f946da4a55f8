// A message that looks like an option ("--version", "-h") reaches every
// kind's program as the message: after the "--" that ends the options,
// glued to its option ("--prompt=..."), or on standard input. Each kind's
// backend comes from the factory and runs the recording fake agent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "ai/backends/kinds.h"
#include "ai/factory.h"
#include "ai_test_util.h"

namespace fl::ai {
namespace {

enum class Route { Stdin, AfterDashes, Glued };

struct Recorded {
  std::vector<std::string> args;  // after the program
  std::string stdinText;
};

Recorded runKind(const std::string& kind, const ChatRequest& base) {
  static std::once_flag once;
  std::call_once(once, [] { RegisterBuiltinKinds(); });
  fl::test::TempDir dir;
  std::string rec = dir.str() + "/record.json";
  setenv("FAKE_AGENT_RECORD", rec.c_str(), 1);
  ChatRequest req = base;
  req.WorkDir = dir.str();
  req.Command = testutil::FakeAgent();
  auto b = NewBackend(kind);
  EXPECT_TRUE(b.ok()) << kind;
  Recorded out;
  if (!b.ok()) return out;
  auto s = (*b)->ExecuteStream(Context::Background(), req);
  unsetenv("FAKE_AGENT_RECORD");
  EXPECT_TRUE(s.ok()) << kind << ": " << s.Error;
  if (!s.ok()) return out;
  testutil::Drain(s.Events);
  auto j = nlohmann::json::parse(fl::test::ReadFile(rec), nullptr, false);
  EXPECT_TRUE(j.is_object()) << kind << ": no record";
  if (!j.is_object()) return out;
  out.args = j["argv"].get<std::vector<std::string>>();
  out.args.erase(out.args.begin());
  out.stdinText = j["stdin"].get<std::string>();
  return out;
}

TEST(PromptPosition, OptionLikeMessagesReachEveryKindAsTheMessage) {
  struct Row {
    std::string kind;
    Route route;
  };
  const std::vector<Row> rows = {
      {"claude", Route::Stdin},        {"codebuddy", Route::Stdin},     {"opencode", Route::Stdin},
      {"codex", Route::AfterDashes},   {"qoder", Route::Stdin},         {"vecli", Route::Glued},
      {"deepseek", Route::AfterDashes}, {"pi", Route::AfterDashes},     {"cline", Route::AfterDashes},
      {"kimi", Route::Glued},          {"copilot", Route::Stdin},       {"mimo", Route::Stdin},
  };
  ASSERT_EQ(rows.size(), BuiltinKinds().size());
  for (const auto& row : rows) {
    // "--version" on a new conversation, "-h" on a resumed one (whose
    // argument lists differ).
    for (bool resume : {false, true}) {
      std::string prompt = resume ? "-h" : "--version";
      {
        SCOPED_TRACE(row.kind + " / " + prompt + (resume ? " / resumed" : " / new"));
        ChatRequest req;
        req.Prompt = prompt;
        req.Resume = resume;
        req.SessionID = resume ? "sess-1" : "";
        Recorded r = runKind(row.kind, req);
        auto dashes = std::find(r.args.begin(), r.args.end(), "--");
        switch (row.route) {
          case Route::Stdin:
            EXPECT_EQ(r.stdinText, prompt);
            break;
          case Route::AfterDashes:
            ASSERT_NE(dashes, r.args.end());
            ASSERT_EQ(r.args.end() - dashes, 2) << "the message is the only word after --";
            EXPECT_EQ(*(dashes + 1), prompt);
            break;
          case Route::Glued:
            EXPECT_NE(std::find(r.args.begin(), r.args.end(), "--prompt=" + prompt), r.args.end());
            break;
        }
        // Among the options the message may only stand as the value of the
        // option that takes it (copilot's "-p", which also gets standard
        // input).
        for (auto it = r.args.begin(); it != dashes; ++it) {
          if (*it != prompt) continue;
          EXPECT_TRUE(it != r.args.begin() && *(it - 1) == "-p") << "a bare option-like message among the options";
        }
      }
    }
  }
}

}  // namespace
}  // namespace fl::ai
