#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

#include "ai/backends/claude/claude.h"
#include "ai/backends/cline/cline.h"
#include "ai/backends/codebuddy/codebuddy.h"
#include "ai/backends/codex/codex.h"
#include "ai/backends/copilot/copilot.h"
#include "ai/backends/deepseek/deepseek.h"
#include "ai/backends/kimi/kimi.h"
#include "ai/backends/mimo/mimo.h"
#include "ai/backends/opencode/opencode.h"
#include "ai/backends/pi/pi.h"
#include "ai/backends/qoder/qoder.h"
#include "ai/backends/vecli/vecli.h"
#include "ai/backends/kinds.h"
#include "ai/backends/opencode_dialect.h"
#include "ai/parser_streamjson.h"
#include "ai/plugins.h"
#include "ai/tools.h"
#include "model/agent.h"

using namespace fl::ai;
using Args = std::vector<std::string>;

namespace {

void ensureBuiltinKinds() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterBuiltinKinds(); });
}

PluginRegistry& builtinRegistry() {
  static PluginRegistry* r = [] {
    auto* reg = new PluginRegistry;
    for (const auto& s : BuiltinSpecs()) reg->Register(BackendPlugin{s.ID, s, ACPTablesFor(s.ID)});
    return reg;
  }();
  return *r;
}

std::vector<std::string> ids(const std::vector<fl::model::BackendSpec>& specs) {
  std::vector<std::string> out;
  for (const auto& s : specs) out.push_back(s.ID);
  return out;
}

}  // namespace

TEST(CatalogRegistry, SortedSpecsAndDescriptors) {
  ensureBuiltinKinds();
  EXPECT_EQ(ids(AllSpecsSorted()), (std::vector<std::string>{"claude", "codebuddy", "opencode", "codex", "qoder",
                                                             "vecli", "deepseek", "pi", "cline", "kimi", "copilot",
                                                             "mimo"}));
  auto all = AllSpecs();
  EXPECT_EQ(all.size(), 12u);
  EXPECT_TRUE(std::is_sorted(all.begin(), all.end(), [](auto& a, auto& b) { return a.ID < b.ID; }));
  for (const auto& s : all) {
    EXPECT_EQ(s.ID, s.Backend);
    EXPECT_FALSE(s.NoCLI);
    EXPECT_FALSE(s.Icon.empty()) << s.ID;
    EXPECT_FALSE(s.InstallCmd.empty()) << s.ID;
  }
  EXPECT_EQ(QoderKind().Spec.DefaultCmd, "qodercli");
  EXPECT_EQ(DeepSeekKind().Spec.AltCmd, "deepseek");
  EXPECT_EQ(VeCLIKind().Spec.AcpCommand, "");
  EXPECT_EQ(PiKind().Spec.AcpCommand, "");
  EXPECT_EQ(KimiKind().Spec.ThinkingEffortLevels, (Args{"off", "on"}));
  EXPECT_NE(QoderKind().Spec.InstallCmd.find("https://"), std::string::npos);
  EXPECT_NE(QoderKind().Spec.InstallCmd.find("-f"), std::string::npos);
}

TEST(CatalogRegistry, DuplicateRegistrationIsRefused) {
  PluginRegistry r;
  r.Register(BackendPlugin{"claude", ClaudeKind().Spec, nullptr});
  try {
    r.Register(BackendPlugin{"claude", ClaudeKind().Spec, nullptr});
    FAIL() << "second registration accepted";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "backend plugin already registered: claude");
  }
}

