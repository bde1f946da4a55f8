// The factories: the tts and summarize sections of a configuration become
// the current speech engine, the speech summariser and the task summariser.
// They build new values and touch nothing shared; the App installs the
// results at start and again on every settings change. The engine and the
// speech summariser never fail (an unusable setting falls back to the
// online engine or the simple summariser); the task summariser's error goes
// to the caller, which then runs without task summaries.
#pragma once

#include <memory>
#include <string>

#include "ai/factory.h"
#include "http/client.h"
#include "model/config.h"
#include "speech/edge.h"
#include "speech/engines.h"
#include "speech/summarizers.h"

namespace fl::speech {

struct FactoryDeps {
  const http::HttpClient* http = nullptr;  // required for the "api" summarisers
  ai::BackendDeps backends;
  EnginePlaces places;
  std::string dataDir;  // the agent summarisers' working folder
};

TextLimits LimitsOf(const model::Config& cfg);

SpeechProviderPtr NewTTSProvider(const model::Config& cfg, const FactoryDeps& deps);
std::shared_ptr<EdgeTTSProvider> NewEdgeTTSProvider(const model::Config& cfg);
std::shared_ptr<PiperProvider> NewPiperTTSProvider(const model::Config& cfg, const FactoryDeps& deps);
std::shared_ptr<KokoroProvider> NewKokoroTTSProvider(const model::Config& cfg, const FactoryDeps& deps);
std::shared_ptr<MossNanoProvider> NewMossNanoTTSProvider(const model::Config& cfg, const FactoryDeps& deps);

// At start-up ("api" without base_url is a configuration error that stops
// the server); on a settings change every problem falls back to the simple
// summariser with a warning.
enum class FactoryWhen { Startup, Reload };
Result<SummarizerPtr> NewTTSSummarizer(const model::Config& cfg, const FactoryDeps& deps, FactoryWhen when);

// Only for a non-empty summarize.backend.
Result<std::shared_ptr<TaskSummarizer>> InitTaskSummarizer(const model::Config& cfg, const FactoryDeps& deps);

// The agent a summarize.backend names: an agent id of the agents list (its
// kind, command and keys), else a backend kind; an error when neither
// builds a backend.
Result<AgentTurn> ResolveAgentTurn(const std::string& name, const FactoryDeps& deps);

}  // namespace fl::speech
