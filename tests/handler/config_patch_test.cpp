/*
 * Runs the handler's config functions over small JSON patches, config values and passwords, and
 * pins the exact error code, field and message of refusals. The patch functions are covered from
 * both ends: PatchLeaves refuses keys, CheckPatch judges values against a live config, ApplyPatch
 * writes into a model::Config and PatchForFile produces the JSON for the file. ColdFields,
 * ConfigView, MaskSecret and CheckNewPassword are checked on their own. Tests build their own
 * configs, so no state passes between them and their order does not matter.
 */
#include <gtest/gtest.h>

#include "handler/config.h"
#include "handler/config_patch.h"

using namespace fl;
using handler::Json;

namespace {

// Seven characters and eight are the two sides of the switch. Up to seven, a fixed "****" hides
// even the length; from eight on the first four and last three characters stay, so "12345678"
// gives "1234" + "***" + "678". Empty input stays empty, which keeps an unset key distinguishable
// from a hidden one.
TEST(ConfigPatch, MaskSecret) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"a", "****"},
      {"1234567", "****"},
      {"12345678", "1234***678"},
      {"sk-abcdefghijklmnop", "sk-a***nop"},
  };
  for (const auto& c : cases) EXPECT_EQ(handler::MaskSecret(c.in), c.want) << c.in;
}

// The accepted leaves come back in the order the patch wrote them: default_agent is last here
// although it would sort first, so Json has to keep insertion order. A refusal names the full
// dotted path down to the first key that does not fit: "nope.a" for an unknown section, but
// "tts.piper.model_path.x" without the deeper "y".
TEST(ConfigPatch, LeavesAndForbiddenFields) {
  struct Case {
    std::string name, patch;
    std::vector<std::string> leaves;  // when accepted
    std::string forbidden;            // the refused key, "" when accepted
  } cases[] = {
      {"null is empty", "null", {}, ""},
      {"empty object", "{}", {}, ""},
      {"empty section", R"({"tts":{}})", {}, ""},
      {"nested leaves in order", R"({"tts":{"piper":{"model_path":"m"},"speed":1},"default_agent":"x"})",
       {"tts.piper.model_path", "tts.speed", "default_agent"}, ""},
      {"section as a number", R"({"tts":5})", {}, "tts"},
      {"unknown section", R"({"nope":{"a":1}})", {}, "nope.a"},
      {"known section, unknown key", R"({"chat":{"session_page_size":3}})", {}, "chat.session_page_size"},
      {"password is not patchable", R"({"password":"x"})", {}, "password"},
      {"too deep", R"({"tts":{"piper":{"model_path":{"x":{"y":1}}}}})", {}, "tts.piper.model_path.x"},
  };
  for (const auto& c : cases) {
    handler::PatchProblem p;
    auto got = handler::PatchLeaves(Json::parse(c.patch), &p);
    if (c.forbidden.empty()) {
      // The ASSERT stops the test before *got is read from a refused result.
      ASSERT_TRUE(got) << c.name << ": " << got.error();
      EXPECT_EQ(*got, c.leaves) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(p.error, "forbidden_field") << c.name;
      EXPECT_EQ(p.field, c.forbidden) << c.name;
      EXPECT_EQ(p.message, "field '" + c.forbidden + "' is not allowed") << c.name;
    }
  }
}

