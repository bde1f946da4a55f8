// The server process, read top to bottom: the command line and the
// configuration decide what to start; App::start builds the components in
// dependency order; App::serve answers requests until a stop signal;
// App::stop takes the components down in reverse order.
#include "server/app.h"
#include "speech/factory.h"

#include <malloc.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ai/acp/backend.h"
#include "ai/acp/common.h"
#include "ai/acp/pool.h"
#include "ai/backends/kinds.h"
#include "ai/capabilities.h"
#include "client/address_file.h"
#include "client/commands.h"
#include "ai/discovery.h"
#include "ai/runner.h"
#include "i18n/i18n.h"
#include "log/log.h"
#include "model/agent.h"
#include "platform/child_guard.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "service/agents_store.h"
#include "service/api_keys.h"
#include "db/chat_store.h"
#include "db/database.h"
#include "db/pending_events.h"
#include "startup/banner.h"
#include "version/version.h"

namespace fl::server {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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

// Shared limit for draining both listeners after a stop signal.
constexpr auto kShutdownLimit = 10s;
// How often the login back-off forgets addresses that stopped failing.
constexpr auto kLoginSweepPeriod = 10min;

// Absolute form of a path against the working folder, lexically cleaned.
Result<std::string> absolutePath(const std::string& p) {
  if (!p.empty() && p[0] == '/') return platform::CleanPath(p);
  char cwd[PATH_MAX];
  if (!getcwd(cwd, sizeof cwd)) return Err(std::string("getwd: ") + strerror(errno));
  return platform::CleanPath(std::string(cwd) + "/" + p);
}

// A whole decimal number from 1 to 65535, or 0.
int parsePort(const std::string& s) {
  if (s.empty() || s.size() > 5) return 0;
  for (char c : s)
    if (c < '0' || c > '9') return 0;
  int v = std::stoi(s);
  return v >= 1 && v <= 65535 ? v : 0;
}

// The configuration file, or defaults when there is none. False (after
// saying why on standard error) when it exists but cannot be used.
bool readConfig(const std::string& path, const std::string& dataDir, Config& cfg, std::string& generatedPassword) {
  model::PresenceMap presence;
  bool haveFile = false;
  std::ifstream f(path, std::ios::binary);
  struct stat st;
  if (stat(path.c_str(), &st) != 0 && errno == ENOENT) {
    // No file: defaults only.
  } else if (!f || S_ISDIR(st.st_mode)) {
    fprintf(stderr, "Failed to read %s: %s\n", path.c_str(), S_ISDIR(st.st_mode) ? "is a directory" : strerror(errno));
    return false;
  } else {
    std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    try {
      presence = model::ParsePresenceMap(content);
      cfg = model::ParseConfig(content);
      haveFile = true;
    } catch (const std::exception& e) {
      fprintf(stderr, "Failed to parse %s: %s\n", path.c_str(), e.what());
      return false;
    }
  }
  auto generated = model::ApplyDefaults(cfg, haveFile ? &presence : nullptr, dataDir);
  if (!generated) {
    fprintf(stderr, "FATAL: %s\n", generated.error().c_str());
    return false;
  }
  generatedPassword = std::move(*generated);
  return true;
}

}  // namespace

// ---- command line ------------------------------------------------------------

int Main(int argc, char** argv) {
  AppOptions opts;
  opts.startTime = std::chrono::steady_clock::now();
  std::vector<std::string> args(argv + 1, argv + argc);

  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    fputs(kHelp, stdout);
    return 0;
  }

  // SIGPIPE is ignored so a closed peer surfaces as a write error instead
  // of ending the process.
  platform::IgnoreSigpipe();

  // The allocator keeps what threads free in per-thread arenas (up to eight
  // per core) and, after large blocks were freed, serves ever larger ones
  // from them: after a burst of turns the server stayed several times its
  // idle size. Arenas are bounded to the cores, and large blocks (answers,
  // agent output) are always mapped on their own, so freeing one gives it
  // back.
  ::mallopt(M_ARENA_MAX, int(std::max(2u, std::thread::hardware_concurrency())));
  ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);

  // The data folder is read first: the command-line clients need it too.
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] != "--data-dir") continue;
    auto dir = absolutePath(args[i + 1]);
    if (!dir) {
      fprintf(stderr, "Error: invalid --data-dir path: %s\n", dir.error().c_str());
      return 1;
    }
    opts.dataDir = *dir;
  }
  opts.exePath = absolutePath(argc > 0 ? argv[0] : "fernlathe").value_or(argc > 0 ? argv[0] : "fernlathe");
  // Started by a name found on PATH: the working folder has no such file.
  // The executable is run again later (as the guard of every agent and
  // terminal, and by agents themselves), so it must be its real path; the
  // command-line clients find the configuration beside it.
  if (argc > 0 && !strchr(argv[0], '/')) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) opts.exePath = std::string(self, size_t(n));
  }
  opts.binaryDir = fs::path(opts.exePath).parent_path().string();
  opts.guardProgram = platform::GuardProgramBeside(opts.exePath);
  bool client = !args.empty() && (args[0] == "task" || args[0] == "rag");
  // An agent or terminal of a server runs the client without knowing the
  // server's data folder; the server's mark in its environment names it.
  if (client && opts.dataDir.empty()) {
    const char* mark = getenv(platform::kChildMarkVar);
    std::string m = mark ? mark : "";
    if (size_t colon = m.rfind(':'); colon != std::string::npos && colon > 0 && m[0] == '/') opts.dataDir = m.substr(0, colon);
  }
  if (opts.dataDir.empty()) opts.dataDir = (fs::path(opts.binaryDir) / ".fernlathe").string();
  // Nothing of the server starts for a client: it costs one request.
  if (client) {
    // "--data-dir DIR" was read above; left in, the sub-command's flags
    // would refuse it and a server's own data folder could not be named.
    std::vector<std::string> rest;
    for (size_t i = 1; i < args.size(); i++) {
      if (args[i] == "--data-dir" && i + 1 < args.size()) {
        i++;
        continue;
      }
      rest.push_back(args[i]);
    }
    return RunClientCommand(args[0], rest, opts);
  }

  // Signals are handled by one watching thread: block them before any other
  // thread exists so every thread inherits the mask. (A client keeps the
  // default: an interrupt ends it.)
  sigemptyset(&opts.stopSignals);
  sigaddset(&opts.stopSignals, SIGINT);
  sigaddset(&opts.stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &opts.stopSignals, nullptr);
  // Under a file-size limit a write past it must fail (the log counts it as
  // a dropped line), not end the process.
  ::signal(SIGXFSZ, SIG_IGN);

  // The agent kinds announce themselves once, before anything looks them up.
  ai::RegisterBuiltinKinds();
  for (size_t i = 0; i + 1 < args.size(); i++) {
    if (args[i] == "--port") {
      if (int p = parsePort(args[i + 1])) opts.cliPort = p;
    }
  }

  std::string configPath = platform::FindConfigPath(opts.binaryDir);
  if (!readConfig(configPath, opts.dataDir, opts.cfg, opts.generatedPassword)) return 1;
  opts.configPath = absolutePath(configPath).value_or(configPath);
  // Changes are written beside the executable even when the file read came
  // from the working folder: the next start, from any folder, finds them
  // there first.
  opts.settingsPath = platform::ConfigPathBeside(opts.binaryDir);
  opts.allowedRoots = platform::ListRootPaths();
  opts.args.assign(argv, argv + argc);

  App app(std::move(opts));
  return app.Run();
}

