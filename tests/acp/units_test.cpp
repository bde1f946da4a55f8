// Pure pieces of the driver: the stdout filter, crash diagnostics, failure
// classification, config selectors, tool naming and outputs, de-duplication.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "ai/acp/conn.h"
#include "ai/acp/filter.h"
#include "ai/acp/selectors.h"
#include "ai/acp/toolnames.h"
#include "support/support.h"

namespace fl::ai::acp {
namespace {

// The id is rewritten when it sits at the top level, is quoted and holds digits only, and the
// whole line parses as JSON. In the other cases here the text must come back byte for byte. A
// rewrite also drops the blanks around the colon, so `"id" : "7"` becomes `"id":7`.
TEST(FixStringNumericID, OnlyTheTopLevelIdChanges) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"quoted digits", R"({"jsonrpc":"2.0","id":"42","result":{}})", R"({"jsonrpc":"2.0","id":42,"result":{}})"},
      {"blanks around colon", R"({"id" : "7","result":null})", R"({"id":7,"result":null})"},
      {"numeric id, nested quoted id", R"({"id":3,"result":{"id":"5"}})", R"({"id":3,"result":{"id":"5"}})"},
      {"nested quoted id kept", R"({"result":{"id":"5"},"id":"9"})", R"({"result":{"id":"5"},"id":9})"},
      {"letters in id", R"({"id":"4a","result":{}})", R"({"id":"4a","result":{}})"},
      {"empty id", R"({"id":"","result":{}})", R"({"id":"","result":{}})"},
      {"no top-level id", R"({"method":"x","params":{"id":"5"}})", R"({"method":"x","params":{"id":"5"}})"},
      {"not json", R"({"id":"5", oops)", R"({"id":"5", oops)"},
      {"id text inside a string", R"({"text":"\"id\":\"1\"","id":"2"})", R"({"text":"\"id\":\"1\"","id":2})"},
  };
  for (const auto& c : cases) EXPECT_EQ(fixStringNumericID(c.in), c.want) << c.name;
}

TEST(StdoutFilter, PassesOnlyProtocolLines) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  StdoutFilter f(p[0]);
  // Five lines go in and two come out. The banner, the blank line and the indented object are
  // dropped because none has `{` as its first byte. `{not json}` passes, so parsing is no
  // condition for getting through. The kept reply loses its `\r` and gets a numeric id.
  std::string input = "banner line\n\n  {\"indented\":1}\n{\"id\":\"1\",\"result\":{}}\r\n{not json}\n";
  // The whole input is written before the first ReadLine, which needs no second thread because so
  // few bytes fit in the pipe's buffer.
  ASSERT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(p[1]);
  std::vector<std::string> got;
  std::string line, err;
  while (f.ReadLine(line, &err)) got.push_back(line);
  EXPECT_EQ(got, (std::vector<std::string>{"{\"id\":1,\"result\":{}}", "{not json}"}));
  // ReadLine returns false both at end of stream and on failure; an empty err is what marks the
  // normal end.
  EXPECT_TRUE(err.empty());
  f.Close();
  f.Close();
  ::close(p[0]);
}

TEST(StdoutFilter, CloseEndsTheStreamWhileTheAgentStillWrites) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  StdoutFilter f(p[0]);
  // The write end stays open and nothing is written, so a plain read of the pipe would block. Only
  // Close can make ReadLine return here.
  f.Close();
  std::string line;
  EXPECT_FALSE(f.ReadLine(line, nullptr));
  ::close(p[1]);
  ::close(p[0]);
}

