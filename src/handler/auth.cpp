#include "handler/auth.h"
#include "core/strings.h"
#include "platform/random.h"

#include <arpa/inet.h>
#include <crypt.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <unistd.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "handler/helpers.h"
#include "log/fold.h"
#include "log/log.h"
#include "model/settings.h"

namespace fl::handler {

namespace fs = std::filesystem;

namespace {

// A login body is a password in a small JSON object.
constexpr size_t kLoginBodyLimit = 4096;

// Fixed salt of the salted SHA-256 form; stored "sha256:" hashes only match
// under this exact value, so it must never change.
constexpr const char* kPasswordSalt = "fernlathe-salt";
static_assert(std::char_traits<char>::length(kPasswordSalt) == 14);

}  // namespace

AuthState::AuthState(std::string dataDir)
    : dataDir_(std::move(dataDir)),
      password_(std::make_shared<PasswordState>()),
      cookieToken_(std::make_shared<std::string>()) {}

std::shared_ptr<const PasswordState> AuthState::CurrentPassword() const {
  std::lock_guard lk(mu_);
  return password_;
}

void AuthState::UsePassword(PasswordState s) {
  auto p = std::make_shared<const PasswordState>(std::move(s));
  std::lock_guard lk(mu_);
  password_ = p;
}

void AuthState::InitPassword(const std::string& password) { UsePassword(DerivePasswordState(password)); }

bool AuthState::ReplacePassword(const std::shared_ptr<const PasswordState>& expected, PasswordState s) {
  auto p = std::make_shared<const PasswordState>(std::move(s));
  std::lock_guard lk(mu_);
  if (password_ != expected) return false;
  password_ = p;
  return true;
}

bool AuthState::VerifyPassword(const std::string& password) const {
  return handler::VerifyPassword(*CurrentPassword(), password);
}

std::string AuthState::CookieToken() const {
  std::lock_guard lk(mu_);
  return *cookieToken_;
}

void AuthState::UseCookieToken(std::string token) {
  auto p = std::make_shared<const std::string>(std::move(token));
  std::lock_guard lk(mu_);
  cookieToken_ = p;
}

bool IsSHA256Password(const std::string& s) { return s.rfind("sha256:", 0) == 0; }

std::string ParseSHA256Hash(const std::string& s) {
  std::string rest = IsSHA256Password(s) ? s.substr(7) : s;
  return rest.size() == 64 ? rest : "";
}

std::string SaltedSHA256(const std::string& password) {
  std::string input = password + kPasswordSalt;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), md, &len, EVP_sha256(), nullptr);
  return platform::HexEncode(md, len);
}

std::string generateBcryptHash(const std::string& password) {
  std::string err;
  if (password.size() > 72) {
    err = "bcrypt: password length exceeds 72 bytes";
  } else {
    char salt[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$2b$", 10, nullptr, 0, salt, sizeof salt)) {
      err = "bcrypt: generating salt failed";
    } else {
      crypt_data data{};
      const char* h = crypt_r(password.c_str(), salt, &data);
      // libxcrypt reports failure with a text starting with "*", not NULL.
      if (!h || h[0] == '*') err = "bcrypt: hashing failed";
      else return h;
    }
  }
  log::Warn("failed to generate bcrypt hash, password verification will use SHA256 fallback", {{"err", err}});
  return "";
}

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool VerifyBcrypt(const std::string& password, const std::string& hash) {
  if (hash.empty() || password.size() > 72 || password.find('\0') != std::string::npos) return false;
  crypt_data data{};
  const char* h = crypt_r(password.c_str(), hash.c_str(), &data);
  if (!h || h[0] == '*') return false;
  return ConstantTimeEqual(h, hash);
}

bool IsBcryptHash(const std::string& s) {
  if (s.size() != 60 || s[0] != '$' || s[1] != '2' || s[3] != '$') return false;
  return s[2] == 'a' || s[2] == 'b' || s[2] == 'y';
}

PasswordState StoredPasswordState(const std::string& bcryptHash) {
  PasswordState st;
  st.PasswordHash = bcryptHash;
  st.PasswordHashLegacy = false;
  st.BcryptHash = bcryptHash;
  return st;
}

