#include "handler/config.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <shared_mutex>
#include <thread>

#include "handler/config_patch.h"
#include "handler/helpers.h"
#include "handler/json.h"
#include "log/log.h"
#include "model/agent.h"
#include "service/config_file.h"
#include "version/version.h"

namespace fl::handler {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A patch is a handful of settings; a body past this is not one.
constexpr size_t kMaxPatchBytes = 1 << 20;
constexpr size_t kMaxPasswordBodyBytes = 4096;
// bcrypt reads no further than this many bytes of a password.
constexpr size_t kMaxPasswordBytes = 72;
// Lets the restart's answer reach the browser before the server stops.
constexpr auto kRestartDelay = 200ms;

// The settings answers' own error shape: a stable code the page branches
// on, an English message, and the setting it is about (for the page to show
// it next to that field).
void writeProblem(http::ResponseWriter& w, int status, const std::string& error, const std::string& message,
                  const std::string& field = "") {
  Json body = {{"error", error}, {"message", message}, {"code", status}};
  if (!field.empty()) body["field"] = field;
  writeJSON(w, status, body);
}

// Reads a JSON body of at most limit bytes. False when answered.
bool readJSONBody(http::ResponseWriter& w, http::Request& r, size_t limit, Json& out) {
  std::string body;
  if (!r.ReadAll(body, limit)) {
    // A body declared too long is refused unread.
    if (body.size() >= limit || r.contentLength > static_cast<int64_t>(limit)) {
      writeProblem(w, 413, "body_too_large", "request body must be at most " + std::to_string(limit) + " bytes");
    } else {
      writeLocalizedErrorf(w, r, 400, "InvalidRequest");
    }
    return false;
  }
  out = Json::parse(body, nullptr, false);
  if (out.is_discarded()) {
    writeProblem(w, 400, "invalid_json", "failed to parse request body as JSON");
    return false;
  }
  return true;
}

struct Shared {
  ConfigDeps d;
  std::shared_mutex mu;  // the configuration lock
  // One restart per process: a second one would start a second server
  // racing the first for the port.
  std::atomic<bool> restarting{false};
};

void serveGet(Shared& s, http::ResponseWriter& w) {
  auto cfg = s.d.settings->CurrentConfig();
  bool hasPassword = s.d.auth && !s.d.auth->CurrentPassword()->PasswordHash.empty();
  writeJSON(w, 200, ConfigView(*cfg, hasPassword, version::Get()));
}

void servePatch(Shared& s, http::ResponseWriter& w, http::Request& r) {
  Json patch;
  if (!readJSONBody(w, r, kMaxPatchBytes, patch)) return;
  if (!patch.is_object() && !patch.is_null()) {
    writeProblem(w, 400, "invalid_json", "failed to parse request body as JSON");
    return;
  }
  PatchProblem problem;
  auto leaves = PatchLeaves(patch, &problem);
  if (!leaves) {
    writeProblem(w, 400, problem.error, problem.message, problem.field);
    return;
  }
  std::vector<std::string> agentIDs;
  for (const auto& a : model::AgentsSnapshot()) agentIDs.push_back(a.ID);

  std::unique_lock lk(s.mu);
  auto before = s.d.settings->Current();
  if (auto p = CheckPatch(patch, before->config, agentIDs)) {
    writeProblem(w, 400, p->error, p->message, p->field);
    return;
  }
  model::Config next = before->config;
  ApplyPatch(next, patch);
  // The subscribers (terminals, speech, search, ...) follow the new
  // configuration before the file is written, all under the lock.
  s.d.settings->Replace(next);
  if (auto st = service::WriteConfigPatch(s.d.configPath, PatchForFile(patch), s.d.startupConfigPath); !st) {
    s.d.settings->Update([&](model::Settings::Snapshot& snap) { snap = *before; });
    log::Error("failed to write config.yaml after patch", {{"err", st.error()}});
    writeProblem(w, 500, "write_failed", "failed to write config.yaml: " + st.error());
    return;
  }
  auto cold = ColdFields(*leaves);
  writeJSON(w, 200, Json{{"changed_cold_fields", cold}, {"needs_restart", !cold.empty()}});
}

std::string readFileContent(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void servePassword(Shared& s, http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"POST"})) return;
  if (!s.d.auth || !s.d.limiter || !s.d.settings) {
    writeLocalizedError(w, r, Internal("password change without login state"));
    return;
  }
  std::string addr = ClientAddress(r);
  if (s.d.limiter->isBlocked(addr)) {
    log::Warn("password change blocked: too many failures", {{"ip", addr}});
    writeLocalizedErrorf(w, r, 429, "TooManyLoginAttempts");
    return;
  }
  Json body;
  if (!readJSONBody(w, r, kMaxPasswordBodyBytes, body)) return;
  auto str = [&](const char* key) {
    const Json* v = body.is_object() ? FieldFold(body, key) : nullptr;
    return v && v->is_string() ? v->get<std::string>() : std::string();
  };
  std::string current = str("current_password"), next = str("new_password");
  if (current.empty() || next.empty()) {
    writeProblem(w, 400, "empty_password", "current_password and new_password are required");
    return;
  }
  // The rules come before the current password is looked at, so a refusal
  // here tells nothing about it and costs no attempt.
  if (auto [code, msg] = CheckNewPassword(next); !code.empty()) {
    writeProblem(w, 400, code, msg, "new_password");
    return;
  }
  // Counted before verifying (and forgotten on success), so parallel
  // guesses cannot all slip past the limit.
  if (!s.d.limiter->beginAttempt(addr)) {
    log::Warn("password change blocked: too many failures", {{"ip", addr}});
    writeLocalizedErrorf(w, r, 429, "TooManyLoginAttempts");
    return;
  }
  bool right;
  {
    std::shared_lock lk(s.mu);
    right = s.d.auth->VerifyPassword(current);
  }
  if (!right) {
    writeProblem(w, 401, "wrong_password", "current password is incorrect", "current_password");
    return;
  }
  s.d.limiter->reset(addr);
  // About 60 ms: made before the lock is taken.
  PasswordState state = StoredPasswordState(generateBcryptHash(next));
  if (state.BcryptHash.empty()) {
    writeLocalizedError(w, r, Internal("bcrypt hashing failed"));
    return;
  }

  std::unique_lock lk(s.mu);
  if (auto st = service::WriteConfigPatch(s.d.configPath, Json{{"password", state.BcryptHash}}, s.d.startupConfigPath); !st) {
    log::Error("failed to write config.yaml after password change", {{"err", st.error()}});
    writeProblem(w, 500, "write_failed", "failed to write config.yaml: " + st.error());
    return;
  }
  s.d.settings->Update([&](model::Settings::Snapshot& snap) { snap.config.Password = state.BcryptHash; });
  // The stored agent keys are sealed under the generated password while it
  // is in use: they move to the key that holds without it, committed before
  // the file goes (a failure leaves file and keys as they were, and the next
  // start tries again).
  if (s.d.keys) {
    std::string pwPath = s.d.keys->GeneratedPasswordPath();
    if (std::string old = readFileContent(pwPath); !old.empty()) {
      auto rotated = s.d.keys->RotateAPIKeyEncryption(old, [pwPath]() -> Status {
        std::error_code ec;
        fs::remove(pwPath, ec);
        if (ec) return Err(ec.message());
        return Ok();
      });
      if (!rotated)
        log::Error("failed to rotate API key encryption after password change", {{"error", rotated.error()}});
    }
  }
  if (auto st = s.d.auth->ApplyPasswordChange(std::move(state)); !st) {
    // No new token could be made: no cookie is accepted until one is.
    log::Error("failed to issue a new session cookie after password change", {{"err", st.error()}});
  }
  log::Info("password changed via settings API (in-memory auth state updated, old sessions invalidated)");
  writeJSON(w, 200, Json{{"needs_restart", false}});
}