TEST(StdoutFilter, OverlongLineEndsWithAnError) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  StdoutFilter f(p[0]);
  // The writer needs its own thread: a line this long can exceed the pipe's buffer, and a write on
  // the test thread would then block before ReadLine got to drain it.
  std::thread w([&] {
    // Without its newline the line is kMaxAgentLine + 12 bytes, ten over from the filler and two
    // from the braces.
    std::string big = "{" + std::string(kMaxAgentLine + 10, 'x') + "}\n";
    size_t off = 0;
    while (off < big.size()) {
      ssize_t n = ::write(p[1], big.data() + off, big.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(p[1]);
  });
  std::string line, err;
  EXPECT_FALSE(f.ReadLine(line, &err));
  EXPECT_FALSE(err.empty());
  f.Close();
  ::close(p[0]);  // unblocks a writer still pushing
  // The thread uses p by reference, and destroying a joinable std::thread ends the program, so the
  // join must happen before the test returns.
  w.join();
}

// String() prints just the fields that were set, in a fixed order, and gives an empty string when
// there are none. The leading space lets the text follow another message directly.
TEST(CrashDiagnostics, TextForm) {
  using namespace std::chrono;
  struct Case {
    const char* name;
    crashDiagnostics d;
    std::string want;
  };
  crashDiagnostics kill;
  // Exit codes above 128 are read as 128 plus a signal number: 137 - 128 = 9, which is SIGKILL.
  // The 200 below gives 72, which has no name and is printed as a number.
  kill.ExitCode = 137;
  crashDiagnostics two;
  two.ExitCode = 2;
  crashDiagnostics sig72;
  sig72.ExitCode = 200;
  crashDiagnostics up;
  // Uptime is rounded to the nearest second, so 1600 ms shows as 2s and not 1s.
  up.Uptime = milliseconds(1600);
  crashDiagnostics full;
  full.ExitCode = 1;
  // 3723 s is 3600 + 2 * 60 + 3, hence 1h2m3s.
  full.Uptime = seconds(3723);
  full.ParentPID = 10;
  // 3071 kB is one short of 3 MB and must print as 2MB: memory is rounded down, unlike uptime.
  full.VMRSSKB = 2048 + 1023;
  full.FDCount = 7;
  full.StderrTail = "boom";
  std::vector<Case> cases = {
      {"empty", crashDiagnostics{}, ""},
      {"sigkill", kill, " (exit_code=137 (SIGKILL (possible OOM killer)))"},
      {"no text", two, " (exit_code=2)"},
      {"other signal", sig72, " (exit_code=200 (signal 72))"},
      {"uptime rounds", up, " (uptime=2s)"},
      {"everything", full, " (exit_code=1 (general error), uptime=1h2m3s, ppid=10, rss=2MB, fds=7, stderr: boom)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.String(), c.want) << c.name;
  // A zero in a smaller unit is still printed after a larger one, so 240 s gives 4m0s.
  EXPECT_EQ(formatUptime(seconds(240)), "4m0s");
  EXPECT_EQ(formatUptime(seconds(0)), "0s");
}

TEST(CrashDiagnostics, StderrTailAndProcStatus) {
  // Exactly 2048 bytes is still within the limit and comes back without the dots.
  EXPECT_EQ(stderrTail(std::string(2048, 'a')), std::string(2048, 'a'));
  // Of these 5000 bytes the last 2048 are kept, which is just the run of b. The three dots come on
  // top of the limit.
  std::string big = std::string(2952, 'a') + std::string(2048, 'b');
  EXPECT_EQ(stderrTail(big), "..." + std::string(2048, 'b'));
  ProcStatus st = parseProcStatus("Name:\tx\nPPid:\t  42\nVmRSS:\t 2048 kB\n");
  EXPECT_EQ(st.ParentPID, 42);
  EXPECT_EQ(st.VMRSSKB, 2048);
  // The test's own process is a handy subject, since getppid gives the expected parent
  // independently.
  ProcStatus self = readProcStatus(::getpid());
  EXPECT_TRUE(self.ok);
  EXPECT_EQ(self.ParentPID, ::getppid());
  EXPECT_GT(countOpenFDs(::getpid()), 0);
}

TEST(FailureTests, Classification) {
  // Builds an error that has a structured Rpc part, with Msg taken from it. Err::Of below gives
  // errors made from text alone, and the classifiers have to cope with both kinds.
  auto rpc = [](int code, std::string msg, json data) {
    Err e;
    e.Rpc = RpcError{code, std::move(msg), std::move(data)};
    e.Msg = e.Rpc->Text();
    return e;
  };
  // The message is generic here, so the match has to come from the data member. On the next line
  // the telling words stand in the message under another code, and that must not count as a
  // disconnect.
  EXPECT_TRUE(isACPPeerDisconnected(rpc(-32603, "Internal error", {{"error", "peer disconnected before response"}})));
  EXPECT_FALSE(isACPPeerDisconnected(rpc(-32000, "peer disconnected", nullptr)));
  EXPECT_TRUE(isACPPeerDisconnected(Err::Of("write: broken pipe")));
  EXPECT_FALSE(isACPPeerDisconnected(Err::Of("context canceled")));
  // Code -32602 alone is not enough, as the next check shows; the detail text in the data has to
  // name the unknown option.
  EXPECT_TRUE(isUnknownConfigOption(rpc(-32602, "Invalid params", {{"details", "Unknown config option: x"}})));
  EXPECT_FALSE(isUnknownConfigOption(rpc(-32602, "Invalid params", nullptr)));
  EXPECT_TRUE(IsACPResourceNotFound(rpc(-32002, "Resource not found", nullptr)));
  EXPECT_TRUE(IsACPResourceNotFound(Err::Of("Resource not found: s1")));
}

TEST(ConfigDedup, ShouldSetConfig) {
  model::Agent a;
  a.ID = "x";
  auto c = ACPConn::newACPConn(a, "k", {});
  EXPECT_TRUE(c->shouldSetConfig("model", "m1"));
  // Once a value is marked, the same value is skipped while a different one for the same key is
  // still due. After the reset nothing is remembered, so m1 is due again.
  c->markConfigSet("model", "m1");
  EXPECT_FALSE(c->shouldSetConfig("model", "m1"));
  EXPECT_TRUE(c->shouldSetConfig("model", "m2"));
  c->resetLastSetConfig();
  EXPECT_TRUE(c->shouldSetConfig("model", "m1"));
  c->markConfigSet("thought_level", "high");
  // thought_level is exempt from de-duplication: it is due even straight after the same value was
  // marked.
  EXPECT_TRUE(c->shouldSetConfig("thought_level", "high"));
  // This connection never started a process, so it has PID 0, holds no session response and
  // answers a kill with an error.
  EXPECT_EQ(c->ProcessPID(), 0);
  EXPECT_FALSE(c->GetAndClearNewSessionResp());
  EXPECT_EQ(c->KillProcessForTest().Msg, "acp: no process to kill");
}

TEST(ChildEnvironment, NodeOptionsAndMcpConfig) {
  // With no earlier options the value must start without a stray space; with some, as below, they
  // are kept and come first.
  EXPECT_EQ(nodeOptionsEntry("", "/d/r"),
            "NODE_OPTIONS=--report-on-fatalerror --report-on-signal --report-directory=/d/r");
  EXPECT_EQ(nodeOptionsEntry("--max-old-space-size=4096", "/d/r"),
            "NODE_OPTIONS=--max-old-space-size=4096 --report-on-fatalerror --report-on-signal --report-directory=/d/r");

  fl::test::TempDir home;
  const char* old = std::getenv("HOME");
  // Copied at once, because the pointer from getenv may stop being valid when setenv changes the
  // variable.
  std::string saved = old ? old : "";
  ::setenv("HOME", home.str().c_str(), 1);
  EXPECT_EQ(readUserMcpConfig(), "");
  home.Write(".codebuddy/.mcp.json", R"({"mcpServers":{"b":{"command":"y"},"a":{"command":"x","env":{"TOKEN":"s"}}}})");
  // The result is the inner mcpServers object, with its keys sorted: b comes first in the file but
  // second here. A missing file and an empty server map both give an empty string.
  EXPECT_EQ(readUserMcpConfig(), R"({"a":{"command":"x","env":{"TOKEN":"s"}},"b":{"command":"y"}})");
  home.Write(".codebuddy/.mcp.json", R"({"mcpServers":{}})");
  EXPECT_EQ(readUserMcpConfig(), "");
  ::setenv("HOME", saved.c_str(), 1);
}

TEST(Selectors, ByCategory) {
  json opts = json::parse(R"([
    {"id":"flag","name":"F","category":"mode","type":"boolean","currentValue":true},
    {"id":"effort","name":"E","category":"thought_level","type":"select","currentValue":"hi","options":[]},
    {"id":"model","name":"M","category":"model","type":"select","currentValue":"a",
     "options":[{"value":"x","name":"X"},{"group":"g1","name":"G1","options":[{"value":"a","name":"A"},{"value":"b","name":"B"}]},
                {"group":"g2","name":"G2","options":[{"value":"c","name":"C"}]}]},
    {"id":"model2","name":"M2","category":"model","type":"select","currentValue":"z","options":[]}
  ])");
  EXPECT_FALSE(extractConfigOptionsFromOpts(opts));  // a boolean option is not a selector
  auto e = extractThinkingEffortFromOpts(opts);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->CurrentID, "hi");
  EXPECT_TRUE(e->AvailableLevels.empty());
  auto m = extractModelListFromOpts(opts);
  ASSERT_TRUE(m);
  // Two options have the category model, and the first one wins: the current value is a, not the z
  // of model2.
  EXPECT_EQ(m->CurrentModelID, "a");
  std::vector<std::string> ids;
  for (auto& x : m->Models) ids.push_back(x.ID);
  // Groups are flattened in document order, so the ungrouped x comes first, then a and b from g1,
  // then c from g2.
  EXPECT_EQ(ids, (std::vector<std::string>{"x", "a", "b", "c"}));
  // This select has neither options nor a current value, so it gives no state. `effort` above has
  // no options either, but its current value is enough.
  EXPECT_FALSE(buildThinkingEffortStateFromSelect(json::parse(R"({"type":"select","options":[]})")));

  json modeOpt = json::parse(R"({"id":"m","name":"Mode","category":"mode","type":"select","currentValue":"ask",
                                 "options":[{"value":"ask","name":"Ask"},{"value":"code","name":"Code"}]})");
  ConfigOptionState cs = buildConfigOptionStateFromSelect(modeOpt, "mode");
  EXPECT_EQ(cs.ConfigID, "m");
  EXPECT_EQ(cs.CurrentID, "ask");
  auto ms = modeStateFromConfigState(cs);
  ASSERT_TRUE(ms);
  EXPECT_EQ(ms->AvailableModes.size(), 2u);
  EXPECT_EQ(ms->CurrentModeID, "ask");
}

