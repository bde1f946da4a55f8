// Flag parsing and the help pages' layout.
#include <gtest/gtest.h>

#include "client/commands.h"
#include "client/flags.h"

using namespace fl::client;

namespace {

// One dash and two mean the same, and a value may follow "=" or be the next argument. Defaults
// hold for flags that were not given, which is why limit reads 7 in the rows without --limit.
TEST(ClientFlags, ParsesLikeTheDocumentedRules) {
  // The outcome decides which fields count: Ok compares project, limit and rest, Error compares
  // only the message, and Help compares nothing more. The other values in Error and Help rows are
  // fillers.
  struct Case {
    std::vector<std::string> args;
    FlagSet::Outcome outcome;
    std::string project;  // the text flag after parsing
    int64_t limit;        // the int flag after parsing (default 7)
    std::vector<std::string> rest;
    std::string error;
  };
  using O = FlagSet::Outcome;
  // Integers take their base from the prefix: "0x10" is 16, "010" is octal and gives 8, and
  // "-0b11" is -(2 + 1) = -3. Text that is no number and a number beyond 64 bits have separate
  // messages; 99999999999999999999 lies above the int64 maximum of 9223372036854775807. A lone "-"
  // is a positional and stays in the rest, whereas "--" is dropped. Three dashes or an empty name
  // before "=" are syntax errors. The help forms work without being defined, even with a value
  // attached.
  const std::vector<Case> cases = {
      {{"--project", "/p", "x"}, O::Ok, "/p", 7, {"x"}, ""},
      {{"-project=/p", "--limit=3"}, O::Ok, "/p", 3, {}, ""},
      // The value is the next argument even when it starts with a dash.
      {{"--project", "-x"}, O::Ok, "-x", 7, {}, ""},
      // Parsing stops at the first positional, and after a lone "--".
      {{"42", "--project", "/p"}, O::Ok, "", 7, {"42", "--project", "/p"}, ""},
      {{"--", "--project", "/p"}, O::Ok, "", 7, {"--project", "/p"}, ""},
      {{"-", "x"}, O::Ok, "", 7, {"-", "x"}, ""},
      {{"--limit", "0x10"}, O::Ok, "", 16, {}, ""},
      {{"--limit", "010"}, O::Ok, "", 8, {}, ""},
      {{"--limit", "-0b11"}, O::Ok, "", -3, {}, ""},
      {{"--limit", "12a"}, O::Error, "", 7, {}, "invalid value \"12a\" for flag -limit: parse error"},
      {{"--limit", "99999999999999999999"}, O::Error, "", 7, {},
       "invalid value \"99999999999999999999\" for flag -limit: value out of range"},
      {{"--data-dir", "/d"}, O::Error, "", 7, {}, "flag provided but not defined: -data-dir"},
      {{"--project"}, O::Error, "", 7, {}, "flag needs an argument: -project"},
      {{"---project", "x"}, O::Error, "", 7, {}, "bad flag syntax: ---project"},
      {{"-=x"}, O::Error, "", 7, {}, "bad flag syntax: -=x"},
      {{"-h"}, O::Help, "", 7, {}, ""},
      {{"--help=1"}, O::Help, "", 7, {}, ""},
      {{"-help"}, O::Help, "", 7, {}, ""},
  };
  for (const auto& c : cases) {
    // A new set for each case, so that parsed values and leftover arguments cannot reach the next
    // one.
    FlagSet fs;
    fs.Text("project");
    fs.Int("limit", 7);
    std::string label = ::testing::PrintToString(c.args);
    // Fatal on purpose: the checks below only make sense for the expected outcome, so a mismatch
    // ends the whole table.
    ASSERT_EQ(fs.Parse(c.args), c.outcome) << label;
    if (c.outcome == O::Error) {
      EXPECT_EQ(fs.Error(), c.error) << label;
      continue;
    }
    if (c.outcome != O::Ok) continue;
    EXPECT_EQ(fs.Get("project"), c.project) << label;
    EXPECT_EQ(fs.GetInt("limit"), c.limit) << label;
    EXPECT_EQ(fs.Args(), c.rest) << label;
  }
}

// Parse stops at the first positional, so "5 --project P" would leave the project unset and all
// three arguments in the rest. Moving the flags forward lets an ID come first on the command line.
// Flags keep their order among themselves, and so do positionals.
TEST(ClientFlags, ReorderMovesFlagsWithTheirValuesInFront) {
  struct Case {
    std::vector<std::string> in, out;
  };
  // "--project=P" already holds its value, so the 6 after it stays a positional. In the last row
  // --limit takes the 3 and 9 remains positional, which leaves the list as it was. Parse judges
  // differently: there the argument after --project is its value even if it starts with a dash.
  const std::vector<Case> cases = {
      {{"5", "--project", "P"}, {"--project", "P", "5"}},
      {{"5", "--project=P", "6"}, {"--project=P", "5", "6"}},
      {{"1", "5", "--project", "P", "--limit", "3"}, {"--project", "P", "--limit", "3", "1", "5"}},
      // A flag followed by another flag takes no value with it.
      {{"--project", "--limit", "3", "9"}, {"--project", "--limit", "3", "9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReorderFlagsFirst(c.in), c.out) << ::testing::PrintToString(c.in);
}

TEST(ClientHelp, FlagNamesAndDefaultsFollowTheLayoutRules) {
  // The second field is the short name: when set, it is shown with one dash, otherwise the long
  // name gets two. The type follows the name, and with an empty type the name stands alone.
  EXPECT_EQ(FlagDisplayName({"q", "q", "string", "", "", false}), "-q string");
  EXPECT_EQ(FlagDisplayName({"max-runs", "", "int", "", "", false}), "--max-runs int");
  EXPECT_EQ(FlagDisplayName({"all", "", "", "", "", false}), "--all");
  CommandHelp h;
  h.Usage = "tool run";
  // A default of "0" or of two quote characters is left out as saying nothing, but "-1" is
  // printed. The last flag has a default of "x" as well, yet being required suppresses it.
  h.Flags = {{"a", "", "int", "0", "zero hidden", false},
             {"bb", "", "int", "-1", "minus one shown", false},
             {"c", "", "string", "\"\"", "empty quotes hidden", false},
             {"d", "", "", "x", "required wins", true}};
  // Descriptions start two spaces after the widest flag. That is "--c string" with 10 characters,
  // so "--a int" with 7 is followed by 5 spaces and "--d" with 3 by 9. Without a description the
  // page begins at the usage line, and sections with no content leave no heading behind.
  EXPECT_EQ(RenderHelp(h),
            "Usage: tool run\n"
            "\n"
            "Flags:\n"
            "  --a int     zero hidden\n"
            "  --bb int    minus one shown (default: -1)\n"
            "  --c string  empty quotes hidden\n"
            "  --d         required wins (required)\n");
}

// Whole pages, written out by hand from the layout rules.
TEST(ClientHelp, GoldenPages) {
  struct Case {
    // Points at the page the help function hands out by reference, so that page has to stay alive
    // until the loop at the end has rendered it.
    const CommandHelp* page;
    std::string text;
  };
  // The pages show the sections in a fixed order: description, usage, flags, positionals,
  // examples, extra reference text, response format and tips, with a blank line between them.
  // Column widths are worked out per page: the longest task subcommand has 11 characters, so its
  // descriptions start after 13, while the rag page needs only 7 + 2 = 9. Defaults are free text
  // printed as given, as in "config default (5)". Neighbouring literals without "\n" between them
  // form a single output line, broken only to fit the source.
  const std::vector<Case> cases = {
      {&TaskGroupHelp(),
       "Manage scheduled AI tasks with cron-based execution.\n"
       "\n"
       "Usage: fernlathe task <subcommand> [options]\n"
       "\n"
       "Subcommands:\n"
       "  create       Create a new scheduled task\n"
       "  list         List all tasks\n"
       "  get          Get task details by ID\n"
       "  list-exec    List recent task executions\n"
       "  update       Update an existing task\n"
       "  delete       Delete a task\n"
       "  delete-exec  Delete a task execution record\n"
       "  pause        Pause a task's cron schedule\n"
       "  resume       Resume a paused task\n"
       "  trigger      Run a task immediately\n"
       "  list-agents  List available agent IDs and descriptions\n"
       "\n"
       "Run \"fernlathe task <subcommand> --help\" for details.\n"},
      {&RAGGroupHelp(),
       "Search and retrieve conversation history via RAG.\n"
       "\n"
       "Usage: fernlathe rag <subcommand> [options]\n"
       "\n"
       "Subcommands:\n"
       "  search   Search conversation history by semantic query\n"
       "  message  Get full message detail by ID\n"
       "  session  Get all messages in a session\n"
       "\n"
       "Run \"fernlathe rag <subcommand> --help\" for details.\n"},
      {&TaskHelp("create"),
       "Create a new scheduled task.\n"
       "\n"
       "Usage: fernlathe task create [flags]\n"
       "\n"
       "Flags:\n"
       "  --name string     Brief task name (required)\n"
       "  --cron string     5-field cron expression (min hour day month weekday) (required)\n"
       "  --agent string    Agent ID (run 'fernlathe task list-agents' to see available) (required)\n"
       "  --prompt string   Full prompt text, or @path to read from file (required)\n"
       "  --repeat string   Repeat mode: once|limited|unlimited (default: unlimited)\n"
       "  --max-runs int    Max runs (required when --repeat=limited)\n"
       "  --project string  Project path (required)\n"
       "\n"
       "Examples:\n"
       "  fernlathe task create --name \"Daily Review\" --cron \"0 9 * * *\" --agent codebuddy --prompt \"Review "
       "recent changes\" --repeat unlimited\n"
       "  fernlathe task create --name \"One-off cleanup\" --cron \"30 8 1 6 *\" --agent claude --prompt "
       "@/path/to/prompt.txt --repeat once\n"
       "\n"
       "Cron Expression Quick Reference:\n"
       "  0 9 * * *       Every day at 9:00\n"
       "  */30 * * * *    Every 30 minutes\n"
       "  0 9 * * 1-5     Weekdays at 9:00\n"
       "  0 0 1 * *       First day of each month\n"
       "  30 8 * * 1      Every Monday at 8:30\n"
       "\n"
       "Response format:\n"
       "  {\"ok\":true,\"task\":{\"id\":1,\"name\":\"...\",\"status\":\"active\",...}}\n"
       "  {\"ok\":false,\"error\":\"...\"}\n"},
      {&TaskHelp("delete-exec"),
       "Delete a single task execution record. Running executions cannot be deleted.\n"
       "\n"
       "Usage: fernlathe task delete-exec TASK_ID EXEC_ID --project PATH\n"
       "\n"
       "Flags:\n"
       "  --project string  Project path (required)\n"
       "\n"
       "Positional:\n"
       "  TASK_ID  (required) ID of the task\n"
       "EXEC_ID  (required) ID of the execution to delete\n"
       "\n"
       "Examples:\n"
       "  fernlathe task delete-exec 1 5 --project /path/to/project\n"},
      {&TaskHelp("update"),
       "Update an existing task. Only provide fields you want to change. Updating a completed task reactivates "
       "it.\n"
       "\n"
       "Usage: fernlathe task update TASK_ID [flags]\n"
       "\n"
       "Flags:\n"
       "  --name string     Task name\n"
       "  --cron string     Cron expression\n"
       "  --agent string    Agent ID\n"
       "  --prompt string   Prompt text, or @path to read from file\n"
       "  --repeat string   Repeat mode: once|limited|unlimited\n"
       "  --max-runs int    Max runs (default: -1)\n"
       "  --project string  Project path (required)\n"
       "\n"
       "Positional:\n"
       "  TASK_ID  (required) ID of the task to update\n"
       "\n"
       "Examples:\n"
       "  fernlathe task update 1 --cron \"0 10 * * 1-5\"\n"
       "  fernlathe task update 1 --prompt \"Updated prompt\" --repeat limited --max-runs 5\n"
       "  fernlathe task update 1 --prompt @/path/to/prompt.txt\n"},
      {&TaskHelp("list-agents"),
       "List available agent IDs and their descriptions. Use an agent ID with 'fernlathe task create --agent'.\n"
       "\n"
       "Usage: fernlathe task list-agents\n"
       "\n"
       "Examples:\n"
       "  fernlathe task list-agents\n"},
      {&RAGHelp("search"),
       "Search conversation history by semantic query.\n"
       "\n"
       "Usage: fernlathe rag search [flags]\n"
       "\n"
       "Flags:\n"
       "  -q string                    Search query text (required)\n"
       "  --limit int                  Number of results (default: config default (5))\n"
       "  --project string             Project path (omit for global search across all projects)\n"
       "  --backend string             Filter by backend name\n"
       "  --role string                Filter by role: user|assistant\n"
       "  --session-id string          Limit results to this session\n"
       "  --exclude-session-id string  Exclude this session from results\n"
       "  --from string                Time range start\n"
       "  --to string                  Time range end\n"
       "\n"
       "Examples:\n"
       "  fernlathe rag search -q \"authentication bug\" --limit 3 --project /path/to/project\n"
       "  fernlathe rag search -q \"RAG design\"                           # global search\n"
       "\n"
       "Response format:\n"
       "  {\"results\":[{\"chunk_text\":\"...\",\"score\":0.85,\"session_id\":\"...\",\"message_id\":42,...}],"
       "\"total\":3}\n"
       "\n"
       "Tips:\n"
       "  - chunk_text is a text excerpt; thinking blocks and tool calls are excluded from the index\n"
       "  - Use \"fernlathe rag message <message_id>\" for full message content including tool_use and thinking\n"
       "  - Use \"fernlathe rag session <session_id>\" for complete conversation flow\n"},
      {&RAGHelp("session"),
       "Get all messages in a session \xE2\x80\x94 the complete conversation including user messages, AI "
       "responses with thinking and tool_use blocks.\n"
       "\n"
       "Usage: fernlathe rag session [SESSION_ID] [--id ID] [--project PATH]\n"
       "\n"
       "Flags:\n"
       "  --id string       Session ID (or pass as positional arg)\n"
       "  --project string  Project path (omit for cross-project access)\n"
       "\n"
       "Positional:\n"
       "  SESSION_ID  (optional) Session ID\n"
       "\n"
       "Examples:\n"
       "  fernlathe rag session --id abc-123-def --project /path/to/project\n"
       "  fernlathe rag session abc-123-def                     # cross-project access\n"
       "\n"
       "Response format:\n"
       "  {\"session_id\":\"...\",\"messages\":[...],\"total\":15}\n"},
  };
  // The comparison covers the entire text, blank lines and final newline included, so rewording a
  // help page means changing its copy here as well.
  for (const auto& c : cases) EXPECT_EQ(RenderHelp(*c.page), c.text);
}

}  // namespace