int RunClientCommand(const std::string& cmd, const std::vector<std::string>& args, const AppOptions& opts) {
  http::HttpClient httpClient;
  client::Console con;
  client::Invocation inv;
  inv.http = &httpClient;
  inv.binaryDir = opts.binaryDir;
  inv.dataDir = opts.dataDir;
  const char* scheduled = getenv("FERNLATHE_SCHEDULED");
  inv.scheduled = scheduled && std::string_view(scheduled) == "1";
  inv.con = &con;
  int rc = cmd == "task" ? client::RunTaskCommand(inv, args) : client::RunRAGCommand(inv, args);
  fwrite(con.err.data(), 1, con.err.size(), stderr);
  fwrite(con.out.data(), 1, con.out.size(), stdout);
  fflush(stdout);
  return rc;
}

// ---- the App ---------------------------------------------------------------------

App::App(AppOptions opts) : opts_(std::move(opts)) {}

App::~App() { stop(); }

int App::Run() {
  int rc = start() ? serve() : 1;
  stop();
  return rc;
}

bool App::start() {
  openLog();
  log::Info("server starting");
  DeadlineTimer::Process().Acquire();
  holdsDeadlineTimer_ = true;
  loadDotEnv();
  buildSettings();
  markChildren();
  platform::SetLoginShell();
  // The environment is final from here on (setenv must not race a reader),
  // so the steps that need nothing of the others start beside the main
  // line; each is joined before what uses it, all before the listener.
  startBesideMainLine();
  // The database first: the login state's hashing finds the crypto library
  // set up by then.
  if (!openDatabase()) return false;
  if (!initAuth()) return false;
  // Both need only the database (the search store opens its own
  // connections on the file) and the login state.
  startup_.Spawn("search-open", [this] { openSearch(); });
  startup_.Spawn("port-forwarding", [this] { startPortForwarding(); });
  reencryptStoredKeys();
  loadCapabilities();
  resolveSummarizerKey();

  startAgentConnections();
  loadAgents();
  chooseDefaultAgent();
  startAgentAdmin();
  startChat();
  if (!startSpeech()) return false;
  buildScheduler();
  {
    std::string roots;
    for (const auto& r : settings_->AllowedRoots()) roots += (roots.empty() ? "" : ", ") + r;
    log::Info("server ready", {{"addr", addr_}, {"roots", roots}, {"auth_enabled", true}});
  }
  if (cfg_.DevPort > 0) log::Info("dev HTTP listener enabled", {{"port", cfg_.DevPort}});

  startFileWatcher();
  startTerminals();
  workers_.Spawn("login-limiter", [this] {
    while (!stopping_->WaitFor(kLoginSweepPeriod)) loginLimiter_.cleanup();
  });

  // The routes are built with the search store and the port forwarding;
  // the catalogues and the sweep are done before the first request.
  startup_.JoinAll();
  if (!registerRoutes()) return false;
  if (!listen()) return false;
  recordAddress();
  // The first requests wait for serve(): what starts once the server
  // listens runs beside it (stop joins it before stopping any of it).
  startup_.Spawn("listening", [this] {
    scheduler_->Start();
    startSearchWorkers();
    completePasswordState();
    printBanner();
  });
  if (opts_.watchSignals) watchSignals();
  return true;
}

namespace {

// FERNLATHE_LOG_MAX_FILE_BYTES and FERNLATHE_LOG_MAX_DIR_BYTES shrink the log
// caps so tests reach them in a few hundred requests. Standard error gets
// the day file's cap as its budget per day.
log::FileLimits logLimits() {
  log::FileLimits lim;
  auto read = [](const char* name, uint64_t& out) {
    const char* v = getenv(name);
    if (!v || !*v) return;
    char* end = nullptr;
    unsigned long long n = strtoull(v, &end, 10);
    if (end && *end == '\0' && n > 0) out = n;
  };
  read("FERNLATHE_LOG_MAX_FILE_BYTES", lim.maxFileBytes);
  read("FERNLATHE_LOG_MAX_DIR_BYTES", lim.maxDirBytes);
  return lim;
}

}  // namespace

