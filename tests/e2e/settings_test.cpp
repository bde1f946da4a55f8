// End-to-end: the settings routes of the real server: reading and patching
// the configuration (live, and merged into its file), the password change
// and the restart.
#include <gtest/gtest.h>

#include "db/database.h"
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "model/config.h"
#include "service/api_keys.h"
#include "support/server_process.h"
#include "support/support.h"
#include "support/ws_client.h"

using namespace fl;
using namespace fl::test;
using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Runs the real server as a child process, drives its settings routes over HTTP, and compares the
// answers with the YAML file, its backup and the log. Start launches the server from the fixture's
// folder names and port; login returns a cookie that a test keeps in session_, and call, config
// and patch send it. A test therefore sets bin_, data_ and work_ before Start, and logs in before
// using the other helpers. The port is picked once and kept, so a stopped server can be started
// again at the same address with the data it left.
class SettingsE2E : public ::testing::Test {
 protected:
  // configYAML: the content of config/config.yaml in the working folder, or
  // "" for none there. The working folder and the executable's folder are
  // work_ and bin_ below the test folder (the test folder itself when empty).
  void Start(const std::string& configYAML, std::vector<std::string> env = {}) {
    // The child is started in this folder, so it has to exist first, even when there is no
    // configuration to put in it.
    fs::create_directories(workDir());
    if (!configYAML.empty()) {
      auto p = dir_.Write((fs::path(work_) / "config" / "config.yaml").string(), configYAML);
      // Readable by everyone on purpose: where the server later writes this same file, a mode of
      // 0600 can only come from the server's own write.
      fs::permissions(p, fs::perms(0644));
    }
    // Picked before args() is built from it, and kept by later Start calls, so cookies whose names
    // contain the port still fit after a second start.
    if (!port_) port_ = FreePort();
    env.push_back("HOME=" + dir_.str());
    // The new process is launched before the assignment destroys the old object, so an earlier
    // server must already have exited or it would still hold the port.
    srv_ = std::make_unique<ServerProcess>(ServerProcess::Options{
        .args = args(), .cwd = workDir().string(), .binDir = (dir_.path() / bin_).string(), .extraEnv = env});
    // A failed ASSERT here returns from Start only; the calling test carries on with its next
    // line.
    ASSERT_TRUE(srv_->WaitForPort(port_)) << srv_->Stderr();
  }
  // Waiting for the exit matters as much as the signal: the next Start uses the same port and may
  // use the same data folder.
  void Stop() {
    srv_->Signal(SIGTERM);
    ASSERT_TRUE(srv_->WaitExit());
  }
  // Also used by the restart test, which expects these arguments, in this order, in the command
  // line of the relaunched process.
  std::vector<std::string> args() const {
    return {"--data-dir", dataDir().string(), "--port", std::to_string(port_)};
  }
  fs::path workDir() const { return dir_.path() / work_; }
  fs::path dataDir() const { return dir_.path() / data_; }
  // The file the settings write: beside the executable.
  fs::path configFile() const { return dir_.path() / bin_ / "config" / "config.yaml"; }
  std::string url(const std::string& p) const { return "http://127.0.0.1:" + std::to_string(port_) + p; }
  // The session cookie ("name=value"), or "" when the login is refused.
  std::string login(const std::string& password) {
    HttpRequest r;
    r.method = "POST";
    r.url = url("/login");
    r.body = Json{{"password", password}}.dump();
    r.headers = {"Content-Type: application/json"};
    auto res = Http(r);
    if (res.status != 200 || res.setCookies.empty()) return "";
    // Cuts the attributes off: "name=value; Path=/" becomes "name=value". Without a semicolon find
    // gives npos and the whole text is kept.
    return res.setCookies[0].substr(0, res.setCookies[0].find(';'));
  }
  // An empty cookie argument means session_, so a request under another session must pass its
  // cookie explicitly.
  HttpResult call(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& cookie = "") {
    HttpRequest r;
    r.method = method;
    r.url = url(path);
    r.body = body;
    r.headers = {"Cookie: " + (cookie.empty() ? session_ : cookie), "Content-Type: application/json"};
    return Http(r);
  }
  Json config() {
    auto res = call("GET", "/api/config");
    EXPECT_EQ(res.status, 200) << res.body;
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of
    // throwing out of the helper.
    return Json::parse(res.body, nullptr, false);
  }
  Json patch(const std::string& body, int wantStatus) {
    auto res = call("PATCH", "/api/config", body);
    // The body is cut to 200 characters in the failure message because one case sends 10 MB.
    EXPECT_EQ(res.status, wantStatus) << body.substr(0, 200) << ": " << res.body;
    return Json::parse(res.body, nullptr, false);
  }

