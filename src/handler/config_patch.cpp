/*
 * Turns a partial JSON object of settings into checked changes to a configuration record, and
 * renders that record back as JSON with its two API keys masked. One read-only table maps each
 * dotted key to its kind, its setter and whether it applies at once; the walking, checking,
 * applying and sorting steps share it. A patch goes through PatchLeaves first, which refuses
 * unknown keys, then CheckPatch, which weighs the values against the live configuration. Only then
 * is it fit for ApplyPatch, which changes the record, and PatchForFile, which prepares the same
 * patch for the file. ColdFields picks from the leaves of the first step those that wait for the
 * next start.
 */
#include "handler/config_patch.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

#include "core/duration.h"
#include "handler/helpers.h"

namespace fl::handler {

namespace {

using model::Config;

// Int and Float both accept a JSON number; they differ in that CheckPatch refuses a fraction for
// Int and PatchForFile rewrites an Int as an integer.
enum class Kind { Text, Int, Float, Flag };

// One row of the table. To make a setting patchable it needs a row here; a value rule beyond its
// kind goes into CheckPatch, and ConfigView must list it separately for the browser to see it.
struct Key {
  // The dotted path, one part per nesting level of the JSON object: "tts.piper.model_path" is the
  // model_path inside piper inside tts.
  const char* name;
  // Must agree with the type that set reads, since the kind is the guard that is tested before set
  // runs.
  Kind kind;
  bool hot;  // takes effect at once; else at the next start
  // Expects a value that already passed kindMatches: the JSON library throws when a value is read
  // as an incompatible type.
  std::function<void(Config&, const Json&)> set;
};

// Each macro expands to a lambda that writes one member of the record, so a row names the member
// path once and a misspelt path fails to compile.
#define FL_TEXT(path) [](Config& c, const Json& v) { c.path = v.get<std::string>(); }
// Reads through a double so that 12 and 12.0 both store 12. The cast is defined because CheckPatch
// has already limited the magnitude to 2^53, well inside int64_t.
#define FL_INT(path) [](Config& c, const Json& v) { c.path = static_cast<int64_t>(std::trunc(v.get<double>())); }
#define FL_FLOAT(path) [](Config& c, const Json& v) { c.path = v.get<double>(); }
#define FL_FLAG(path) [](Config& c, const Json& v) { c.path = v.get<bool>(); }

// The patchable settings, in the order they are applied.
const std::vector<Key>& keys() {
  // Built on the first call and never changed afterwards, which findKey relies on: it keeps
  // pointers to these elements. The third column is the hot flag; the rag and port_forward rows
  // are the ones that have it false.
  static const std::vector<Key> k = {
      {"default_agent", Kind::Text, true, FL_TEXT(DefaultAgent)},
      {"localhost_auth_exempt", Kind::Flag, true, FL_FLAG(LocalhostAuthExempt)},
      {"chat.initial_messages", Kind::Int, true, FL_INT(Chat.InitialMessages)},
      {"chat.page_size", Kind::Int, true, FL_INT(Chat.PageSize)},
      {"chat.system_prompt_interval", Kind::Int, true, FL_INT(Chat.SystemPromptInterval)},
      {"session.max_count", Kind::Int, true, FL_INT(Session.MaxCount)},
      {"recent_projects.max_count", Kind::Int, true, FL_INT(RecentProjects.MaxCount)},
      {"upload.max_size_mb", Kind::Int, true, FL_INT(Upload.MaxSizeMB)},
      {"upload.max_files", Kind::Int, true, FL_INT(Upload.MaxFiles)},
      {"terminal.enabled", Kind::Flag, true, FL_FLAG(Terminal.Enabled)},
      {"terminal.idle_timeout", Kind::Text, true, FL_TEXT(Terminal.IdleTimeout)},
      {"terminal.max_sessions", Kind::Int, true, FL_INT(Terminal.MaxSessions)},
      {"terminal.buffer_lines", Kind::Int, true, FL_INT(Terminal.BufferLines)},
      {"tts.engine", Kind::Text, true, FL_TEXT(TTS.Engine)},
      {"tts.tts_model", Kind::Text, true, FL_TEXT(TTS.TTSModel)},
      {"tts.format", Kind::Text, true, FL_TEXT(TTS.Format)},
      {"tts.speed", Kind::Float, true, FL_FLOAT(TTS.Speed)},
      {"tts.voice", Kind::Text, true, FL_TEXT(TTS.Voice)},
      {"tts.max_cache_files", Kind::Int, true, FL_INT(TTS.MaxCacheFiles)},
      {"tts.piper.model_path", Kind::Text, true, FL_TEXT(TTS.Piper.ModelPath)},
      {"tts.piper.noise_scale", Kind::Float, true, FL_FLOAT(TTS.Piper.NoiseScale)},
      {"tts.piper.length_scale", Kind::Float, true, FL_FLOAT(TTS.Piper.LengthScale)},
      {"tts.piper.sentence_silence", Kind::Float, true, FL_FLOAT(TTS.Piper.SentenceSilence)},
      {"tts.kokoro.model_path", Kind::Text, true, FL_TEXT(TTS.Kokoro.ModelPath)},
      {"tts.kokoro.voices_path", Kind::Text, true, FL_TEXT(TTS.Kokoro.VoicesPath)},
      {"tts.kokoro.lang", Kind::Text, true, FL_TEXT(TTS.Kokoro.Lang)},
      {"tts.moss_nano.model_dir", Kind::Text, true, FL_TEXT(TTS.MossNano.ModelDir)},
      {"tts.moss_nano.backend", Kind::Text, true, FL_TEXT(TTS.MossNano.Backend)},
      {"rag.base_url", Kind::Text, false, FL_TEXT(RAG.BaseURL)},
      {"rag.model", Kind::Text, false, FL_TEXT(RAG.Model)},
      {"rag.api_key", Kind::Text, false, FL_TEXT(RAG.APIKey)},
      {"rag.chunk_size", Kind::Int, false, FL_INT(RAG.ChunkSize)},
      {"rag.search_limit", Kind::Int, false, FL_INT(RAG.SearchLimit)},
      {"rag.search_pool_size", Kind::Int, false, FL_INT(RAG.SearchPoolSize)},
      {"rag.retention_days", Kind::Int, false, FL_INT(RAG.RetentionDays)},
      {"port_forward.enabled", Kind::Flag, false, FL_FLAG(PortForward.Enabled)},
      {"port_forward.port", Kind::Int, false, FL_INT(PortForward.Port)},
      {"summarize.backend", Kind::Text, true, FL_TEXT(Summarize.Backend)},
      {"summarize.model", Kind::Text, true, FL_TEXT(Summarize.Model)},
      {"summarize.api.base_url", Kind::Text, true, FL_TEXT(Summarize.API.BaseURL)},
      {"summarize.api.key", Kind::Text, true, FL_TEXT(Summarize.API.Key)},
      {"summarize.api.format", Kind::Text, true, FL_TEXT(Summarize.API.Format)},
  };
  return k;
}

#undef FL_TEXT
#undef FL_INT
#undef FL_FLOAT
#undef FL_FLAG

// Looks a dotted key up by exact match; nullptr means that it is not patchable. This is how a
// section name such as "tts", given a plain value instead of an object, gets refused.
const Key* findKey(const std::string& name) {
  // The index is filled once, under the language's thread-safe initialization of local statics, so
  // concurrent requests can share it.
  static const std::map<std::string, const Key*> byName = [] {
    std::map<std::string, const Key*> m;
    for (const auto& k : keys()) m[k.name] = &k;
    return m;
  }();
  auto it = byName.find(name);
  return it == byName.end() ? nullptr : it->second;
}

// Longest text a setting takes (a path, a URL, a key); past it the value is
// a mistake, not a setting.
constexpr size_t kMaxTextBytes = 4096;
// Integer settings must survive the trip through a double exactly.
constexpr double kMaxWhole = 9007199254740992.0;  // 2^53

// A list rather than a set, because the refusal message prints the names in this order.
const std::vector<std::string>& summarizeBackends() {
  static const std::vector<std::string> b = {"simple", "api",      "claude", "codebuddy", "opencode", "codex",
                                             "qoder",  "vecli",    "deepseek", "pi",      "mimo"};
  return b;
}

// The separator goes in front of an element once there is text before it, so {"a", "b"} with ", "
// gives "a, b" and an empty list gives "".
std::string join(const std::vector<std::string>& v, const std::string& sep) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : sep) + s;
  return out;
}

