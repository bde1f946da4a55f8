// The commands' own checks, the one-line output and prompts read from
// files, without a server (every case here ends before a request).
#include <gtest/gtest.h>

#include <filesystem>

#include "client/commands.h"
#include "http/client.h"
#include "support/support.h"

using namespace fl;
using namespace fl::client;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct Run {
  int rc;
  std::string out, err;
};

// Runs one command in this process and returns its exit code and both captured outputs. The
// temporary directory is new for each call, so no state files carry over from one case to the
// next, while the HTTP client is static and shared. A group other than "task" goes to the rag
// commands, so a misspelt group in a table would test the wrong one.
Run run(const std::string& group, const std::vector<std::string>& args, bool scheduled = false) {
  static http::HttpClient httpClient;
  test::TempDir dir;
  Console con;
  Invocation inv{&httpClient, dir.str(), dir.str() + "/data", scheduled, &con};
  int rc = group == "task" ? RunTaskCommand(inv, args) : RunRAGCommand(inv, args);
  return {rc, con.out, con.err};
}

// The expected output of a failed check. It goes through EncodeLine, so its key order and escaping
// follow the real output; the literal form is pinned once in the encoder's own test.
std::string failure(const std::string& text) { return EncodeLine(json{{"ok", false}, {"error", text}}) + "\n"; }

// Several rows also fix which check speaks first. A create lacking just --project still gets the
// message listing all five required flags, and "get 3" complains about the project because its ID
// is present. An ID must be a number as a whole: "1?x=1" is refused although it begins with a
// digit.
TEST(ClientCommands, OwnChecksFailWithOneJSONLine) {
  struct Case {
    std::string group;
    std::vector<std::string> args;
    std::string error;
    bool scheduled = false;
  };
  const std::vector<Case> cases = {
      {"task", {"create", "--name", "n", "--cron", "* * * * *", "--agent", "a", "--prompt", "p"},
       "missing required fields: --name, --cron, --agent, --prompt, --project"},
      {"task", {"create", "--name", "n", "--cron", "c", "--agent", "a", "--prompt", "p", "--project", "/p", "--repeat", "daily"},
       "invalid --repeat: must be once|limited|unlimited"},
      {"task", {"create", "--name", "n", "--cron", "c", "--agent", "a", "--prompt", "p", "--project", "/p", "--repeat", "limited"},
       "--max-runs required when --repeat=limited"},
      {"task", {"create", "--name", "n", "--cron", "c", "--agent", "a", "--prompt", "@", "--project", "/p"},
       "empty file path after @"},
      {"task", {"list"}, "missing required flag: --project"},
      {"task", {"get", "--project", "/p"}, "task ID required"},
      {"task", {"get", "3"}, "missing required flag: --project"},
      {"task", {"get", "../agents", "--project", "/p"}, "invalid task ID: parsing \"../agents\": invalid syntax"},
      {"task", {"pause", "1?x=1", "--project", "/p"}, "invalid task ID: parsing \"1?x=1\": invalid syntax"},
      {"task", {"list-exec", "3", "--project", "/p", "--limit", "0"}, "--limit must be a positive integer"},
      {"task", {"delete-exec", "3", "--project", "/p"}, "task ID and execution ID required"},
      {"task", {"update", "3", "--project", "/p", "--repeat", "twice"}, "invalid --repeat: must be once|limited|unlimited"},
      // Inside a scheduled run create and update refuse before reading
      // their flags, so even a help request gets the refusal.
      {"task", {"create", "--help"}, "scheduled execution cannot create new tasks", true},
      {"task", {"update", "3", "--project", "/p"}, "scheduled execution cannot modify tasks", true},
      {"rag", {"search", "--limit", "3"}, "missing required flag: -q (search query)"},
      {"rag", {"message"}, "missing required flag: --id (message ID)"},
      {"rag", {"message", "abc"}, "invalid message ID: parsing \"abc\": invalid syntax"},
      {"rag", {"session", "--project", "/p"}, "missing required flag: --id (session ID)"},
  };
  for (const auto& c : cases) {
    auto r = run(c.group, c.args, c.scheduled);
    std::string label = c.group + " " + ::testing::PrintToString(c.args);
    EXPECT_EQ(r.rc, 1) << label;
    EXPECT_EQ(r.out, failure(c.error)) << label;
    // These errors belong to standard output, as JSON for the caller to parse. Flag errors and
    // unknown subcommands, tested below, use standard error instead.
    EXPECT_EQ(r.err, "") << label;
  }
}