  // Members are destroyed in reverse order, so the process object in srv_ goes before the folder
  // the server works in.
  TempDir dir_;
  std::string work_, bin_, data_ = "data";
  int port_ = 0;
  std::string session_;
  std::unique_ptr<ServerProcess> srv_;
};

// The comment line and my_tool are there to show what a merge drops and what it keeps, and the
// summarize key to show masking. The password is in clear text, which the backup test relies on.
const char* kConfig =
    "password: first-pass-1\n"
    "# the tool of a colleague\n"
    "my_tool:\n"
    "  keep: [1, 2]\n"
    "terminal:\n"
    "  enabled: true\n"
    "  max_sessions: 5\n"
    "summarize:\n"
    "  backend: api\n"
    "  api:\n"
    "    base_url: http://127.0.0.1:9\n"
    "    key: sk-secret-value-123\n";

// bin_ and work_ are both empty here, so the file read at the start and the file written by a
// patch are the same one.
TEST_F(SettingsE2E, PatchAppliesLiveAndIsMergedIntoTheFile) {
  Start(kConfig);
  session_ = login("first-pass-1");
  ASSERT_FALSE(session_.empty());

  Json c = config();
  // The mask keeps the first four and the last three characters: "sk-secret-value-123" is shown as
  // "sk-s***123".
  EXPECT_EQ(c["summarize"]["api"]["key"], "sk-s***123");
  EXPECT_EQ(c["has_password"], true);
  // Searches the raw body rather than one field, so the key's middle part would be found wherever
  // it appeared.
  EXPECT_EQ(call("GET", "/api/config").body.find("secret"), std::string::npos);

  Json ok = patch(R"({"chat":{"page_size":12},"rag":{"model":"m2"},"tts":{"speed":3}})", 200);
  // The JSON library sorts object keys, so the dumped text can be compared whatever order the
  // server wrote them in. Of the three changed settings only rag.model is reported as needing a
  // restart, though config() shows all three new values at once.
  EXPECT_EQ(ok.dump(), R"({"changed_cold_fields":["rag.model"],"needs_restart":true})");
  c = config();
  EXPECT_EQ(c["chat"]["page_size"], 12);
  EXPECT_EQ(c["rag"]["model"], "m2");
  // The patch sent the integer 3, which compares equal to 3.0. It is also accepted as a speed,
  // while 3.01 is refused below.
  EXPECT_EQ(c["tts"]["speed"], 3.0);
  // A patch without changes is a success with an empty list, not an error.
  EXPECT_EQ(patch("{}", 200).dump(), R"({"changed_cold_fields":[],"needs_restart":false})");
  // Every change rebuilds the speech engine and the summarisers, and says so.
  std::string log = srv_->Stderr();
  EXPECT_NE(log.find("hot-reload: TTS provider reconfigured"), std::string::npos);
  EXPECT_NE(log.find("hot-reload: summarizer reconfigured"), std::string::npos);

  // The file: every other key kept (the colleague's included), the stored
  // key untouched by the masked view, the former file in the backup, both
  // readable by the owner alone.
  std::string file = ReadFile(configFile());
  model::Config back = model::ParseConfig(file);
  EXPECT_EQ(back.Chat.PageSize, 12);
  EXPECT_EQ(back.RAG.Model, "m2");
  EXPECT_EQ(back.Summarize.API.Key, "sk-secret-value-123");
  EXPECT_EQ(back.Password, "first-pass-1");
  // The presence map is asked by dotted path, so this proves that the nested key survived and not
  // only its section.
  EXPECT_TRUE(model::ParsePresenceMap(file).count("my_tool.keep"));
  EXPECT_EQ(file.find("colleague"), std::string::npos) << "comments are not kept";
  EXPECT_EQ(test::FileMode(configFile()), 0600);
  EXPECT_EQ(test::FileMode(configFile().string() + ".bak"), 0600);
  EXPECT_TRUE(fs::exists(configFile().string() + ".bak"));

  // Refused patches change nothing, live or in the file.
  const std::string fileBefore = ReadFile(configFile());
  // Both snapshots are taken after the accepted patch, so the state to preserve has page_size 12,
  // not the default or the value of a refused patch.
  const Json liveBefore = config();
  // error is the code in the answer and field the dotted path of the refused setting, empty when
  // the body as a whole is refused.
  struct Case {
    std::string name, body;
    int status;
    std::string error, field;
  } cases[] = {
      {"masked key sent back", R"({"summarize":{"api":{"key":"sk-s***123"}}})", 400, "invalid_value", "summarize.api.key"},
      {"masked search key", R"({"default_agent":"","rag":{"api_key":"abcd***xyz"}})", 400, "invalid_value", "rag.api_key"},
      {"section as a number", R"({"tts":5})", 400, "forbidden_field", "tts"},
      {"unknown section", R"({"chat":{"page_size":3},"database":{"path":"/x"}})", 400, "forbidden_field", "database.path"},
      {"not patchable", R"({"password":"x"})", 400, "forbidden_field", "password"},
      {"wrong type", R"({"chat":{"page_size":"7"}})", 400, "invalid_value", "chat.page_size"},
      {"fraction for a whole number", R"({"chat":{"page_size":12.9}})", 400, "invalid_value", "chat.page_size"},
      {"past the limit", R"({"chat":{"page_size":1},"tts":{"speed":3.01}})", 400, "invalid_value", "tts.speed"},
      {"zero recent projects", R"({"recent_projects":{"max_count":0}})", 400, "invalid_value", "recent_projects.max_count"},
      {"text too long", R"({"tts":{"voice":")" + std::string(5000, 'v') + R"("}})", 400, "invalid_value", "tts.voice"},
      {"unknown agent", R"({"default_agent":"nobody-here"})", 400, "invalid_value", "default_agent"},
      {"not json", "{chat:", 400, "invalid_json", ""},
      {"an array", "[1]", 400, "invalid_json", ""},
      {"10 MB", R"({"tts":{"voice":")" + std::string(10 << 20, 'v') + R"("}})", 413, "body_too_large", ""},
  };
  // Some bodies pair a valid change with a bad one, such as page_size 1 with speed 3.01. If the
  // server applied the valid half before refusing, the comparison after the loop would find
  // page_size 1 instead of 12.
  for (const auto& c : cases) {
    Json e = patch(c.body, c.status);
    // value() returns the default for a missing member, so the cases that expect no field pass
    // whether it is absent or empty.
    EXPECT_EQ(e.value("error", ""), c.error) << c.name;
    EXPECT_EQ(e.value("field", ""), c.field) << c.name;
    EXPECT_FALSE(e.value("message", "").empty()) << c.name;
  }
  // One comparison after the loop covers all the cases; when it fails, it does not tell which of
  // them wrote something.
  EXPECT_EQ(ReadFile(configFile()), fileBefore);
  EXPECT_EQ(config(), liveBefore);
  EXPECT_EQ(call("PUT", "/api/config", "{}").status, 405);
}

