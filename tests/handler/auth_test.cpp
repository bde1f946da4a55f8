/*
 * Checks the login code from the form a password is stored in to the decision about a single
 * request: deriving and verifying a password, keeping the cookie token in a file bound to that
 * password, blocking an address after failures, and telling cross-site, local and signed-in
 * requests apart. Larger input sets are tables run in one loop, with the row's name or input
 * printed on a failure. The limiter's waits run on a ManualClock, so blocks of up to an hour pass
 * without sleeping. Where AuthState needs its files, the password is set first and the token
 * loaded after it, because the token is tied to the password.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "handler/auth.h"
#include "model/settings.h"
#include "model/config.h"
#include "support/http_test_env.h"
#include "support/support.h"

using namespace fl;
using namespace fl::handler;

// DerivePasswordState sorts a configured text into one of two verifiers, a bcrypt hash or the
// legacy SHA256 one. In this table exactly one of the two flags is true in each row, so a state
// with both or neither fails.
TEST(PasswordForms, Derivation) {
  // Both letters are hex digits, so these have the shape of a digest without being the digest of a
  // known password.
  std::string hex64(64, 'a');
  std::string upper64(64, 'A');
  // The form the password change stores.
  std::string bcrypt = generateBcryptHash("pw");
  // The row that appends "x" relies on this length: 61 characters must no longer pass for a stored
  // bcrypt hash.
  ASSERT_EQ(bcrypt.size(), 60u);
  struct Case {
    std::string name;
    std::string password;
    std::string hash;  // "" : salted form of the password
    bool legacy;
    bool bcrypt;
  };
  // The rows sit on the boundaries. With 64 digits after the prefix the text is a stored hash;
  // with 63 the whole text, prefix included, is the password, so its expected hash is SaltedSHA256
  // of all of it. bcrypt takes at most 72 bytes of input, so 73 is the first length that has to
  // use the fallback.
  std::vector<Case> cases = {
      {"stored hash", "sha256:" + hex64, hex64, true, false},
      {"stored hash in upper case is kept", "sha256:" + upper64, upper64, true, false},
      {"63 characters is a plain password", "sha256:" + std::string(63, 'a'), "", false, true},
      {"plain", "hunter2", "", false, true},
      {"stored bcrypt form is kept", bcrypt, bcrypt, false, true},
      {"bcrypt-like text of another length is a plain password", bcrypt + "x", "", false, true},
      {"73 bytes falls back to the salted form", std::string(73, 'x'), "", true, false},
  };
  for (auto& c : cases) {
    // A new capture for each row keeps the count below to messages from this row alone.
    test::LogCapture logs;
    auto st = DerivePasswordState(c.password);
    // PasswordHash is filled in every row, also where bcrypt does the verifying. For a stored
    // bcrypt text it holds that text unchanged.
    EXPECT_EQ(st.PasswordHash, c.hash.empty() ? SaltedSHA256(c.password) : c.hash) << c.name;
    EXPECT_EQ(st.PasswordHashLegacy, c.legacy) << c.name;
    EXPECT_EQ(!st.BcryptHash.empty(), c.bcrypt) << c.name;
    // This selects the row by the start of its name, so renaming that row would silently switch
    // these checks off.
    if (c.name.rfind("73", 0) == 0) {
      EXPECT_EQ(logs.Records("failed to generate bcrypt hash, password verification will use SHA256 fallback").size(),
                1u);
      // A password too long for bcrypt must still log its owner in.
      EXPECT_TRUE(VerifyPassword(st, c.password));
    }
  }
  EXPECT_EQ(SaltedSHA256("x").size(), 64u);
  // Lower case is part of the contract, since stored hashes are compared with this output as text.
  EXPECT_EQ(SaltedSHA256("x").find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(PasswordForms, Verification) {
  auto plain = DerivePasswordState("open sesame");
  // The prefix is bcrypt's own format: variant 2b at cost 10. Another cost would change how long
  // each login takes.
  EXPECT_EQ(plain.BcryptHash.rfind("$2b$10$", 0), 0u);
  EXPECT_TRUE(VerifyPassword(plain, "open sesame"));
  // One trailing space makes a different password: the input is not trimmed before it is checked.
  EXPECT_FALSE(VerifyPassword(plain, "open sesame "));
  // The round trip for a stored hash: the output of SaltedSHA256 behind the prefix must accept the
  // password it was made from.
  auto stored = DerivePasswordState("sha256:" + SaltedSHA256("pw"));
  EXPECT_TRUE(VerifyPassword(stored, "pw"));
  EXPECT_FALSE(VerifyPassword(stored, "PW"));
  // Upper-case stored hashes never match: the computed digest is lower case.
  std::string upper = SaltedSHA256("pw");
  for (auto& ch : upper) ch = static_cast<char>(toupper(ch));
  EXPECT_FALSE(VerifyPassword(DerivePasswordState("sha256:" + upper), "pw"));
  // The prefix alone satisfies IsSHA256Password. ParseSHA256Hash judges the rest and returns an
  // empty string for a wrong length, which is how a short one ends up as a plain password.
  EXPECT_TRUE(IsSHA256Password("sha256:x"));
  EXPECT_EQ(ParseSHA256Hash("sha256:short"), "");
  // A stored bcrypt form verifies at once, also in the quick start-up state.
  std::string bcrypt = generateBcryptHash("pw");
  for (const auto& st : {DerivePasswordState(bcrypt), QuickPasswordState(bcrypt)}) {
    EXPECT_TRUE(VerifyPassword(st, "pw"));
    // The stored text must not work as the password itself, or reading the configuration would be
    // enough to log in.
    EXPECT_FALSE(VerifyPassword(st, bcrypt));
  }
}

TEST(CookieToken, FileRoundTrip) {
  test::TempDir dir;
  // The test never creates this subdirectory, so storing the token has to work from a missing data
  // directory.
  const std::string data = dir.str() + "/data";
  AuthState auth(data);
  auth.InitPassword("pw");
  ASSERT_TRUE(auth.LoadOrCreateCookieToken().ok());
  std::string token = auth.CookieToken();
  EXPECT_EQ(token.size(), 64u);
  auto file = std::filesystem::path(data) / "cookie-token";
  // The file holds the bare token, with no line break added.
  EXPECT_EQ(test::ReadFile(file), token);
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  // The mask drops the file type bits. The token opens a session, so only the owner may read or
  // write its file.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A trailing line break is trimmed; the same token is kept across restarts.
  dir.Write("data/cookie-token", token + "\n");
  // Emptying the token in memory stands for a restart. Without it the comparison below could pass
  // on the value still held, without the file being read.
  auth.UseCookieToken("");
  ASSERT_TRUE(auth.LoadOrCreateCookieToken().ok());
  EXPECT_EQ(auth.CookieToken(), token);
  // A removed file gives a new token.
  std::filesystem::remove(file);
  // The old token is still in memory here, so this shows that the missing file decides and not the
  // value held.
  ASSERT_TRUE(auth.LoadOrCreateCookieToken().ok());
  EXPECT_NE(auth.CookieToken(), token);
  // LoadCookieToken reads the file without an AuthState, so file and memory must agree after each
  // renewal.
  EXPECT_EQ(LoadCookieToken(data), auth.CookieToken());
  EXPECT_EQ(LoadCookieToken(""), "");
}

TEST(LoginLimiter, BackOff) {
  ManualClock clock;
  LoginLimiter l(clock);
  const std::string a = "203.0.113.5";
  // Four failures stay one below the limit; the fifth starts the block.
  for (int i = 0; i < 4; i++) l.recordFailure(a);
  EXPECT_FALSE(l.isBlocked(a));
  l.recordFailure(a);
  EXPECT_TRUE(l.isBlocked(a));
  clock.Advance(std::chrono::minutes(4));
  EXPECT_TRUE(l.isBlocked(a));
  // Five minutes have now passed in total, and the block ends at exactly that moment rather than
  // just after it.
  clock.Advance(std::chrono::minutes(1));
  EXPECT_FALSE(l.isBlocked(a));  // block over: count starts again
  EXPECT_EQ(l.failCount(a), 0);
  // Failures are kept per address, so one that has never failed is unaffected.
  EXPECT_FALSE(l.isBlocked("198.51.100.1"));

  struct Case {
    int failures;
    int minutes;
  };
  // The first five failures give 5 minutes and each further five double it, up to an hour: 15
  // failures are two doublings, 5 to 10 to 20, and 25 would be 80 but stop at 60. Nine shows that
  // a started group of five adds nothing. A thousand would be about 200 doublings, far beyond an
  // integer's range, and must still give 60.
  for (auto c : std::vector<Case>{{5, 5}, {9, 5}, {10, 10}, {15, 20}, {20, 40}, {25, 60}, {1000, 60}}) {
    ManualClock t;
    LoginLimiter m(t);
    for (int i = 0; i < c.failures; i++) m.recordFailure(a);
    // The clock stands still while the failures are recorded, so the block runs from this one
    // instant. Testing a second before the end and then the end itself pins its length exactly.
    t.Advance(std::chrono::minutes(c.minutes) - std::chrono::seconds(1));
    EXPECT_TRUE(m.isBlocked(a)) << c.failures;
    t.Advance(std::chrono::seconds(1));
    EXPECT_FALSE(m.isBlocked(a)) << c.failures;
  }
}

// beginAttempt counts when a login starts and not when it fails. Otherwise many requests sent at
// once could all pass the check before the first slow verification had recorded a failure.
TEST(LoginLimiter, AttemptsAreCountedBeforeVerification) {
  ManualClock clock;
  LoginLimiter l(clock);
  const std::string a = "203.0.113.5";
  int admitted = 0;
  // The bool adds as 0 or 1, so this counts the admitted attempts. No failure is ever recorded in
  // the loop, yet only five get through.
  for (int i = 0; i < 20; i++) admitted += l.beginAttempt(a);
  EXPECT_EQ(admitted, 5);
  EXPECT_FALSE(l.beginAttempt(a));
  clock.Advance(std::chrono::minutes(5));
  EXPECT_TRUE(l.beginAttempt(a)) << "the block ends with the clock";
  l.reset(a);
  EXPECT_TRUE(l.beginAttempt(a));
}

TEST(LoginLimiter, Cleanup) {
  ManualClock clock;
  LoginLimiter l(clock);
  l.recordFailure("old");
  // Twenty-five failures give the longest block, 60 minutes, which outlasts the first cleanup at
  // minute 31 but not the second at minute 62.
  for (int i = 0; i < 25; i++) l.recordFailure("blocked");
  clock.Advance(std::chrono::minutes(31));
  l.recordFailure("recent");
  // At minute 31 "old" has one failure and no block, so it goes. An entry still blocked must stay,
  // or cleaning up would lift the block early.
  l.cleanup();
  EXPECT_EQ(l.size(), 2u);  // "blocked" is still within its hour, "recent" is fresh
  clock.Advance(std::chrono::minutes(31));
  l.cleanup();
  EXPECT_EQ(l.size(), 0u);
}

// The port and the brackets of an IPv6 address are removed, and text without a port is kept whole.
// The limiter counts by this host part, so a client gains nothing from a new source port. Loopback
// is judged from the peer's address; a link-local one such as fe80::1 does not count.
TEST(ClientAddress, HostPart) {
  struct Case {
    std::string remote, host;
    bool local;
  };
  for (auto& c : std::vector<Case>{{"203.0.113.5:51234", "203.0.113.5", false},
                                   {"[::1]:5000", "::1", true},
                                   {"127.0.0.1:80", "127.0.0.1", true},
                                   {"localhost", "localhost", true},
                                   {"[fe80::1]:9", "fe80::1", false}}) {
    test::TestRequest tr("GET", "/");
    tr.req.remoteAddr = c.remote;
    EXPECT_EQ(ClientAddress(tr.req), c.host) << c.remote;
    EXPECT_EQ(IsLocalhost(tr.req), c.local) << c.remote;
  }
}

TEST(Login, SecureCookieOnlyOverTLS) {
  test::LoadCatalogues();
  LoginLimiter limiter;
  http::Handler startPage = [](http::ResponseWriter&, http::Request&) {};
  AuthState auth("");
  auth.UsePassword(DerivePasswordState("sha256:" + SaltedSHA256("pw")));
  auth.UseCookieToken(std::string(64, 'c'));
  // The two rounds differ only in TLS and in the client address, which keeps their attempts apart
  // in the shared limiter.
  for (bool tls : {false, true}) {
    test::Recorder w;
    test::TestRequest tr("POST", "/login", {}, "{\"password\":\"pw\"}");
    tr.req.tls = tls;
    tr.req.remoteAddr = tls ? "198.51.100.7:1" : "198.51.100.8:1";
    ServeLogin(auth, limiter, startPage, w, tr.req);
    EXPECT_EQ(w.status, 200);
    std::string c = w.header.Get("Set-Cookie");
    // One comparison checks both directions. Browsers refuse a Secure cookie over plain HTTP, so
    // setting it there would break the login, while over TLS it has to be present.
    EXPECT_EQ(c.find("; Secure") != std::string::npos, tls) << c;
  }
  // None of these is an attempt at the password: nothing is counted, and
  // the address can still log in after any number of them.
  struct Refused {
    const char* name;
    std::vector<std::string> headers;
    std::string body;
    int status;
  } refused[] = {
      {"a password that is not text", {}, "{\"password\":123}", 400},
      {"no password", {}, "{}", 400},
      {"an empty password", {}, "{\"password\":\"\"}", 400},
      {"another site's page", {"Host: box", "Origin: https://evil.example"}, "{\"password\":\"x\"}", 403},
      {"another site, no-cors", {"Host: box", "Sec-Fetch-Site: cross-site"}, "{}", 403},
      {"another port of the host", {"Host: box", "Sec-Fetch-Site: same-site"}, "{\"password\":\"x\"}", 403},
  };
  for (const auto& c : refused) {
    // Six is one more than the five attempts the limiter admits. If a refusal were counted, the
    // later rounds would be blocked and their status would change.
    for (int i = 0; i < 6; i++) {
      test::Recorder w;
      test::TestRequest tr("POST", "/login", c.headers, c.body);
      // The host is a request field of its own, filled here from the header list so that the
      // origin check has something to compare with.
      tr.req.host = tr.req.header.Get("Host");
      tr.req.remoteAddr = "198.51.100.9:1";
      ServeLogin(auth, limiter, startPage, w, tr.req);
      EXPECT_EQ(w.status, c.status) << c.name;
      EXPECT_EQ(limiter.failCount("198.51.100.9"), 0) << c.name;
    }
  }
  test::Recorder w;
  test::TestRequest tr("POST", "/login", {}, "{\"password\":\"pw\"}");
  // The address is the one refused 36 times above, so a 200 here proves that none of those left a
  // mark.
  tr.req.remoteAddr = "198.51.100.9:1";
  ServeLogin(auth, limiter, startPage, w, tr.req);
  EXPECT_EQ(w.status, 200);
}

// The token file alone cannot show which password it was issued under. The binding file beside it
// records that, so sessions from before a password change end even when the change was made while
// the server was down.
TEST(CookieToken, NewTokenAfterAPasswordChange) {
  test::TempDir dir;
  const std::string data = dir.str() + "/data";
  AuthState auth(data);
  auth.InitPassword("first");
  ASSERT_TRUE(auth.LoadOrCreateCookieToken().ok());
  std::string first = auth.CookieToken();
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(data) / "cookie-token.binding"));
  // A restart with the same password keeps the token.
  auth.UseCookieToken("");
  ASSERT_TRUE(auth.LoadOrCreateCookieToken().ok());
  EXPECT_EQ(auth.CookieToken(), first);
  // A restart with another password replaces it.
  auth.InitPassword("second");
  // The token file is intact at this point, so only the mismatch with the binding can cause the
  // replacement.
  ASSERT_TRUE(auth.LoadOrCreateCookieToken().ok());
  std::string second = auth.CookieToken();
  EXPECT_NE(second, first);
  EXPECT_EQ(LoadCookieToken(data), second);
  // The binding never holds the token or the password hash.
  std::string binding = test::ReadFile(std::filesystem::path(data) / "cookie-token.binding");
  EXPECT_EQ(binding.find(second), std::string::npos);
  EXPECT_EQ(binding.find(auth.CurrentPassword()->PasswordHash), std::string::npos);
  // A change at run time does the same at once.
  ASSERT_TRUE(auth.ApplyPasswordChange("third").ok());
  EXPECT_NE(auth.CookieToken(), second);
  EXPECT_EQ(LoadCookieToken(data), auth.CookieToken());
  EXPECT_TRUE(VerifyPassword(*auth.CurrentPassword(), "third"));
}

TEST(CrossSite, OriginMustBeTheServersOwn) {
  struct Case {
    std::string name;
    std::string method;
    std::vector<std::string> headers;
    // The Host header carries no scheme, so whether the server's own origin is http or https comes
    // from this flag.
    bool tls;
    bool refused;
  };
  std::vector<Case> cases = {
      {"same origin post", "POST", {"Host: box:20000", "Origin: http://box:20000"}, false, false},
      {"same origin case and default port", "POST", {"Host: Box", "Origin: HTTP://box:80"}, false, false},
      {"tls origin", "DELETE", {"Host: box:20000", "Origin: https://box:20000"}, true, false},
      {"scheme differs", "POST", {"Host: box:20000", "Origin: https://box:20000"}, false, true},
      {"other port of the host", "PUT", {"Host: box:20000", "Origin: http://box:3000"}, false, true},
      {"other site", "PATCH", {"Host: box:20000", "Origin: https://evil.example"}, false, true},
      {"null origin", "POST", {"Host: box:20000", "Origin: null"}, false, true},
      {"two origins", "POST", {"Host: box", "Origin: http://box", "Origin: http://box"}, false, true},
      {"tunnel address", "POST", {"Host: localhost:8022", "Origin: http://localhost:8022"}, false, false},
      {"ipv6 host", "POST", {"Host: [::1]:20000", "Origin: http://[::1]:20000"}, false, false},
      {"no headers (command line)", "POST", {"Host: box:20000"}, false, false},
      {"fetch metadata cross-site", "POST", {"Host: box:20000", "Sec-Fetch-Site: cross-site"}, false, true},
      {"fetch metadata same-origin", "POST", {"Host: box:20000", "Sec-Fetch-Site: same-origin"}, false, false},
      {"fetch metadata none (typed or bookmarked)", "POST", {"Host: box:20000", "Sec-Fetch-Site: none"}, false, false},
      {"fetch metadata same-site", "POST", {"Host: box:20000", "Sec-Fetch-Site: same-site"}, false, true},
      {"same-site with a matching origin", "DELETE",
       {"Host: box:20000", "Origin: http://box:20000", "Sec-Fetch-Site: same-site"}, false, true},
      {"same-site get passes", "GET", {"Host: box:20000", "Sec-Fetch-Site: same-site"}, false, false},
      {"cross-site get passes", "GET", {"Host: box:20000", "Origin: https://evil.example"}, false, false},
      {"cross-site websocket",
       "GET",
       {"Host: box:20000", "Origin: https://evil.example", "Connection: Upgrade", "Upgrade: websocket"},
       false,
       true},
      {"same-origin websocket",
       "GET",
       {"Host: box:20000", "Origin: http://box:20000", "Connection: Upgrade", "Upgrade: websocket"},
       false,
       false},
  };
  for (auto& c : cases) {
    test::TestRequest tr(c.method, "/api/x", c.headers);
    tr.req.host = tr.req.header.Get("Host");
    tr.req.tls = c.tls;
    EXPECT_EQ(CrossSiteRequest(tr.req), c.refused) << c.name;
  }

  // The gate answers 403 in the error shape before looking at the cookie.
  test::LoadCatalogues();
  bool reached = false;
  auto gated = Auth([&](http::ResponseWriter&, http::Request&) { reached = true; }, std::make_shared<AuthState>(""));
  test::Recorder w;
  // There is no cookie here, so a gate that looked at the session first would answer 401. The 403
  // shows which check runs first.
  test::TestRequest tr("POST", "/api/x", {"Host: box:20000", "Origin: https://evil.example"});
  tr.req.host = "box:20000";
  gated(w, tr.req);
  EXPECT_FALSE(reached);
  EXPECT_EQ(w.status, 403);
  EXPECT_NE(w.body.find("\"msgKey\":\"CrossSiteRequestRefused\""), std::string::npos) << w.body;
}

// HasValidSession, the probe and the gate each get the same request and must agree. If they
// differed, a page could be told it is signed in and then be refused by the API, or the reverse.
TEST(Session, OneCheckForTheGateAndTheIdentityProbe) {
  test::LoadCatalogues();
  auto auth = std::make_shared<AuthState>("");
  const std::string token(64, 't');
  auto plain = std::make_shared<model::Settings>(model::ServerPlaces{.port = 8080});
  // Both settings use port 8080 because the port is part of the cookie's name. That keeps servers
  // on one host apart, as browsers do not separate cookies by port.
  auto exempt = std::make_shared<model::Settings>(model::ServerPlaces{.port = 8080});
  model::Config cfg;
  cfg.LocalhostAuthExempt = true;
  exempt->Replace(cfg);
  struct Case {
    std::string name;
    std::shared_ptr<model::Settings> settings;
    std::string token;  // the server's
    std::string remote, cookie;
    bool valid;
    // These defaults let a row stop early; only rows about the local exemption spell out the host
    // or origin.
    std::string host = "127.0.0.1:8080";
    std::string origin = "";
  };
  const std::string good = "Cookie: fl8080_fernlathe_session=" + token;
  std::vector<Case> cases = {
      {"the port's cookie", plain, token, "203.0.113.5:1", good, true},
      {"another port's cookie", plain, token, "203.0.113.5:1", "Cookie: fernlathe_session=" + token, false},
      {"a wrong token", plain, token, "203.0.113.5:1", "Cookie: fl8080_fernlathe_session=x", false},
      {"no token issued matches nothing", plain, "", "203.0.113.5:1", "Cookie: fl8080_fernlathe_session=", false},
      {"the host itself without the exemption", plain, token, "127.0.0.1:1", "", false},
      {"the host itself with the exemption", exempt, token, "127.0.0.1:1", "", true},
      {"the host itself by name", exempt, token, "127.0.0.1:1", "", true, "localhost:8080"},
      {"the host itself over IPv6", exempt, token, "[::1]:1", "", true, "[::1]:8080"},
      {"the exemption is for the host only", exempt, token, "203.0.113.5:1", "", false},
      {"a name rebound to the host", exempt, token, "127.0.0.1:1", "", false, "rebind.evil.example:8080"},
      {"a page of another origin", exempt, token, "127.0.0.1:1", "", false, "127.0.0.1:8080",
       "Origin: https://evil.example"},
      {"the server's own page", exempt, token, "127.0.0.1:1", "", true, "127.0.0.1:8080", "Origin: http://127.0.0.1:8080"},
      {"a rebound name with a cookie", exempt, token, "127.0.0.1:1", good, true, "rebind.evil.example:8080"},
  };
  for (auto& c : cases) {
    auth->UseCookieToken(c.token);
    std::vector<std::string> headers;
    // An empty field leaves the header out altogether instead of sending it blank.
    if (!c.cookie.empty()) headers.push_back(c.cookie);
    if (!c.origin.empty()) headers.push_back(c.origin);
    test::TestRequest tr("GET", "/api/me", headers);
    tr.req.remoteAddr = c.remote;
    tr.req.host = c.host;
    model::AttachSettings(tr.req, c.settings);
    EXPECT_EQ(auth->HasValidSession(tr.req), c.valid) << c.name;
    test::Recorder probe;
    ServeAuthCheck(*auth, probe, tr.req);
    EXPECT_EQ(probe.status, c.valid ? 200 : 401) << c.name;
    bool reached = false;
    test::Recorder gw;
    // These are GET requests without an upgrade, which the cross-site check lets through, so a
    // refusal here comes from the session check.
    Auth([&](http::ResponseWriter&, http::Request&) { reached = true; }, auth)(gw, tr.req);
    EXPECT_EQ(reached, c.valid) << c.name;
  }
  // Without an auth state the gate refuses everything.
  auth->UseCookieToken(token);
  test::TestRequest tr("GET", "/api/x", {good});
  model::AttachSettings(tr.req, plain);
  bool reached = false;
  test::Recorder w;
  // The cookie is well formed and named for the right port, yet without a state to compare it with
  // the gate must stay closed.
  Auth([&](http::ResponseWriter&, http::Request&) { reached = true; }, nullptr)(w, tr.req);
  EXPECT_FALSE(reached);
  EXPECT_EQ(w.status, 401);
}

// The names a server answers to while its host's exemption is on: a name
// rebound to 127.0.0.1 is not one of them.
TEST(HostCheck, NamesTheServerAnswersTo) {
  // The buffer starts as zeros and its last byte is never offered to gethostname, so the name ends
  // properly even if it is cut short.
  char name[256] = {};
  ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
  struct Case {
    std::string name;
    std::string host;
    bool loopback;
    bool served;
  };
  // Served is wider than loopback: it adds the configured host, the machine's own name with or
  // without ".local", and a missing Host. Names are judged whole, so "127.0.0.1.evil.example"
  // gains nothing from its first part, and a bracket left open is refused rather than repaired.
  std::vector<Case> cases = {
      {"localhost with a port", "localhost:20000", true, true},
      {"localhost in capitals, final dot", "LOCALHOST.:20000", true, true},
      {"any 127/8 address", "127.3.4.5:9", true, true},
      {"IPv6 loopback", "[::1]:20000", true, true},
      {"IPv6 loopback without a port", "[::1]", true, true},
      {"a rebound name", "rebind.evil.example:20000", false, false},
      {"a name that starts like an address", "127.0.0.1.evil.example", false, false},
      {"unclosed bracket", "[::1:20000", false, false},
      {"the configured host", "box.lan:20000", false, true},
      {"this machine's name", std::string(name) + ":20000", false, true},
      {"this machine's name on the local network", std::string(name) + ".local", false, true},
      {"no Host at all (HTTP/1.0)", "", false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoopbackHost(c.host), c.loopback) << c.name;
    EXPECT_EQ(HostServedHere(c.host, "box.lan"), c.served) << c.name;
  }
}