// The same group page is printed for a help request and for an unknown subcommand; the exit code
// and the text on standard error tell the two apart.
TEST(ClientCommands, HelpAndUnknownSubcommands) {
  // The group alone, -h and --help: the group page, exit 0.
  for (auto args : {std::vector<std::string>{}, {"-h"}, {"--help"}}) {
    auto r = run("task", args);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out, RenderHelp(TaskGroupHelp()));
  }
  auto unknown = run("task", {"frobnicate"});
  EXPECT_EQ(unknown.rc, 1);
  EXPECT_EQ(unknown.err, "Unknown subcommand: frobnicate\n\n");
  EXPECT_EQ(unknown.out, RenderHelp(TaskGroupHelp()));
  auto find = run("rag", {"find"});
  EXPECT_EQ(find.rc, 1);
  EXPECT_EQ(find.err, "Unknown subcommand: find\n\n");
  EXPECT_EQ(find.out, RenderHelp(RAGGroupHelp()));

  // A sub-command's help, also after its positional id.
  auto help = run("task", {"get", "5", "--help"});
  // No --project was given, so this also shows that help ends the command before the required
  // flags are checked.
  EXPECT_EQ(help.rc, 0);
  EXPECT_EQ(help.out, RenderHelp(TaskHelp("get")));
  // A flag error: the error on standard error, the page on standard output.
  auto bad = run("task", {"list", "--project", "/p", "--verbose", "1"});
  EXPECT_EQ(bad.rc, 1);
  // The message names the flag with one dash although it was typed with two.
  EXPECT_EQ(bad.err, "Error: flag provided but not defined: -verbose\n\n");
  EXPECT_EQ(bad.out, RenderHelp(TaskHelp("list")));
  // Outside a scheduled run trigger works there too; inside one only
  // create and update refuse.
  auto trig = run("task", {"trigger", "--help"}, true);
  EXPECT_EQ(trig.rc, 0);
  EXPECT_EQ(trig.out, RenderHelp(TaskHelp("trigger")));
}

