// The owner of every terminal session of the server, and the published
// reference to it.
//
// The Manager keeps the table of sessions by id (global to the server, not
// per project), applies the session limit, turns a request into a WebSocket
// attached to a new or an existing session and feeds the browser's frames to
// it. The frame loop of one connection runs on the request's own thread and
// ends with the connection; the sessions' own threads are joined by Stop.
//
// Locks: mu_ guards the table, the settings and the list of ended sessions
// still to be joined. It is held while a shell starts, so concurrent starts
// run one after the other; sessions are closed only after it is released
// (closing waits up to about 4 seconds, and a session's onClose needs mu_).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "http/types.h"
#include "model/config.h"
#include "terminal/session.h"

namespace fl::terminal {

struct SessionInfo {
  std::string ID;
  std::string Cwd;
  bool Running = false;
};

struct SessionState {
  bool Found = false;
  std::string Cwd;
  bool Running = false;
};

class Manager {
 public:
  // shell: the program new sessions run; empty: ResolveShell() at each start.
  // guardProgram: the server's program, run as each shell's guard so the
  // shell dies with the server (empty: unguarded).
  explicit Manager(model::TerminalConfig cfg, std::string shell = {}, std::string guardProgram = {});
  ~Manager();  // Stop
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Serves one terminal connection to its end. projectPath is the browser's
  // project, cwd the start folder already resolved, sessionID the session to
  // re-attach ("" for a new one). Fails only when it did not answer the
  // request itself, or when the upgrade failed (the WebSocket layer then
  // answered); refusals after the handshake (session limit, shell start
  // failure) are told to the browser in frames and succeed.
  Status HandleWebSocket(http::ResponseWriter& w, http::Request& r, const std::string& projectPath,
                         const std::string& cwd, const std::string& sessionID);

  void CloseSessionByID(const std::string& id);
  // Every session of every project.
  void CloseAllSessions();
  // Closes all sessions, logs "terminal: manager closed", joins every
  // session thread, and refuses new connections from then on. Safe to call
  // twice.
  void Stop();

  // These drop sessions that are no longer running from the table.
  SessionState SessionStatus(const std::string& id);
  std::vector<SessionInfo> AllSessionStatus();
  size_t SessionCount();

  model::TerminalConfig Config() const;
  bool IsEnabled() const;
  // New settings for sessions created from now on and the next limit check;
  // running sessions keep theirs.
  void Reconfigure(const model::TerminalConfig& cfg);

 private:
  // Accepts the WebSocket only to tell the browser why it is not served.
  Status refuse(http::ResponseWriter& w, http::Request& r, const std::string& errcode, const std::string& message,
                uint16_t status, const std::string& reason);
  void serveConnection(const std::shared_ptr<Session>& s, const std::shared_ptr<http::WebSocket>& conn);
  void removeLocked(const std::string& id);
  void dropEndedLocked();
  // Joins the sessions that were removed and whose threads have ended.
  void joinRetired(bool all);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
  std::vector<std::shared_ptr<Session>> retired_;  // removed, threads not yet joined
  model::TerminalConfig cfg_;
  int64_t maxSessions_ = 0;
  std::string shell_;
  std::string guardProgram_;
  bool stopped_ = false;
};

// The process-wide reference to the current manager, or none while
// terminals are off. Handlers read it per request; the live reconfiguration
// replaces it. A request that fetched a manager finishes its work on it.
class ManagerSlot {
 public:
  // guardProgram: given to every manager built here (see Manager).
  explicit ManagerSlot(std::string guardProgram = {}) : guardProgram_(std::move(guardProgram)) {}
  std::shared_ptr<Manager> Get() const;
  void Set(std::shared_ptr<Manager> m);
  // What Apply did.
  enum class Applied { Reconfigured, Enabled, Disabled, Nothing };
  // Applies new terminal settings: on and a manager published: Reconfigure
  // (sessions opened from then on follow them); on and none: build and
  // publish one; off: publish none and stop the one that was published
  // (closing its sessions).
  Applied Apply(const model::TerminalConfig& cfg, const std::string& shell = {});
  // Stops the published manager (shut-down). Safe to call twice.
  void Stop();

 private:
  const std::string guardProgram_;
  mutable std::shared_mutex mu_;
  std::shared_ptr<Manager> m_;
};

}  // namespace fl::terminal
