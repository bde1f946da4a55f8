// Start-up and shut-down of the server process: the composition root.
#include "server/app.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ai/backends/kinds.h"
#include "i18n/i18n.h"
#include "log/file_handler.h"
#include "log/log.h"
#include "model/config.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "server/lifecycle.h"

namespace fl::server {

namespace fs = std::filesystem;
using model::Config;

namespace {

const char* kHelp =
    "FernLathe - Mobile-first AI workstation\n"
    "\n"
    "Usage: fernlathe <command> [options]\n"
    "\n"
    "Commands:\n"
    "  task    Manage scheduled tasks (cron-based AI execution)\n"
    "  rag     Search and retrieve conversation history\n"
    "\n"
    "Run \"fernlathe <command> --help\" for more information.\n"
    "\n"
    "Server options:\n"
    "  --port PORT       Server port (overrides config file, default: 20000)\n"
    "  --data-dir DIR    Runtime data directory (default: <binary_dir>/.fernlathe)\n";

// Absolute form of a path against the working folder, lexically cleaned.
bool absolutePath(const std::string& p, std::string& out, std::string& err) {
  if (!p.empty() && p[0] == '/') {
    out = platform::CleanPath(p);
    return true;
  }
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) {
    err = std::string("getwd: ") + strerror(errno);
    return false;
  }
  out = platform::CleanPath(std::string(cwd) + "/" + p);
  return true;
}

// A whole decimal number from 1 to 65535, or 0.
int parsePort(const std::string& s) {
  if (s.empty() || s.size() > 5) return 0;
  for (char c : s)
    if (c < '0' || c > '9') return 0;
  int v = std::stoi(s);
  return v >= 1 && v <= 65535 ? v : 0;
}

}  // namespace

