// The server process: command-line dispatch, then one App that owns every
// long-lived component.
//
// The App's members are declared in dependency order: a member only uses
// the members above it. start() runs its steps in the order listed below
// (each builds what the later ones use; the file watcher and the terminals,
// which use nothing of each other, start in that order), except the steps
// that need nothing of the main line past the database (the catalogues, the
// sweep of a previous run's children, the HTTP servers' event loops, the
// crypto library's set-up, the search store and the port forwarding): they run beside it and are joined
// before the routes are, and what starts once the server listens (the task
// timer, the search workers, the password hashing, the banner) runs beside
// serving;
// stop() first cancels and joins the App's own workers, then stops the
// components from the terminals back to the database and the log. Every
// exit after the log file opens goes through stop(), so no component
// outlives what it uses and no thread outlives the App.
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ai/factory.h"
#include "chat/event_hub.h"
#include "chat/service.h"
#include "chat/summaries.h"
#include "chat/ticker.h"
#include "core/context.h"
#include "core/workers.h"
#include "db/database.h"
#include "handler/auth.h"
#include "handler/route.h"
#include "http/client.h"
#include "http/router.h"
#include "http/server.h"
#include "log/file_handler.h"
#include "log/fold.h"
#include "log/text_handler.h"
#include "model/config.h"
#include "model/settings.h"
#include "db/search_store.h"
#include "remote/registry.h"
#include "search/embedding.h"
#include "search/indexer.h"
#include "search/text.h"
#include "remote/ssh_server.h"
#include "server/agent_host.h"
#include "service/agent_install.h"
#include "service/agents_admin.h"
#include "service/api_keys.h"
#include "speech/jobs.h"
#include "tasks/scheduler.h"
#include "terminal/manager.h"
#include "workspace/watcher.h"

namespace fl::ai {
class AgentCapabilityRegistry;
class ChildReaper;
}
namespace fl::ai::acp {
class ACPConnManager;
}

namespace fl::server {

int Main(int argc, char** argv);

// What the command line and the configuration file decided before the App
// exists.
struct AppOptions {
  model::Config cfg;
  std::string generatedPassword;  // "" when a password was configured
  std::string exePath;
  std::string binaryDir;  // the executable's folder
  // What agents, terminals and engines are started under: the guard beside
  // the executable, else the executable itself.
  std::string guardProgram;
  std::string dataDir;    // absolute
  std::vector<std::string> allowedRoots;
  int cliPort = 0;                // --port, 0 when absent
  sigset_t stopSignals;           // blocked in every thread; the signal watch waits for them
  std::vector<std::string> args;  // the original argv, for a restart
  std::string configPath;         // the configuration file read at start (absolute), "" for none
  std::string settingsPath;       // the one the settings write: config/config.yaml beside the executable
  std::chrono::steady_clock::time_point startTime;
  // False: no thread waits for the stop signals and only RequestStop ends
  // serving (an App run inside a test process beside another).
  bool watchSignals = true;
};

class App {
 public:
  explicit App(AppOptions opts);
  ~App();  // Stop
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts every component, serves until a stop signal, stops; returns the
  // process's exit status.
  int Run();

  // Ends serving like a stop signal, after launching a sentinel that starts
  // the server again (unless a service manager does that).
  void Restart();

  // Ends serving as a stop signal does: running turns are cancelled and the
  // listeners drained; Run then stops the components and returns. Only once
  // the App listens.
  void RequestStop();

 private:
  bool start();
  int serve();
  void stop();

  // Start-up steps, in the order start() runs them.
  void openLog();
  void loadDotEnv();
  void buildSettings();
  void markChildren();
  void startBesideMainLine();
  bool initAuth();
  bool openDatabase();
  void reencryptStoredKeys();
  void loadCapabilities();
  void resolveSummarizerKey();
  void startAgentConnections();
  void loadAgents();
  void chooseDefaultAgent();
  void startAgentAdmin();
  void startChat();
  bool startSpeech();
  // The speech engine, the speech summariser and the task summariser from a
  // configuration (at start, and again on every settings change).
  bool applySpeechSettings(const model::Config& cfg, bool atStartup);
  void buildScheduler();
  void openSearch();
  void startSearchWorkers();
  handler::Routes searchRoutes();
  void startTerminals();
  void startFileWatcher();
  void startPortForwarding();
  handler::Routes chatRoutes();
  handler::Routes remoteRoutes();
  handler::Routes taskRoutes();
  handler::Routes configRoutes();
  bool registerRoutes();  // in serve.cpp: the rows every area contributes
  void buildServers();
  bool listen();
  void recordAddress();
  void completePasswordState();
  void printBanner();
  void watchSignals();
  void drain();

  AppOptions opts_;
  model::Config& cfg_ = opts_.cfg;
  std::string addr_;  // host:port of the main listener
  int port_ = 0;      // the effective listening port
  std::string scheme_ = "http", certFile_, keyFile_;
  std::string childMark_;  // "NAME=value" that every child of this run carries

