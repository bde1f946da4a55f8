/*
 * Checks the helpers that stand between a chat request and an agent's command line, and between an
 * agent's tool call and what is shown of it. Requests become argument lists or a prompt with the
 * system instructions in front. Tool names and input keys from different agents are mapped to one
 * common set, and a call's input is then reduced to a summary, a display name and a file path. The
 * functions are called directly with fixed values, and no agent is started.
 */
#include <gtest/gtest.h>

#include "ai/tool_summary.h"
#include "ai/tools.h"

using namespace fl::ai;
using nlohmann::json;
using Args = std::vector<std::string>;

// The whole argument list is compared, so order counts as well as content. Optional flags appear
// only when their field is set, and the extra builder's arguments come last.
TEST(BaseStreamArgs, Table) {
  auto verbose = [](const ChatRequest&) { return Args{"--verbose"}; };
  struct Case {
    const char* name;
    ChatRequest req;
    ArgsBuilder extra;
    Args want;
  };
  ChatRequest fresh;
  fresh.SessionID = "S";
  fresh.WorkDir = "/w";
  // Resume is set but SessionID stays empty. Neither --resume nor --session-id may appear then, so
  // the result equals that of a request with no session at all.
  ChatRequest resumeEmpty;
  resumeEmpty.Resume = true;
  ChatRequest full;
  full.Resume = true;
  full.SessionID = "S";
  full.WorkDir = "/w";
  full.SystemPrompt = "sys";
  full.Model = "m";
  full.ThinkingEffort = "high";
  ChatRequest none;
  std::vector<Case> cases = {
      {"new conversation", fresh, nullptr,
       {"--print", "--output-format", "stream-json", "--include-partial-messages", "--session-id", "S",
        "--add-dir", "/w", "--dangerously-skip-permissions"}},
      {"resume with empty id starts fresh, never an empty --resume", resumeEmpty, nullptr,
       {"--print", "--output-format", "stream-json", "--include-partial-messages", "--dangerously-skip-permissions"}},
      {"no session", none, nullptr,
       {"--print", "--output-format", "stream-json", "--include-partial-messages", "--dangerously-skip-permissions"}},
      {"every field and extra", full, verbose,
       {"--print", "--output-format", "stream-json", "--include-partial-messages", "--resume", "S", "--add-dir",
        "/w", "--dangerously-skip-permissions", "--system-prompt", "sys", "--model", "m", "--effort", "high",
        "--verbose"}},
  };
  for (const auto& c : cases) EXPECT_EQ(BuildBaseStreamArgs(c.req, c.extra), c.want) << c.name;
}

// For a new conversation the instructions are put before the prompt. For a resumed one they are
// repeated only at certain message counts: 10 is such a count and 3 is not. Zero would divide
// evenly by any interval, so it needs its own row to show that nothing is added.
TEST(InjectSystemPrompt, Table) {
  struct Case {
    const char* name;
    std::string sys;
    bool resume;
    int64_t count;
    std::string want;
  };
  std::vector<Case> cases = {
      {"new conversation", "S", false, 0, "[System Instructions: S]\n\nP"},
      {"no system prompt", "", false, 0, "P"},
      {"resumed off interval", "S", true, 3, "P"},
      {"resumed on interval", "S", true, 10, "[System Instructions: S]\n\nP"},
      {"resumed with no messages", "S", true, 0, "P"},
  };
  for (const auto& c : cases) {
    ChatRequest r;
    r.Prompt = "P";
    r.SystemPrompt = c.sys;
    r.Resume = c.resume;
    r.AssistantMessageCount = c.count;
    EXPECT_EQ(InjectSystemPrompt(r), c.want) << c.name;
  }
}

