#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "model/config.h"
#include "service/config_file.h"
#include "support/support.h"

using namespace fl;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

TEST(ConfigFile, MergeKeepsUnknownKeysAndTypes) {
  test::TempDir dir;
  const std::string before =
      "# my settings\n"
      "port: 20000\n"
      "custom_tool:\n"
      "  endpoint: http://x\n"
      "  list: [1, 2]\n"
      "chat:\n"
      "  page_size: 20\n"
      "  session_page_size: 7\n"
      "tts:\n"
      "  voice: \"0123\"\n";
  auto path = dir.Write("config/config.yaml", before);
  fs::permissions(path, fs::perms(0644));
  Json patch = Json::parse(
      R"({"chat":{"page_size":12},"tts":{"engine":"piper","piper":{"model_path":"null"},"speed":1.5},"rag":{"model":"123"},"terminal":{"enabled":false}})");
  ASSERT_TRUE(service::WriteConfigPatch(path.string(), patch));

  std::string after = test::ReadFile(path);
  EXPECT_EQ(test::ReadFile(path.string() + ".bak"), before);
  EXPECT_EQ(test::FileMode(path), 0600);
  EXPECT_EQ(test::FileMode(path.string() + ".bak"), 0600);
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  // yaml-cpp reads no comments: they are the one thing lost.
  EXPECT_EQ(after.find("my settings"), std::string::npos);
  EXPECT_NE(after.find("endpoint: http://x"), std::string::npos) << after;

  // The start-up reader takes the file back with every value of its type:
  // texts that look like numbers or null stay texts.
  model::Config c = model::ParseConfig(after);
  EXPECT_EQ(c.Port, 20000);
  EXPECT_EQ(c.Chat.PageSize, 12);
  EXPECT_EQ(c.Chat.SessionPageSize, 7);
  EXPECT_EQ(c.TTS.Engine, "piper");
  EXPECT_EQ(c.TTS.Piper.ModelPath, "null");
  EXPECT_EQ(c.TTS.Voice, "0123");
  EXPECT_DOUBLE_EQ(c.TTS.Speed, 1.5);
  EXPECT_EQ(c.RAG.Model, "123");
  EXPECT_FALSE(c.Terminal.Enabled);
  auto presence = model::ParsePresenceMap(after);
  EXPECT_TRUE(presence.count("custom_tool.list"));
  EXPECT_TRUE(presence.count("terminal.enabled"));
}

TEST(ConfigFile, MissingOrUnparsableFileStartsFromThePatch) {
  test::TempDir dir;
  fs::path path = dir.path() / "new" / "config" / "config.yaml";
  ASSERT_TRUE(service::WriteConfigPatch(path.string(), Json::parse(R"({"rag":{"model":"m"}})")));
  EXPECT_FALSE(fs::exists(path.string() + ".bak"));
  EXPECT_EQ(model::ParseConfig(test::ReadFile(path)).RAG.Model, "m");

  auto broken = dir.Write("b/config.yaml", "a: [unclosed\n");
  ASSERT_TRUE(service::WriteConfigPatch(broken.string(), Json::parse(R"({"session":{"max_count":4}})")));
  EXPECT_EQ(test::ReadFile(broken.string() + ".bak"), "a: [unclosed\n");
  auto presence = model::ParsePresenceMap(test::ReadFile(broken));
  EXPECT_EQ(presence, (model::PresenceMap{"session", "session.max_count"}));
}

TEST(ConfigFile, FailedWriteLeavesTheFileUntouched) {
  test::TempDir dir;
  auto path = dir.Write("config.yaml", "port: 1234\n");
  // Something in the temporary file's place that cannot be written (also
  // not by root).
  fs::create_directories(path.string() + ".tmp");
  auto st = service::WriteConfigPatch(path.string(), Json::parse(R"({"rag":{"model":"m"}})"));
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("failed to write temp config"), std::string::npos) << st.error();
  EXPECT_EQ(test::ReadFile(path), "port: 1234\n");
}

// A changed password does not stay in the backup; every other key and value
// does. An unchanged one leaves the backup a byte copy of the former file.
TEST(ConfigFile, BackupHoldsNoPasswordTheFileNoLongerHas) {
  struct Case {
    std::string name, before;
    Json patch;
    std::string wantBackup;
  } cases[] = {
      {"changed clear password", "# mine\npassword: right-pass\nport: 1234\n", Json{{"password", "$2b$10$new"}},
       "password: \"$2b$10$new\"\nport: 1234\n"},
      {"changed hashed password", "password: \"sha256:old\"\nport: 1\n", Json{{"password", "sha256:new"}},
       "password: \"sha256:new\"\nport: 1\n"},
      {"other key changed", "# mine\npassword: right-pass\nport: 1234\n", Json{{"port", 9}},
       "# mine\npassword: right-pass\nport: 1234\n"},
      {"no password at all", "port: 1\n", Json{{"port", 2}}, "port: 1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto path = dir.Write("config.yaml", c.before);
    ASSERT_TRUE(service::WriteConfigPatch(path.string(), c.patch));
    EXPECT_EQ(test::ReadFile(path.string() + ".bak"), c.wantBackup);
    EXPECT_EQ(test::FileMode(path.string() + ".bak"), 0600);
  }
}

// The disk fills while the file is written: a child process writes under a
// file-size limit (with the signal for it ignored, so writes fail instead),
// and neither the file nor its backup changes.
TEST(ConfigFile, FullDiskLeavesFileAndBackupAsTheyWere) {
  test::TempDir dir;
  const std::string before = "password: right-pass\nport: 1234\n";
  auto path = dir.Write("config.yaml", before);
  auto bak = dir.Write("config.yaml.bak", "password: right-pass\nport: 1\n");
  Json patch{{"password", "$2b$10$new"}, {"note", std::string(64 * 1024, 'x')}};
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_FSIZE, &lim);
    _exit(service::WriteConfigPatch(path.string(), patch) ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3) << "the write must fail";
  EXPECT_EQ(test::ReadFile(path), before);
  EXPECT_EQ(test::ReadFile(bak), "password: right-pass\nport: 1\n");
  EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  EXPECT_FALSE(fs::exists(path.string() + ".bak.tmp"));
}

}  // namespace
