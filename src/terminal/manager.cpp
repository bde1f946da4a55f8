/*
 * Connects terminal WebSockets to shell sessions and keeps track of the sessions until they are
 * joined. HandleWebSocket finds or starts a session, then serveConnection feeds it the client's
 * messages until the connection ends; the session can outlive that connection and be rejoined by
 * its id. Closed or ended sessions move from sessions_ to retired_, from where joinRetired
 * collects them. Close and Join are called with mu_ free, because the OnClose callback takes it.
 * ManagerSlot holds the current manager and replaces or stops it as the configuration changes.
 */
#include "terminal/manager.h"

#include <fmt/format.h>

#include "log/log.h"
#include "terminal/protocol.h"

namespace fl::terminal {

using namespace std::chrono_literals;

namespace {

void sendWSError(const std::shared_ptr<http::WebSocket>& conn, const std::string& errcode, const std::string& message) {
  ServerMessage m;
  m.Type = "error";
  m.Message = message;
  m.ErrCode = errcode;
  conn->SendTextPaced(EncodeServerMessage(m), 5s);
}

}  // namespace

// maxSessions_ reads cfg_, not the moved parameter, so cfg_ must be declared ahead of it in the
// class.
Manager::Manager(model::TerminalConfig cfg, std::string shell, std::string guardProgram)
    : cfg_(std::move(cfg)), maxSessions_(cfg_.MaxSessions), shell_(std::move(shell)),
      guardProgram_(std::move(guardProgram)) {}

Manager::~Manager() { Stop(); }

// The handshake is completed just to refuse: a browser hides the HTTP status of a failed one from
// the page, but delivers a message and a close code. Call it without mu_, since it writes to the
// network.
Status Manager::refuse(http::ResponseWriter& w, http::Request& r, const std::string& errcode,
                       const std::string& message, uint16_t status, const std::string& reason) {
  auto conn = w.UpgradeWebSocket(r);
  if (!conn) return Err("websocket upgrade failed: handshake failed");
  sendWSError(conn, errcode, message);
  conn->Close(status, reason);
  return Ok();
}

Status Manager::HandleWebSocket(http::ResponseWriter& w, http::Request& r,
                                 const std::string& projectPath, const std::string& cwd, const std::string& sessionID) {
  // A page of another site (or another local port) must not drive a shell
  // with the user's cookie; refused before any session exists.
  if (!OriginAllowed(r)) {
    log::Warn("terminal: websocket origin refused", {{"origin", r.header.Get("Origin")}, {"host", r.host}});
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(403);
    w.Write("Forbidden\n");
    return Err("websocket upgrade failed: origin not allowed");
  }
  // A request that cannot become a WebSocket starts no shell either.
  if (!http::IsWebSocketUpgrade(r)) {
    w.UpgradeWebSocket(r);
    return Err("websocket upgrade failed: not a websocket handshake");
  }
  joinRetired(false);

  std::shared_ptr<Session> s;
  {
    std::unique_lock lk(mu_);
    if (stopped_ || !cfg_.Enabled) return Err("terminal disabled");
    if (!sessionID.empty()) {
      auto it = sessions_.find(sessionID);
      // An ended session that is still listed counts as not found. The new one gets an id of its
      // own, not the requested one.
      if (it != sessions_.end() && it->second->IsRunning()) {
        log::Info("terminal: reconnecting to existing session", {{"session", sessionID}});
        s = it->second;
      } else {
        log::Info("terminal: session not found, creating new", {{"requested_session", sessionID}});
      }
    }
    if (!s) {
      // Zero or less means no limit. With a limit of 2 and two sessions listed, a third is
      // refused, while a reconnect never gets here because s is already set.
      if (maxSessions_ > 0 && static_cast<int64_t>(sessions_.size()) >= maxSessions_) {
        int64_t limit = maxSessions_;
        lk.unlock();
        return refuse(w, r, "session_limit", fmt::format("max sessions ({}) reached", limit), 1008, "session limit");
      }
      SessionOptions o;
      o.ProjectPath = projectPath;
      o.Cwd = cwd;
      o.Config = cfg_;
      o.Shell = shell_;
      o.GuardProgram = guardProgram_;
      // Every session ends before Stop returns, so the manager outlives
      // this callback.
      o.OnClose = [this](const std::string& id) {
        std::lock_guard g(mu_);
        removeLocked(id);
      };
      // Starting and listing happen under one lock. Otherwise two requests could both pass the
      // limit check, and a shell that ends at once could call OnClose before there is an entry to
      // remove.
      auto started = Session::Start(std::move(o));
      if (!started) {
        lk.unlock();
        return refuse(w, r, "shell_start_failed", started.error(), 1011, "shell_start_failed");
      }
      s = std::move(*started);
      sessions_[s->ID()] = s;
      log::Info("terminal: new session created", {{"session", s->ID()}, {"project", projectPath}, {"cwd", cwd}});
    }
  }

  auto conn = w.UpgradeWebSocket(r);
  if (!conn) return Err("websocket upgrade failed: handshake failed");
  conn->SetReadLimit(kMaxClientMessageBytes);
  if (auto connected = s->Connect(conn); !connected) {
    sendWSError(conn, "shell_start_failed", connected.error());
    conn->Close(1011, "connect failed");
    return Ok();
  }
  serveConnection(s, conn);
  return Ok();
}

void Manager::serveConnection(const std::shared_ptr<Session>& s, const std::shared_ptr<http::WebSocket>& conn) {
  http::WsMessage msg;
  // Ends when the browser goes, the connection is replaced or closed, or a
  // message is too long (the WebSocket layer then closes with 1009).
  while (conn->Read(msg)) {
    auto m = DecodeClientMessage(msg.data);
    if (!m) {
      log::Debug("terminal: invalid client message", {{"error", m.error()}});
      continue;
    }
    if (m->Type == "close") {
      // Called before mu_ is taken because OnClose takes it too. If the callback has already
      // removed the entry, removeLocked finds nothing and returns.
      s->Close();
      std::lock_guard lk(mu_);
      removeLocked(s->ID());
      break;
    }
    if (m->Type == "input") {
      if (auto st = s->HandleInput(m->Data); !st) log::Debug("terminal: input error", {{"error", st.error()}});
    } else if (m->Type == "resize") {
      if (auto st = s->HandleResize(m->Cols, m->Rows); !st)
        log::Debug("terminal: resize error", {{"error", st.error()}});
    }
  }
  s->Disconnect(conn);
}

// The caller holds mu_. The session is only set aside here, since joining under the lock could
// wait for a callback that itself waits for mu_.
void Manager::removeLocked(const std::string& id) {
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return;
  retired_.push_back(std::move(it->second));
  sessions_.erase(it);
}

void Manager::dropEndedLocked() {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    if (it->second->IsRunning()) {
      ++it;
      continue;
    }
    retired_.push_back(std::move(it->second));
    it = sessions_.erase(it);
  }
}