PasswordState DerivePasswordState(const std::string& password) {
  if (IsBcryptHash(password)) return StoredPasswordState(password);
  PasswordState st;
  std::string stored = ParseSHA256Hash(password);
  if (IsSHA256Password(password) && !stored.empty()) {
    st.PasswordHash = stored;
    st.PasswordHashLegacy = true;
    return st;
  }
  st.PasswordHash = SaltedSHA256(password);
  st.PasswordHashLegacy = false;
  if (!password.empty()) st.BcryptHash = generateBcryptHash(password);
  if (st.BcryptHash.empty()) st.PasswordHashLegacy = true;
  return st;
}

bool VerifyPassword(const PasswordState& st, const std::string& password) {
  if (st.PasswordHashLegacy) return ConstantTimeEqual(SaltedSHA256(password), st.PasswordHash);
  return VerifyBcrypt(password, st.BcryptHash);
}

namespace {

std::string readTrimmed(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  return TrimSpace(ss.str());
}

void writePrivate(const fs::path& p, const std::string& data) {
  // Created 0600 from the start, so the content is never readable by others.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace

std::string LoadCookieToken(const std::string& dataDir) {
  if (dataDir.empty()) return "";
  return readTrimmed(fs::path(dataDir) / "cookie-token");
}

void PersistCookieToken(const std::string& dataDir, const std::string& token) {
  if (dataDir.empty()) return;
  std::error_code ec;
  fs::create_directories(dataDir, ec);
  writePrivate(fs::path(dataDir) / "cookie-token", token);
}

std::string CookieTokenBinding(const std::string& token, const PasswordState& st) {
  // Keyed by the token itself, so the file reveals nothing about the
  // password to someone who does not also hold the token.
  std::string msg = "fernlathe-cookie-binding-v1\n" + st.PasswordHash;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
            reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), md, &len))
    return "";
  return platform::HexEncode(md, len);
}

Status AuthState::issueCookieToken(const PasswordState& st) {
  auto made = model::GenerateRandomToken(32);
  if (!made) return Err("issuing the session cookie: " + made.error());
  const std::string& token = *made;
  PersistCookieToken(dataDir_, token);
  if (!dataDir_.empty()) writePrivate(fs::path(dataDir_) / "cookie-token.binding", CookieTokenBinding(token, st));
  UseCookieToken(token);
  return Ok();
}

PasswordState QuickPasswordState(const std::string& password) {
  if (IsBcryptHash(password)) return StoredPasswordState(password);
  PasswordState st;
  std::string stored = ParseSHA256Hash(password);
  st.PasswordHash = IsSHA256Password(password) && !stored.empty() ? stored : SaltedSHA256(password);
  st.PasswordHashLegacy = true;
  return st;
}

Status AuthState::LoadOrCreateCookieToken() {
  auto st = CurrentPassword();
  if (st->PasswordHash.empty()) return Ok();
  std::string token = LoadCookieToken(dataDir_);
  if (!token.empty()) {
    std::string stored = dataDir_.empty() ? "" : readTrimmed(fs::path(dataDir_) / "cookie-token.binding");
    if (!stored.empty() && ConstantTimeEqual(stored, CookieTokenBinding(token, *st))) {
      UseCookieToken(token);
      return Ok();
    }
    // A token made under another password (or before tokens were bound) is
    // replaced, so a cookie taken before a password change stops working.
    log::Info("password changed since the session cookie was issued, issuing a new one");
  }
  return issueCookieToken(*st);
}

Status AuthState::ApplyPasswordChange(const std::string& password) {
  return ApplyPasswordChange(DerivePasswordState(password));
}

Status AuthState::ApplyPasswordChange(PasswordState st) {
  UsePassword(std::move(st));
  auto issued = issueCookieToken(*CurrentPassword());
  // Without a new token the old one must not stay valid: refuse every
  // cookie until one can be made.
  if (!issued) UseCookieToken("");
  return issued;
}

// ---- Limiter ------------------------------------------------------------

bool LoginLimiter::isBlockedLocked(const std::string& addr, Clock::time_point now) {
  auto it = records.find(addr);
  if (it == records.end()) return false;
  auto& rec = it->second;
  if (rec.blockedUntil == Clock::time_point{}) return false;
  if (now < rec.blockedUntil) return true;
  rec.failCount = 0;
  rec.blockedUntil = {};
  return false;
}

