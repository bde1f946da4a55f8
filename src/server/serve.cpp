// Routes, listeners, banner, signal watch, serving and the stops.
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include "core/workers.h"
#include "handler/git.h"
#include "handler/agents.h"
#include "handler/files.h"
#include "handler/files_extras.h"
#include "handler/routes.h"
#include "http/router.h"
#include "http/server.h"
#include "log/log.h"
#include "model/agent.h"
#include "model/config.h"
#include "platform/platform.h"
#include "server/lifecycle.h"
#include "startup/banner.h"
#include "version/version.h"

namespace fl::server {

using namespace std::chrono_literals;

namespace {

// Shared limit for draining both listeners after a stop signal.
constexpr auto kShutdownLimit = 10s;

std::mutex gRestartMu;
std::vector<std::string> gRestartArgs;

}  // namespace

void RestartServer() {
  std::vector<std::string> args;
  {
    std::lock_guard lk(gRestartMu);
    args = gRestartArgs;
  }
  if (platform::IsRunningUnderSupervisor()) {
    log::Info("running under supervisor, triggering graceful shutdown for restart");
  } else {
    std::string err;
    int pid = platform::LaunchSentinelProcess(args, err);
    if (pid < 0) {
      log::Error("failed to launch sentinel process for restart", {{"err", err}});
      return;
    }
    log::Info("sentinel process launched for restart", {{"sentinel_pid", int64_t(pid)}});
  }
  // The signal watch turns this into the ordinary graceful shut-down.
  kill(getpid(), SIGINT);
}

int Serve(const ServeOptions& opts, Lifecycle& life) {
  const model::Config& cfg = opts.cfg;
  {
    std::lock_guard lk(gRestartMu);
    gRestartArgs = opts.args;
  }

  // 30. Routes.
  http::Router routes;
  handler::Routes areaRoutes;
  // Git routes.
  {
    auto git = handler::GitRoutes(handler::GitDeps{});
    areaRoutes.insert(areaRoutes.end(), git.begin(), git.end());
  }
  // Agents administration.
  for (auto& r : handler::AgentRoutes(opts.agents.routes)) areaRoutes.push_back(std::move(r));
  for (auto& r : ChatAreaRoutes()) areaRoutes.push_back(std::move(r));
  // Workspace files: project, listings, reading, changes, uploads.
  for (auto& r : handler::FileRoutes()) areaRoutes.push_back(std::move(r));
  // Workspace extras: watch stream, outlines, archives, thumbnails.
  {
    auto extras = handler::FileExtrasRoutes(handler::FileExtrasDeps{opts.services.fileWatcher});
    areaRoutes.insert(areaRoutes.end(), extras.begin(), extras.end());
  }
  handler::RegisterRoutes(routes, areaRoutes);
  http::Handler router = routes.AsHandler();

  // 31. Servers. The main server has no read, write or idle limits: chat
  // streams and terminals stay open for as long as the user watches them.
  auto mainSrv = std::make_unique<http::Server>(router);
  std::unique_ptr<http::Server> devSrv;
  if (cfg.DevPort > 0) devSrv = std::make_unique<http::Server>(router);

  // 32. Scheme.
  std::string scheme = "http", certFile, keyFile;
  if (cfg.TLS.Enabled) {
    certFile = cfg.TLS.CertFile;
    keyFile = cfg.TLS.KeyFile;
    if (certFile.empty()) certFile = getenv("CERT_FILE") ? getenv("CERT_FILE") : "";
    if (keyFile.empty()) keyFile = getenv("KEY_FILE") ? getenv("KEY_FILE") : "";
    if (!certFile.empty() && !keyFile.empty()) {
      scheme = "https";
      log::Info("starting with TLS", {{"cert", certFile}});
    } else {
      log::Warn("TLS enabled but cert_file and key_file are not configured, falling back to HTTP");
    }
  }
  if (scheme == "http") log::Info("starting with HTTP");

  // 33. Main listener.
  if (auto err = mainSrv->Listen(cfg.Host, model::ServerPort); !err.empty()) {
    log::Error("failed to listen", {{"addr", opts.addr}, {"err", err}});
    std::exit(1);
  }

  // 34. Development listener: always plain HTTP, loopback only.
  WorkerGroup background;
  if (devSrv) {
    std::string devAddr = "127.0.0.1:" + std::to_string(cfg.DevPort);
    if (auto err = devSrv->Listen("127.0.0.1", int(cfg.DevPort)); !err.empty()) {
      mainSrv->CloseListener();
      log::Error("failed to listen on dev port", {{"addr", devAddr}, {"err", err}});
      std::exit(1);
    }
    background.Spawn("dev-listener", [srv = devSrv.get()] {
      auto res = srv->Serve();
      if (!res.serverClosed) log::Error("dev listener failed", {{"err", res.error}});
    });
  }

  // 35. Banner.
  {
    startup::BannerInfo b;
    b.Version = version::Get();
    b.Scheme = scheme;
    b.Port = model::ServerPort;
    b.NetworkIP = platform::GetOutboundIP();
    if (opts.generatedPassword) b.PasswordFile = model::DataDir + "/auto-password";
    b.DataDir = model::DataDir;
    b.TTSEngine = cfg.TTS.Engine;
    b.TerminalEnabled = cfg.Terminal.Enabled;
    b.StartupDuration = std::chrono::steady_clock::now() - opts.startTime;
    for (const auto& a : model::AgentsSnapshot()) b.Agents.push_back({a.Name, int(a.Models.size())});
    // SSH, search and the task count join the banner as their components
    // start.
    startup::PrintBanner(b);
  }

  // 36. Signals: one thread waits for SIGINT/SIGTERM and drains both servers
  // under one shared limit. The stops wait for that drain (the first stop
  // joins this thread), so no component closes under a running request.
  background.Spawn("signal-watch", [&, sigs = opts.stopSignals] {
    int sig = 0;
    sigwait(&sigs, &sig);
    log::Info("received shutdown signal, draining connections...");
    auto deadline = Clock::now() + kShutdownLimit;
    if (auto err = mainSrv->Shutdown(deadline); !err.empty()) log::Error("server shutdown error", {{"err", err}});
    if (devSrv) {
      if (auto err = devSrv->Shutdown(deadline); !err.empty()) log::Error("dev listener shutdown error", {{"err", err}});
    }
  });
  life.AddStop("signal watch", [&background] { background.JoinAll(); });

  // 37. Serve.
  http::ServeResult res = scheme == "https" ? mainSrv->ServeTLS(certFile, keyFile) : mainSrv->Serve();
  if (!res.serverClosed) {
    log::Error("server failed", {{"err", res.error}});
    std::exit(1);
  }

  // 38. End.
  log::Info("server stopped");
  life.RunStops();
  return 0;
}

}  // namespace fl::server