TEST_F(SettingsE2E, FailedWriteRollsTheLiveSettingsBack) {
  Start(kConfig);
  session_ = login("first-pass-1");
  const Json before = config();
  const std::string fileBefore = ReadFile(configFile());
  // The temporary file cannot be created (a folder in its place; a
  // read-only folder would not stop a root test run).
  fs::create_directories(configFile().string() + ".tmp");
  // Changes a plain value and a setting with running state behind it, so the rollback has to
  // restore both kinds.
  Json e = patch(R"({"chat":{"page_size":3},"terminal":{"enabled":false}})", 500);
  EXPECT_EQ(e.value("error", ""), "write_failed");
  EXPECT_NE(e.value("message", "").find("failed to write config.yaml: "), std::string::npos) << e;
  EXPECT_EQ(config(), before);
  // The file is still kConfig byte for byte, its comment line included, which a successful merge
  // would have dropped.
  EXPECT_EQ(ReadFile(configFile()), fileBefore);
  // The terminals followed the failed patch and then the rollback.
  EXPECT_EQ(Json::parse(call("GET", "/api/terminal/status").body)["enabled"], true);
  EXPECT_NE(srv_->Stderr().find("failed to write config.yaml after patch"), std::string::npos);
}

TEST_F(SettingsE2E, TerminalSettingsApplyToTheNextTerminal) {
  // The project cookie below names this folder.
  fs::create_directories(dir_.path() / "project");
  Start(kConfig);
  session_ = login("first-pass-1");
  // One header carries both cookies. The project cookie's name contains the port: with port 20001
  // it is "fl20001_fernlathe_project".
  std::string cookie = "Cookie: " + session_ + "; fl" + std::to_string(port_) + "_fernlathe_project=" +
                       (dir_.path() / "project").string();
  // Every call opens a new connection; the result holds a client on success, and a status or an
  // error otherwise.
  auto open = [&] { return WsClient::Connect(port_, "/api/terminal/ws", {cookie}); };
  auto first = open();
  ASSERT_TRUE(first.client) << first.error;
  // Waits until the first terminal has reported itself, so it already counts when the limit is
  // lowered to 1.
  ASSERT_TRUE(ReadFrameOfType(*first.client, "status"));

  patch(R"({"terminal":{"max_sessions":1}})", 200);
  auto second = open();
  ASSERT_TRUE(second.client) << second.error;
  // The connection itself succeeds and the refusal arrives as a frame, unlike the disabled case
  // below, where the handshake is answered with 503.
  auto err = ReadFrameOfType(*second.client, "error");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->value("errcode", ""), "session_limit");
  // A wait of 0 ms only looks at the present state: lowering the limit below must not have closed
  // the session that fills it.
  EXPECT_FALSE(first.client->WaitClosed(0ms)) << "a running terminal keeps running";

  patch(R"({"terminal":{"enabled":false}})", 200);
  EXPECT_TRUE(first.client->WaitClosed(10s)) << "turning terminals off closes them";
  // Compared as text, so this also fixes that a disabled terminal reports nothing but the flag,
  // followed by a newline.
  EXPECT_EQ(call("GET", "/api/terminal/status").body, "{\"enabled\":false}\n");
  EXPECT_EQ(open().status, 503);

  // Raises the limit again as well, since the earlier patch left it at 1 and patches build on each
  // other.
  patch(R"({"terminal":{"enabled":true,"max_sessions":5}})", 200);
  auto third = open();
  ASSERT_TRUE(third.client) << third.error;
  EXPECT_TRUE(ReadFrameOfType(*third.client, "status"));
  EXPECT_NE(srv_->Stderr().find("hot-reload: terminal disabled"), std::string::npos);
}

