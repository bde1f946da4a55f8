/*
 * Turns the tts and summarize settings into engine and summariser objects. Each engine builder
 * starts from a settings struct with its own defaults and overrides a field only where the
 * configuration holds a usable value, apart from the Edge connection fields and the resolved model
 * paths. For summaries, the backend name picks the simple stripper, an HTTP chat service or an
 * agent, and both summariser factories share LimitsOf, httpSummarizer and ResolveAgentTurn to get
 * there. They differ in how they fail: the speech one mostly falls back to simple, the task one
 * returns the error.
 */
#include "speech/factory.h"

#include "log/log.h"
#include "model/agent.h"

namespace fl::speech {

TextLimits LimitsOf(const model::Config& cfg) {
  TextLimits l;
  // Zero and negative values count as unset and leave the default of TextLimits in place.
  if (cfg.TTS.InlineCodeMaxLen >= 1) l.inlineCodeMaxLen = cfg.TTS.InlineCodeMaxLen;
  if (cfg.TTS.MaxSummarizeRunes >= 1) l.maxSummarizeRunes = cfg.TTS.MaxSummarizeRunes;
  return l;
}

std::shared_ptr<EdgeTTSProvider> NewEdgeTTSProvider(const model::Config& cfg) {
  EdgeSettings s;
  const auto& t = cfg.TTS;
  if (!t.Voice.empty()) s.Voice = t.Voice;
  if (t.Speed > 0) {
    // Speed is a factor, Rate a signed percentage: 1.5 gives "+50%" and 0.75 gives "-25%". The
    // plus sign has to be added by hand, while to_string supplies the minus. A change under one
    // percent, such as 1.004, truncates to 0 and leaves the default Rate.
    int n = int((t.Speed - 1) * 100);  // truncated toward zero
    if (n > 0) s.Rate = "+" + std::to_string(n) + "%";
    else if (n < 0) s.Rate = std::to_string(n) + "%";
  }
  // These four are copied even when empty, unlike Voice and Rate above.
  s.Host = t.Edge.Host;
  s.ClientToken = t.Edge.ClientToken;
  s.Origin = t.Edge.Origin;
  s.CAFile = t.Edge.CAFile;
  return std::make_shared<EdgeTTSProvider>(std::move(s));
}

std::shared_ptr<PiperProvider> NewPiperTTSProvider(const model::Config& cfg, const FactoryDeps& deps) {
  const auto& t = cfg.TTS;
  PiperSettings s;
  s.ModelPath = ResolveModelPath(deps.places.binaryDir, t.Piper.ModelPath, t.Voice);
  if (t.Piper.NoiseScale > 0) s.NoiseScale = t.Piper.NoiseScale;
  // A length scale stretches the speech, so it is the reciprocal of the speed: Speed 2 gives 0.5.
  // An explicit LengthScale wins over Speed, and the test for a positive Speed also keeps the
  // division away from zero.
  if (t.Piper.LengthScale > 0) s.LengthScale = t.Piper.LengthScale;
  else if (t.Speed > 0) s.LengthScale = 1 / t.Speed;
  if (t.Piper.SentenceSilence > 0) s.SentenceSilence = t.Piper.SentenceSilence;
  return std::make_shared<PiperProvider>(deps.places, std::move(s));
}

std::shared_ptr<KokoroProvider> NewKokoroTTSProvider(const model::Config& cfg, const FactoryDeps& deps) {
  const auto& t = cfg.TTS;
  KokoroSettings s;
  if (!t.Voice.empty()) s.Voice = t.Voice;
  if (t.Speed > 0) s.Speed = t.Speed;
  if (!t.Kokoro.Lang.empty()) s.Lang = t.Kokoro.Lang;
  // Both paths come from one call and are assigned together, so the model and its voices file are
  // resolved as a pair.
  std::tie(s.ModelPath, s.VoicesPath) = ResolveKokoroPaths(deps.places.binaryDir, t.Kokoro.ModelPath, t.Kokoro.VoicesPath);
  return std::make_shared<KokoroProvider>(deps.places, std::move(s));
}

std::shared_ptr<MossNanoProvider> NewMossNanoTTSProvider(const model::Config& cfg, const FactoryDeps& deps) {
  const auto& t = cfg.TTS;
  MossNanoSettings s;
  if (!t.MossNano.Backend.empty()) s.Backend = t.MossNano.Backend;
  s.ModelDir = ResolveMossNanoModelDir(deps.places.binaryDir, t.MossNano.ModelDir);
  if (!t.Voice.empty()) s.Voice = t.Voice;
  return std::make_shared<MossNanoProvider>(deps.places, std::move(s));
}

SpeechProviderPtr NewTTSProvider(const model::Config& cfg, const FactoryDeps& deps) {
  const std::string& e = cfg.TTS.Engine;
  if (e == "piper") return NewPiperTTSProvider(cfg, deps);
  if (e == "kokoro") return NewKokoroTTSProvider(cfg, deps);
  if (e == "moss-nano") return NewMossNanoTTSProvider(cfg, deps);
  // An empty or unknown engine name ends here too, so a mistyped name gives the online engine and
  // no error.
  return NewEdgeTTSProvider(cfg);
}

Result<AgentTurn> ResolveAgentTurn(const std::string& name, const FactoryDeps& deps) {
  AgentTurn turn;
  turn.name = name;
  turn.workDir = deps.dataDir;
  // Copied so that the closures below hold their own dependencies and do not refer to deps, which
  // may be gone when a summary runs.
  ai::BackendDeps b = deps.backends;
  if (auto agent = model::LookupAgent(name)) {
    // Plain copies for the closure, which outlives the looked-up agent. Every call of newBackend
    // builds a new backend from them.
    std::string kind = agent->Backend, id = agent->ID;
    turn.command = agent->Command;
    turn.agentID = id;
    // Summaries run the agent's command-line form: one short turn, no
    // protocol connection kept for it.
    turn.newBackend = [kind, id, b] { return ai::NewBackendForAgentWithTransport(kind, id, "cli", b); };
  } else {
    // A name that is not in the agents list is tried as a backend kind; command and agentID then
    // stay at their defaults.
    turn.newBackend = [name, b] { return ai::NewBackend(name, b); };
  }
  // A name that builds no backend is refused now, not at the first summary.
  if (auto probe = turn.newBackend(); !probe) return Err(probe.error());
  return turn;
}

namespace {

// Dereferences deps.http without a test, so a caller must first check that it is not null, as both
// callers do together with the base URL.
std::shared_ptr<ChatModelSummarizer> httpSummarizer(const model::Config& cfg, const FactoryDeps& deps) {
  const auto& api = cfg.Summarize.API;
  ChatServiceOptions o;
  o.baseURL = api.BaseURL;
  o.key = api.Key;
  o.model = cfg.Summarize.Model;
  o.limits = LimitsOf(cfg);
  // Any other format, the empty one included, gets the OpenAI style.
  if (api.Format == "anthropic") return std::make_shared<AnthropicSummarizer>(*deps.http, std::move(o));
  return std::make_shared<OpenAISummarizer>(*deps.http, std::move(o));
}

}  // namespace

// The one error this returns is an "api" backend without its base URL or client at start-up. All
// other paths give a working object, if need be the simple one.
Result<SummarizerPtr> NewTTSSummarizer(const model::Config& cfg, const FactoryDeps& deps, FactoryWhen when) {
  const auto& sc = cfg.Summarize;
  TextLimits limits = LimitsOf(cfg);
  auto simple = [&]() -> SummarizerPtr { return std::make_shared<SimpleSummarizer>(limits); };
  const char* prefix = when == FactoryWhen::Reload ? "hot-reload: " : "";
  if (sc.Backend.empty() || sc.Backend == "simple") {
    if (when == FactoryWhen::Startup) log::Info("tts summarizer configured", {{"backend", "simple"}});
    return simple();
  }
  if (sc.Backend == "api") {
    // A null client is handled like an empty URL because httpSummarizer needs both.
    if (sc.API.BaseURL.empty() || !deps.http) {
      if (when == FactoryWhen::Startup) {
        log::Error("summarize.backend is \"api\" but base_url is not configured");
        return Err("summarize.backend is \"api\" but summarize.api.base_url is not configured");
      }
      log::Warn("hot-reload: summarize.backend is \"api\" but base_url is empty, falling back to simple");
      return simple();
    }
    auto s = httpSummarizer(cfg, deps);
    if (when == FactoryWhen::Startup)
      log::Info("tts summarizer configured", {{"backend", "api"}, {"format", s->Style()}, {"model", s->Model()}});
    return SummarizerPtr(s);
  }
  // Neither "simple" nor "api", so the value names an agent or a backend kind.
  auto turn = ResolveAgentTurn(sc.Backend, deps);
  if (!turn) {
    std::string err = "failed to create AI backend for summarization: " + turn.error();
    if (when == FactoryWhen::Startup)
      log::Error("failed to create AI backend summarizer, falling back to simple",
                 {{"backend", sc.Backend}, {"error", err}});
    else
      log::Warn(std::string(prefix) + "failed to create AI backend summarizer, falling back to simple",
                {{"backend", sc.Backend}, {"error", err}});
    // Reached at start-up as well as on reload: a missing agent does not stop the server, whereas
    // an incomplete "api" section does.
    return simple();
  }
  if (when == FactoryWhen::Startup)
    log::Info("tts summarizer configured", {{"backend", sc.Backend}, {"model", sc.Model}});
  return SummarizerPtr(std::make_shared<AIBackendSummarizer>(std::move(*turn), sc.Model, limits));
}

Result<std::shared_ptr<TaskSummarizer>> InitTaskSummarizer(const model::Config& cfg, const FactoryDeps& deps) {
  const auto& sc = cfg.Summarize;
  TextLimits limits = LimitsOf(cfg);
  if (sc.Backend == "simple") {
    SimpleSummarizer simple(limits);
    // The lambda takes its own copy of the local summariser, which is gone once this function
    // returns. It ignores the system prompt and the pass number, since stripping Markdown needs
    // neither.
    TTSPipeline p(
        [simple](const ContextPtr& c, const std::string& t, const std::string&, int) {
          return simple.Summarize(c, t, "");
        },
        kSpokenSummaryPrompt, true, limits);
    return TaskSummarizer::FromPipeline(std::move(p), limits);
  }
  if (sc.Backend == "api") {
    if (sc.API.BaseURL.empty() || !deps.http)
      return Err("summarize.backend is \"api\" but summarize.api.base_url is not configured");
    auto s = httpSummarizer(cfg, deps);
    // The pass function keeps its summariser alive.
    TTSPipeline p(
        [s](const ContextPtr& c, const std::string& t, const std::string& sys, int pass) {
          // Calls the single pass directly and so goes around the summariser's own pipeline with
          // its spoken-summary prompt. The request code is reused, but the system text comes from
          // this pipeline, which was given the task prompt.
          return s->DoSummarizePass(c, t, sys, pass);
        },
        kTaskSummaryPrompt, true, limits);
    return TaskSummarizer::FromPipeline(std::move(p), limits);
  }
  auto turn = ResolveAgentTurn(sc.Backend, deps);
  // No fallback here: the caller gets the error and decides.
  if (!turn) return Err("failed to create AI backend for task summarization: " + turn.error());
  return TaskSummarizer::FromAgent(std::move(*turn), sc.Model, limits);
}

}  // namespace fl::speech