void App::openLog() {
  std::string err;
  auto limits = logLimits();
  // The companion app's log shares the folder's cap: its two files take
  // their part of it off the day files' room.
  androidLogMaxBytes_ = std::max<uint64_t>(4096, std::min<uint64_t>(8ull << 20, limits.maxDirBytes / 16));
  limits.maxDirBytes = limits.maxDirBytes > 2 * androidLogMaxBytes_ ? limits.maxDirBytes - 2 * androidLogMaxBytes_ : 1;
  // Request records come from every worker at once: written from one
  // thread, in batches, they cost the request no system call and no wait.
  logWriter_ = std::make_shared<log::AsyncWriter>();
  auto file = log::NewFileHandler(cfg_.LogDir, "fernlathe", int(cfg_.LogMaxDays), err, limits, logWriter_);
  logStderr_ = log::NewTextHandler(2, log::ParseLevel(cfg_.LogLevel), log::TextLimits{limits.maxFileBytes}, logWriter_);
  if (!file) {
    fprintf(stderr, "Warning: failed to initialize file logger, logging to stderr only: %s\n", err.c_str());
    log::SetDefault(logStderr_);
    return;
  }
  // Refusals repeated by one address (a flood of unauthenticated requests)
  // are written once per interval with their count, so they cannot fill the
  // day's log; FERNLATHE_LOG_FOLD_MS shortens the interval for tests.
  auto fold = std::chrono::milliseconds(10000);
  if (const char* v = getenv("FERNLATHE_LOG_FOLD_MS"); v && atoi(v) > 0) fold = std::chrono::milliseconds(atoi(v));
  logFold_ = log::NewFoldingHandler(log::NewMultiHandler({logStderr_, file}), fold);
  log::SetDefault(logFold_);
  logFile_ = file;
}

// Values in .env count for PORT, CERT_FILE and KEY_FILE below. No thread of
// ours runs yet, so setenv cannot race a reader.
void App::loadDotEnv() {
  std::string envPath = (fs::path(opts_.binaryDir) / ".env").string();
  struct stat st;
  if (stat(envPath.c_str(), &st) != 0) envPath = ".env";
  if (stat(envPath.c_str(), &st) != 0) return;
  if (auto st = model::LoadDotEnv(envPath); !st) {
    log::Warn("failed to load .env file", {{"path", envPath}, {"err", st.error()}});
  } else {
    log::Info("loaded .env file", {{"path", envPath}});
  }
}

// The effective port (the configured one, then PORT, then --port) and the
// settings built on it; components read the settings from here on.
void App::buildSettings() {
  port_ = int(cfg_.Port);
  if (const char* env = getenv("PORT")) {
    if (int p = parsePort(env)) port_ = p;
  }
  if (opts_.cliPort) port_ = opts_.cliPort;
  addr_ = cfg_.Host + ":" + std::to_string(port_);
  model::ServerPlaces places{opts_.dataDir, opts_.binaryDir, opts_.exePath, port_};
  settings_ = std::make_shared<model::Settings>(std::move(places), cfg_, opts_.allowedRoots);
  keys_ = std::make_shared<service::KeyVault>(db_, opts_.dataDir);
}

// Every child of this run carries the mark in its environment, so the next
// run finds what a killed server left behind (the guards of agents and
// terminals end theirs as soon as the server is gone; the sweep that
// startBesideMainLine starts catches the rest) and ends it. No thread of
// ours runs yet, so setenv cannot race a reader.
void App::markChildren() {
  std::string mark = opts_.dataDir + ":" + std::to_string(::getpid());
  ::setenv(platform::kChildMarkVar, mark.c_str(), 1);
  childMark_ = std::string(platform::kChildMarkVar) + "=" + mark;
}

// The message catalogues are loaded at start so a broken one is reported
// then, instead of silently turning every answer text into its key. The
// sweep passes over this run's own children: they carry its mark.
void App::startBesideMainLine() {
  startup_.Spawn("catalogues", [] {
    if (auto st = i18n::InitBundleFromEmbedded(); !st)
      log::Error("failed to load message catalogues", {{"err", st.error()}});
  });
  startup_.Spawn("leftover-sweep", [dir = opts_.dataDir] {
    if (size_t n = platform::EndLeftoverChildren(dir))
      log::Warn("ended processes left running by the previous run", {{"count", n}});
  });
  startup_.Spawn("http-servers", [this] { buildServers(); });
  // The crypto library sets itself up on first use (its configuration and
  // providers, milliseconds): the password hashing of initAuth would pay
  // that on the main line.
  startup_.Spawn("crypto-setup", [] {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest("", 0, digest, &n, EVP_sha256(), nullptr);
  });
}

bool App::initAuth() {
  if (!opts_.generatedPassword.empty()) {
    log::Info("auto-generated password (no password configured)",
              {{"file", (fs::path(opts_.dataDir) / "auto-password").string()}});
  }
  // The bcrypt form follows on a worker once the server listens.
  auth_ = std::make_shared<handler::AuthState>(opts_.dataDir);
  auth_->UsePassword(handler::QuickPasswordState(cfg_.Password));
  if (auto st = auth_->LoadOrCreateCookieToken(); !st) {
    log::Error("failed to start", {{"err", st.error()}});
    return false;
  }
  return true;
}

void App::completePasswordState() {
  workers_.Spawn("password-hash", [this, quick = auth_->CurrentPassword()] {
    auth_->ReplacePassword(quick, handler::DerivePasswordState(cfg_.Password));
  });
}

// Answers a previous run left streaming are closed on opening.
bool App::openDatabase() {
  if (auto st = db_.Open(opts_.dataDir, true); !st) {
    log::Error("failed to initialize database", {{"err", st.error()}});
    db_.Close();
    return false;
  }
  databaseOpen_ = true;
  return true;
}

// A configured password makes the generated-password file obsolete, but the
// stored agent keys are sealed under a key derived from its content: they
// are moved to the new key and committed before the file goes, so no crash
// in between leaves keys that nothing can open. On failure the file stays
// and the next start tries again. (The configuration holds the generated
// password when none was configured, so a file whose content equals it is
// still in use.)
void App::reencryptStoredKeys() {
  std::string pwPath = keys_->GeneratedPasswordPath();
  std::ifstream f(pwPath, std::ios::binary);
  std::string old;
  if (f) old.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  if (old.empty() || old == cfg_.Password) return;
  auto rotated = keys_->RotateAPIKeyEncryption(old, [pwPath]() -> Status {
    std::error_code ec;
    fs::remove(pwPath, ec);
    if (ec) return Err(ec.message());
    return Ok();
  });
  if (!rotated) log::Error("failed to re-encrypt stored API keys", {{"err", rotated.error()}});
}