void LoginLimiter::recordFailureLocked(const std::string& addr, Clock::time_point now) {
  auto& rec = records[addr];
  rec.failCount++;
  rec.lastFail = now;
  if (rec.failCount >= 5) {
    // 5 minutes doubled for every further 5 failures, capped at 60; the
    // shift is bounded so large counts cannot overflow.
    int steps = rec.failCount / 5 - 1;
    int minutes = steps >= 4 ? 60 : std::min(60, 5 << steps);
    rec.blockedUntil = now + std::chrono::minutes(minutes);
  }
}

bool LoginLimiter::isBlocked(const std::string& addr) {
  std::lock_guard lk(mu);
  return isBlockedLocked(addr, clock_.Now());
}

void LoginLimiter::recordFailure(const std::string& addr) {
  std::lock_guard lk(mu);
  recordFailureLocked(addr, clock_.Now());
}

bool LoginLimiter::beginAttempt(const std::string& addr) {
  std::lock_guard lk(mu);
  auto now = clock_.Now();
  if (isBlockedLocked(addr, now)) return false;
  recordFailureLocked(addr, now);
  return true;
}

void LoginLimiter::reset(const std::string& addr) {
  std::lock_guard lk(mu);
  records.erase(addr);
}

void LoginLimiter::cleanup() {
  std::lock_guard lk(mu);
  auto now = clock_.Now();
  for (auto it = records.begin(); it != records.end();) {
    bool unblocked = it->second.blockedUntil == Clock::time_point{} || now >= it->second.blockedUntil;
    if (unblocked && now - it->second.lastFail > std::chrono::minutes(30)) it = records.erase(it);
    else ++it;
  }
}

size_t LoginLimiter::size() {
  std::lock_guard lk(mu);
  return records.size();
}

int LoginLimiter::failCount(const std::string& addr) {
  std::lock_guard lk(mu);
  auto it = records.find(addr);
  return it == records.end() ? 0 : it->second.failCount;
}

// ---- Gate, login, identity ----------------------------------------------

std::string ClientAddress(const http::Request& r) { return http::SplitHost(r.remoteAddr); }

bool IsLocalhost(const http::Request& r) {
  std::string h = http::SplitHost(r.remoteAddr);
  return h == "127.0.0.1" || h == "::1" || h == "localhost";
}

bool AuthState::HasValidSession(const http::Request& r) const {
  if (model::SettingsOf(r).LocalhostAuthExempt() && LocalhostExempt(r)) return true;
  auto cookie = r.CookieValue(model::SettingsOf(r).ScopedCookieName(SessionCookieName));
  std::string token = CookieToken();
  return cookie && !token.empty() && ConstantTimeEqual(*cookie, token);
}

