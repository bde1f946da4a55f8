// Password forms, the session-cookie token, the authentication gate, the
// login call with its per-address back-off, and the identity probe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/result.h"
#include "core/clock.h"
#include "handler/route.h"
#include "http/types.h"

namespace fl::handler {

constexpr const char* SessionCookieName = "fernlathe_session";

// ---- Password state -----------------------------------------------------
struct PasswordState {
  std::string PasswordHash;       // salted SHA-256 form, 64 lowercase hex (or a stored hash)
  bool PasswordHashLegacy = true;  // verify against PasswordHash instead of BcryptHash
  std::string BcryptHash;         // "" when none
};

bool IsSHA256Password(const std::string& s);
// The 64 characters after "sha256:" when exactly 64, else "".
std::string ParseSHA256Hash(const std::string& s);
// SHA-256 of the password followed by the fixed salt, 64 lowercase hex.
std::string SaltedSHA256(const std::string& password);
// bcrypt, cost 10; "" (and a warning) on failure, e.g. over 72 bytes.
std::string generateBcryptHash(const std::string& password);
bool VerifyBcrypt(const std::string& password, const std::string& hash);
// A stored bcrypt form ("$2a$", "$2b$" or "$2y$", 60 characters), which the
// password change writes into the configuration.
bool IsBcryptHash(const std::string& s);
// The state of a stored bcrypt form: verified by bcrypt, and the form
// itself stands for the password wherever a fingerprint of it is needed
// (the cookie token's binding, "has a password").
PasswordState StoredPasswordState(const std::string& bcryptHash);
// Derives the state from the configured (or generated) password: a stored
// "sha256:" or bcrypt form as it stands, else a clear password.
PasswordState DerivePasswordState(const std::string& password);
// Verifies a password against the current state; false when no usable hash.
bool VerifyPassword(const PasswordState& st, const std::string& password);
bool ConstantTimeEqual(const std::string& a, const std::string& b);

// The cookie-token file in the data folder ("" when unreadable or no folder).
std::string LoadCookieToken(const std::string& dataDir);
void PersistCookieToken(const std::string& dataDir, const std::string& token);

// The state without the bcrypt hash (about 60 ms to make): logins verify
// the salted SHA-256 form, which accepts exactly the same passwords. Start-up
// publishes it so listening need not wait, then replaces it with
// DerivePasswordState's through AuthState::ReplacePassword.
PasswordState QuickPasswordState(const std::string& password);
std::string CookieTokenBinding(const std::string& token, const PasswordState& st);

// The login state of one server: its password forms and the value a session
// cookie must carry, each replaced as one whole value while requests read
// them. The App owns one; the session gate, the login and identity routes,
// the remote routes and the SSH login are given it.
class AuthState {
 public:
  // The cookie-token files live in dataDir ("" keeps them in memory only).
  explicit AuthState(std::string dataDir);
  AuthState(const AuthState&) = delete;
  AuthState& operator=(const AuthState&) = delete;

  std::shared_ptr<const PasswordState> CurrentPassword() const;
  void UsePassword(PasswordState s);
  // The state for a password (DerivePasswordState).
  void InitPassword(const std::string& password);
  // Publishes s only while `expected` is still the published state (so a
  // late derivation never undoes a newer change); true when published.
  bool ReplacePassword(const std::shared_ptr<const PasswordState>& expected, PasswordState s);
  // Verifies a password against the current state.
  bool VerifyPassword(const std::string& password) const;

  std::string CookieToken() const;
  void UseCookieToken(std::string token);
  // Start-up step, after the password: loads the cookie token from the data
  // folder or makes and persists a new one. The token is bound to the
  // password it was made under (a keyed hash of the password state kept in
  // "cookie-token.binding"): a token whose binding does not match the
  // current password is replaced by a new one.
  Status LoadOrCreateCookieToken();
  // For a password change at run time: publishes the new password state and
  // issues (and persists) a new cookie token, so every older cookie is
  // refused.
  Status ApplyPasswordChange(const std::string& password);
  Status ApplyPasswordChange(PasswordState st);