// The cases rank the sources of a name. In `read_file-1` the id part before the dash gives Read,
// although title and kind say otherwise. `xyz` is unknown, so the title decides there. `-abc` has
// an empty prefix and no title, which leaves the kind.
TEST(ToolNaming, ExtractToolName) {
  struct Case {
    const char* name;
    std::string title, kind, backend, id, want;
  };
  // Names that share a beginning must not be confused, such as LSP with LS or TaskCreate with
  // Task. A single plain word names itself even when unknown, so Frobnicate wins over kind read,
  // while main.cpp falls back to kind execute and becomes Bash.
  std::vector<Case> cases = {
      {"id prefix wins", "Something else", "edit", "", "read_file-1", "Read"},
      {"title prefix", "Read src/main.cpp", "other", "", "xyz-1", "Read"},
      {"kind for sentence", "Apply the change", "edit", "", "", "Edit"},
      {"LSP before LS", "LSP hover", "", "", "", "LSP"},
      {"LS", "LS src", "", "", "", "LS"},
      {"TaskCreate", "TaskCreate foo", "", "", "", "TaskCreate"},
      {"Task colon", "Task: explore code", "", "", "", "Agent"},
      {"sub-agent word", "Explore", "", "", "", "Agent"},
      {"one word names itself", "Frobnicate", "read", "", "", "Frobnicate"},
      {"file name uses kind", "main.cpp", "execute", "", "", "Bash"},
      {"no title fetch", "", "fetch", "", "call1", "WebFetch"},
      {"unknown kind", "", "teleport", "", "", "teleport"},
      {"nothing", "", "", "", "", ""},
      {"title word table", "shell", "", "", "", "Bash"},
      {"dash at start", "", "read", "", "-abc", "Read"},
      {"name then arguments (cline)", "read_files: {}", "read", "", "", "read_files"},
      {"word table name then arguments", "bash: ls -la", "", "", "", "Bash"},
      {"sentence with a colon uses kind", "Note that: x", "edit", "", "", "Edit"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractToolName(c.title, c.kind, c.backend, {c.id}), c.want) << c.name;
}

TEST(ToolNaming, PerAgentParsers) {
  json claude = json::parse(R"({"toolCallId":"t1","title":"ls","kind":"execute",
      "_meta":{"claudeCode":{"toolName":"Bash"}},"rawInput":{"cmd":"ls","filePath":"/a"}})");
  ToolCall c = parseACPToolCall("qoder", claude);
  EXPECT_EQ(c.Name, "Bash");
  // Agents spell argument names differently; cmd and filePath are turned into command and
  // file_path.
  EXPECT_EQ(c.Input, R"({"command":"ls","file_path":"/a"})");

  json kimi = json::parse(R"({"toolCallId":"k1","title":"make test","kind":"execute","rawInput":{"ignored":1}})");
  // For kimi the command is taken from the title, and rawInput has no part in the result.
  EXPECT_EQ(parseACPToolCall("kimi", kimi).Input, R"({"command":"make test"})");

  json generic = json::parse(R"({"toolCallId":"g1","title":"npm test","kind":"execute",
      "content":[{"type":"content","content":{"type":"text","text":"Run tests"}},{"type":"terminal","terminalId":"term-1"}]})");
  // With no rawInput, the input is rebuilt: the title becomes the command and the text content the
  // description. The terminal item adds nothing.
  EXPECT_EQ(parseACPToolCall("", generic).Input, R"({"command":"npm test","description":"Run tests"})");

  json readUpd = json::parse(R"({"toolCallId":"r1","title":"notes.txt","kind":"read","status":"in_progress"})");
  ToolCall r = parseACPToolCallUpdate("", readUpd);
  EXPECT_EQ(r.Input, R"({"file_path":"notes.txt"})");
  EXPECT_FALSE(r.Done);

  // Both searches have the same kind, so the id prefix decides what the title means: a pattern for
  // glob, a path for grep.
  json glob = json::parse(R"({"toolCallId":"glob-2","title":"*.cpp","kind":"search","status":"pending"})");
  EXPECT_EQ(parseACPToolCallUpdate("", glob).Input, R"({"pattern":"*.cpp"})");
  json grep = json::parse(R"({"toolCallId":"grep-2","title":"src","kind":"search","status":"pending"})");
  EXPECT_EQ(parseACPToolCallUpdate("", grep).Input, R"({"path":"src"})");

  json failed = json::parse(R"({"toolCallId":"f1","status":"failed","rawOutput":"nope"})");
  StreamEvent fe = mapACPToolCallUpdate("", failed);
  EXPECT_EQ(fe.Type, ev::ToolResult);
  EXPECT_EQ(fe.Tool->Status, "error");
  EXPECT_EQ(fe.Tool->Output, "nope");
  // An unknown status is treated as a call still under way, not as a result.
  EXPECT_EQ(mapACPToolCallUpdate("", json::parse(R"({"toolCallId":"u","status":"weird"})")).Type, ev::ToolUse);

  json emptyRaw = json::parse(R"({"toolCallId":"e1","status":"in_progress","rawInput":{}})");
  // An empty rawInput object gives an empty string, not `{}`.
  EXPECT_EQ(parseACPToolCallUpdate("", emptyRaw).Input, "");
}