namespace {

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "scheme://host[:port]" in lower case without the scheme's default port.
std::string normalOrigin(const std::string& scheme, std::string hostport) {
  hostport = lower(hostport);
  std::string def = scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  if (!def.empty() && hostport.size() > def.size() && hostport.compare(hostport.size() - def.size(), def.size(), def) == 0)
    hostport.resize(hostport.size() - def.size());
  return scheme + "://" + hostport;
}

// The host part of a Host header in lower case, brackets and a final dot
// removed; "" when it has no usable form.
std::string hostName(const std::string& header) {
  std::string h = lower(TrimSpace(header));
  if (h.empty()) return "";
  if (h[0] == '[') {
    size_t close = h.find(']');
    if (close == std::string::npos) return "";
    std::string rest = h.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') return "";
    return h.substr(1, close - 1);
  }
  if (size_t colon = h.rfind(':'); colon != std::string::npos) {
    if (h.find(':') != colon) return h;  // a bare IPv6 address
    h.resize(colon);
  }
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

bool isLoopbackName(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr a{};
  return ::inet_pton(AF_INET, host.c_str(), &a) == 1 && (ntohl(a.s_addr) >> 24) == 127;
}

// True when an address of one of this machine's interfaces is written as host.
bool isInterfaceAddress(const std::string& host) {
  in6_addr want6{};
  in_addr want4{};
  bool v4 = ::inet_pton(AF_INET, host.c_str(), &want4) == 1;
  bool v6 = !v4 && ::inet_pton(AF_INET6, host.c_str(), &want6) == 1;
  if (!v4 && !v6) return false;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (ifaddrs* i = list; i && !found; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    if (v4 && i->ifa_addr->sa_family == AF_INET)
      found = reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr == want4.s_addr;
    else if (v6 && i->ifa_addr->sa_family == AF_INET6)
      found = std::memcmp(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, &want6, sizeof want6) == 0;
  }
  ::freeifaddrs(list);
  return found;
}

// The request's own origin as it reached the server.
std::string ownOrigin(const http::Request& r) {
  std::string host = !r.host.empty() ? r.host : r.header.Get("Host");
  if (host.empty()) return "";
  return normalOrigin(r.tls ? "https" : "http", host);
}

// An Origin header that names another origin than the request's own (or
// several, or one that is not an origin such as "null").
bool foreignOrigin(const http::Request& r) {
  auto origins = r.header.Values("Origin");
  if (origins.empty()) return false;
  if (origins.size() > 1) return true;
  std::string origin = lower(TrimSpace(origins[0]));
  size_t sep = origin.find("://");
  if (sep == std::string::npos) return true;  // "null" and anything malformed
  std::string own = ownOrigin(r);
  return own.empty() || normalOrigin(origin.substr(0, sep), origin.substr(sep + 3)) != own;
}

std::string fetchSite(const http::Request& r) { return lower(TrimSpace(r.header.Get("Sec-Fetch-Site"))); }

}  // namespace

bool IsLoopbackHost(const std::string& hostHeader) { return isLoopbackName(hostName(hostHeader)); }

bool LocalhostExempt(const http::Request& r) {
  return IsLocalhost(r) && IsLoopbackHost(r.host) && !foreignOrigin(r);
}

bool HostServedHere(const std::string& hostHeader, const std::string& configuredHost) {
  std::string h = hostName(hostHeader);
  if (TrimSpace(hostHeader).empty()) return true;  // HTTP/1.0 without Host: no name to rebind
  if (h.empty()) return false;
  if (isLoopbackName(h)) return true;
  std::string configured = hostName(configuredHost);
  if (!configured.empty() && h == configured) return true;
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0 && name[0]) {
    std::string own = lower(name);
    if (h == own || h == own + ".local") return true;
    // The short name of a host whose name is fully qualified, and the
    // reverse.
    if (size_t dot = own.find('.'); dot != std::string::npos && h == own.substr(0, dot)) return true;
    if (size_t dot = h.find('.'); dot != std::string::npos && h.substr(0, dot) == own) return true;
  }
  return isInterfaceAddress(h);
}

bool RequestHostAllowed(const http::Request& r) {
  const auto& settings = model::SettingsOf(r);
  if (!settings.LocalhostAuthExempt()) return true;
  return HostServedHere(r.host, settings.CurrentConfig()->Host);
}

bool CrossSiteRequest(const http::Request& r) {
  // A navigation from another site's page carries the session cookie
  // (SameSite=Lax) and would act with it through any GET of the API. The
  // browser says so itself, whatever the method.
  std::string site = fetchSite(r);
  if (r.path.rfind("/api/", 0) == 0 && site == "cross-site") return true;
  const std::string& m = r.method;
  bool changes = m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE";
  if (!changes && !http::IsWebSocketUpgrade(r)) return false;
  // A page of another port or subdomain of the same site is "same-site":
  // it is no more this server's own page than one of another site.
  if (!site.empty() && site != "same-origin" && site != "none") return true;
  if (r.header.Values("Origin").empty()) return false;
  return foreignOrigin(r);
}

http::Handler Auth(http::Handler next, std::shared_ptr<const AuthState> auth) {
  return [next = std::move(next), auth = std::move(auth)](http::ResponseWriter& w, http::Request& r) {
    // Checked before the cookie: a page of another site must not act with
    // the user's session, nor with the host's own exemption.
    if (CrossSiteRequest(r)) {
      log::LogFolded(log::Level::Warn, "auth: refusing cross-site request", ClientAddress(r),
                     {{"path", r.path}, {"remote", r.remoteAddr}, {"origin", r.header.Get("Origin")}});
      writeLocalizedErrorf(w, r, 403, "CrossSiteRequestRefused");
      return;
    }
    if (!auth || !auth->HasValidSession(r)) {
      bool hasCookie = r.CookieValue(model::SettingsOf(r).ScopedCookieName(SessionCookieName)).has_value();
      log::LogFolded(log::Level::Warn, "auth: rejecting request", ClientAddress(r),
                     {{"path", r.path}, {"remote", r.remoteAddr}, {"has_cookie", hasCookie}});
      WriteError(w, Unauthorized());
      return;
    }
    next(w, r);
  };
}