TEST(CatalogRegistry, ACPLookups) {
  auto& r = builtinRegistry();
  const RenameTable& defaults = DefaultACPInputRemaps();
  EXPECT_EQ(defaults.size(), 6u);
  struct Case {
    std::string id;
    size_t remaps;
    bool defaultTable;
    bool hasPrefixes;
  };
  std::vector<Case> cases = {
      {"", 6, true, false},        {"unknown", 6, true, false}, {"cline", 6, true, false},
      {"kimi", 6, true, true},     {"opencode", 7, false, false}, {"claude", 6, false, false},
      {"codebuddy", 6, false, false}, {"deepseek", 11, false, true},
  };
  for (const auto& c : cases) {
    const RenameTable& t = r.LookupACPRemaps(c.id);
    EXPECT_EQ(t.size(), c.remaps) << c.id;
    EXPECT_EQ(&t == &defaults, c.defaultTable) << c.id;
    EXPECT_EQ(r.LookupACPToolCallIDPrefixes(c.id) != nullptr, c.hasPrefixes) << c.id;
  }
  EXPECT_EQ(r.LookupACPRemaps("opencode").at("replaceAll"), "replace_all");
  EXPECT_EQ(r.LookupACPToolCallIDPrefixes("kimi")->size(), 10u);
  EXPECT_EQ(r.LookupACPToolCallIDPrefixes("kimi")->at("run_shell_command"), "Bash");
  EXPECT_EQ(r.LookupACPToolCallIDPrefixes("deepseek")->size(), 11u);
  EXPECT_EQ(r.LookupACPToolCallIDPrefixes("deepseek")->at("ask"), "AskUserQuestion");
}

// ---- golden argument lists --------------------------------------------------------

namespace {

enum class Situation { New, Resumed, ResumedNoID, Scheduled };

ChatRequest requestFor(Situation s) {
  ChatRequest r;
  r.Prompt = "P";
  r.WorkDir = "/w";
  r.SystemPrompt = "SYS";
  r.Model = "prov/m";
  r.ThinkingEffort = "high";
  r.AgentID = "a1";
  switch (s) {
    case Situation::New: r.SessionID = "S"; break;
    case Situation::Resumed: r.SessionID = "S"; r.Resume = true; break;
    case Situation::ResumedNoID: r.Resume = true; break;
    case Situation::Scheduled: r.ScheduledExecution = true; break;
  }
  return r;
}

const char* situationName(Situation s) {
  switch (s) {
    case Situation::New: return "new";
    case Situation::Resumed: return "resumed";
    case Situation::ResumedNoID: return "resumed without id";
    case Situation::Scheduled: return "scheduled";
  }
  return "?";
}

Args codexArgs(const ChatRequest& r) {
  return r.Resume && !r.SessionID.empty() ? buildCodexResumeArgs(r.SessionID, r) : buildCodexStreamArgs(r);
}

const std::string INJ = "[System Instructions: SYS]\n\nP";
// Full access asked for with a setting codex knows ("sandbox_permissions" is
// refused as an unknown field by the program).
const std::string SANDBOX = R"(sandbox_mode="danger-full-access")";

}  // namespace