TEST(ConfigPatch, ValueChecks) {
  model::Config live;
  live.TTS.Engine = "edge";
  live.Summarize.Backend = "simple";
  // Copies of the base config that differ in one setting. They already run piper or api without
  // the model path or URL that choice requires, which decides the outcome: switching to piper
  // without a model passes, but once piper is live even a patch of chat.page_size is refused until
  // a model is given.
  model::Config piperLive = live;
  piperLive.TTS.Engine = "piper";
  model::Config apiLive = live;
  apiLive.Summarize.Backend = "api";
  std::vector<std::string> agents = {"claude", "codex"};
  struct Case {
    std::string name;
    // Points at one of the three configs above, which outlive the table.
    const model::Config* live;
    std::string patch;
    std::string field;  // "" when accepted
    // Left empty, the message is not compared, only the error code and the field.
    std::string message = "";
  } cases[] = {
      {"speed at the lower limit", &live, R"({"tts":{"speed":0.5}})", ""},
      {"speed at the upper limit", &live, R"({"tts":{"speed":3}})", ""},
      {"speed below", &live, R"({"tts":{"speed":0.49}})", "tts.speed", "tts.speed must be between 0.5 and 3.0"},
      {"speed above", &live, R"({"tts":{"speed":3.01}})", "tts.speed"},
      {"speed as text", &live, R"({"tts":{"speed":"fast"}})", "tts.speed", "tts.speed must be a number"},
      {"flag as text", &live, R"({"terminal":{"enabled":"yes"}})", "terminal.enabled", "terminal.enabled must be true or false"},
      {"text as number", &live, R"({"tts":{"voice":3}})", "tts.voice", "tts.voice must be a text"},
      {"null value", &live, R"({"tts":{"voice":null}})", "tts.voice"},
      {"integer out of range", &live, R"({"chat":{"page_size":1e300}})", "chat.page_size", "chat.page_size is out of range"},
      {"fraction for an integer", &live, R"({"chat":{"page_size":12.9}})", "chat.page_size",
       "chat.page_size must be a whole number"},
      {"negative fraction for an integer", &live, R"({"upload":{"max_files":-0.5}})", "upload.max_files"},
      {"whole number with a point", &live, R"({"chat":{"page_size":12.0}})", ""},
      {"fraction for a number setting", &live, R"({"tts":{"speed":1.25}})", ""},
      {"text too long", &live, R"({"tts":{"voice":")" + std::string(4097, 'v') + R"("}})", "tts.voice"},
      {"text at its limit", &live, R"({"tts":{"voice":")" + std::string(4096, 'v') + R"("}})", ""},
      {"unknown engine", &live, R"({"tts":{"engine":"say"}})", "tts.engine", "tts.engine must be one of: edge,piper,kokoro,moss-nano"},
      {"empty engine", &live, R"({"tts":{"engine":""}})", "tts.engine"},
      {"empty format", &live, R"({"tts":{"format":""}})", ""},
      {"unknown format", &live, R"({"tts":{"format":"ogg"}})", "tts.format"},
      {"noise scale limits", &live, R"({"tts":{"piper":{"noise_scale":1}}})", ""},
      {"noise scale past", &live, R"({"tts":{"piper":{"noise_scale":1.01}}})", "tts.piper.noise_scale"},
      {"length scale zero", &live, R"({"tts":{"piper":{"length_scale":0}}})", "tts.piper.length_scale"},
      {"negative silence", &live, R"({"tts":{"piper":{"sentence_silence":-0.1}}})", "tts.piper.sentence_silence"},
      {"empty kokoro lang", &live, R"({"tts":{"kokoro":{"lang":""}}})", "tts.kokoro.lang"},
      {"moss backend", &live, R"({"tts":{"moss_nano":{"backend":"tf"}}})", "tts.moss_nano.backend"},
      {"switch to piper without model", &live, R"({"tts":{"engine":"piper"}})", ""},
      {"piper still without model", &piperLive, R"({"chat":{"page_size":5}})", "tts.piper.model_path",
       "tts.piper.model_path is required when tts.engine is \"piper\""},
      {"piper model given", &piperLive, R"({"tts":{"piper":{"model_path":"/m.onnx"}}})", ""},
      {"switch to api without url", &live, R"({"summarize":{"backend":"api"}})", ""},
      {"api still without url", &apiLive, R"({"summarize":{"backend":"api"}})", "summarize.api.base_url"},
      {"unknown default agent", &live, R"({"default_agent":"kimi"})", "default_agent",
       "default_agent \"kimi\" not found (available: claude, codex)"},
      {"empty default agent", &live, R"({"default_agent":""})", ""},
      {"unknown summarize backend", &live, R"({"summarize":{"backend":"kimi"}})", "summarize.backend"},
      {"api format", &live, R"({"summarize":{"api":{"format":"gemini"}}})", "summarize.api.format"},
      {"masked summarize key", &live, R"({"summarize":{"api":{"key":"sk-a***nop"}}})", "summarize.api.key"},
      {"masked short key", &live, R"({"rag":{"api_key":"****"}})", "rag.api_key"},
      {"masked search key form", &live, R"({"rag":{"api_key":"abcd***xyz"}})", "rag.api_key"},
      {"negative chat limit", &live, R"({"chat":{"system_prompt_interval":-1}})", "chat.system_prompt_interval",
       "chat.system_prompt_interval must be non-negative"},
      {"zero sessions", &live, R"({"session":{"max_count":0}})", ""},
      {"zero recent projects", &live, R"({"recent_projects":{"max_count":0}})", "recent_projects.max_count"},
      {"negative upload files", &live, R"({"upload":{"max_files":-1}})", "upload.max_files"},
      {"idle timeout duration", &live, R"({"terminal":{"idle_timeout":"30m"}})", ""},
      {"idle timeout never", &live, R"({"terminal":{"idle_timeout":"0"}})", ""},
      {"idle timeout not a duration", &live, R"({"terminal":{"idle_timeout":"soon"}})", "terminal.idle_timeout"},
      {"ssh port past the range", &live, R"({"port_forward":{"port":65536}})", "port_forward.port"},
  };
  for (const auto& c : cases) {
    auto p = handler::CheckPatch(Json::parse(c.patch), *c.live, agents);
    if (c.field.empty()) {
      EXPECT_FALSE(p) << c.name << ": " << (p ? p->message : "");
      continue;
    }
    // Must be an ASSERT, because the lines after it dereference p.
    ASSERT_TRUE(p) << c.name;
    EXPECT_EQ(p->error, "invalid_value") << c.name;
    EXPECT_EQ(p->field, c.field) << c.name;
    if (!c.message.empty()) EXPECT_EQ(p->message, c.message) << c.name;
  }
}