// Matching is by exact case: READ_FILE is left alone. Names without a mapping, the empty one
// included, come back unchanged, so new or external tools keep their own names.
TEST(NormalizeToolName, Table) {
  std::vector<std::pair<std::string, std::string>> cases = {
      {"run_shell_command", "Bash"}, {"exit_plan_mode", "ExitPlanMode"}, {"task", "Agent"},
      {"Read", "Read"},               {"READ_FILE", "READ_FILE"},         {"look_at", "Read"},
      {"apply_patch", "Edit"},        {"git_blame", "Git"},               {"google_web_search", "WebSearch"},
      {"checklist_write", "TodoWrite"}, {"enter_plan_mode", "EnterPlanMode"}, {"mcp__x__y", "mcp__x__y"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeToolName(in), want) << in;
}

TEST(NormalizeToolInput, Table) {
  // Holds both path to file_path and dirPath to path, so a second pass over the result would
  // wrongly move dirPath's value on to file_path. With path "a" and dirPath "b", one pass gives
  // file_path "a" and path "b".
  RenameTable deepseek = {{"path", "file_path"}, {"search", "old_string"}, {"replace", "new_string"},
                          {"filePaths", "file_paths"}, {"dirPath", "path"}};
  // The base renames turn cmd into command; this entry must take precedence and give script.
  RenameTable overrideBase = {{"cmd", "script"}};
  struct Case {
    const char* name;
    std::string in;
    // Null means that only the base renames apply.
    const RenameTable* renames;
    std::string want;
    bool wantErr;
  };
  // A renamed key beats one that already has the target name, whatever their order: "cmd" sorts
  // before "command", yet its value y stays. Between two renamed keys the later in byte order
  // wins, so exec beats cmd. 9007199254740993 is 2^53 + 1, which a double cannot hold; passing
  // through one would change the last digit.
  std::vector<Case> cases = {
      {"base rename keeps value", R"({"filePath":1})", nullptr, R"({"file_path":1})", false},
      {"array unchanged with error", "[1,2]", nullptr, "[1,2]", true},
      {"invalid JSON unchanged with error", "{oops", nullptr, "{oops", true},
      {"empty unchanged without error", "", nullptr, "", false},
      {"renames apply once", R"({"path":"a","dirPath":"b"})", &deepseek, R"({"file_path":"a","path":"b"})", false},
      {"rename replaces existing target", R"({"command":"x","cmd":"y"})", nullptr, R"({"command":"y"})", false},
      {"given table wins over base", R"({"cmd":"ls"})", &overrideBase, R"({"script":"ls"})", false},
      {"sorted keys, html escaped, nested kept",
       R"({"b":{"z":1,"a":"<&>"},"a":[true,null]})", nullptr, R"({"a":[true,null],"b":{"a":"\u003c\u0026\u003e","z":1}})",
       false},
      {"exec and cmd: later key in byte order wins", R"({"exec":"e","cmd":"c"})", nullptr, R"({"command":"e"})", false},
      {"big integers stay exact", R"({"n":9007199254740993})", nullptr, R"({"n":9007199254740993})", false},
  };
  for (const auto& c : cases) {
    auto r = normalizeToolInput(c.in, c.renames);
    EXPECT_EQ(r.json, c.want) << c.name;
    // Error and output are checked separately because a failed call still returns usable text: the
    // input exactly as it came. Empty input is no error.
    EXPECT_EQ(!r.error.empty(), c.wantErr) << c.name;
  }
}

// A known agent without renames gives an empty table, an unknown one gives null, so callers can
// tell the two apart.
TEST(ToolRemaps, RowsAndExecCommand) {
  ASSERT_NE(getRemaps("claude_acp"), nullptr);
  EXPECT_TRUE(getRemaps("claude_acp")->empty());
  EXPECT_EQ(getRemaps("opencode_acp")->size(), 2u);
  EXPECT_EQ(getRemaps("generic_acp")->at("dirPath"), "path");
  EXPECT_EQ(getRemaps("nope"), nullptr);
  EXPECT_EQ(execCommandJSON("echo a && b > c"), R"({"command":"echo a \u0026\u0026 b \u003e c"})");
}

TEST(ToolSummary, Table) {
  struct Case {
    const char* name;
    std::string tool;
    std::string input;  // empty = no input
    std::string summary, display, file;
  };
  // These lie on either side of the 200 character limit: 250 is cut to 200 with no dots added, and
  // 200 passes whole.
  std::string long250(250, 'x'), exact200(200, 'y');
  // Each of these characters takes three bytes in UTF-8, so the text is 600 bytes but 200
  // characters. A limit counted in bytes would cut it.
  std::string han200;
  for (int i = 0; i < 200; ++i) han200 += "汉";
  // Summary shows only the last part of a path, while file keeps the path as the agent wrote it,
  // separators included. For Custom the keys are tried in byte order and non-text values are
  // passed over: alpha comes before zeta, and num is not considered.
  std::vector<Case> cases = {
      {"windows path", "Read", R"({"file_path":"C:\\src\\app\\main.go"})", "main.go", "", "C:\\src\\app\\main.go"},
      {"description before command", "Bash", R"({"command":"ls","description":"list"})", "list", "", ""},
      {"long command cut", "Bash", json{{"command", long250}}.dump(), std::string(200, 'x'), "", ""},
      {"exact 200 whole", "Bash", json{{"command", exact200}}.dump(), exact200, "", ""},
      {"200 Chinese characters whole", "Bash", json{{"command", han200}}.dump(), han200, "", ""},
      {"trailing separators", "Read", R"({"file_path":"/a/b/dir//"})", "dir", "", "/a/b/dir//"},
      {"separators only", "Read", R"({"file_path":"///"})", "", "", "///"},
      {"agent", "Agent", R"({"subagent_type":"explorer","prompt":"find it"})", "find it", "explorer", ""},
      {"agent any case", "aGeNt", R"({"subagent_type":"explorer","prompt":"find it"})", "find it", "explorer", ""},
      {"ask question header empty", "AskUserQuestion", R"({"questions":[{"header":"","question":"Which?"}]})",
       "Which?", "", ""},
      {"ask question without questions", "askuserquestion", R"({"other":"text"})", "", "", ""},
      {"move", "Move", R"({"src_path":"a/b.txt","dst_path":"c\\d.txt"})", "b.txt → d.txt", "", ""},
      {"empty file_path falls to path", "LS", R"({"file_path":"","path":"/x/y"})", "y", "", "/x/y"},
      {"empty path still the file path", "LS", R"({"path":""})", "", "", ""},
      {"first text key in byte order", "Custom", R"({"zeta":"z","alpha":"a","num":1})", "a", "", ""},
      {"empty text key still wins", "Custom", R"({"alpha":"","beta":"b"})", "", "", ""},
      {"no texts", "Custom", R"({"n":1})", "", "", ""},
      {"no input", "Read", "", "", "", ""},
  };
  for (const auto& c : cases) {
    // The variable shares its name with the namespace ev. The initializer still compiles because a
    // name before :: is looked up only among namespaces, types and templates.
    StreamEvent ev = StreamEvent::Of(ev::ToolUse);
    // Filled by position: the tool's name comes first and its id second, both strings, so swapping
    // them would compile.
    ev.Tool = ToolCall{c.tool, "id1", c.input, "", "", false};
    auto m = ExtractToolCallMeta(ev);
    EXPECT_EQ(m.ToolID, "id1") << c.name;
    EXPECT_EQ(m.Summary, c.summary) << c.name;
    EXPECT_EQ(m.DisplayName, c.display) << c.name;
    EXPECT_EQ(m.FilePath, c.file) << c.name;
  }
}

TEST(ToolSummary, EventEdges) {
  // An event without a Tool gives a wholly empty result.
  EXPECT_EQ(ExtractToolCallMeta(StreamEvent::Of(ev::ToolUse)), ToolCallMeta{});
  StreamEvent bad = StreamEvent::Of(ev::ToolUse);
  bad.Tool = ToolCall{"Read", "t9", "{not json", "", "", false};
  // Input that cannot be parsed costs the summary, name and path, but the id survives, so the call
  // can still be matched to its result.
  EXPECT_EQ(ExtractToolCallMeta(bad), (ToolCallMeta{"t9", "", "", ""}));
}

TEST(ToolSummary, TruncateCountsCharactersAndReplacesInvalidBytesOnCut) {
  std::string withBad = std::string("\xff") + std::string(199, 'a');
  // The invalid byte counts as one character: 1 + 199 is exactly 200, so nothing is cut and the
  // text is not rewritten.
  EXPECT_EQ(truncateStr(withBad), withBad);  // 200 characters: unchanged, bad byte kept
  std::string longBad = std::string("\xff") + std::string(250, 'a');
  // 1 + 250 is over the limit. The cut keeps 200 characters, and the bad byte becomes U+FFFD,
  // three bytes long, followed by 199 letters.
  EXPECT_EQ(truncateStr(longBad), "\xEF\xBF\xBD" + std::string(199, 'a'));
  EXPECT_EQ(baseName("a\\b\\"), "b");
  EXPECT_EQ(baseName(""), "");
  EXPECT_EQ(baseName("file"), "file");
}

TEST(ToolSummary, OrderedInputsSummariseLikeSortedOnes) {
  // Stored blocks keep the agent's key order; the fallback key must not
  // depend on it.
  auto ordered = nlohmann::ordered_json::parse(R"({"zeta":"z","alpha":"a"})");
  // nlohmann::json sorts its keys on parsing, whereas ordered_json keeps zeta first, so the two
  // values differ in the order they are walked.
  auto sorted = nlohmann::json::parse(R"({"zeta":"z","alpha":"a"})");
  EXPECT_EQ(ExtractSummary("Custom", &ordered), "a");
  EXPECT_EQ(ExtractSummary("Custom", &sorted), "a");
  auto agent = nlohmann::ordered_json::parse(R"({"prompt":"p","subagent_type":"t","path":"/x/y"})");
  // The prompt comes first in the input, yet the summary is y, the last part of path: for an agent
  // call a path goes before the prompt. The expected fields are id, summary, display name and file
  // path.
  EXPECT_EQ(ExtractToolCallMetaFromInput("agent", "i", &agent), (ToolCallMeta{"i", "y", "t", "/x/y"}));
}