TEST_F(SettingsE2E, PasswordChangeEndsSessionsAndKeepsStoredKeysReadable) {
  // No configured password: the server generates one, and the stored agent
  // keys are sealed under it.
  Start("terminal:\n  enabled: false\n");
  const fs::path data = dir_.path() / "data";
  // This text is both the login password and the secret from which the key for stored agent keys
  // is derived.
  const std::string generated = ReadFile(data / "auto-password");
  ASSERT_FALSE(generated.empty());
  session_ = login(generated);
  ASSERT_FALSE(session_.empty());
  // Seals the value with the service's own functions, so the row has the form the server expects
  // to read.
  auto sealed = service::EncryptAPIKeyWith(service::DeriveKeyFromSecret(generated), "sk-agent-key-42");
  ASSERT_TRUE(sealed);
  // The row is inserted while the server runs and before the password changes, so the change finds
  // a key it has to seal anew.
  SqliteQuery(data / "FernLathe.db",
              "INSERT INTO agent_api_keys (agent_id, provider, encrypted_key, key_nonce) VALUES ('claude','anthropic','" +
                  sealed->encryptedKey + "','" + sealed->keyNonce + "')");

  // Always sends session_, the session opened with the generated password, which is why the
  // requests after a successful change must use another cookie.
  auto change = [&](const std::string& current, const std::string& next) {
    return call("POST", "/api/config/password", Json{{"current_password", current}, {"new_password", next}}.dump());
  };
  // The lengths sit at the borders: "abc1234" has 7 characters where "abcd1234" has 8, and 72
  // letters plus a digit make 73 bytes, one more than bcrypt takes.
  struct Case {
    std::string name, current, next;
    int status;
    std::string error;
  } refused[] = {
      {"empty", "", "abcd1234", 400, "empty_password"},
      {"too short", generated, "abc1234", 400, "password_too_short"},
      {"past bcrypt's 72 bytes", generated, std::string(72, 'a') + "1", 400, "password_too_long"},
      {"rule before the current password", "wrong", "abcdefgh", 400, "password_no_letter_digit"},
      {"wrong current", "wrong-one", "new-pass-2026", 401, "wrong_password"},
  };
  // The case with "wrong" and "abcdefgh" breaks two rules at once. Its 400 shows that the new
  // password is checked before the current one, and only a valid new password gets as far as the
  // 401.
  for (const auto& c : refused) {
    auto res = change(c.current, c.next);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_EQ(Json::parse(res.body).value("error", ""), c.error) << c.name;
  }
  EXPECT_EQ(config()["has_password"], true) << "the old session still works after refusals";

  const std::string next = "a long passphrase with digits 2026";
  auto ok = change(generated, next);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"needs_restart\":false}\n");

  // call falls back to session_, which still holds the cookie from before the change.
  EXPECT_EQ(call("GET", "/api/config").status, 401) << "the old cookie is refused";
  EXPECT_EQ(login(generated), "");
  std::string fresh = login(next);
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(call("GET", "/api/config", "", fresh).status, 200);

  // Stored as bcrypt, owner-only; the generated password is gone and the
  // stored key opens with the key in force without it.
  std::string file = ReadFile(configFile());
  std::string stored = model::ParseConfig(file).Password;
  // rfind with position 0 looks at the beginning only, so this is a prefix test for the bcrypt
  // form.
  EXPECT_EQ(stored.rfind("$2b$", 0), 0u) << stored;
  EXPECT_EQ(file.find(next), std::string::npos);
  EXPECT_EQ(test::FileMode(configFile()), 0600);
  EXPECT_FALSE(fs::exists(data / "auto-password"));
  // Both columns come back on one line joined by a bar; the line end is stripped and the text
  // split at the first bar.
  std::string row = SqliteQuery(data / "FernLathe.db", "SELECT encrypted_key || '|' || key_nonce FROM agent_api_keys");
  while (!row.empty() && (row.back() == '\n' || row.back() == '\r')) row.pop_back();
  size_t bar = row.find('|');
  ASSERT_NE(bar, std::string::npos) << row;
  // Opens the server's database from the test and lets KeyVault derive the key from what is stored
  // now, without being told either password.
  db::Database keyDB;
  ASSERT_TRUE(keyDB.Open(data.string()).ok());
  service::KeyVault vault(keyDB, data.string());
  // Had the change removed the generated password but left the row as it was, this key would not
  // open it.
  auto plain = service::DecryptAPIKeyWith(vault.DeriveEncryptionKey(), row.substr(0, bar), row.substr(bar + 1));
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, "sk-agent-key-42");

  // The stored form is accepted by the next start.
  srv_->Signal(SIGTERM);
  ASSERT_TRUE(srv_->WaitExit());
  // The empty argument writes no file, so the server reads the configuration that the password
  // change stored.
  Start("");
  EXPECT_FALSE(login(next).empty());
  // Guards against a stored form that would let any password in.
  EXPECT_EQ(login("wrong-pass-1"), "");
}