// The patch writes page_size as 12.0, and both the config and the file text must end up with the
// integer 12, while 1.25 and 0.5 stay fractions. The empty default_agent is a value like others
// and has to survive into the file.
TEST(ConfigPatch, ApplyCopiesValuesAndTheFileGetsIntegers) {
  model::Config c;
  c.Chat.PageSize = 20;
  c.RAG.Model = "old";
  Json patch = Json::parse(
      R"({"chat":{"page_size":12.0},"tts":{"speed":1.25,"piper":{"noise_scale":0.5}},"rag":{"model":"m2"},"default_agent":""})");
  handler::ApplyPatch(c, patch);
  EXPECT_EQ(c.Chat.PageSize, 12);
  EXPECT_DOUBLE_EQ(c.TTS.Speed, 1.25);
  EXPECT_DOUBLE_EQ(c.TTS.Piper.NoiseScale, 0.5);
  EXPECT_EQ(c.RAG.Model, "m2");
  EXPECT_EQ(c.DefaultAgent, "");
  // Comparing the dumped text also pins the key order, which follows the patch.
  EXPECT_EQ(handler::PatchForFile(patch).dump(),
            R"({"chat":{"page_size":12},"tts":{"speed":1.25,"piper":{"noise_scale":0.5}},"rag":{"model":"m2"},"default_agent":""})");
  // A default-constructed Json is null; it must turn into an empty object, not the text "null".
  EXPECT_EQ(handler::PatchForFile(Json()).dump(), "{}");
}

// Of the four names chat.page_size is dropped, and the other three come back alphabetically
// whatever order they went in.
TEST(ConfigPatch, ColdFieldsAreSorted) {
  EXPECT_EQ(handler::ColdFields({"rag.model", "chat.page_size", "port_forward.enabled", "rag.base_url"}),
            (std::vector<std::string>{"port_forward.enabled", "rag.base_url", "rag.model"}));
  EXPECT_TRUE(handler::ColdFields({"tts.engine", "summarize.api.key"}).empty());
}

// Both keys carry "secret" in the middle, the part that masking removes: "rag-secret-key" becomes
// "rag-" + "***" + "key".
TEST(ConfigPatch, ViewMasksKeysAndShowsOnlyTheEngineBlock) {
  model::Config c;
  c.TTS.Engine = "kokoro";
  c.TTS.Kokoro.Lang = "en-us";
  c.TTS.Piper.ModelPath = "/piper";
  c.RAG.APIKey = "rag-secret-key";
  c.Summarize.Backend = "simple";
  c.Summarize.API.Key = "sum-secret-key";
  Json v = handler::ConfigView(c, true, "1.0");
  EXPECT_EQ(v["rag"]["api_key"], "rag-***key");
  // The api block is left out while the backend is "simple", even though a key is set in it.
  EXPECT_FALSE(v["summarize"].contains("api"));
  EXPECT_TRUE(v["tts"].contains("kokoro"));
  EXPECT_FALSE(v["tts"].contains("piper"));
  EXPECT_FALSE(v["chat"].contains("session_page_size"));
  c.Summarize.Backend = "api";
  c.TTS.Engine = "edge";
  v = handler::ConfigView(c, false, "1.0");
  EXPECT_EQ(v["summarize"]["api"]["key"], "sum-***key");
  // Kokoro.Lang is still set, but the block goes as soon as another engine is chosen.
  EXPECT_FALSE(v["tts"].contains("kokoro"));
  EXPECT_EQ(v["has_password"], false);
  // Searching the whole dump catches a key that leaks through a field not checked by name.
  EXPECT_EQ(v.dump().find("secret"), std::string::npos);
}

// The lower limit counts characters and the upper one bytes. "密码密a1" is 11 bytes but only 5
// characters, so it is too short, while 73 ASCII letters and digits are one byte too many. The NUL
// row splits its literal because "\01" would otherwise be read as one octal escape, and passes the
// length 9 because a plain C string would end at the NUL.
TEST(ConfigPatch, NewPasswordRules) {
  struct Case {
    std::string name, pw, code;
  } cases[] = {
      {"7 characters", "abcd123", "password_too_short"},
      {"8 characters", "abcd1234", ""},
      {"32 characters", std::string(31, 'a') + "1", ""},
      {"a long passphrase", "correct horse battery staple 2026 on a long walk", ""},
      {"72 bytes", std::string(71, 'a') + "1", ""},
      {"73 bytes", std::string(72, 'a') + "1", "password_too_long"},
      {"letters only", "abcdefgh", "password_no_letter_digit"},
      {"digits only", "12345678", "password_no_letter_digit"},
      {"six CJK characters, a letter and a digit", "密码密码密码a1", ""},
      {"CJK counts as characters, not bytes", "密码密a1", "password_too_short"},
      {"NUL inside", std::string("abcd\0" "1234", 9), "password_invalid"},
  };
  for (const auto& c : cases) EXPECT_EQ(handler::CheckNewPassword(c.pw).first, c.code) << c.name;
}

}  // namespace