  // The one session check: a request from the host itself while
  // localhost_auth_exempt is on, or one whose scoped session cookie carries
  // the current token (never an empty one).
  bool HasValidSession(const http::Request& r) const;

 private:
  Status issueCookieToken(const PasswordState& st);

  const std::string dataDir_;
  mutable std::mutex mu_;
  std::shared_ptr<const PasswordState> password_;
  std::shared_ptr<const std::string> cookieToken_;
};
using AuthStatePtr = std::shared_ptr<AuthState>;

// ---- Login back-off -----------------------------------------------------
class LoginLimiter {
 public:
  explicit LoginLimiter(const Clock& clock = Clock::Steady()) : clock_(clock) {}

  bool isBlocked(const std::string& addr);
  void recordFailure(const std::string& addr);
  // Checks the block and counts the attempt as a failure in one step, so
  // parallel attempts cannot all pass the limit; false when blocked. A
  // successful verification then calls reset.
  bool beginAttempt(const std::string& addr);
  void reset(const std::string& addr);
  void cleanup();
  size_t size();
  int failCount(const std::string& addr);

 private:
  struct ipRecord {
    int failCount = 0;
    Clock::time_point lastFail{};
    Clock::time_point blockedUntil{};  // epoch: no block
  };
  bool isBlockedLocked(const std::string& addr, Clock::time_point now);
  void recordFailureLocked(const std::string& addr, Clock::time_point now);

  const Clock& clock_;
  std::mutex mu;
  std::map<std::string, ipRecord> records;
};


// ---- Requests -----------------------------------------------------------
// Host part of the peer address (the whole text when it has no port).
std::string ClientAddress(const http::Request& r);
bool IsLocalhost(const http::Request& r);
// True for a state-changing request (POST, PUT, PATCH, DELETE) or a
// WebSocket upgrade whose Origin is not this server's own origin as the
// request reached it (scheme, host and port), or whose Sec-Fetch-Site is
// anything but "same-origin" or "none"; and any request under /api/ marked
// "Sec-Fetch-Site: cross-site", whatever its method. Requests without
// either header pass.
bool CrossSiteRequest(const http::Request& r);
// A Host header naming this machine's loopback: localhost, 127.0.0.0/8 or
// [::1], with or without a port.
bool IsLoopbackHost(const std::string& hostHeader);
// The host's own exemption (localhost_auth_exempt) applies: the peer is
// this host, the Host header names its loopback, and no Origin names
// another origin. A page whose name was rebound to 127.0.0.1 reaches the
// server from this host, but under its own name and origin.
bool LocalhostExempt(const http::Request& r);
// The Host header names this server: a loopback name or address, the
// configured listen host, this machine's host name (also with ".local", or
// short) or an address of one of its interfaces. A request without Host
// passes.
bool HostServedHere(const std::string& hostHeader, const std::string& configuredHost);
// While localhost_auth_exempt is on, every request must name this server in
// its Host header (HostServedHere), so a rebound name reaches nothing.
bool RequestHostAllowed(const http::Request& r);

// The session gate in front of next; without an auth state every request is
// refused.
http::Handler Auth(http::Handler next, std::shared_ptr<const AuthState> auth);
// POST checks the password under the limiter's back-off; GET answers with
// the start page handler the caller supplies.
void ServeLogin(const AuthState& auth, LoginLimiter& limiter, const http::Handler& startPage, http::ResponseWriter& w,
                http::Request& r);
void ServeAuthCheck(const AuthState& auth, http::ResponseWriter& w, http::Request& r);

// The rows of "/login" and "/api/me". The limiter belongs to the caller and
// must outlive the routes.
Routes AuthRoutes(AuthStatePtr auth, LoginLimiter& limiter, http::Handler startPage);

}  // namespace fl::handler