TEST(ToolOutputs, Shapes) {
  struct Case {
    const char* name;
    std::string raw, want;
  };
  // Empty parts are skipped before joining, so an empty stdout leaves no leading newline. Numbers
  // follow the %g style with six significant digits: 123456 stays as it is, while 1000000 becomes
  // 1e+06.
  std::vector<Case> cases = {
      {"stdout+stderr", R"({"stdout":"one","stderr":"two"})", "one\ntwo"},
      {"empty stdout, error string", R"({"stdout":"","error":"bad"})", "bad"},
      {"result object", R"({"result":{"a":1}})", "{\n  \"a\": 1\n}"},
      {"strings list", R"(["a","b"])", "a\nb"},
      {"empty list", R"([])", "[]"},
      {"mixed list", R"([1,"a"])", "[\n  1,\n  \"a\"\n]"},
      {"million", R"(1000000)", "1e+06"},
      {"plain number", R"(123456)", "123456"},
      {"fraction", R"(0.5)", "0.5"},
      {"tiny", R"(0.00001)", "1e-05"},
      {"bool", R"(true)", "true"},
      {"error message", R"({"error":{"message":"denied"}})", "denied"},
  };
  for (const auto& c : cases) EXPECT_EQ(extractACPToolOutput(json::parse(c.raw)), c.want) << c.name;

  ToolCall t;
  json big = {{"toolCallId", "b"}, {"status", "completed"}, {"rawOutput", std::string(60000, 'x')}};
  mapToolCallOutput(t, big);
  // Output is cut at 51200 bytes (50 * 1024). The note comes after the cut, so the final text is
  // slightly longer than the limit.
  EXPECT_EQ(t.Output, std::string(51200, 'x') + "\n[truncated: original 60000 bytes]");
}

}  // namespace
}  // namespace fl::ai::acp