void App::loadCapabilities() {
  capabilities_ = std::make_shared<ai::AgentCapabilityRegistry>(&db_.LockedWriter());
  capabilities_->LoadFromDB(db_.ReadPool());
}

// The summariser's key from the stored agent keys goes into the App's copy
// of the configuration only (never written to the file).
void App::resolveSummarizerKey() {
  auto& api = cfg_.Summarize.API;
  if (cfg_.Summarize.Backend != "api" || !api.Key.empty() || api.AgentID.empty()) return;
  auto k = keys_->LoadAgentAnyAPIKey(api.AgentID);
  if (!k) {
    log::Warn("failed to resolve summarize API key from agent_api_keys", {{"agent_id", api.AgentID}, {"err", k.error()}});
  } else if (!k->key.empty()) {
    api.Key = k->key;
    log::Info("resolved summarize API key from agent_api_keys", {{"agent_id", api.AgentID}});
  }
}

// Everything an agent turn reaches is in place before any agent can run.
void App::startAgentConnections() {
  // The session-running checker and the permission listener (session
  // events) join these once the chat runtime and its event hub exist.
  agentHost_ = std::make_shared<AgentHost>(db_, opts_.dataDir,
                                           fs::path(platform::FindConfigPath(opts_.binaryDir)).parent_path().string(),
                                           opts_.guardProgram);
  agentConns_ = std::make_unique<ai::acp::ACPConnManager>(agentHost_, capabilities_);
  backendDeps_.apiKeys = [keys = keys_](const std::string& agentID) -> std::optional<ai::AgentAPIKey> {
    auto k = keys->LoadAgentAnyAPIKey(agentID);
    if (!k || k->key.empty()) return std::nullopt;
    return ai::AgentAPIKey{k->provider, k->customURL, k->key};
  };
  backendDeps_.acp = ai::acp::ACPBackendsOn(*agentConns_);
  backendDeps_.dataDir = opts_.dataDir;
  backendDeps_.guardProgram = opts_.guardProgram;
  cliReaper_ = std::make_shared<ai::ChildReaper>();
  backendDeps_.reaper = cliReaper_;
}

// Table synchronisation, agent files beside config.yaml, models, prompt
// migration, merge into the live list; the model refresh runs on.
void App::loadAgents() {
  ai::RegisterBuiltinModelDiscovery((fs::path(opts_.dataDir) / "cache" / "model-scan.json").string());
  sqlite::Writer& w = db_.LockedWriter();
  auto present = ai::SyncDiscoverAgentsDB(w);
  ai::LoadYamlAgents(w, fs::path(platform::FindConfigPath(opts_.binaryDir)).parent_path().string());
  auto models = ai::SyncDiscoverModels();
  service::MigrateCustomSystemPrompt(db_);
  ai::MergeDiscoveredDataDB(w, models, &present);
  log::Info("agents loaded", {{"count", model::AgentsSnapshot().size()}});
  workers_.Spawn("model-refresh", [wp = &w] { ai::RefreshModelCache(wp); });
}

void App::chooseDefaultAgent() {
  auto agents = model::AgentsSnapshot();
  std::string defaultID;
  if (!cfg_.DefaultAgent.empty()) {
    if (model::LookupAgent(cfg_.DefaultAgent)) {
      defaultID = cfg_.DefaultAgent;
    } else {
      std::string ids;
      for (const auto& a : agents) ids += (ids.empty() ? "" : ",") + a.ID;
      log::Warn("configured default_agent not found, using first agent",
                {{"configured", cfg_.DefaultAgent}, {"available", "[" + ids + "]"}});
    }
  }
  if (defaultID.empty() && !agents.empty()) defaultID = agents.front().ID;
  settings_->Update([&](model::Settings::Snapshot& s) { s.defaultAgentID = defaultID; });
  if (!defaultID.empty()) {
    log::Info("default agent", {{"id", defaultID}});
  } else {
    log::Warn("no agents available, session creation will fail");
  }
}

void App::startAgentAdmin() {
  service::AgentAdminDeps adminDeps;
  adminDeps.db = &db_;
  adminDeps.caps = capabilities_.get();
  adminDeps.conns = agentConns_.get();
  adminDeps.configuredDefault = [s = settings_] { return s->DefaultAgentID(); };
  agentAdmin_ = std::make_shared<service::AgentAdmin>(std::move(adminDeps));
  service::AgentInstaller::Options installOpts;
  installOpts.guardProgram = opts_.guardProgram;
  installOpts.secretValues = [s = settings_] {
    std::set<std::string> values;
    auto c = s->CurrentConfig();
    for (const auto* v : {&c->Password, &c->Summarize.API.Key, &c->RAG.APIKey})
      if (!v->empty()) values.insert(*v);
    return values;
  };
  agentInstaller_ = std::make_shared<service::AgentInstaller>(std::move(installOpts));
}