TEST(CatalogArgs, GoldenListsForEveryKind) {
  const Args base = {"--print", "--output-format", "stream-json", "--include-partial-messages"};
  auto cat = [](std::initializer_list<Args> parts) {
    Args out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const Args claudeTail = {"--dangerously-skip-permissions", "--system-prompt", "SYS", "--model", "prov/m",
                           "--effort", "high"};
  const Args addDir = {"--add-dir", "/w"};
  const Args qTail = {"--cwd", "/w", "--dangerously-skip-permissions", "--system-prompt", "SYS", "--model", "prov/m"};
  const Args qHead = {"--print", "--output-format", "stream-json"};
  const Args clHead = {"--json", "--auto-approve", "true"};
  // cline: no "--model" (cline would write it into the user's settings) and
  // no "--id" (its interactive mode); the message after "--".
  const Args clTail = {"--cwd", "/w", "--thinking", "high", "--", "P"};
  const Args cpHead = {"--output-format", "json", "--allow-all", "-p", "P"};
  const Args cpTail = {"-C", "/w", "--model", "prov/m", "--effort", "high"};
  const Args kTail = {"--work-dir", "/w", "--model", "prov/m", "--thinking"};
  // opencode and mimo read the message on standard input.
  const Args ocHead = {"run", "--format", "json", "--dangerously-skip-permissions"};
  const Args ocTail = {"--dir", "/w", "--model", "prov/m", "--variant", "high"};
  const Args ocThinking = {"--thinking"};
  const Args dsHead = {"exec", "--auto", "--output-format", "stream-json"};
  const Args dsTail = {"--system-prompt", "SYS", "--model", "m", "--", "P"};
  // pi reads the message on standard input: no "--", no prompt argument.
  const Args piTail = {"--no-context-files", "--append-system-prompt", "SYS", "--model", "prov/m", "--thinking",
                       "high"};

  struct Kind {
    std::string name;
    std::function<Args(const ChatRequest&)> build;
    Args want[4];  // New, Resumed, ResumedNoID, Scheduled
  };
  std::vector<Kind> kinds = {
      {"claude",
       buildClaudeStreamArgs,
       {cat({base, {"--session-id", "S"}, addDir, claudeTail, {"--verbose"}}),
        cat({base, {"--resume", "S"}, addDir, claudeTail, {"--verbose"}}),
        cat({base, addDir, claudeTail, {"--verbose"}}), cat({base, addDir, claudeTail, {"--verbose"}})}},
      {"codebuddy",
       buildCodebuddyStreamArgs,
       {cat({base, {"--session-id", "S"}, addDir, claudeTail}), cat({base, {"--resume", "S"}, addDir, claudeTail}),
        cat({base, addDir, claudeTail}), cat({base, addDir, claudeTail})}},
      {"qoder",
       buildQoderStreamArgs,
       {cat({qHead, {"--session-id", "S"}, qTail}), cat({qHead, {"--resume", "S"}, qTail}), cat({qHead, qTail}),
        cat({qHead, qTail})}},
      {"cline",
       buildClineStreamArgs,
       {cat({clHead, clTail}), cat({clHead, clTail}), cat({clHead, clTail}), cat({clHead, clTail})}},
      {"copilot",
       buildCopilotStreamArgs,
       {cat({cpHead, cpTail}), cat({cpHead, {"--resume", "S"}, cpTail}), cat({cpHead, cpTail}),
        cat({cpHead, cpTail})}},
      {"kimi",
       buildKimiStreamArgs,
       {cat({{"--print", "--prompt=" + INJ, "--output-format", "stream-json", "--yes"}, kTail}),
        cat({{"--print", "--prompt=P", "--output-format", "stream-json", "--yes", "--session", "S"}, kTail}),
        cat({{"--print", "--prompt=P", "--output-format", "stream-json", "--yes"}, kTail}),
        cat({{"--print", "--prompt=" + INJ, "--output-format", "stream-json", "--yes"}, kTail})}},
      {"opencode",
       buildOpenCodeStreamArgs,
       {cat({ocHead, ocTail, ocThinking}), cat({ocHead, {"--session", "S"}, ocTail, ocThinking}),
        cat({ocHead, ocTail, ocThinking}), cat({ocHead, ocTail, ocThinking})}},
      {"mimo",
       buildMimoStreamArgs,
       {cat({ocHead, ocTail}), cat({ocHead, {"--session", "S"}, ocTail}), cat({ocHead, ocTail}),
        cat({ocHead, ocTail})}},
      {"deepseek",
       buildDeepSeekStreamArgs,
       {cat({dsHead, dsTail}), cat({dsHead, {"--resume", "S"}, dsTail}), cat({dsHead, {"--continue"}, dsTail}),
        cat({dsHead, dsTail})}},
      {"pi",
       buildPiStreamArgs,
       {cat({{"-p", "--mode", "json"}, piTail}), cat({{"-p", "--mode", "json", "--session", "S"}, piTail}),
        cat({{"-p", "--mode", "json", "--continue"}, piTail}),
        cat({{"-p", "--mode", "json", "--no-session"}, piTail})}},
      {"vecli",
       buildVeCLIArgs,
       {{"--yolo", "--prompt=" + INJ, "--include-directories", "/w", "--model", "prov/m"},
        {"--yolo", "--prompt=P", "--include-directories", "/w", "--model", "prov/m"},
        {"--yolo", "--prompt=P", "--include-directories", "/w", "--model", "prov/m"},
        {"--yolo", "--prompt=" + INJ, "--include-directories", "/w", "--model", "prov/m"}}},
      {"codex",
       codexArgs,
       {{"--json", "--dangerously-bypass-approvals-and-sandbox", "-C", "/w", "-m", "prov/m", "-c",
         "model_reasoning_effort=high", "--skip-git-repo-check", "--", INJ},
        {"--skip-git-repo-check", "resume", "-c", SANDBOX, "-c", "model=\"prov/m\"", "-c", "model_reasoning_effort=high",
         "S", "--", "P"},
        {"--json", "--dangerously-bypass-approvals-and-sandbox", "-C", "/w", "-m", "prov/m", "-c",
         "model_reasoning_effort=high", "--skip-git-repo-check", "--", "P"},
        {"--json", "--dangerously-bypass-approvals-and-sandbox", "-C", "/w", "-m", "prov/m", "-c",
         "model_reasoning_effort=high", "--skip-git-repo-check", "--", INJ}}},
  };
  const Situation situations[] = {Situation::New, Situation::Resumed, Situation::ResumedNoID, Situation::Scheduled};
  for (const auto& k : kinds) {
    for (int i = 0; i < 4; ++i) {
      Args got = k.build(requestFor(situations[i]));
      EXPECT_EQ(got, k.want[i]) << k.name << " / " << situationName(situations[i]);
      // No kind is ever started with an empty session value.
      for (size_t a = 0; a + 1 < got.size(); ++a) {
        if (got[a] == "--resume" || got[a] == "--session" || got[a] == "--session-id" || got[a] == "--id") {
          EXPECT_FALSE(got[a + 1].empty()) << k.name << " / " << situationName(situations[i]);
        }
      }
    }
  }
}

TEST(CatalogArgs, MinimalRequests) {
  ChatRequest r;
  r.Prompt = "P";
  EXPECT_EQ(buildCodexStreamArgs(r),
            (Args{"--json", "--dangerously-bypass-approvals-and-sandbox", "--skip-git-repo-check", "--", "P"}));
  EXPECT_EQ(buildPiStreamArgs(r), (Args{"-p", "--mode", "json", "--no-context-files"}));
  // A scheduled run that resumes keeps its session and has no --no-session.
  r.ScheduledExecution = true;
  r.Resume = true;
  r.SessionID = "S";
  EXPECT_EQ(buildPiStreamArgs(r), (Args{"-p", "--mode", "json", "--session", "S", "--no-context-files"}));
  ChatRequest q;
  q.Model = "we\"ird\\";
  q.Resume = true;
  q.SessionID = "S";
  EXPECT_EQ(buildCodexResumeArgs("S", q)[5], R"(model="we\"ird\\")");
}

TEST(CatalogArgs, KimiThinkingAndDeepSeekModel) {
  struct K {
    std::string effort;
    Args tail;
  };
  for (const auto& k : std::vector<K>{{"off", {"--no-thinking"}}, {"on", {"--thinking"}}, {"", {}}}) {
    ChatRequest r;
    r.Prompt = "P";
    Args want = {"--print", "--prompt=P", "--output-format", "stream-json", "--yes"};
    want.insert(want.end(), k.tail.begin(), k.tail.end());
    r.ThinkingEffort = k.effort;
    EXPECT_EQ(buildKimiStreamArgs(r), want) << k.effort;
  }
  struct D {
    std::string model, want;
  };
  for (const auto& d : std::vector<D>{{"provider/name", "name"}, {"a/b/c", "c"}, {"plain", "plain"}, {"a/", ""}}) {
    ChatRequest r;
    r.Prompt = "P";
    r.Model = d.model;
    EXPECT_EQ(buildDeepSeekStreamArgs(r),
              (Args{"exec", "--auto", "--output-format", "stream-json", "--model", d.want, "--", "P"}))
        << d.model;
  }
}

TEST(CatalogFilters, Table) {
  const std::string bom = "\xEF\xBB\xBF";
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(const std::string&)> filter;
    std::string in;
    std::optional<std::string> want;
  };
  std::vector<Case> cases = {
      {"codebuddy strips leading mark", filterCodebuddyLine, bom + "{\"a\":1}", "{\"a\":1}"},
      {"codebuddy drops mark-only line", filterCodebuddyLine, bom, std::nullopt},
      {"codebuddy keeps inner mark", filterCodebuddyLine, "x" + bom + "y", "x" + bom + "y"},
      {"codebuddy drops empty line", filterCodebuddyLine, "", std::nullopt},
      {"codebuddy passes plain text", filterCodebuddyLine, "hello", "hello"},
      {"json passes object line", filterJSONLine, "{\"t\":1}", "{\"t\":1}"},
      {"json drops blank before brace", filterJSONLine, " {\"t\":1}", std::nullopt},
      {"json drops empty", filterJSONLine, "", std::nullopt},
      {"json drops text", filterJSONLine, "Loading...", std::nullopt},
      {"opencode drops plugin line", filterOpenCodeLine, "[loomcaster] {\"x\":1}", std::nullopt},
      {"opencode passes object line", filterOpenCodeLine, "{\"type\":\"text\"}", "{\"type\":\"text\"}"},
      {"opencode drops other text", filterOpenCodeLine, "warn: x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.filter(c.in), c.want) << c.name;
}

TEST(CatalogTables, ToolNamesAndInputRenames) {
  EXPECT_EQ(mapToolName(&OpenCodeToolNames(), "web_fetch"), "WebFetch");
  EXPECT_EQ(mapToolName(&OpenCodeToolNames(), "webfetch"), "WebFetch");  // common normalisation
  EXPECT_EQ(mapToolName(&KimiToolNames(), "ask"), "AskUserQuestion");
  EXPECT_EQ(mapToolName(nullptr, "shell"), "Bash");
  EXPECT_EQ(KimiToolNames().size(), 13u);
  EXPECT_EQ(OpenCodeToolNames().size(), 11u);
  struct Case {
    const char* name;
    const RenameTable* table;
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"kimi dir_path and include_pattern", &KimiInputRemaps(), R"({"dir_path":"/a","include_pattern":"*.go"})",
       R"({"glob":"*.go","path":"/a"})"},
      {"deepseek dirPath never becomes file_path", &DeepSeekInputRemaps(), R"({"dirPath":"/d"})", R"({"path":"/d"})"},
      {"deepseek path becomes file_path", &DeepSeekInputRemaps(), R"({"path":"/f"})", R"({"file_path":"/f"})"},
      {"pi path", &PiInputRemaps(), R"({"path":"/f"})", R"({"file_path":"/f"})"},
      {"pi filePath by the base renames", &PiInputRemaps(), R"({"filePath":"/f"})", R"({"file_path":"/f"})"},
      {"opencode", &OpenCodeInputRemaps(), R"({"oldString":"a","replaceAll":true,"name":"s"})",
       R"({"old_string":"a","replace_all":true,"skill":"s"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeToolInput(c.in, c.table).json, c.want) << c.name;
}

// ---- the pi kind's stored key ------------------------------------------------------

class PiKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fl::model::Agent pi, other;
    pi.ID = "pi1";
    pi.Backend = "pi";
    other.ID = "claude1";
    other.Backend = "claude";
    fl::model::PublishAgents({pi, other});
  }
  void TearDown() override { fl::model::PublishAgents({}); }
  static AgentAPIKeyLoader loaderFor(std::string provider, std::string url, std::string key) {
    return [=](const std::string&) { return std::optional<AgentAPIKey>(AgentAPIKey{provider, url, key}); };
  }
};

TEST_F(PiKeyTest, Table) {
  const std::string secret = "sk-secret-123";
  struct Case {
    const char* name;
    std::string agent;
    AgentAPIKeyLoader loader;
    Args wantEnv;
    Args wantArgs;  // after the options (the message goes on standard input)
  };
  std::vector<Case> cases = {
      {"registry provider: key in its variable", "pi1", loaderFor("anthropic", "", secret),
       {"ANTHROPIC_API_KEY=" + secret}, {"--provider", "anthropic"}},
      {"custom address: key still only in the environment", "pi1", loaderFor("openai", "https://my.host", secret),
       {"OPENAI_API_KEY=" + secret}, {"--provider", "openai"}},
      {"provider without variable adds nothing", "pi1", loaderFor("amazon-bedrock", "", secret), {}, {}},
      {"unknown provider adds nothing", "pi1", loaderFor("nope", "https://x", secret), {}, {}},
      {"empty key adds nothing", "pi1", loaderFor("anthropic", "", ""), {}, {}},
      {"non-pi agent adds nothing", "claude1", loaderFor("anthropic", "", secret), {}, {}},
      {"unknown agent adds nothing", "ghost", loaderFor("anthropic", "", secret), {}, {}},
      {"no loader adds nothing", "pi1", nullptr, {}, {}},
  };
  for (const auto& c : cases) {
    ChatRequest req;
    req.AgentID = c.agent;
    req.Prompt = "P";
    fl::platform::Command cmd;
    cmd.Args = buildPiStreamArgs(req);
    cmd.Env = {"PATH=/bin", "FERNLATHE_CHILD=1"};
    Args beforeArgs = cmd.Args;
    injectPiAPIKey(cmd, req, c.loader);
    Args wantEnv = {"PATH=/bin", "FERNLATHE_CHILD=1"};
    wantEnv.insert(wantEnv.end(), c.wantEnv.begin(), c.wantEnv.end());
    EXPECT_EQ(cmd.Env, wantEnv) << c.name;
    Args wantArgs = beforeArgs;
    wantArgs.insert(wantArgs.end(), c.wantArgs.begin(), c.wantArgs.end());
    EXPECT_EQ(cmd.Args, wantArgs) << c.name;
    EXPECT_EQ(std::find(cmd.Args.begin(), cmd.Args.end(), "--"), cmd.Args.end()) << c.name << ": pi refuses --";
    for (const auto& a : cmd.Args) EXPECT_EQ(a.find(secret), std::string::npos) << c.name << ": key in argv";
  }
}

// ---- assembled backends --------------------------------------------------------------

TEST(CatalogBackends, AssembledFromTheKindParts) {
  struct Case {
    std::shared_ptr<CLIBackend> b;
    std::string name, cmd;
    bool filter, stdinPrompt, preExec;
  };
  ParserFactory none = [] { return LineParserPtr(); };
  std::vector<Case> cases = {
      {NewKindCLIBackend(ClaudeKind(), none), "claude", "claude", false, true, false},
      {NewKindCLIBackend(CodebuddyKind(), none), "codebuddy", "codebuddy", true, true, false},
      {NewKindCLIBackend(QoderKind(), none), "qoder", "qodercli", false, true, false},
      {NewKindCLIBackend(ClineKind(), none), "cline", "cline", false, false, false},
      {NewKindCLIBackend(CopilotKind(), none), "copilot", "copilot", true, true, false},
      {NewKindCLIBackend(KimiKind(), none), "kimi", "kimi", true, false, false},
      {NewKindCLIBackend(OpenCodeKind(), none), "opencode", "opencode", true, true, false},
      {NewKindCLIBackend(MimoKind(), none), "mimo", "mimo", true, true, false},
      {NewKindCLIBackend(DeepSeekKind(), none), "deepseek", "brindleap", false, false, false},
      {NewKindCLIBackend(PiKind(), none), "pi", "pi", false, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.b->Name(), c.name);
    EXPECT_EQ(c.b->Cmd, c.cmd) << c.name;
    EXPECT_EQ(bool(c.b->FilterLineFn), c.filter) << c.name;
    EXPECT_EQ(bool(c.b->PreStartFn), c.stdinPrompt) << c.name;
    EXPECT_EQ(bool(c.b->PreExecHookFn), c.preExec) << c.name;
    if (c.stdinPrompt) {
      fl::platform::Command cmd;
      ChatRequest r;
      r.Prompt = "fork+prompt";
      r.SystemPrompt = "SYS";
      c.b->PreStartFn(cmd, r);
      EXPECT_EQ(cmd.Stdin, fl::platform::StdinMode::Data) << c.name;
      // opencode and mimo have no system-prompt option: it goes in front.
      bool injected = c.name == "opencode" || c.name == "mimo";
      EXPECT_EQ(cmd.StdinData, injected ? InjectSystemPrompt(r) : "fork+prompt") << c.name;
    }
  }
}

// ---- factory registration and whole runs through the runner ------------------------

#include <cstdlib>

#include "ai/discovery.h"
#include "ai/factory.h"
#include "ai_test_util.h"
#include "support/support.h"

TEST(CatalogFactory, StreamKindsAreRegisteredWithAutoResume) {
  ensureBuiltinKinds();
  for (const char* kind : {"claude", "codebuddy", "qoder", "cline", "copilot"}) {
    auto entry = lookupBackendFactory(kind);
    ASSERT_TRUE(entry) << kind;
    EXPECT_TRUE(entry->NeedsAutoResume) << kind;
    auto b = NewBackend(kind);
    ASSERT_TRUE(b.ok()) << kind << ": " << b.error();
    EXPECT_EQ((*b)->Name(), kind);
  }
  // The kinds with output dialects of their own: every one but codex,
  // opencode and vecli is wrapped in auto-resume.
  for (auto [kind, autoResume] : std::vector<std::pair<std::string, bool>>{
           {"kimi", true}, {"opencode", false}, {"mimo", true}, {"codex", false},
           {"deepseek", true}, {"pi", true}, {"vecli", false}}) {
    auto entry = lookupBackendFactory(kind);
    ASSERT_TRUE(entry) << kind;
    EXPECT_EQ(entry->NeedsAutoResume, autoResume) << kind;
  }
  // An unknown kind is refused clearly rather than run without a parser.
  auto unknown = NewBackend("no-such-kind");
  EXPECT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), "unsupported backend type: no-such-kind");
}