// The settings live beside the executable: a change made by a server started
// from any working folder is found by the next start from another one, the
// generated password and the settings read from the first folder included.
TEST_F(SettingsE2E, ChangesAreWrittenBesideTheExecutableWhateverTheWorkingFolder) {
  struct Row {
    const char* name;
    std::string firstFolderConfig;  // "" for no file: a generated password
  } rows[] = {
      {"no file anywhere", ""},
      {"a file in the first working folder", "password: first-pass-1\nchat:\n  page_size: 9\nmy_tool: kept\n"},
  };
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets folders of its own, such as bin0, data0, first0 and second0, so the second row
    // cannot find a file the first one left.
    const std::string i = std::to_string(n++);
    bin_ = "bin" + i;
    data_ = "data" + i;
    work_ = "first" + i;
    Start(r.firstFolderConfig);
    // Read after Start, because in the first row the server has only just generated it.
    const std::string current =
        r.firstFolderConfig.empty() ? ReadFile(dataDir() / "auto-password") : std::string("first-pass-1");
    session_ = login(current);
    ASSERT_FALSE(session_.empty());
    const std::string next = "changed-pass-2026";
    auto res = call("POST", "/api/config/password", Json{{"current_password", current}, {"new_password", next}}.dump());
    ASSERT_EQ(res.status, 200) << res.body;

    ASSERT_TRUE(fs::exists(configFile()));
    const std::string file = ReadFile(configFile());
    EXPECT_FALSE(model::ParseConfig(file).Password.empty()) << file;
    EXPECT_EQ(file.find(next), std::string::npos) << "never in the clear";
    if (r.firstFolderConfig.empty()) {
      EXPECT_FALSE(fs::exists(workDir() / "config")) << "nothing is written into the working folder";
    } else {
      // The file in the first working folder is only read; the merged copy goes beside the
      // executable.
      EXPECT_EQ(ReadFile(workDir() / "config" / "config.yaml"), r.firstFolderConfig);
      EXPECT_EQ(model::ParseConfig(file).Chat.PageSize, 9) << "the new file starts from the one read";
      EXPECT_TRUE(model::ParsePresenceMap(file).count("my_tool")) << file;
    }
    Stop();

    // Only the working folder changes. bin_ and data_ stay, so this start has the same executable
    // folder and data but no file in its working folder.
    work_ = "second" + i;
    Start("");
    EXPECT_EQ(login(current), "");
    session_ = login(next);
    ASSERT_FALSE(session_.empty()) << "the changed password holds after a start from another folder";
    if (!r.firstFolderConfig.empty()) {
      // The value 9 was set only in the first folder, so it must have reached this start through
      // the file beside the executable.
      EXPECT_EQ(config()["chat"]["page_size"], 9);
    }
    Stop();
  }
}

