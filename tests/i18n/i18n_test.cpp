/*
 * Checks how a request's language is chosen and how message texts are looked up in the English and
 * Chinese catalogues. The two catalogue files are first read directly from the source tree and
 * compared with each other. Further tests run on the catalogues the fixture loads: request headers
 * go through the language choice, and keys with their data go through a Localizer. The last test
 * hands malformed texts to the bundle loader and expects an exception.
 */
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <regex>
#include <set>

#include "i18n/i18n.h"
#include "model/settings.h"
#include "support/http_test_env.h"
#include "support/support.h"

using namespace fl;

namespace {

class I18nTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, since the lookups and the language choice need
  // loaded catalogues.
  static void SetUpTestSuite() { test::LoadCatalogues(); }
};

// The settings carry the port because the locale cookie's name depends on it; with the default 0
// the name has no prefix.
std::string lang(std::vector<std::string> headers, int port = 0) {
  test::TestRequest tr("GET", "/", std::move(headers));
  model::AttachSettings(tr.req, std::make_shared<model::Settings>(model::ServerPlaces{.port = port}));
  return i18n::LocalizerFor(tr.req)->Language();
}

}  // namespace

TEST_F(I18nTest, CataloguesHoldTheSameKeysAndFields) {
  std::string dir = std::string(FL_SOURCE_DIR) + "/locales/";
  YAML::Node en = YAML::LoadFile(dir + "active.en.yaml"), zh = YAML::LoadFile(dir + "active.zh.yaml");
  std::regex field(R"(\{\{\.(\w+)\}\})");
  // Collects field names without their braces, so "{{.N}}" gives "N". A set lets a translation
  // reorder or repeat its fields.
  auto fields = [&](const std::string& s) {
    std::set<std::string> out;
    for (std::sregex_iterator it(s.begin(), s.end(), field), end; it != end; ++it) out.insert((*it)[1]);
    return out;
  };
  std::set<std::string> enKeys, zhKeys;
  for (auto kv : en) enKeys.insert(kv.first.as<std::string>());
  for (auto kv : zh) zhKeys.insert(kv.first.as<std::string>());
  EXPECT_EQ(enKeys, zhKeys);
  // Pins the total: a key added to both files alike still fails here until the number is changed.
  EXPECT_EQ(enKeys.size(), 121u);  // the 100 message keys and those added with later checks
                                   // (refusals of requests, names, copies, queues, task fields,
                                   // task changes from scheduled runs, busy speech jobs, an empty
                                   // password, an unknown host, read-aloud without an engine)
  for (auto& k : enKeys) {
    std::string e = en[k].as<std::string>(), z = zh[k].as<std::string>();
    EXPECT_FALSE(z.empty()) << k;
    EXPECT_NE(e, z) << k << " has no Chinese text";
    EXPECT_EQ(fields(e), fields(z)) << k;
  }
  // Keys whose answers carry the key itself.
  for (auto k : {"TooManyLoginAttempts", "ServiceUnavailable", "BackendNotFound", "unauthorized"})
    EXPECT_EQ(enKeys.count(k), 0u) << k;
}

TEST_F(I18nTest, ParseAcceptLanguage) {
  struct Case {
    std::string text;
    bool ok;
    std::vector<std::string> tags;
  };
  // A tag without a weight counts as 1, so "fr" goes before "en;q=0.5"; weight 0 removes a tag.
  // One malformed entry fails the whole header and yields no tags.
  std::vector<Case> cases = {
      {"zh-CN,zh;q=0.9,en;q=0.8", true, {"zh-CN", "zh", "en"}},
      {"en;q=0.5, fr", true, {"fr", "en"}},
      {"de;q=0, en", true, {"en"}},
      {"", true, {}},
      {"zh", true, {"zh"}},
      {"en;q=abc", false, {}},
      {"not a tag!", false, {}},
      {"en;q=1.5", false, {}},
  };
  for (auto& c : cases) {
    bool ok = false;
    auto tags = i18n::ParseAcceptLanguage(c.text, &ok);
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(tags, c.tags) << c.text;
  }
}

TEST_F(I18nTest, LanguageChoice) {
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string want;
  };
  // The order is X-Locale, cookie, Accept-Language, then English. An unusable value passes the
  // choice on to the next source.
  std::vector<Case> cases = {
      {"nothing", {}, "en"},
      {"x-locale beats accept-language", {"X-Locale: zh", "Accept-Language: en-US"}, "zh"},
      {"invalid x-locale skipped", {"X-Locale: ???", "Accept-Language: zh-CN"}, "zh"},
      {"cookie before accept-language", {"Cookie: fernlathe-locale=zh", "Accept-Language: en"}, "zh"},
      {"zh-Hans", {"Accept-Language: zh-Hans"}, "zh"},
      {"en-GB", {"Accept-Language: en-GB"}, "en"},
      {"fr falls back", {"Accept-Language: fr"}, "en"},
      {"zh-TW is not simplified", {"Accept-Language: zh-TW"}, "en"},
      {"weights", {"Accept-Language: en;q=0.2, zh;q=0.9"}, "zh"},
  };
  for (auto& c : cases) EXPECT_EQ(lang(c.headers), c.want) << c.name;
}

// Browsers send a host's cookies to all its ports, so with a port set only the name prefixed with
// "fl20001_" counts.
TEST_F(I18nTest, LocaleCookieIsScopedToThePort) {
  EXPECT_EQ(lang({"Cookie: fernlathe-locale=zh"}, 20001), "en");
  EXPECT_EQ(lang({"Cookie: fl20001_fernlathe-locale=zh"}, 20001), "zh");
}

TEST_F(I18nTest, Lookups) {
  i18n::Localizer en({"en"}), zh({"zh-CN"});
  i18n::Data n3 = {{"N", 3}};
  i18n::Data max10 = {{"MaxCount", 10}};
  EXPECT_EQ(en.T("NewSessionN", &n3), "New Session 3");
  EXPECT_EQ(zh.T("NewSessionN", &n3), "新会话 3");
  EXPECT_EQ(en.T("SessionLimitReached", &max10), "Session limit reached (10), please delete old sessions");
  EXPECT_EQ(en.T("ForkPrefix"), "[Fork] ");
  EXPECT_EQ(en.T("InvalidForkPoint"), "Invalid fork point — message not found or not a user message");
  EXPECT_EQ(en.T("TooManyLoginAttempts"), "TooManyLoginAttempts");
  EXPECT_EQ(zh.T("no.such.key"), "no.such.key");
  // A field without data cannot be filled: the key comes back.
  EXPECT_EQ(en.T("NewSessionN"), "NewSessionN");
  // Values are filled in as they are, without HTML escaping.
  i18n::Data path = {{"Path", "a<b>.txt"}};
  EXPECT_EQ(en.T("FileNotFound", &path), "File not found: a<b>.txt");
}

// The first text is not valid YAML; the second parses, but is a list where a map of keys is
// needed.
TEST(I18nBundle, BrokenCatalogueIsReported) {
  EXPECT_THROW(i18n::InitBundle("a: [unclosed", "b: c"), std::runtime_error);
  EXPECT_THROW(i18n::InitBundle("- a\n- b\n", "b: c"), std::runtime_error);
}