  // ---- components, in dependency order ----
  // Writes the log outputs' lines on its own thread; stopped last.
  log::AsyncWriterPtr logWriter_;
  log::FileHandlerPtr logFile_;
  std::shared_ptr<log::FoldingHandler> logFold_;
  std::shared_ptr<log::TextHandler> logStderr_;
  // The live settings every component reads: the configuration, its live
  // copies and the server's places.
  model::SettingsPtr settings_;
  // The one client for outgoing requests (embeddings, summaries, ...).
  http::HttpClient httpClient_;
  // The database of this data folder: opened in start, closed in stop
  // after every component that uses it has stopped.
  db::Database db_;
  // The stored API keys of this data folder.
  std::shared_ptr<service::KeyVault> keys_;
  // android.log's cap, carved out of the log folder's.
  uint64_t androidLogMaxBytes_ = 8ull << 20;
  bool databaseOpen_ = false;
  bool holdsDeadlineTimer_ = false;
  // What agents announced, saved through the database.
  std::shared_ptr<ai::AgentCapabilityRegistry> capabilities_;
  // The agent connections and what they ask of the server; backends are
  // built with the pool and the stored API keys.
  std::shared_ptr<AgentHost> agentHost_;
  std::unique_ptr<ai::acp::ACPConnManager> agentConns_;
  // Waits for the programs of cancelled command-line turns; stopped once
  // the turns have, so none of its waits logs after the App.
  std::shared_ptr<ai::ChildReaper> cliReaper_;
  ai::BackendDeps backendDeps_;
  // The password forms and the session-cookie token of this server.
  handler::AuthStatePtr auth_;
  handler::LoginLimiter loginLimiter_;
  // Agents administration: the changes to agents and the one installation
  // of a missing agent program, killed when the server stops.
  std::shared_ptr<service::AgentAdmin> agentAdmin_;
  std::shared_ptr<service::AgentInstaller> agentInstaller_;
  // Chat turns: the runtime, the turn workers and the 60-second clean-up.
  // Session events go to the event hub, which pushes them to the browsers
  // or keeps them for offline clients; finished turns may be summarised.
  std::shared_ptr<chat::EventHub> hub_;
  std::unique_ptr<chat::ChatSummaries> summaries_;
  // Spoken replies: the current engine and summariser (rebuilt when the
  // settings change) and the speech jobs.
  std::unique_ptr<speech::SpeechService> speech_;
  int speechSettingsSub_ = 0;
  std::shared_ptr<chat::SessionRuntime> chatRuntime_;
  std::unique_ptr<chat::ChatService> chatService_;
  std::unique_ptr<chat::Ticker> cleanupTicker_;
  // Scheduled tasks: built with the stored tasks before the routes, its
  // timer started once the server listens; its runs are chat turns of the
  // runtime above, so it stops before the chat turns.
  std::unique_ptr<tasks::Scheduler> scheduler_;
  // Conversation search: the word segmenter, the store (its own connections
  // on the database file), the embeddings client, which follows settings
  // changes, and the indexer and clean-up workers, started once the server
  // listens. Without a store nothing of it runs and searches answer 503.
  std::shared_ptr<search::Segmenter> segmenter_;
  std::unique_ptr<db::SearchStore> searchStore_;
  std::string searchError_;  // why the store did not open (empty when it did)
  std::unique_ptr<search::EmbeddingClient> embedder_;
  std::unique_ptr<search::Indexer> indexer_;
  std::unique_ptr<search::CleanupWorker> searchCleanup_;
  // Terminals: the manager exists only while terminals are on; the routes
  // always exist and answer "disabled" without it.
  std::shared_ptr<terminal::ManagerSlot> terminals_ = std::make_shared<terminal::ManagerSlot>(opts_.guardProgram);
  int terminalSettingsSub_ = 0;  // follows the terminal section of every new snapshot
  // One inotify watcher for the process; without it the server runs on and
  // the watch routes answer 503.
  std::shared_ptr<workspace::FileWatcher> fileWatcher_;
  // Port forwarding, when on: the registry (restored entries, health loop,
  // reverse proxies) and the SSH tunnel server on it.
  std::shared_ptr<remote::ProxyRegistry> portRegistry_;
  std::shared_ptr<remote::SSHServer> ssh_;
  http::Router router_;
  std::unique_ptr<http::Server> mainSrv_;
  std::unique_ptr<http::Server> devSrv_;
  // Cancelled when stopping begins: wakes every periodic worker below.
  ContextPtr stopping_ = Context::WithCancel(Context::Background());
  std::atomic<bool> signalled_{false};
  std::atomic<bool> quietSignalWatch_{false};
  bool signalWatchStarted_ = false;
  // The signal watch, the development listener, the model refresh, the
  // password hashing and the login back-off sweep.
  WorkerGroup workers_;
  // The start-up steps that run beside the main line (the catalogues, the
  // sweep of a previous run's children, the HTTP servers, the crypto
  // set-up, the search store, the port forwarding), joined before the routes are registered; then
  // what starts once the server listens, beside serving.
  WorkerGroup startup_;
  bool stopped_ = false;
  bool addressRecorded_ = false;
};

// The chat-summary switch of the summarize section, announced through hub;
// the mode and the summariser come with the speech settings.
chat::ChatSummaries::Options ChatSummaryOptions(const model::SummarizeConfig& sc,
                                                const std::shared_ptr<chat::EventHub>& hub);

// The `task` and `rag` command-line clients of a running server, with the
// places the command line decided.
int RunClientCommand(const std::string& cmd, const std::vector<std::string>& args, const AppOptions& opts);

}  // namespace fl::server