// A password changed from the settings page does not stay behind in clear
// text in the configuration file's backup, which keeps everything else.
TEST_F(SettingsE2E, PasswordChangeLeavesNoClearPasswordInTheBackup) {
  Start(kConfig);
  session_ = login("first-pass-1");
  ASSERT_FALSE(session_.empty());
  auto res = call("POST", "/api/config/password",
                  Json{{"current_password", "first-pass-1"}, {"new_password", "second-pass-2"}}.dump());
  ASSERT_EQ(res.status, 200) << res.body;
  // The same checks run on the new file and on the backup: the backup has to hold the bcrypt form
  // too, not merely lack the password.
  for (const auto& f : {configFile(), fs::path(configFile().string() + ".bak")}) {
    SCOPED_TRACE(f.string());
    std::string text = ReadFile(f);
    EXPECT_EQ(text.find("first-pass-1"), std::string::npos) << text;
    EXPECT_EQ(model::ParseConfig(text).Password.rfind("$2b$", 0), 0u) << text;
    EXPECT_EQ(model::ParseConfig(text).Summarize.API.Key, "sk-secret-value-123");
    EXPECT_EQ(test::FileMode(f), 0600);
  }
  EXPECT_FALSE(login("second-pass-2").empty());
}

// The pids of the processes whose parent is this one.
std::vector<pid_t> ownChildren() {
  std::vector<pid_t> out;
  // /proc has one folder per process, named by its pid, among other entries that the digit test
  // skips.
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain spaces or a ")", so the fields
    // are read after the last one: from "12 (a) b) S 7" the scan gets state S and parent 7. A
    // process that ended since the listing gives empty text and is skipped.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    // State Z is a process that has exited but has not been reaped, so it is no candidate for the
    // relaunched server.
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == getpid() && state != 'Z')
      out.push_back(std::stoi(name));
  }
  return out;
}