// The pool asks the runtime whether a session runs (its idle sweep never
// closes a running turn), and permission waits become session events.
void App::startChat() {
  auto* conns = agentConns_.get();
  chat::EventHub::Options ho;
  // Tests shorten the hub's ping interval.
  if (const char* v = getenv("FERNLATHE_HUB_PING_MS"); v && atoi(v) > 0) ho.PingInterval = std::chrono::milliseconds(atoi(v));
  ho.StorePending = [this](const std::string& id, const std::string& name, const std::string& status,
                       const std::string& frame) {
    if (!db::IsNotifiableEvent(name, status)) return Ok();
    const Clock& clock = Clock::Steady();
    return db::StorePendingEvent(db_, id, name, frame, db::PendingEventExpiresAt(name, status, clock.Wall()), clock);
  };
  hub_ = std::make_shared<chat::EventHub>(std::move(ho));
  auto so = ChatSummaryOptions(cfg_.Summarize, hub_);
  so.DB = &db_;
  summaries_ = std::make_unique<chat::ChatSummaries>(std::move(so));
  chat::SessionRuntime::Deps rd;
  rd.events = hub_.get();
  rd.db = &db_;
  rd.onCompleted = [s = summaries_.get()](const std::string& sid) { s->OnCompleted(sid); };
  rd.cancelAgentTurn = [conns](const std::string& sid) { conns->CancelTurn(sid); };
  chatRuntime_ = std::make_shared<chat::SessionRuntime>(rd);
  chat::ChatServiceDeps sd;
  sd.Runtime = chatRuntime_.get();
  sd.DB = &db_;
  sd.Settings = settings_;
  sd.NewBackend = [deps = backendDeps_](const std::string& backend, const std::string& agentID,
                                        const std::string& transport) {
    return ai::NewBackendForAgentWithTransport(backend, agentID, transport, deps);
  };
  sd.CachedState = [conns](const std::string& sid) { return conns->GetCachedStateByFernlatheSID(sid); };
  sd.MarkIdle = [conns](const std::string& sid) { conns->MarkIdle(sid); };
  sd.IsACPBackend = [](const ai::AIBackendPtr& b) { return dynamic_cast<ai::acp::ACPBackend*>(b.get()) != nullptr; };
  chatService_ = std::make_unique<chat::ChatService>(sd);
  std::shared_ptr<chat::SessionRuntime> rt = chatRuntime_;
  conns->SetSessionRunningChecker([rt](const std::string& sid) { return rt->IsSessionRunning(sid); });
  agentHost_->SetPermissionListener([rt, this](const std::string& sid, bool pending, const std::string& tool) {
    // A scheduled run shows that it waits; the session event reaches a
    // browser that watches the run's chat.
    if (scheduler_) scheduler_->OnPermission(sid, pending);
    if (pending)
      rt->EmitSessionEvent(sid, "permission_pending", false, tool);
    else
      rt->EmitSessionEvent(sid, "permission_resolved", false);
  });
  std::shared_ptr<chat::EventHub> hub = hub_;
  cleanupTicker_ = std::make_unique<chat::Ticker>(
      std::chrono::seconds(60),
      std::vector<std::function<void()>>{[hub] { hub->CleanupStale(); },
                                         [this] { db::CleanupPendingEvents(db_, Clock::Steady()); }});
}

// FERNLATHE_TTS_MAX_JOBS and FERNLATHE_TTS_GRACE_MS change the speech job
// bound and the grace after a stream's client went away (tests).
bool App::startSpeech() {
  speech::SpeechService::Options so;
  if (const char* v = getenv("FERNLATHE_TTS_MAX_JOBS"); v && atoi(v) > 0) so.maxJobs = size_t(atoi(v));
  if (const char* v = getenv("FERNLATHE_TTS_GRACE_MS"); v && atoi(v) >= 0 && *v)
    so.grace = std::chrono::milliseconds(atoi(v));
  so.maxCacheFiles = [s = settings_] { return s->TTSMaxCacheFiles(); };
  so.db = &db_;
  speech_ = std::make_unique<speech::SpeechService>(std::move(so));
  if (!applySpeechSettings(cfg_, true)) return false;
  // A settings change reaches the next job: new engine and summarisers are
  // built and installed whole; running jobs keep the pair they started with.
  speechSettingsSub_ = settings_->Subscribe([this](const model::Settings::Snapshot& snap) {
    model::Config c = snap.config;
    // The stored key of an agent stands in for an empty summariser key, as
    // at start.
    auto& api = c.Summarize.API;
    if (c.Summarize.Backend == "api" && api.Key.empty() && !api.AgentID.empty()) {
      if (auto k = keys_->LoadAgentAnyAPIKey(api.AgentID); k && !k->key.empty()) api.Key = k->key;
    }
    applySpeechSettings(c, false);
  });
  return true;
}

bool App::applySpeechSettings(const model::Config& cfg, bool atStartup) {
  speech::FactoryDeps fd;
  fd.http = &httpClient_;
  fd.backends = backendDeps_;
  fd.places = {opts_.binaryDir, opts_.guardProgram};
  fd.dataDir = opts_.dataDir;
  auto engine = speech::NewTTSProvider(cfg, fd);
  if (atStartup) {
    std::vector<log::Attr> attrs{log::Attr("engine", engine->Kind())};
    for (auto& [k, v] : engine->Describe()) attrs.push_back(log::Attr(k, v));
    log::LogAttrs(log::Level::Info, "tts provider configured", std::move(attrs));
  }
  auto when = atStartup ? speech::FactoryWhen::Startup : speech::FactoryWhen::Reload;
  auto summarizer = speech::NewTTSSummarizer(cfg, fd, when);
  if (!summarizer) return false;
  speech_->SetSpeechProvider(std::move(engine));
  if (!atStartup) log::Info("hot-reload: TTS provider reconfigured", {{"engine", cfg.TTS.Engine}});
  speech_->SetSummarizer(std::move(*summarizer));

  // The scheduler's runs and the chat turns both summarise through these.
  const auto& sc = cfg.Summarize;
  if (atStartup) {
    std::shared_ptr<chat::TaskSummarizer> task;
    std::string mode;
    if (!sc.Backend.empty()) {
      auto ts = speech::InitTaskSummarizer(cfg, fd);
      if (!ts) {
        log::Warn("failed to create task summarizer, task summaries will be disabled",
                  {{"backend", sc.Backend}, {"err", ts.error()}});
      } else {
        task = std::move(*ts);
        mode = sc.Backend == "simple" ? "simple" : "ai";
        log::Info("task summarizer configured", {{"backend", sc.Backend}});
      }
    }
    summaries_->Reconfigure(mode, model::IsChatSummaryEnabled(sc), std::move(task));
    return true;
  }
  if (sc.Backend.empty()) {
    summaries_->Reconfigure("", false, nullptr);
    log::Info("hot-reload: summarizer disabled");
    return true;
  }
  // A summariser that cannot be built (an "api" backend still without its
  // address, accepted while the page switches to it) leaves the one in use:
  // summaries go on instead of stopping until the next start.
  auto ts = speech::InitTaskSummarizer(cfg, fd);
  if (!ts) {
    log::Warn("hot-reload: failed to recreate task summarizer", {{"backend", sc.Backend}, {"error", ts.error()}});
    return true;
  }
  summaries_->Reconfigure(sc.Backend == "simple" ? "simple" : "ai", model::IsChatSummaryEnabled(sc), std::move(*ts));
  log::Info("hot-reload: summarizer reconfigured", {{"backend", sc.Backend}});
  return true;
}

