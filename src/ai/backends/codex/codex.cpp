#include "ai/backends/codex/codex.h"

#include <cstdio>

#include "ai/backends/args_util.h"
#include "ai/backends/codex/codex_parser.h"
#include "ai/backends/codex/codex_runner.h"

namespace fl::ai {

using detail::addIf;

std::vector<std::string> buildCodexStreamArgs(const ChatRequest& req) {
  std::vector<std::string> args = {"--json", "--dangerously-bypass-approvals-and-sandbox"};
  addIf(args, "-C", req.WorkDir);
  addIf(args, "-m", req.Model);
  if (!req.ThinkingEffort.empty()) {
    args.push_back("-c");
    args.push_back("model_reasoning_effort=" + req.ThinkingEffort);
  }
  args.push_back("--skip-git-repo-check");
  // The prompt is the user's text: after "--" a message such as "--version"
  // is never read as an option.
  args.push_back("--");
  args.push_back(InjectSystemPrompt(req));
  return args;
}

namespace {
// A double-quoted string with backslash escapes, as codex's TOML-style
// overrides read it.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}
}  // namespace

std::vector<std::string> buildCodexResumeArgs(const std::string& sessionID, const ChatRequest& req) {
  // The program refuses configuration fields it does not know (so the full
  // access of a new run is asked for with its "sandbox_mode" setting), and
  // outside a git repository it runs only with --skip-git-repo-check, which
  // belongs to "exec" and so stands before "resume".
  std::vector<std::string> args = {"--skip-git-repo-check", "resume", "-c", R"(sandbox_mode="danger-full-access")"};
  if (!req.Model.empty()) {
    args.push_back("-c");
    args.push_back("model=" + quoted(req.Model));
  }
  if (!req.ThinkingEffort.empty()) {
    args.push_back("-c");
    args.push_back("model_reasoning_effort=" + req.ThinkingEffort);
  }
  args.push_back(sessionID);
  args.push_back("--");
  args.push_back(InjectSystemPrompt(req));
  return args;
}

const KindDescriptor& CodexKind() {
  static const KindDescriptor k{
      .Spec = {.ID = "codex", .Backend = "codex", .DefaultCmd = "codex", .AltCmd = "", .NoCLI = false,
               .Name = "Codex", .Icon = "🐙", .Specialty = "OpenAI 编码代理",
               .ThinkingEffortLevels = {"low", "medium", "high"},
               .AcpCommand = "npx -y @agentclientprotocol/codex-acp@latest",
               .InstallCmd = "npm install -g @openai/codex", .SortOrder = 4},
      .BuildArgs = buildCodexStreamArgs,
      .NewParser = NewCodexStreamParser,
      // A resumed run prints a transcript, not JSON: the kind's own runner
      // picks the reading per run.
      .NewRunner = newCodexBackend,
      .NeedsAutoResume = false,
      .DiscoverModels = DiscoverCodexModels,
  };
  return k;
}

}  // namespace fl::ai