TEST_F(SettingsE2E, RestartBringsUpANewProcessOnTheSamePortWithTheSameData) {
  // The relaunched server is adopted by this test process, so the test can
  // find it and end it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  Start(kConfig, {"FERNLATHE_NO_SUPERVISOR=1"});
  session_ = login("first-pass-1");
  // rag.model is a setting that reports needs_restart, so it suits a test of what the new process
  // picks up.
  patch(R"({"rag":{"model":"after-restart"}})", 200);
  // Noted while the first server runs, so the search below can leave it out.
  const pid_t oldPid = srv_->Pid();

  auto res = call("POST", "/api/config/restart");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "{\"status\":\"restarting\"}\n");
  // No signal is sent: the server has to end by itself after answering the request.
  auto exited = srv_->WaitExit(20s);
  ASSERT_TRUE(exited);
  EXPECT_NE(srv_->Stderr().find("sentinel process launched for restart"), std::string::npos);

  pid_t newPid = 0;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!newPid && std::chrono::steady_clock::now() < deadline) {
    for (pid_t p : ownChildren()) {
      std::ifstream f("/proc/" + std::to_string(p) + "/cmdline");
      std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
      // The data folder lies in this test's own temporary folder, so its path tells the new server
      // apart from other children. If several match, the last one is taken.
      if (p != oldPid && cmd.find((dir_.path() / "data").string()) != std::string::npos) newPid = p;
    }
    if (!newPid) std::this_thread::sleep_for(100ms);
  }
  ASSERT_NE(newPid, 0);
  // srv_ knows only the first process, so this guard ends the new one, also when an ASSERT below
  // leaves the test early. It reaps the process before giving up the adopting role, and runs
  // before the fixture removes the folder.
  struct Cleanup {
    pid_t pid;
    ~Cleanup() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
  } cleanup{newPid};
  // The same arguments, the same port, the same data: the session cookie
  // issued before the restart is still good and the patch is still there.
  std::ifstream f("/proc/" + std::to_string(newPid) + "/cmdline");
  std::string cmd((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string want;
  // Only the program's file name is compared, so the folder it was launched from does not matter.
  want += std::string(FL_BINARY).substr(std::string(FL_BINARY).rfind('/') + 1);
  // The kernel separates arguments with a zero byte, so each one is preceded by it here. That
  // makes find() match whole arguments in their order.
  for (const auto& a : args()) want += std::string(1, '\0') + a;
  EXPECT_NE(cmd.find(want), std::string::npos) << cmd;
  // A fresh deadline, because the process can be seen in /proc before it listens.
  deadline = std::chrono::steady_clock::now() + 30s;
  while (!PortAccepts(port_) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(PortAccepts(port_));
  // The new process holds the port: the old listener did not follow it
  // (it could not have bound the port otherwise).
  Json c = config();
  EXPECT_EQ(c["rag"]["model"], "after-restart");
  EXPECT_NE(srv_->Stderr().find("sentinel process started"), std::string::npos);
}

}  // namespace