void ServeLogin(const AuthState& auth, LoginLimiter& limiter, const http::Handler& startPage, http::ResponseWriter& w,
                http::Request& r) {
  if (r.method == "GET") {
    startPage(w, r);
    return;
  }
  if (r.method != "POST") {
    writeLocalizedErrorf(w, r, 405, "MethodNotAllowed");
    return;
  }
  // Another site's page can post here (a no-cors form or fetch): its
  // attempts must not count towards the user's lock-out, so they are
  // refused before anything is counted.
  if (CrossSiteRequest(r)) {
    log::LogFolded(log::Level::Warn, "login: refusing cross-site attempt", ClientAddress(r),
                   {{"remote", r.remoteAddr}, {"origin", r.header.Get("Origin")}});
    writeLocalizedErrorf(w, r, 403, "CrossSiteRequestRefused");
    return;
  }
  std::string addr = ClientAddress(r);
  if (limiter.isBlocked(addr)) {
    log::LogFolded(log::Level::Warn, "login blocked: too many failures", addr, {{"ip", addr}});
    writeLocalizedErrorf(w, r, 429, "TooManyLoginAttempts");
    return;
  }
  // Only the first kLoginBodyLimit bytes are read; the object must end
  // within them.
  std::string body;
  Json req;
  r.ReadAll(body, kLoginBodyLimit);
  if (!ParseFirstJSON(body, req)) {
    writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
    return;
  }
  std::string password;
  if (const Json* p = FieldFold(req, "password"); p && p->is_string()) password = p->get<std::string>();
  else if (p && !p->is_null()) {
    writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
    return;
  }
  // No password is no attempt at guessing one: it costs nothing to refuse
  // and counts nothing.
  if (password.empty()) {
    writeLocalizedErrorf(w, r, 400, "PasswordRequired");
    return;
  }
  // The attempt is counted before the password is verified, so attempts
  // racing in parallel cannot all slip past the limit.
  if (!limiter.beginAttempt(addr)) {
    log::LogFolded(log::Level::Warn, "login blocked: too many failures", addr, {{"ip", addr}});
    writeLocalizedErrorf(w, r, 429, "TooManyLoginAttempts");
    return;
  }
  auto st = auth.CurrentPassword();
  if (!st->PasswordHashLegacy && st->BcryptHash.empty()) {
    log::Error("password hash not available, rejecting login", {{"remoteIP", addr}});
    writeLocalizedError(w, r, Internal());
    return;
  }
  if (!VerifyPassword(*st, password)) {
    // A security event: it is written at warning level, which keeps its
    // room in the day's log when a flood filled the rest.
    log::LogFolded(log::Level::Warn, "login failed: wrong password", addr,
                   {{"ip", addr}, {"failures", limiter.failCount(addr)}});
    w.WriteHeader(401);
    w.Write("{\"ok\":false}\n");
    return;
  }
  limiter.reset(addr);
  http::SetCookie c;
  c.name = model::SettingsOf(r).ScopedCookieName(SessionCookieName);
  c.value = auth.CookieToken();
  c.path = "/";
  c.httpOnly = true;
  c.secure = r.tls;
  c.maxAge = 604800;
  c.sameSite = "Lax";
  w.Header().Add("Set-Cookie", c.String());
  w.WriteHeader(200);
  w.Write("{\"ok\":true}\n");
}

void ServeAuthCheck(const AuthState& auth, http::ResponseWriter& w, http::Request& r) {
  if (auth.HasValidSession(r)) {
    w.WriteHeader(200);
    return;
  }
  writeLocalizedError(w, r, Unauthorized());
}

Routes AuthRoutes(AuthStatePtr auth, LoginLimiter& limiter, http::Handler startPage) {
  return {
      {"/login", RouteKind::Open,
       [auth, &limiter, startPage = std::move(startPage)](http::ResponseWriter& w, http::Request& r) {
         ServeLogin(*auth, limiter, startPage, w, r);
       },
       kLoginBodyLimit},
      {"/api/me", RouteKind::Open, [auth](http::ResponseWriter& w, http::Request& r) { ServeAuthCheck(*auth, w, r); },
       kSmallBodyLimit},
  };
}

}  // namespace fl::handler
