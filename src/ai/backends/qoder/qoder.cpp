#include "ai/backends/qoder/qoder.h"

#include "ai/backends/args_util.h"
#include "ai/parser_streamjson.h"
#include "log/log.h"

namespace fl::ai {

using detail::addIf;

std::vector<std::string> buildQoderStreamArgs(const ChatRequest& req) {
  std::vector<std::string> args = {"--print", "--output-format", "stream-json"};
  if (req.Resume && !req.SessionID.empty()) {
    args.push_back("--resume");
    args.push_back(req.SessionID);
  } else if (req.Resume) {
    // An empty --resume value makes the program fail or pick a session at
    // random; without an id the turn starts a conversation of its own.
    log::Warn("cli: resume requested without session ID, starting fresh CLI session", {{"backend", req.AgentID}});
  } else {
    addIf(args, "--session-id", req.SessionID);
  }
  addIf(args, "--cwd", req.WorkDir);
  args.push_back("--dangerously-skip-permissions");
  addIf(args, "--system-prompt", req.SystemPrompt);
  addIf(args, "--model", req.Model);
  return args;
}

const KindDescriptor& QoderKind() {
  // The vendor's installer is fetched over verified HTTPS into a temporary
  // file (curl -f fails on any HTTP error) and run only once the download
  // has completed, so a cut connection never runs half a script.
  static const KindDescriptor k{
      .Spec = {.ID = "qoder", .Backend = "qoder", .DefaultCmd = "qodercli", .AltCmd = "", .NoCLI = false,
               .Name = "Qoder", .Icon = "⚡", .Specialty = "AI 编码助手",
               .ThinkingEffortLevels = {},
               .AcpCommand = "qodercli --acp",
               .InstallCmd = "tmp=$(mktemp) && curl --proto '=https' --tlsv1.2 -fsSL https://qoder.com/install "
                             "-o \"$tmp\" && bash \"$tmp\"; rc=$?; rm -f \"$tmp\"; exit $rc",
               .SortOrder = 5},
      .BuildArgs = buildQoderStreamArgs,
      .NewParser = NewStreamParser,
      .PromptOnStdin = true,
      .NeedsAutoResume = true,
      .DiscoverModels = DiscoverQoderModels,
      .ACP = MakeACPTables(std::nullopt, std::nullopt, ACPToolCallDialect::Claude),
  };
  return k;
}

}  // namespace fl::ai