// Each kind's descriptor is the one place its parts come from: what the
// registries hold after registration must be exactly what the descriptor says.
TEST(CatalogDescriptors, OneListFeedsRegistryFactoryAndDiscovery) {
  ensureBuiltinKinds();
  RegisterBuiltinModelDiscovery("");
  struct Case {
    std::string kind;
    ACPToolCallDialect dialect;
    std::string runner;  // the backend's name as the factory builds it (before auto-resume)
  };
  const std::vector<Case> cases = {
      {"claude", ACPToolCallDialect::Claude, "claude"},
      {"qoder", ACPToolCallDialect::Claude, "qoder"},  // qoder reports tool calls the claude way
      {"codebuddy", ACPToolCallDialect::CodeBuddy, "codebuddy"},
      {"kimi", ACPToolCallDialect::Kimi, "kimi"},
      {"opencode", ACPToolCallDialect::OpenCode, "opencode"},
      {"mimo", ACPToolCallDialect::Generic, "mimo"},
      {"deepseek", ACPToolCallDialect::Generic, "deepseek"},
      {"cline", ACPToolCallDialect::Generic, "cline"},
      {"copilot", ACPToolCallDialect::Generic, "copilot"},
      {"pi", ACPToolCallDialect::Generic, "pi"},
      {"codex", ACPToolCallDialect::Generic, "codex"},
      {"vecli", ACPToolCallDialect::Generic, "vecli"},
  };
  ASSERT_EQ(BuiltinKinds().size(), cases.size());
  for (const auto& c : cases) {
    const KindDescriptor* k = FindBuiltinKind(c.kind);
    ASSERT_NE(k, nullptr) << c.kind;
    EXPECT_EQ(LookupACPToolCallDialect(c.kind), c.dialect) << c.kind;
    auto entry = lookupBackendFactory(c.kind);
    ASSERT_TRUE(entry) << c.kind;
    EXPECT_EQ(entry->NeedsAutoResume, k->NeedsAutoResume) << c.kind;
    AIBackendPtr b = NewKindBackend(*k);
    ASSERT_TRUE(b) << c.kind;
    EXPECT_EQ(b->Name(), c.runner) << c.kind;
    // Every built-in kind can list its models.
    EXPECT_TRUE(k->DiscoverModels) << c.kind;
    EXPECT_TRUE(lookupDiscoverFunc(k->Spec.Backend)) << c.kind;
    // A kind run by the shared runner has all the parts it needs.
    if (!k->NewRunner) {
      EXPECT_TRUE(k->BuildArgs) << c.kind;
      EXPECT_TRUE(k->NewParser) << c.kind;
    }
  }
  EXPECT_EQ(LookupACPToolCallDialect("no-such-kind"), ACPToolCallDialect::Generic);
  EXPECT_EQ(FindBuiltinKind("no-such-kind"), nullptr);
}

