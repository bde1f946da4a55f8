/*
 * Checks how configuration text becomes a finished Config, and also cookie names, random tokens
 * and .env loading. The default tests go through load, which reads the YAML twice, once for the
 * key paths it contains and once for the values, and then lets ApplyDefaults fill the gaps. The
 * key paths are what tell a switch written as false from one left out. A temporary directory
 * serves as the data directory, where a generated password is stored and found again on the next
 * start. The .env tests change the environment of the whole test process.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "model/config.h"
#include "support/support.h"

using namespace fl::model;
using fl::test::ReadFile;
using fl::test::TempDir;

namespace {

struct Loaded {
  Config cfg;
  // The password generated into or reused from auto-password; empty when the configuration sets
  // its own.
  std::string generated;
};

// A null yaml means there is no config file, and ApplyDefaults then gets a null presence map. An
// empty string is different: a file that exists but holds no keys.
Loaded load(const TempDir& data, const std::string* yaml) {
  Loaded l;
  PresenceMap pm;
  if (yaml) {
    pm = ParsePresenceMap(*yaml);
    l.cfg = ParseConfig(*yaml);
  }
  auto generated = ApplyDefaults(l.cfg, yaml ? &pm : nullptr, data.str());
  EXPECT_TRUE(generated.ok()) << generated.error();
  // The check above does not stop the function, so value_or supplies an empty string when
  // ApplyDefaults failed.
  l.generated = generated.value_or("");
  return l;
}

}  // namespace

TEST(ConfigDefaults, NoFileGivesEveryDefaultAndGeneratesPassword) {
  TempDir data;
  auto l = load(data, nullptr);
  const Config& c = l.cfg;
  EXPECT_EQ(c.Port, 20000);
  EXPECT_EQ(c.LogLevel, "info");
  // The log directory and the host key default to paths inside the data directory, so they move
  // with it.
  EXPECT_EQ(c.LogDir, data.str() + "/logs");
  EXPECT_EQ(c.LogMaxDays, 7);
  EXPECT_FALSE(c.LocalhostAuthExempt) << "requests from the host need the password unless configured";
  EXPECT_TRUE(c.PortForward.Enabled);
  EXPECT_TRUE(c.Terminal.Enabled);
  EXPECT_EQ(c.PortForward.HostKey, data.str() + "/ssh_host_key");
  EXPECT_EQ(c.Upload.MaxSizeMB, 100);
  EXPECT_EQ(c.Upload.MaxFiles, 20);
  EXPECT_EQ(c.Chat.InitialMessages, 20);
  EXPECT_EQ(c.Chat.PageSize, 20);
  EXPECT_EQ(c.Chat.SessionPageSize, 10);
  EXPECT_EQ(c.Chat.SystemPromptInterval, 10);
  EXPECT_EQ(c.Session.MaxCount, 10);
  EXPECT_EQ(c.RecentProjects.MaxCount, 10);
  EXPECT_EQ(c.TTS.Engine, "edge");
  EXPECT_EQ(c.TTS.Speed, 1);
  EXPECT_EQ(c.TTS.InlineCodeMaxLen, 100);
  EXPECT_EQ(c.TTS.MaxSummarizeRunes, 10000);
  EXPECT_EQ(c.TTS.MaxCacheFiles, 100);
  EXPECT_EQ(c.Summarize.Backend, "simple");
  EXPECT_EQ(c.RAG.BaseURL, "http://127.0.0.1:11434");
  EXPECT_EQ(c.RAG.Model, "bge-m3");
  EXPECT_EQ(c.RAG.ChunkSize, 512);
  EXPECT_EQ(c.RAG.ChunkOverlap, 64);
  EXPECT_EQ(c.RAG.PollInterval, "10s");
  EXPECT_EQ(c.RAG.BatchSize, 10);
  EXPECT_EQ(c.RAG.SearchLimit, 5);
  EXPECT_EQ(c.RAG.SearchPoolSize, 20);
  EXPECT_EQ(c.RAG.RetentionDays, 90);
  EXPECT_EQ(c.Terminal.IdleTimeout, "0");
  EXPECT_EQ(c.Terminal.BufferLines, 2000);
  EXPECT_EQ(c.Terminal.MaxLineBytes, 65536);
  EXPECT_EQ(c.Terminal.MaxBufferMB, 4);
  EXPECT_EQ(c.Terminal.MaxSessions, 10);
  // The development port stays 0 here because TLS is off; the cases in the next test show when it
  // is derived.
  EXPECT_EQ(c.DevPort, 0);

  // 32 hex digits stand for 16 bytes.
  ASSERT_EQ(l.generated.size(), 32u);
  EXPECT_EQ(l.generated.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(c.Password, l.generated);
  auto pwFile = data.path() / "auto-password";
  EXPECT_EQ(ReadFile(pwFile), l.generated);
  struct stat st;
  ASSERT_EQ(stat(pwFile.c_str(), &st), 0);
  // The mask keeps only the permission bits of st_mode. 0600 lets the owner alone read and write
  // the password file.
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // The next start reuses the stored password as it stands (no trimming).
  auto again = load(data, nullptr);
  EXPECT_EQ(again.generated, l.generated);
  data.Write("auto-password", "abc\n");
  // The newline counts as part of the password, so an editor that adds one to the file changes
  // what users must type.
  EXPECT_EQ(load(data, nullptr).cfg.Password, "abc\n");
}

TEST(ConfigDefaults, ValuesAndPresenceRules) {
  struct Case {
    const char* name;
    std::string yaml;
    std::function<void(const Config&)> check;
  };
  // A port of zero or below is replaced by 20000. With TLS on, an unset development port becomes
  // the port plus 2, so 9000 gives 9002, while -1 is kept as given. For switches, presence
  // decides: "enabled: ~" counts as written, so the value stays false and the default of true is
  // not applied. Tests for a new switch should cover the key being absent, empty and false.
  std::vector<Case> cases = {
      {"port zero", "port: 0", [](const Config& c) { EXPECT_EQ(c.Port, 20000); }},
      {"negative port", "port: -5", [](const Config& c) { EXPECT_EQ(c.Port, 20000); }},
      {"dev port from tls", "port: 9000\ntls:\n  enabled: true\n", [](const Config& c) { EXPECT_EQ(c.DevPort, 9002); }},
      {"dev port -1 with tls stays", "dev_port: -1\ntls: {enabled: true}", [](const Config& c) { EXPECT_EQ(c.DevPort, -1); }},
      {"dev port without tls stays 0", "port: 9000", [](const Config& c) { EXPECT_EQ(c.DevPort, 0); }},
      {"exempt false kept", "localhost_auth_exempt: false", [](const Config& c) { EXPECT_FALSE(c.LocalhostAuthExempt); }},
      {"exempt true kept", "localhost_auth_exempt: true", [](const Config& c) { EXPECT_TRUE(c.LocalhostAuthExempt); }},
      {"exempt key without value", "localhost_auth_exempt:", [](const Config& c) { EXPECT_FALSE(c.LocalhostAuthExempt); }},
      {"port_forward off kept", "port_forward:\n  enabled: false", [](const Config& c) { EXPECT_FALSE(c.PortForward.Enabled); }},
      {"terminal key null means present", "terminal:\n  enabled: ~", [](const Config& c) { EXPECT_FALSE(c.Terminal.Enabled); }},
      {"section without the key", "terminal:\n  buffer_lines: 5", [](const Config& c) {
         // Naming the section does not count as naming the switch. Only the path
         // "terminal.enabled" would stop the default of true.
         EXPECT_TRUE(c.Terminal.Enabled);
         EXPECT_EQ(c.Terminal.BufferLines, 5);
       }},
      {"negative cache files stay", "tts:\n  max_cache_files: -1\n  speed: 0", [](const Config& c) {
         // A negative count is kept, while a speed of 0 counts as unset and becomes 1.
         EXPECT_EQ(c.TTS.MaxCacheFiles, -1);
         EXPECT_EQ(c.TTS.Speed, 1);
       }},
      {"ollama model only", "rag:\n  ollama_model: nomic", [](const Config& c) { EXPECT_EQ(c.RAG.Model, "nomic"); }},
      {"model wins over ollama", "rag:\n  model: a\n  ollama_model: b\n  ollama_base_url: http://x:1",
       [](const Config& c) {
         EXPECT_EQ(c.RAG.Model, "a");
         // Model and base URL are settled separately: "model" beats "ollama_model", yet
         // "ollama_base_url" still applies because no other base URL is given.
         EXPECT_EQ(c.RAG.BaseURL, "http://x:1");
       }},
      {"configured password", "password: secret", [](const Config& c) { EXPECT_EQ(c.Password, "secret"); }},
      {"unknown keys ignored", "nonsense: 1\nchat: {page_size: 7, what: x}", [](const Config& c) { EXPECT_EQ(c.Chat.PageSize, 7); }},
      {"log dir tilde", "log_dir: ~/logs", [](const Config& c) { EXPECT_EQ(c.LogDir, std::string(getenv("HOME")) + "/logs"); }},
      {"chat summary absent", "", [](const Config& c) { EXPECT_TRUE(IsChatSummaryEnabled(c.Summarize)); }},
      {"chat summary off", "summarize: {chat_summary: false}", [](const Config& c) { EXPECT_FALSE(IsChatSummaryEnabled(c.Summarize)); }},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case needs its own directory, or it would pick up the auto-password written by the case
    // before.
    TempDir data;
    auto l = load(data, &tc.yaml);
    tc.check(l.cfg);
  }
}

TEST(ConfigDefaults, ConfiguredPasswordLeavesAutoPasswordInPlace) {
  TempDir data;
  data.Write("auto-password", "0123");
  std::string yaml = "password: mine";
  auto l = load(data, &yaml);
  // The stored password is neither used nor deleted. Taking the password out of the configuration
  // later would bring "0123" back into use.
  EXPECT_EQ(l.generated, "");
  EXPECT_TRUE(std::filesystem::exists(data.path() / "auto-password"));
}

TEST(ConfigParse, BadFilesFail) {
  // Covers a root that is not a map, values of the wrong type, ports above 65535 and broken
  // syntax. Both parsers run in the order load uses, and it does not matter which one throws.
  for (std::string bad : {"- a\n- b\n", "port: abc", "port: 70000", "dev_port: 65536", "tls: [1, 2]", "port: [1]", "chat:\n  page_size: {a: 1}", "a: [unclosed"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(
        {
          ParsePresenceMap(bad);
          ParseConfig(bad);
        },
        std::runtime_error);
  }
  EXPECT_NO_THROW(ParseConfig(""));
}

TEST(ConfigParse, PresenceMapRecordsDottedPaths) {
  // Each level is recorded under its own dotted path, so "rag.x.y" also brings "rag" and "rag.x".
  // "tls" is listed although it has no value.
  auto pm = ParsePresenceMap("port_forward:\n  enabled: false\ntls:\nrag:\n  x:\n    y: 1\n");
  EXPECT_EQ(pm, (PresenceMap{"port_forward", "port_forward.enabled", "tls", "rag", "rag.x", "rag.x.y"}));
}

TEST(Cookies, ScopedNameDependsOnPort) {
  // Browsers do not keep cookies apart by port, so two servers on one host would overwrite each
  // other's session. The default port 20000 and an unset 0 keep the plain name; others get a
  // prefix, such as "fl8443_" for 8443.
  EXPECT_EQ(ScopedCookieName("fernlathe_session", 20000), "fernlathe_session");
  EXPECT_EQ(ScopedCookieName("fernlathe_session", 0), "fernlathe_session");
  EXPECT_EQ(ScopedCookieName("fernlathe_session", 8443), "fl8443_fernlathe_session");
}

TEST(Tokens, RandomHex) {
  // The argument counts bytes, and each byte becomes two hex digits, hence 64 characters.
  auto ra = GenerateRandomToken(32), rb = GenerateRandomToken(32);
  ASSERT_TRUE(ra && rb);
  std::string a = *ra, b = *rb;
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(DotEnv, LineForms) {
  struct Case {
    std::string line, key, value, error;
  };
  // A "#" starts a comment only after a space, so "b # note" gives "b" but "#hash" is kept whole.
  // Quotes are removed only when the opening one directly follows "=" and a closing one exists;
  // inside them, "#" and trailing spaces survive. A lone quote is an ordinary character.
  std::vector<Case> cases = {
      {"A=b", "A", "b", ""},
      {"A = b ", "A", "b", ""},
      {"A=b # note", "A", "b", ""},
      {"A=\"x # y \"", "A", "x # y ", ""},
      {"A='it s'", "A", "it s", ""},
      {"A=#hash", "A", "#hash", ""},
      {"A= \"q\"", "A", "\"q\"", ""},
      {"A=", "A", "", ""},
      {"A=\"", "A", "\"", ""},
      {"novalue", "", "", "invalid format: \"novalue\""},
      {"=x", "", "", "invalid format: \"=x\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = ParseEnvLine(c.line);
    EXPECT_EQ(r.error, c.error);
    if (c.error.empty()) {
      EXPECT_EQ(r.key, c.key);
      EXPECT_EQ(r.value, c.value);
    }
  }
}

TEST(DotEnv, LoadSetsVariablesAndStopsAtBadLine) {
  TempDir d;
  auto p = d.Write(".env", "# comment\r\nFL_T1=one\r\n\n  FL_T2 = 'two two'  \nbroken line\nFL_T3=three\n");
  unsetenv("FL_T3");
  EXPECT_EQ(LoadDotEnv(p.string()).error(), "dotenv: line 5: invalid format: \"broken line\"");
  // Variables set before the bad line stay set: a failed load is not rolled back.
  EXPECT_STREQ(getenv("FL_T1"), "one");
  EXPECT_STREQ(getenv("FL_T2"), "'two two'") << "a space before the quote keeps the quotes";
  EXPECT_EQ(getenv("FL_T3"), nullptr);
  // A missing file is reported as an error too, so a caller for whom .env is optional has to allow
  // for that.
  EXPECT_NE(LoadDotEnv((d.path() / "missing").string()).error().find("dotenv: "), std::string::npos);
  // The line is well formed, but at 70,002 characters it is too long and the load fails.
  auto big = d.Write("big.env", "X=" + std::string(70000, 'a') + "\n");
  EXPECT_FALSE(LoadDotEnv(big.string()).ok());
}