// The leaf at a dotted key, or nullptr.
const Json* leaf(const Json& patch, const std::string& dotted) {
  // Follows one name per round. For "tts.piper.model_path" start is 0, 4 and 10, which cuts out
  // "tts", "piper" and "model_path"; the last round finds no further dot.
  const Json* cur = &patch;
  size_t start = 0;
  while (true) {
    // A plain value where a section is expected counts as an absent key, and calling find by name
    // is meaningful only on an object.
    if (!cur->is_object()) return nullptr;
    size_t dot = dotted.find('.', start);
    auto it = cur->find(dotted.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (it == cur->end()) return nullptr;
    cur = &*it;
    // No dot left means that the part just found was the last one. The returned pointer refers
    // into the patch and is valid only as long as the patch is.
    if (dot == std::string::npos) return cur;
    start = dot + 1;
  }
}

// Empty when the key is absent or holds another type. After the kind pass of CheckPatch only
// absence remains, so the rules there can read "no value" as "the patch leaves this setting
// alone".
std::optional<std::string> text(const Json& patch, const std::string& key) {
  const Json* v = leaf(patch, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// The counterpart of text for numbers: integers and fractions alike arrive as a double, which lets
// one comparison serve both kinds.
std::optional<double> number(const Json& patch, const std::string& key) {
  const Json* v = leaf(patch, key);
  if (v && v->is_number()) return v->get<double>();
  return std::nullopt;
}

// An Int passes here with a fraction too; whether it is whole is decided in CheckPatch, which can
// then give the more exact message.
bool kindMatches(Kind k, const Json& v) {
  switch (k) {
    case Kind::Text: return v.is_string();
    case Kind::Int:
    case Kind::Float: return v.is_number();
    case Kind::Flag: return v.is_boolean();
  }
  return false;
}

// The words complete the sentence "<key> must be ...", hence the article inside them.
const char* kindName(Kind k) {
  switch (k) {
    case Kind::Text: return "a text";
    case Kind::Int: return "a whole number";
    case Kind::Float: return "a number";
    case Kind::Flag: return "true or false";
  }
  return "";
}

// Calls fn for every leaf. No setting lies deeper than three levels: an
// object below that is handed over as a leaf (and refused as a key), so a
// deeply nested body cannot exhaust the stack.
void walk(const Json& node, const std::string& prefix, const std::function<void(const std::string&, const Json&)>& fn,
          int depth = 0) {
  for (auto it = node.begin(); it != node.end(); ++it) {
    // The top level has no prefix, so its keys stand alone; below it they are chained, "tts" then
    // "tts.piper" then "tts.piper.voice".
    std::string key = prefix.empty() ? it.key() : prefix + "." + it.key();
    // An empty object is descended into as well and yields no leaf, so {"chat": {}} is a patch
    // that changes nothing. Arrays are not objects and are handed over whole.
    if (it->is_object() && depth < 3) walk(*it, key, fn, depth + 1);
    else fn(key, *it);
  }
}

}  // namespace

// Used by ConfigView for both API keys, so the full values do not enter the answer.
std::string MaskSecret(const std::string& key) {
  if (key.empty()) return "";
  if (key.size() < 8) return "****";
  // At 8 bytes or more the first 4 and the last 3 cannot overlap. "abcdefghijkl" becomes
  // "abcd***jkl".
  return key.substr(0, 4) + "***" + key.substr(key.size() - 3);
}

// Builds the answer from the record alone, apart from the version and the password flag. The
// password itself is represented only by that flag.
Json ConfigView(const Config& c, bool hasPassword, const std::string& version) {
  Json tts = {{"engine", c.TTS.Engine},   {"tts_model", c.TTS.TTSModel}, {"format", c.TTS.Format},
              {"speed", c.TTS.Speed},     {"voice", c.TTS.Voice},        {"max_cache_files", c.TTS.MaxCacheFiles}};
  // Only the section of the engine in use is included; with any other engine the answer has no
  // such section, although the record may still hold values for it.
  if (c.TTS.Engine == "piper") {
    tts["piper"] = {{"model_path", c.TTS.Piper.ModelPath},
                    {"noise_scale", c.TTS.Piper.NoiseScale},
                    {"length_scale", c.TTS.Piper.LengthScale},
                    {"sentence_silence", c.TTS.Piper.SentenceSilence}};
  } else if (c.TTS.Engine == "kokoro") {
    tts["kokoro"] = {{"model_path", c.TTS.Kokoro.ModelPath},
                     {"voices_path", c.TTS.Kokoro.VoicesPath},
                     {"lang", c.TTS.Kokoro.Lang}};
  } else if (c.TTS.Engine == "moss-nano") {
    tts["moss_nano"] = {{"model_dir", c.TTS.MossNano.ModelDir}, {"backend", c.TTS.MossNano.Backend}};
  }
  Json summarize = {{"backend", c.Summarize.Backend}, {"model", c.Summarize.Model}};
  // As with the engines, the api section appears only while that backend is selected, and its key
  // goes out masked.
  if (c.Summarize.Backend == "api") {
    summarize["api"] = {{"base_url", c.Summarize.API.BaseURL},
                        {"key", MaskSecret(c.Summarize.API.Key)},
                        {"format", c.Summarize.API.Format}};
  }
  return Json{
      {"version", version},
      {"has_password", hasPassword},
      {"localhost_auth_exempt", c.LocalhostAuthExempt},
      {"default_agent", c.DefaultAgent},
      {"chat",
       {{"initial_messages", c.Chat.InitialMessages},
        {"page_size", c.Chat.PageSize},
        {"system_prompt_interval", c.Chat.SystemPromptInterval}}},
      {"session", {{"max_count", c.Session.MaxCount}}},
      {"recent_projects", {{"max_count", c.RecentProjects.MaxCount}}},
      {"upload", {{"max_size_mb", c.Upload.MaxSizeMB}, {"max_files", c.Upload.MaxFiles}}},
      {"terminal",
       {{"enabled", c.Terminal.Enabled},
        {"idle_timeout", c.Terminal.IdleTimeout},
        {"max_sessions", c.Terminal.MaxSessions},
        {"buffer_lines", c.Terminal.BufferLines}}},
      {"tts", tts},
      {"rag",
       {{"base_url", c.RAG.BaseURL},
        {"model", c.RAG.Model},
        {"api_key", MaskSecret(c.RAG.APIKey)},
        {"chunk_size", c.RAG.ChunkSize},
        {"search_limit", c.RAG.SearchLimit},
        {"search_pool_size", c.RAG.SearchPoolSize},
        {"retention_days", c.RAG.RetentionDays}}},
      {"port_forward", {{"enabled", c.PortForward.Enabled}, {"port", c.PortForward.Port}}},
      {"summarize", summarize},
  };
}

// Runs before the live configuration is needed, so it can refuse a patch without the lock. A null
// patch is an empty one and gives an empty list.
Result<std::vector<std::string>> PatchLeaves(const Json& patch, PatchProblem* problem) {
  std::vector<std::string> out;
  if (patch.is_null()) return out;
  std::string bad;
  walk(patch, "", [&](const std::string& key, const Json&) {
    // The walk cannot be stopped early, so after the first refused key the remaining leaves are
    // passed over and that first key is the one reported.
    if (!bad.empty()) return;
    if (findKey(key)) out.push_back(key);
    else bad = key;
  });
  if (bad.empty()) return out;
  std::string msg = "field '" + bad + "' is not allowed";
  // The caller may pass null when the message in the returned error is enough.
  if (problem) *problem = {"forbidden_field", msg, bad};
  return Err(msg);
}

// Expects null or an object whose keys PatchLeaves has accepted. The kinds are checked first, then
// the single values and the rules that combine the patch with live; the first problem found is
// returned and nothing is modified.
std::optional<PatchProblem> CheckPatch(const Json& patch, const Config& live,
                                       const std::optional<std::vector<std::string>>& agentIDs) {
  auto bad = [](const std::string& field, std::string msg) {
    return std::optional<PatchProblem>(PatchProblem{"invalid_value", std::move(msg), field});
  };
  if (patch.is_null()) return std::nullopt;

  // Every leaf is of its setting's kind: a value of another type would be
  // skipped live but written into the file, where the next start could not
  // read it.
  std::optional<PatchProblem> kindProblem;
  walk(patch, "", [&](const std::string& key, const Json& v) {
    const Key* k = findKey(key);
    // Keeps the first problem, and skips unknown keys because refusing them is the job of
    // PatchLeaves.
    if (kindProblem || !k) return;
    if (!kindMatches(k->kind, v)) {
      kindProblem = bad(key, key + " must be " + kindName(k->kind));
    } else if (k->kind == Kind::Text) {
      // Borrows the string inside the patch, so a long text is measured without being copied.
      const auto& s = v.get_ref<const std::string&>();
      if (s.size() > kMaxTextBytes)
        kindProblem = bad(key, key + " must be at most " + std::to_string(kMaxTextBytes) + " bytes");
      else if (s.find('\0') != std::string::npos)
        kindProblem = bad(key, key + " must not contain a NUL character");
    } else if (k->kind != Kind::Flag) {
      double d = v.get<double>();
      // The bound comes before the whole-number test and applies to Float settings as well.
      if (!std::isfinite(d) || std::fabs(d) > kMaxWhole)
        kindProblem = bad(key, key + " is out of range");
      // A fraction is refused rather than cut: the answer would report a
      // value that was never applied, and the file must hold a whole number
      // for the next start to read it.
      else if (k->kind == Kind::Int && d != std::trunc(d))
        kindProblem = bad(key, key + " must be a whole number");
    }
  });
  if (kindProblem) return kindProblem;

  auto inSet = [](const std::set<std::string>& s, const std::string& v) { return s.count(v) > 0; };
  if (auto v = text(patch, "tts.engine"); v && !inSet(ValidTTSEngines(), *v))
    return bad("tts.engine", "tts.engine must be one of: edge,piper,kokoro,moss-nano");
  // An empty format is accepted here, unlike a non-empty one outside the set.
  if (auto v = text(patch, "tts.format"); v && !v->empty() && !inSet(ValidAudioFormats(), *v))
    return bad("tts.format", "tts.format must be one of: mp3,wav,pcm");
  // Both ends are allowed: 0.5 and 3 pass, 0.49 and 3.01 do not.
  if (auto v = number(patch, "tts.speed"); v && (*v < 0.5 || *v > 3))
    return bad("tts.speed", "tts.speed must be between 0.5 and 3.0");
  if (auto v = number(patch, "tts.piper.noise_scale"); v && (*v < 0 || *v > 1))
    return bad("tts.piper.noise_scale", "tts.piper.noise_scale must be between 0 and 1");
  // Zero is refused here, while sentence_silence below accepts it.
  if (auto v = number(patch, "tts.piper.length_scale"); v && *v <= 0)
    return bad("tts.piper.length_scale", "tts.piper.length_scale must be positive");
  if (auto v = number(patch, "tts.piper.sentence_silence"); v && *v < 0)
    return bad("tts.piper.sentence_silence", "tts.piper.sentence_silence must be non-negative");
  if (auto v = text(patch, "tts.kokoro.lang"); v && v->empty())
    return bad("tts.kokoro.lang", "tts.kokoro.lang must not be empty");
  if (auto v = text(patch, "tts.moss_nano.backend"); v && !inSet(ValidLocalEngineBackends(), *v))
    return bad("tts.moss_nano.backend", "tts.moss_nano.backend must be one of: onnx,pytorch");

  // The value the setting would have after the patch: the patch's own text if it has one, even an
  // empty one, otherwise the live one.
  auto effective = [&](const std::string& key, const std::string& liveValue) {
    return text(patch, key).value_or(liveValue);
  };
  // A patch that switches the backend (or the engine) is let through even
  // when the new one still lacks its settings: the page sends the switch
  // and the fields in separate steps.
  std::string backend = effective("summarize.backend", live.Summarize.Backend);
  // With live on "simple", a patch that only sets the backend to "api" passes without a URL. With
  // live already on "api", a patch that empties the URL is refused. The test looks at the combined
  // result, so it also applies to a patch that mentions neither key.
  if (backend == "api" && live.Summarize.Backend == "api" &&
      effective("summarize.api.base_url", live.Summarize.API.BaseURL).empty())
    return bad("summarize.api.base_url", "summarize.api.base_url is required when summarize.backend is \"api\"");
  std::string engine = effective("tts.engine", live.TTS.Engine);
  // True when the patch leaves the engine out or repeats the live one. Only then must the model
  // files be named; a real switch from "piper" to "kokoro" skips this block.
  if (engine == live.TTS.Engine) {
    if (engine == "piper" && effective("tts.piper.model_path", live.TTS.Piper.ModelPath).empty())
      return bad("tts.piper.model_path", "tts.piper.model_path is required when tts.engine is \"piper\"");
    if (engine == "kokoro" && effective("tts.kokoro.model_path", live.TTS.Kokoro.ModelPath).empty())
      return bad("tts.kokoro.model_path", "tts.kokoro.model_path is required when tts.engine is \"kokoro\"");
    if (engine == "kokoro" && effective("tts.kokoro.voices_path", live.TTS.Kokoro.VoicesPath).empty())
      return bad("tts.kokoro.voices_path", "tts.kokoro.voices_path is required when tts.engine is \"kokoro\"");
  }
  // No list at all skips the test, but an empty list does not: it refuses every non-empty name. An
  // empty name is accepted in both cases.
  if (auto v = text(patch, "default_agent"); v && !v->empty() && agentIDs &&
                                              std::find(agentIDs->begin(), agentIDs->end(), *v) == agentIDs->end())
    return bad("default_agent", "default_agent \"" + *v + "\" not found (available: " + join(*agentIDs, ", ") + ")");
  if (auto v = text(patch, "summarize.backend"); v && !v->empty() &&
                                                  std::find(summarizeBackends().begin(), summarizeBackends().end(),
                                                            *v) == summarizeBackends().end())
    return bad("summarize.backend", "summarize.backend must be one of: " + join(summarizeBackends(), ","));
  if (auto v = text(patch, "summarize.api.format"); v && !v->empty() && !inSet(ValidAPIFormats(), *v))
    return bad("summarize.api.format", "summarize.api.format must be one of: openai, anthropic");
  // A masked form sent back would replace the stored key with its mask.
  for (const char* key : {"summarize.api.key", "rag.api_key"}) {
    // Both shapes that MaskSecret gives a non-empty key contain three asterisks in a row, the
    // short "****" included. An empty string passes, so a key can still be cleared.
    if (auto v = text(patch, key); v && v->find("***") != std::string::npos)
      return bad(key, std::string(key) + " must not contain '***' — please provide the full key value");
  }
  for (const char* k : {"initial_messages", "page_size", "system_prompt_interval"}) {
    std::string key = std::string("chat.") + k;
    if (auto v = number(patch, key); v && *v < 0) return bad(key, "chat." + std::string(k) + " must be non-negative");
  }
  if (auto v = number(patch, "session.max_count"); v && *v < 0)
    return bad("session.max_count", "session.max_count must be non-negative");
  // At least one here, where the neighbouring counts accept zero.
  if (auto v = number(patch, "recent_projects.max_count"); v && *v < 1)
    return bad("recent_projects.max_count", "recent_projects.max_count must be at least 1");
  if (auto v = number(patch, "upload.max_size_mb"); v && *v < 0)
    return bad("upload.max_size_mb", "upload.max_size_mb must be non-negative");
  if (auto v = number(patch, "upload.max_files"); v && *v < 0)
    return bad("upload.max_files", "upload.max_files must be non-negative");
  // The terminal reads a text it cannot parse as "never idle": say so now
  // instead of silently keeping shells forever.
  if (auto v = text(patch, "terminal.idle_timeout"); v && !v->empty() && *v != "0" && !ParseDuration(*v))
    return bad("terminal.idle_timeout", "terminal.idle_timeout must be a duration such as 30m or 1h");
  // Zero is accepted along with the whole range of port numbers.
  if (auto v = number(patch, "port_forward.port"); v && (*v < 0 || *v > 65535))
    return bad("port_forward.port", "port_forward.port must be between 0 and 65535");
  return std::nullopt;
}

// Goes through the table rather than the patch, so the order of the patch's keys has no influence,
// and settings it does not mention keep their value in c.
void ApplyPatch(Config& c, const Json& patch) {
  if (patch.is_null()) return;
  for (const auto& k : keys()) {
    const Json* v = leaf(patch, k.name);
    // Guards the setter, which would throw on another type; a mismatched value is passed over
    // silently, which is why CheckPatch has to refuse it beforehand.
    if (v && kindMatches(k.kind, *v)) k.set(c, *v);
  }
}

// Works on a copy and replaces only the integer leaves in it. Null becomes an empty object, so the
// caller always has an object to merge.
Json PatchForFile(const Json& patch) {
  Json out = patch;
  if (out.is_null()) return Json::object();
  // Walks the original while writing into the copy, so the iteration is not disturbed by the
  // assignments.
  walk(patch, "", [&](const std::string& key, const Json& v) {
    const Key* k = findKey(key);
    if (!k || k->kind != Kind::Int || !v.is_number()) return;
    Json* cur = &out;
    size_t start = 0;
    // Steps down to the object that holds the leaf. For "upload.max_files" the dot is at 6, so cur
    // moves to "upload" and start to 7; what remains, "max_files", is the name assigned after the
    // loop.
    for (size_t dot; (dot = key.find('.', start)) != std::string::npos; start = dot + 1)
      cur = &(*cur)[key.substr(start, dot - start)];
    (*cur)[key.substr(start)] = static_cast<int64_t>(std::trunc(v.get<double>()));
  });
  return out;
}

// Takes the list from PatchLeaves. From "rag.model", "chat.page_size" and "port_forward.port" it
// returns "port_forward.port" and "rag.model"; the patch route reports that a restart is needed
// when the result is not empty.
std::vector<std::string> ColdFields(const std::vector<std::string>& leaves) {
  std::vector<std::string> out;
  for (const auto& l : leaves)
    if (const Key* k = findKey(l); k && !k->hot) out.push_back(l);
  // Makes the answer independent of the order in which the patch listed its keys.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace fl::handler