void serveRestart(Shared& s, http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"POST"})) return;
  writeJSON(w, 200, Json{{"status", "restarting"}});
  if (!s.d.restart || !s.d.background) {
    log::Warn("restart function not set, cannot restart server");
    return;
  }
  if (s.restarting.exchange(true)) return;
  s.d.background->Spawn("config-restart", [restart = s.d.restart, stopping = s.d.stopping] {
    if (stopping ? stopping->WaitFor(kRestartDelay) : (std::this_thread::sleep_for(kRestartDelay), false)) return;
    restart();
  });
}

}  // namespace

std::pair<std::string, std::string> CheckNewPassword(const std::string& pw) {
  size_t codePoints = 0;
  bool letter = false, digit = false;
  for (unsigned char c : pw) {
    if ((c & 0xC0) != 0x80) codePoints++;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) letter = true;
    if (c >= '0' && c <= '9') digit = true;
  }
  if (codePoints < 8) return {"password_too_short", "new password must be at least 8 characters"};
  if (pw.size() > kMaxPasswordBytes)
    return {"password_too_long", "new password must be at most " + std::to_string(kMaxPasswordBytes) + " bytes"};
  if (pw.find('\0') != std::string::npos) return {"password_invalid", "new password must not contain a NUL character"};
  if (!letter || !digit) return {"password_no_letter_digit", "new password must contain both letters and digits"};
  return {"", ""};
}

Routes ConfigRoutes(ConfigDeps d) {
  auto s = std::make_shared<Shared>();
  s->d = std::move(d);
  return {
      {"/api/config", RouteKind::Gated,
       [s](http::ResponseWriter& w, http::Request& r) {
         if (!requireMethod(w, r, {"GET", "PATCH"})) return;
         if (!s->d.settings) return writeLocalizedError(w, r, Internal("settings routes without settings"));
         if (r.method == "GET") serveGet(*s, w);
         else servePatch(*s, w, r);
       }},
      {"/api/config/restart", RouteKind::Gated,
       [s](http::ResponseWriter& w, http::Request& r) { serveRestart(*s, w, r); }},
      {"/api/config/password", RouteKind::Gated,
       [s](http::ResponseWriter& w, http::Request& r) { servePassword(*s, w, r); }, kMaxPasswordBodyBytes},
  };
}

}  // namespace fl::handler