namespace {
search::EmbeddingConfig embeddingConfig(const model::RAGConfig& rc) { return {rc.BaseURL, rc.Model, rc.APIKey}; }
}  // namespace

// Opens the search store beside the chat tables. A failure leaves search
// off (logged), never the server: the chat works without it.
void App::openSearch() {
  if (auto seg = search::Segmenter::Load()) {
    segmenter_ = *seg;
  } else {
    log::Warn("word segmenter not available, Chinese segmentation disabled", {{"err", seg.error()}});
  }
  db::SearchStore::Options so;
  so.path = opts_.dataDir + "/FernLathe.db";
  // Copied beside the executable by the build from the pinned npm package.
  so.vecExtension = settings_->BinaryDir() + "/vec0.so";
  log::Info("rag: opening SQLite store", {{"path", so.path}});
  auto store = db::SearchStore::Open(so);
  if (!store) {
    log::Warn("failed to initialize RAG system, search will be limited", {{"err", store.error()}});
    searchError_ = store.error();
    return;
  }
  searchStore_ = std::move(*store);
  // The search settings are those of the start: a change waits for the next
  // one, as the settings answer says (the vectors of the index are those of
  // one model).
  const auto& rc = cfg_.RAG;
  embedder_ = std::make_unique<search::EmbeddingClient>(httpClient_, embeddingConfig(rc));
  log::Info("rag: embedding client initialized", {{"model", rc.Model}, {"url", http::RedactURL(rc.BaseURL)}});
}

void App::startSearchWorkers() {
  if (!searchStore_) return;
  auto config = [rc = cfg_.RAG] { return rc; };
  search::Indexer::Deps id;
  id.store = searchStore_.get();
  id.db = &db_;
  id.embedder = embedder_.get();
  id.segmenter = segmenter_.get();
  id.config = config;
  indexer_ = std::make_unique<search::Indexer>(std::move(id));
  indexer_->Start();
  search::CleanupWorker::Deps cd;
  cd.store = searchStore_.get();
  cd.svc = search::RealCleanupService(db_);
  cd.config = config;
  searchCleanup_ = std::make_unique<search::CleanupWorker>(std::move(cd));
  searchCleanup_->Start();
}

// FERNLATHE_TASK_WORKERS changes the number of run workers (benchmarks).
void App::buildScheduler() {
  auto* conns = agentConns_.get();
  tasks::SchedulerDeps d;
  d.Runtime = chatRuntime_.get();
  d.DB = &db_;
  d.NewBackend = [deps = backendDeps_](const std::string& backend, const std::string& agentID,
                                       const std::string& transport) {
    return ai::NewBackendForAgentWithTransport(backend, agentID, transport, deps);
  };
  d.LookupAgent = [](const std::string& id) { return model::LookupAgent(id); };
  d.Emit = [hub = hub_](const std::string& status, const nlohmann::ordered_json& data) {
    hub->Emit("task_update", status, data, true);
  };
  d.Summarize = [s = summaries_.get()](int64_t messageID, const std::vector<model::ContentBlock>& blocks,
                                       const std::string& project, const std::string& sid) {
    s->AsyncSummarize("chat_message", messageID, blocks, project, sid);
  };
  d.CachedState = [conns](const std::string& sid) { return conns->GetCachedStateByFernlatheSID(sid); };
  d.MarkIdle = [conns](const std::string& sid) { conns->MarkIdle(sid); };
  if (const char* v = getenv("FERNLATHE_TASK_WORKERS"); v && atoi(v) > 0) d.MaxRuns = size_t(atoi(v));
  scheduler_ = std::make_unique<tasks::Scheduler>(std::move(d));
  if (auto st = scheduler_->LoadTasksFromDB(""); !st) log::Warn("failed to load scheduled tasks", {{"err", st.error()}});
}

void App::startPortForwarding() {
  if (!cfg_.PortForward.Enabled) return;
  int sshPort = cfg_.PortForward.Port > 0 ? int(cfg_.PortForward.Port) : port_ + 1;
  remote::ProxyRegistry::Options ro;
  ro.selfPort = port_;
  ro.ownPorts = {port_, sshPort};
  if (cfg_.DevPort > 0) ro.ownPorts.push_back(int(cfg_.DevPort));
  ro.store = remote::DatabasePortStore(db_);
  portRegistry_ = std::make_shared<remote::ProxyRegistry>(std::move(ro));
  portRegistry_->SetAllowedPorts(cfg_.PortForward.AllowedPorts);

  remote::SSHServer::Options so;
  so.port = sshPort;
  so.hostKeyPath = cfg_.PortForward.HostKey;
  // The live password state: a changed password counts at once.
  so.checkPassword = [auth = auth_](const std::string& pw) { return auth->VerifyPassword(pw); };
  so.registry = portRegistry_.get();
  // FERNLATHE_SSH_PREAUTH_MS shortens the time a connection has to log in,
  // for tests.
  if (const char* v = getenv("FERNLATHE_SSH_PREAUTH_MS"); v && atoi(v) > 0)
    so.preAuthTimeout = std::chrono::milliseconds(atoi(v));
  ssh_ = std::make_shared<remote::SSHServer>(std::move(so));
  if (auto st = ssh_->Start(); !st) log::Error("SSH server failed", {{"err", st.error()}});
}