TEST(CatalogRun, StreamKindsEndToEndWithTheFakeAgent) {
  struct Case {
    std::shared_ptr<CLIBackend> backend;
    bool promptInArgs;  // copilot also takes the prompt as the -p argument
  };
  std::vector<Case> cases = {
      {NewKindCLIBackend(ClaudeKind(), NewStreamParser), false},  {NewKindCLIBackend(CodebuddyKind(), NewStreamParser), false},
      {NewKindCLIBackend(QoderKind(), NewStreamParser), false},
      {NewKindCLIBackend(CopilotKind(), NewStreamParser), true},
  };
  for (const auto& c : cases) {
    const std::string kind = c.backend->Name();
    fl::test::TempDir dir;
    std::string rec = dir.str() + "/record.json";
    setenv("FAKE_AGENT_SCENARIO", "whole", 1);
    setenv("FAKE_AGENT_RECORD", rec.c_str(), 1);
    ChatRequest req;
    req.Prompt = "hi";
    req.ForkContext = "ctx:";
    req.WorkDir = dir.str();
    req.Command = testutil::FakeAgent();
    auto start = c.backend->ExecuteStream(fl::Context::Background(), req);
    unsetenv("FAKE_AGENT_SCENARIO");
    unsetenv("FAKE_AGENT_RECORD");
    ASSERT_TRUE(start.ok()) << kind << ": " << start.Error;
    auto events = testutil::Drain(start.Events);
    EXPECT_EQ(testutil::Count(events, "content"), 1u) << kind;
    EXPECT_EQ(testutil::Count(events, "done"), 1u) << kind;
    EXPECT_EQ(testutil::Count(events, "tool_result"), 1u) << kind;
    auto record = nlohmann::json::parse(fl::test::ReadFile(rec));
    // The prompt, with the fork context in front, arrives on standard input.
    EXPECT_EQ(record["stdin"], "ctx:hi") << kind;
    bool inArgs = false;
    for (const auto& a : record["argv"]) inArgs |= a == "ctx:hi";
    EXPECT_EQ(inArgs, c.promptInArgs) << kind;
    EXPECT_EQ(record["env"]["FERNLATHE_CHILD"], "1") << kind;
  }
}