int Main(int argc, char** argv) {
  const auto startTime = std::chrono::steady_clock::now();
  std::vector<std::string> args(argv + 1, argv + argc);

  // 1. Help.
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    fputs(kHelp, stdout);
    return 0;
  }

  // The agent kinds announce themselves once, before anything looks them up.
  ai::RegisterBuiltinKinds();

  // Signals are handled by one watching thread: block them before any other
  // thread exists so every thread inherits the mask. SIGPIPE is ignored so a
  // closed peer surfaces as a write error instead of ending the process.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  platform::IgnoreSigpipe();

  // 2. Data-folder pre-scan (the command-line clients need it too).
  std::string err;
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == "--data-dir") {
      if (!absolutePath(args[i + 1], model::DataDir, err)) {
        fprintf(stderr, "Error: invalid --data-dir path: %s\n", err.c_str());
        return 1;
      }
    }
  }

  // 3. Client dispatch.
  if (!args.empty() && (args[0] == "task" || args[0] == "rag")) {
    return RunClientCommand(args[0], std::vector<std::string>(args.begin() + 1, args.end()));
  }

  // 4. Port and folders.
  int cliPort = 0;
  std::string dataDirArg;
  bool haveDataDir = false;
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == "--port") {
      if (int p = parsePort(args[i + 1])) cliPort = p;
    } else if (args[i] == "--data-dir") {
      dataDirArg = args[i + 1];
      haveDataDir = true;
    }
  }
  std::string exePath;
  if (!absolutePath(argc > 0 ? argv[0] : "fernlathe", exePath, err)) exePath = argv[0];
  model::BinaryDir = fs::path(exePath).parent_path().string();
  if (haveDataDir) {
    if (!absolutePath(dataDirArg, model::DataDir, err)) {
      fprintf(stderr, "Error: invalid --data-dir path: %s\n", err.c_str());
      return 1;
    }
  } else {
    model::DataDir = (fs::path(model::BinaryDir) / ".fernlathe").string();
  }

  // 5. Configuration.
  std::string cfgPath = platform::FindConfigPath(model::BinaryDir);
  Config cfg;
  model::PresenceMap presence;
  bool haveFile = false;
  {
    std::ifstream f(cfgPath, std::ios::binary);
    struct stat st;
    if (stat(cfgPath.c_str(), &st) != 0 && errno == ENOENT) {
      // No file: defaults only.
    } else if (!f || S_ISDIR(st.st_mode)) {
      fprintf(stderr, "Failed to read %s: %s\n", cfgPath.c_str(),
              S_ISDIR(st.st_mode) ? "is a directory" : strerror(errno));
      return 1;
    } else {
      std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      try {
        presence = model::ParsePresenceMap(content);
        cfg = model::ParseConfig(content);
        haveFile = true;
      } catch (const std::exception& e) {
        fprintf(stderr, "Failed to parse %s: %s\n", cfgPath.c_str(), e.what());
        return 1;
      }
    }
  }
  std::string generatedPassword = model::ApplyDefaults(cfg, haveFile ? &presence : nullptr);

  // 6. Publish the settings.
  model::SetCurrentConfig(cfg);
  model::SetAllowedRoots(platform::ListRootPaths());
  model::PublishSettings(cfg);

  Lifecycle life;

  // 7. Speech engine: built here once the speech subsystem exists.

  // 8. Logging.
  {
    std::string ferr;
    auto file = log::NewFileHandler(cfg.LogDir, "fernlathe", int(cfg.LogMaxDays), ferr);
    auto stderrOut = log::NewTextHandler(2, log::ParseLevel(cfg.LogLevel));
    if (!file) {
      fprintf(stderr, "Warning: failed to initialize file logger, logging to stderr only: %s\n", ferr.c_str());
      log::SetDefault(stderrOut);
    } else {
      log::SetDefault(log::NewMultiHandler({stderrOut, file}));
      life.AddStop("log file", [file] { file->Close(); });
    }
  }
  log::Info("server starting");
  // Loaded now so a broken catalogue is reported at start instead of
  // silently turning every answer text into its key.
  if (auto e = i18n::InitBundleFromEmbedded(); !e.empty()) {
    log::Error("failed to load message catalogues", {{"err", e}});
  }

  // 9. .env: values there count for PORT, CERT_FILE and KEY_FILE below. No
  // thread has been started yet, so setenv cannot race a reader.
  {
    std::string envPath = (fs::path(model::BinaryDir) / ".env").string();
    struct stat st;
    if (stat(envPath.c_str(), &st) != 0) envPath = ".env";
    if (stat(envPath.c_str(), &st) == 0) {
      if (auto e = model::LoadDotEnv(envPath); !e.empty()) {
        log::Warn("failed to load .env file", {{"path", envPath}, {"err", e}});
      } else {
        log::Info("loaded .env file", {{"path", envPath}});
      }
    }
  }

  // 10. Login shell.
  platform::SetLoginShell();

  // 11. Password and session-cookie token.
  if (!generatedPassword.empty()) {
    log::Info("auto-generated password (no password configured)",
              {{"file", (fs::path(model::DataDir) / "auto-password").string()}});
  }
  InitAuth(cfg);

  // 12-17: database, stored-key re-encryption, capability cache, summariser
  // key, hooks, speech summariser and search store.
  if (int rc = StartStorage(cfg, life); rc != 0) return rc;

  // 18. Port.
  int port = int(cfg.Port);
  if (const char* env = getenv("PORT")) {
    if (int p = parsePort(env)) port = p;
  }
  if (cliPort) port = cliPort;
  model::ServerPort = port;
  model::ExecutablePath = exePath;

  // 19-22: agents, default agent, scheduler, agent connections and clean-up.
  AgentComponents agentParts = StartAgents(cfg, life);

  // 23, 24.
  std::string addr = cfg.Host + ":" + std::to_string(port);
  {
    std::string roots;
    for (const auto& r : model::AllowedRoots()) roots += (roots.empty() ? "" : ", ") + r;
    log::Info("server ready", {{"addr", addr}, {"roots", roots}, {"auth_enabled", true}});
  }
  if (cfg.DevPort > 0) log::Info("dev HTTP listener enabled", {{"port", cfg.DevPort}});

  // 25-29: search workers, port forwarding and SSH, file watcher, terminals,
  // event hub.
  Services services = StartServices(cfg, life);

  // 30-38: routes, listeners, banner, signals, serving and the stops.
  ServeOptions opts;
  opts.cfg = cfg;
  opts.addr = addr;
  opts.stopSignals = stopSignals;
  opts.args.assign(argv, argv + argc);
  opts.generatedPassword = !generatedPassword.empty();
  opts.startTime = startTime;
  opts.agents = agentParts;
  opts.services = services;
  return Serve(opts, life);
}

}  // namespace fl::server