// With all false it takes just the finished sessions and leaves the rest for a later call; with
// true it waits for every one. The joins run on a local list after mu_ is released.
void Manager::joinRetired(bool all) {
  std::vector<std::shared_ptr<Session>> ended;
  {
    std::lock_guard lk(mu_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      if (all || (*it)->Finished()) {
        ended.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : ended) s->Join();
}

void Manager::CloseSessionByID(const std::string& id) {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return;
    // This copy is needed for Close, as removeLocked moves the map's pointer away.
    s = it->second;
    removeLocked(id);
  }
  s->Close();
  joinRetired(false);
}

void Manager::CloseAllSessions() {
  std::map<std::string, std::shared_ptr<Session>> old;
  {
    std::lock_guard lk(mu_);
    old.swap(sessions_);
    for (auto& [id, s] : old) retired_.push_back(s);
  }
  for (auto& [id, s] : old) s->Close();
  joinRetired(false);
}

void Manager::Stop() {
  std::map<std::string, std::shared_ptr<Session>> old;
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    // Set in the same locked step that empties the map, so HandleWebSocket cannot add a session
    // afterwards. All sessions are told to close before the first join, which lets them shut down
    // side by side.
    stopped_ = true;
    old.swap(sessions_);
  }
  for (auto& [id, s] : old) s->Close();
  log::Info("terminal: manager closed", {{"sessions", old.size()}});
  for (auto& [id, s] : old) s->Join();
  joinRetired(true);
}

SessionState Manager::SessionStatus(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return {};
  if (it->second->IsRunning()) return {true, it->second->Cwd(), true};
  removeLocked(id);
  return {};
}

std::vector<SessionInfo> Manager::AllSessionStatus() {
  std::lock_guard lk(mu_);
  dropEndedLocked();
  std::vector<SessionInfo> out;
  for (const auto& [id, s] : sessions_) out.push_back({id, s->Cwd(), true});
  return out;
}

size_t Manager::SessionCount() {
  std::lock_guard lk(mu_);
  dropEndedLocked();
  return sessions_.size();
}

model::TerminalConfig Manager::Config() const {
  std::lock_guard lk(mu_);
  return cfg_;
}

bool Manager::IsEnabled() const {
  std::lock_guard lk(mu_);
  return cfg_.Enabled && !stopped_;
}

// A lower limit closes nothing. With five sessions and a new limit of 3, all five go on, and a new
// one is accepted once two are left.
void Manager::Reconfigure(const model::TerminalConfig& cfg) {
  std::lock_guard lk(mu_);
  cfg_ = cfg;
  maxSessions_ = cfg.MaxSessions;
}

// The returned copy keeps the manager alive for the caller even if the slot is emptied meanwhile.
std::shared_ptr<Manager> ManagerSlot::Get() const {
  std::shared_lock lk(mu_);
  return m_;
}

void ManagerSlot::Set(std::shared_ptr<Manager> m) {
  std::unique_lock lk(mu_);
  m_ = std::move(m);
}

ManagerSlot::Applied ManagerSlot::Apply(const model::TerminalConfig& cfg, const std::string& shell) {
  std::shared_ptr<Manager> old;
  {
    std::unique_lock lk(mu_);
    if (cfg.Enabled) {
      if (m_) {
        m_->Reconfigure(cfg);
        return Applied::Reconfigured;
      }
      m_ = std::make_shared<Manager>(cfg, shell, guardProgram_);
      return Applied::Enabled;
    }
    // Moving leaves the slot null, so a later Apply can create a new manager. Stop runs after the
    // lock is released, as it joins every session and would hold up callers of Get.
    old = std::move(m_);
  }
  if (!old) return Applied::Nothing;
  old->Stop();
  return Applied::Disabled;
}

void ManagerSlot::Stop() {
  std::shared_ptr<Manager> old;
  {
    std::unique_lock lk(mu_);
    old = std::move(m_);
  }
  if (old) old->Stop();
}

}  // namespace fl::terminal
