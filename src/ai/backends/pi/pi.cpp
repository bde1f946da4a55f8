#include "ai/backends/pi/pi.h"

#include <shared_mutex>

#include "ai/backends/args_util.h"
#include "ai/backends/pi/pi_parser.h"
#include "log/log.h"
#include "model/providers.h"

namespace fl::ai {

using detail::addIf;

std::vector<std::string> buildPiStreamArgs(const ChatRequest& req) {
  std::vector<std::string> args = {"-p", "--mode", "json"};
  if (req.Resume) {
    if (!req.SessionID.empty()) {
      args.push_back("--session");
      args.push_back(req.SessionID);
      log::Info("cli: --session resume (pi)", {{"session_id", req.SessionID}});
    } else {
      args.push_back("--continue");
      log::Warn("cli: --continue fallback (pi, session_id missing)", {{"backend", "pi"}});
    }
  } else if (req.ScheduledExecution) {
    args.push_back("--no-session");
  }
  args.push_back("--no-context-files");
  addIf(args, "--append-system-prompt", req.SystemPrompt);
  addIf(args, "--model", req.Model);
  addIf(args, "--thinking", req.ThinkingEffort);
  // The prompt goes on standard input (see PiKind): pi refuses "--" as an
  // unknown option, and an argument such as "--version" would be read as
  // its own option, where standard input reaches the model unchanged.
  return args;
}

const RenameTable& PiInputRemaps() {
  static const RenameTable t = {{"path", "file_path"}};
  return t;
}

std::optional<PiKeyInjection> planPiAPIKey(const ChatRequest& req, const AgentAPIKeyLoader& loader) {
  if (!loader) return std::nullopt;
  std::string backend;
  {
    // Only the backend kind is copied under the lock; the key loader reads
    // the database and runs after it is released.
    std::shared_lock lk(model::ConfigMu());
    auto it = model::AgentByID().find(req.AgentID);
    if (it == model::AgentByID().end() || !it->second) return std::nullopt;
    backend = it->second->Backend;
  }
  if (backend != "pi") return std::nullopt;
  auto key = loader(req.AgentID);
  if (!key || key->APIKey.empty()) return std::nullopt;

  // The key travels in the child's environment only: an argument would be
  // readable by every local user in the process list. A key stored with a
  // custom address is handed over the same way, through the provider's
  // variable.
  auto spec = model::FindProviderSpec(key->ProviderID);
  if (!spec || spec->EnvVar.empty()) {
    if (!key->BaseURL.empty())
      log::Warn("pi: provider has no key variable, stored API key not passed",
                {{"agent_id", req.AgentID}, {"provider", key->ProviderID}});
    else
      log::Debug("injected API key for agent", {{"agent_id", req.AgentID}, {"provider", key->ProviderID}});
    return std::nullopt;
  }
  PiKeyInjection inj;
  inj.Env.push_back(spec->EnvVar + "=" + key->APIKey);
  inj.Args = {"--provider", key->ProviderID};
  if (!key->BaseURL.empty())
    log::Debug("injected custom URL API key for agent", {{"agent_id", req.AgentID}, {"provider", key->ProviderID}});
  else
    log::Debug("injected API key for agent", {{"agent_id", req.AgentID}, {"provider", key->ProviderID}});
  return inj;
}

void injectPiAPIKey(platform::Command& cmd, const ChatRequest& req, const AgentAPIKeyLoader& loader) {
  auto inj = planPiAPIKey(req, loader);
  if (!inj) return;
  cmd.Env.insert(cmd.Env.end(), inj->Env.begin(), inj->Env.end());
  cmd.Args.insert(cmd.Args.end(), inj->Args.begin(), inj->Args.end());
}

const KindDescriptor& PiKind() {
  static const KindDescriptor k{
      .Spec = {.ID = "pi", .Backend = "pi", .DefaultCmd = "pi", .AltCmd = "", .NoCLI = false,
               .Name = "Pi", .Icon = "🥧", .Specialty = "极简编程智能体",
               .ThinkingEffortLevels = {"off", "minimal", "low", "medium", "high", "xhigh"},
               .AcpCommand = "",
               .InstallCmd = "npm install -g @earendil-works/pi-coding-agent", .SortOrder = 8},
      .BuildArgs = buildPiStreamArgs,
      .NewParser = NewPiStreamParser,
      // "pi -p" reads the message from standard input when it is given no
      // message argument.
      .PromptOnStdin = true,
      .PreExec = [](platform::Command& cmd, const ChatRequest& req,
                    const BackendDeps& deps) { injectPiAPIKey(cmd, req, deps.apiKeys); },
      .NeedsAutoResume = true,
      .DiscoverModels = DiscoverPiModels,
  };
  return k;
}

}  // namespace fl::ai