TEST(ClientOutput, EncodesOneSortedLineWithSafeEscapes) {
  struct Case {
    std::string answer;  // as the server sent it
    std::string line;
  };
  const std::vector<Case> cases = {
      {R"({"ok":true,"count":3,"score":0.85})", R"({"count":3,"ok":true,"score":0.85})"},
      {R"({"z":{"b":1,"a":[3,1]},"a":null})", R"({"a":null,"z":{"a":[3,1],"b":1}})"},
      {R"({"t":"<b>&</b>"})", R"({"t":"\u003cb\u003e\u0026\u003c/b\u003e"})"},
      {"{\"t\":\"a\xE2\x80\xA8" "b\xE2\x80\xA9" "c\"}", R"({"t":"a\u2028b\u2029c"})"},
      // Task ids beyond double precision stay exact.
      {R"({"id":9007199254740993})", R"({"id":9007199254740993})"},
      {R"({"t":"line\nbreak \"q\""})", R"({"t":"line\nbreak \"q\""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeLine(json::parse(c.answer)), c.line) << c.answer;
  // Invalid UTF-8 from the server is replaced, never passed on.
  EXPECT_EQ(EncodeLine(json{{"t", std::string("a\xFF" "b")}}), "{\"t\":\"a\xEF\xBF\xBD" "b\"}");
  // Pins the helper's text literally: "error" sorts before "ok", and one newline ends the line.
  EXPECT_EQ(failure("x"), "{\"error\":\"x\",\"ok\":false}\n");
}

// An empty result means success. The server's text is used only when "error" is a non-empty
// string; if it is missing, empty or of another type, such as the number 5, the HTTP status takes
// its place.
TEST(ClientOutput, CheckResponseNamesTheActionAndTheServersText) {
  EXPECT_EQ(CheckResponse({json{{"ok", true}}, 200}, "list tasks"), "");
  EXPECT_EQ(CheckResponse({json{{"error", "unauthorized"}}, 401}, "list tasks"), "failed to list tasks: unauthorized");
  EXPECT_EQ(CheckResponse({json{{"error", ""}}, 503}, "search"), "failed to search: HTTP 503");
  EXPECT_EQ(CheckResponse({json{{"error", 5}}, 500}, "search"), "failed to search: HTTP 500");
  // Only 200 counts as success.
  EXPECT_EQ(CheckResponse({json{{"ok", true}}, 201}, "create task"), "failed to create task: HTTP 201");
}

class PromptFile : public ::testing::Test {
 protected:
  // Builds a project directory with one file and a link, and puts the link's target beside the
  // project, outside it.
  void SetUp() override {
    dir.Write("project/notes.txt", "from the file\n");
    dir.Write("outside.txt", "secret");
    fs::create_symlink(dir.path() / "outside.txt", dir.path() / "project/link.txt");
    proj = (dir.path() / "project").string();
  }
  test::TempDir dir;
  std::string proj;
};

// A value without a leading @ is returned unchanged, even when empty, and a file's text keeps its
// final newline. The "<error>" fallback makes an unexpected failure show up as a mismatch.
TEST_F(PromptFile, ReadsOnlyFilesInsideTheProject) {
  EXPECT_EQ(ReadFlagOrFile("plain text", proj).value_or("<error>"), "plain text");
  EXPECT_EQ(ReadFlagOrFile("", proj).value_or("<error>"), "");
  EXPECT_EQ(ReadFlagOrFile("@" + proj + "/notes.txt", proj).value_or("<error>"), "from the file\n");
  // A project given with "..": compared after resolving.
  EXPECT_EQ(ReadFlagOrFile("@" + proj + "/notes.txt", proj + "/../project").value_or("<error>"), "from the file\n");

  struct Case {
    std::string value, error;
  };
  std::string out = (dir.path() / "outside.txt").string();
  // "/../outside.txt" and the link both begin with the project's path as text, so a plain prefix
  // comparison would let them through; the decision needs the resolved path, while the message
  // repeats the path as given. A missing file in an existing directory fails at reading, a missing
  // directory already at resolving. The project directory itself counts as inside and is refused
  // only because it is a directory.
  const std::vector<Case> cases = {
      {"@", "empty file path after @"},
      {"@" + out, "access denied: file " + out + " is outside project directory " + proj},
      // A link inside the project that points outside it.
      {"@" + proj + "/link.txt", "access denied: file " + proj + "/link.txt is outside project directory " + proj},
      {"@" + proj + "/../outside.txt",
       "access denied: file " + proj + "/../outside.txt is outside project directory " + proj},
      {"@" + proj + "/missing.txt", "read file " + proj + "/missing.txt: No such file or directory"},
      {"@" + proj + "/no/such/dir.txt",
       "cannot resolve parent directory for " + proj + "/no/such/dir.txt: No such file or directory"},
      {"@" + proj, "read file " + proj + ": is a directory"},
  };
  for (const auto& c : cases) {
    auto r = ReadFlagOrFile(c.value, proj);
    // Ends the test if the read succeeded, since there would be no error to compare.
    ASSERT_FALSE(r) << c.value;
    EXPECT_EQ(r.error(), c.error);
  }
}

}  // namespace