TEST_F(PiKeyTest, RunningChildGetsTheKeyOnlyThroughItsEnvironment) {
  const std::string secret = "sk-ant-run-7";
  BackendDeps deps;
  deps.apiKeys = loaderFor("anthropic", "https://proxy.example", secret);
  auto backend = NewKindCLIBackend(PiKind(), [] { return std::make_unique<testutil::PlainParser>(); }, deps);
  fl::test::TempDir dir;
  std::string rec = dir.str() + "/record.json";
  setenv("FAKE_AGENT_SCENARIO", "session", 1);
  setenv("FAKE_AGENT_RECORD", rec.c_str(), 1);
  ChatRequest req;
  req.AgentID = "pi1";
  req.Prompt = "do it";
  req.WorkDir = dir.str();
  req.Command = testutil::FakeAgent();
  auto start = backend->ExecuteStream(fl::Context::Background(), req);
  ASSERT_TRUE(start.ok()) << start.Error;
  auto events = testutil::Drain(start.Events);
  unsetenv("FAKE_AGENT_SCENARIO");
  unsetenv("FAKE_AGENT_RECORD");
  EXPECT_EQ(testutil::Count(events, "done"), 1u);
  auto record = nlohmann::json::parse(fl::test::ReadFile(rec));
  auto argv = record["argv"].get<Args>();
  for (const auto& a : argv) EXPECT_EQ(a.find(secret), std::string::npos) << "key visible in the process list";
  ASSERT_GE(argv.size(), 2u);
  EXPECT_EQ(argv[argv.size() - 2], "--provider");
  EXPECT_EQ(argv[argv.size() - 1], "anthropic");
  EXPECT_EQ(record["stdin"], "do it");
  EXPECT_EQ(record["env"]["ANTHROPIC_API_KEY"], secret);
}