void App::startFileWatcher() {
  auto started = workspace::FileWatcher::Start();
  if (!started) {
    log::Warn("file watcher not available, auto-refresh disabled", {{"err", started.error()}});
    return;
  }
  fileWatcher_ = std::move(*started);
}

void App::startTerminals() {
  // A settings change reaches the terminals from here on: new settings for
  // the next terminal, or terminals turned on or off.
  terminalSettingsSub_ = settings_->Subscribe([t = terminals_](const model::Settings::Snapshot& s) {
    using A = terminal::ManagerSlot::Applied;
    switch (t->Apply(s.config.Terminal)) {
      case A::Reconfigured: log::Info("hot-reload: terminal reconfigured"); break;
      case A::Enabled: log::Info("hot-reload: terminal enabled"); break;
      case A::Disabled: log::Info("hot-reload: terminal disabled"); break;
      case A::Nothing: break;
    }
  });
  if (!cfg_.Terminal.Enabled) return;
  terminals_->Apply(cfg_.Terminal);
  const std::string& idle = cfg_.Terminal.IdleTimeout;
  log::Info("terminal manager initialized",
            {{"idle_timeout", idle.empty() || idle == "0" ? "never" : idle}, {"buffer_lines", cfg_.Terminal.BufferLines}});
}

// The servers' event loops start idle (they route through router_, which
// registerRoutes fills before listen); built beside the main line, since
// starting a runner per processor is a good part of the start.
//
// The listeners keep the HTTP layer's default limits (head 10 s, idle 120 s,
// handshake 10 s, a stalled write 60 s); streams have no idle limit, so chat
// streams and terminals stay open for as long as the user watches them. The
// development listener is always plain HTTP on loopback.
void App::buildServers() {
  // FERNLATHE_MAX_CONNS_PER_ADDR changes the per-address connection cap (0:
  // none), for load tests from one address.
  http::ServerOptions httpOpts;
  if (const char* v = getenv("FERNLATHE_MAX_CONNS_PER_ADDR"); v && *v) {
    char* end = nullptr;
    unsigned long n = strtoul(v, &end, 10);
    if (end && *end == '\0') httpOpts.maxConnsPerAddress = n;
  }
  // FERNLATHE_MAX_STREAMS changes the cap on open streams, for tests.
  if (const char* v = getenv("FERNLATHE_MAX_STREAMS"); v && *v) {
    char* end = nullptr;
    unsigned long n = strtoul(v, &end, 10);
    if (end && *end == '\0') httpOpts.maxStreams = n;
  }
  // Each route's body limit is known from its head, so bodies are read (or
  // refused) on the event loops before a handler thread is involved.
  httpOpts.planBody = [this](http::Request& r) { return router_.PlanBody(r); };
  mainSrv_ = std::make_unique<http::Server>(router_.AsHandler(), httpOpts);
  if (cfg_.DevPort > 0) {
    // One person's development tools on loopback: two event loops are
    // plenty, and a runner per processor would sit idle.
    http::ServerOptions devOpts = httpOpts;
    devOpts.workers = 2;
    devSrv_ = std::make_unique<http::Server>(router_.AsHandler(), devOpts);
  }
}

bool App::listen() {
  if (cfg_.TLS.Enabled) {
    certFile_ = cfg_.TLS.CertFile;
    keyFile_ = cfg_.TLS.KeyFile;
    if (certFile_.empty()) certFile_ = getenv("CERT_FILE") ? getenv("CERT_FILE") : "";
    if (keyFile_.empty()) keyFile_ = getenv("KEY_FILE") ? getenv("KEY_FILE") : "";
    if (!certFile_.empty() && !keyFile_.empty()) {
      scheme_ = "https";
      log::Info("starting with TLS", {{"cert", certFile_}});
    } else {
      log::Warn("TLS enabled but cert_file and key_file are not configured, falling back to HTTP");
    }
  }
  if (scheme_ == "http") log::Info("starting with HTTP");

  if (auto st = mainSrv_->Listen(cfg_.Host, port_); !st) {
    log::Error("failed to listen", {{"addr", addr_}, {"err", st.error()}});
    return false;
  }
  if (devSrv_) {
    std::string devAddr = "127.0.0.1:" + std::to_string(cfg_.DevPort);
    if (auto st = devSrv_->Listen("127.0.0.1", int(cfg_.DevPort)); !st) {
      mainSrv_->CloseListener();
      log::Error("failed to listen on dev port", {{"addr", devAddr}, {"err", st.error()}});
      return false;
    }
    workers_.Spawn("dev-listener", [srv = devSrv_.get()] {
      auto res = srv->Serve();
      if (!res.serverClosed) log::Error("dev listener failed", {{"err", res.error}});
    });
  }
  return true;
}

// The command-line clients read where this server listens from its data
// folder: the configuration alone does not know --port, PORT or an HTTPS
// set-up that fell back to HTTP.
void App::recordAddress() {
  client::ServerAddress a;
  a.pid = int(::getpid());
  a.port = port_;
  a.scheme = scheme_;
  if (scheme_ == "https") a.certFile = absolutePath(certFile_).value_or(certFile_);
  if (auto st = client::WriteAddressFile(opts_.dataDir, a); !st)
    log::Warn("failed to record the server address for the command-line client", {{"err", st.error()}});
  else
    addressRecorded_ = true;
}

void App::printBanner() {
  startup::BannerInfo b;
  b.Version = version::Get();
  b.Scheme = scheme_;
  b.Port = port_;
  b.NetworkIP = platform::GetOutboundIP();
  if (!opts_.generatedPassword.empty()) b.PasswordFile = opts_.dataDir + "/auto-password";
  b.DataDir = opts_.dataDir;
  b.TTSEngine = cfg_.TTS.Engine;
  b.TerminalEnabled = cfg_.Terminal.Enabled;
  b.StartupDuration = std::chrono::steady_clock::now() - opts_.startTime;
  for (const auto& a : model::AgentsSnapshot()) b.Agents.push_back({a.Name, int(a.Models.size())});
  b.SSHEnabled = ssh_ && ssh_->Port() > 0;
  b.SSHPort = ssh_ ? ssh_->Port() : 0;
  b.TaskCount = int(scheduler_->TaskCount());
  b.RAGEnabled = searchStore_ != nullptr;
  startup::PrintBanner(b);
}

// One thread waits for SIGINT/SIGTERM, cancels the running chat turns and
// drains both servers under one shared limit (streams and WebSockets are
// closed at once); serving ends when the main server's shut-down begins.
void App::watchSignals() {
  signalWatchStarted_ = true;
  workers_.Spawn("signal-watch", [this] {
    int sig = 0;
    sigwait(&opts_.stopSignals, &sig);
    signalled_ = true;
    if (quietSignalWatch_) return;
    log::Info("received shutdown signal, draining connections...");
    drain();
  });
}

void App::RequestStop() {
  if (signalled_.exchange(true)) return;
  log::Info("stop requested, draining connections...");
  drain();
}

void App::drain() {
  // Running agents stop now, not after the drain: their turns store what
  // they have while the servers close their streams and sockets.
  if (chatService_) chatService_->BeginStop();
  auto deadline = Clock::now() + kShutdownLimit;
  if (auto err = mainSrv_->Shutdown(deadline); !err.empty()) log::Error("server shutdown error", {{"err", err}});
  if (devSrv_) {
    if (auto err = devSrv_->Shutdown(deadline); !err.empty()) log::Error("dev listener shutdown error", {{"err", err}});
  }
}

int App::serve() {
  http::ServeResult res = scheme_ == "https" ? mainSrv_->ServeTLS(certFile_, keyFile_) : mainSrv_->Serve();
  if (!res.serverClosed) {
    log::Error("server failed", {{"err", res.error}});
    return 1;
  }
  log::Info("server stopped");
  return 0;
}

void App::Restart() {
  if (platform::IsRunningUnderSupervisor()) {
    log::Info("running under supervisor, triggering graceful shutdown for restart");
  } else {
    auto pid = platform::LaunchSentinelProcess(opts_.args);
    if (!pid) {
      log::Error("failed to launch sentinel process for restart", {{"err", pid.error()}});
      return;
    }
    log::Info("sentinel process launched for restart", {{"sentinel_pid", int64_t(*pid)}});
  }
  // The signal watch turns this into the ordinary graceful shut-down.
  kill(getpid(), SIGINT);
}

// Reverse order of start. Safe to call twice; also runs after a start that
// failed half-way, stopping only what was started.
void App::stop() {
  if (stopped_) return;
  stopped_ = true;
  // The signal watch is still waiting when serving failed by itself: wake
  // it without the drain (the listener is gone already).
  if (signalWatchStarted_ && !signalled_) {
    quietSignalWatch_ = true;
    kill(getpid(), SIGTERM);
    if (devSrv_) devSrv_->Shutdown(Clock::now());
  }
  if (addressRecorded_) client::RemoveAddressFile(opts_.dataDir, int(::getpid()));
  log::Debug("stopping component", {{"component", "app workers"}});
  stopping_->Cancel("server stopping");
  ai::StopDiscovery();
  // A start that failed half-way may leave steps running beside it.
  startup_.JoinAll();
  workers_.JoinAll();
  log::Debug("stopping component", {{"component", "terminals"}});
  if (terminalSettingsSub_) settings_->Unsubscribe(terminalSettingsSub_);
  terminals_->Stop();
  if (fileWatcher_) {
    log::Debug("stopping component", {{"component", "file watcher"}});
    fileWatcher_->Stop();
  }
  if (ssh_) {
    log::Debug("stopping component", {{"component", "ssh server"}});
    ssh_->Stop();
  }
  if (portRegistry_) {
    log::Debug("stopping component", {{"component", "port forwarding"}});
    portRegistry_->Stop();
  }
  if (scheduler_) {
    log::Debug("stopping component", {{"component", "scheduler"}});
    scheduler_->Stop();
  }
  // The search workers write through the database and the store: both are
  // still open here.
  if (indexer_) {
    log::Debug("stopping component", {{"component", "search indexer"}});
    indexer_->Stop();
  }
  if (searchCleanup_) searchCleanup_->Stop();
  if (searchStore_) {
    log::Debug("stopping component", {{"component", "search store"}});
    searchStore_->Close();
  }
  if (cleanupTicker_) cleanupTicker_->Stop();
  if (speech_) {
    log::Debug("stopping component", {{"component", "speech jobs"}});
    if (speechSettingsSub_) settings_->Unsubscribe(speechSettingsSub_);
    speech_->Stop();
  }
  if (chatService_) {
    log::Debug("stopping component", {{"component", "chat turns"}});
    chatService_->Stop();
  }
  // The turns are over: no cancelled program is handed to the reaper any
  // more, and the waits it still has end here, quietly.
  if (cliReaper_) cliReaper_->Stop();
  if (summaries_) summaries_->Stop();
  if (hub_) hub_->Stop();
  if (agentInstaller_) {
    log::Debug("stopping component", {{"component", "agent installer"}});
    agentInstaller_->Stop();
  }
  if (agentConns_) {
    log::Debug("stopping component", {{"component", "agent connections"}});
    agentConns_->StopAll();
  }
  if (databaseOpen_) {
    // Capability saves write through the database: finished first, and none
    // after.
    if (capabilities_) capabilities_->StopSaving();
    log::Debug("stopping component", {{"component", "database"}});
    db_.Close();
    databaseOpen_ = false;
  }
  // Last: a component's stop may still wait on a deadline's callback. Once
  // the last App of the process let go, nothing is called back, so no
  // callback logs after the server.
  if (holdsDeadlineTimer_) {
    DeadlineTimer::Process().Release();
    holdsDeadlineTimer_ = false;
  }
  if (logFold_) logFold_->Flush();
  if (logFile_) {
    log::Debug("stopping component", {{"component", "log file"}});
    logFile_->Close();
  }
  if (logStderr_) logStderr_->Finish();
  // Later records (the end of main) are written at once by their callers.
  if (logWriter_) logWriter_->Stop();
}

}  // namespace fl::server
