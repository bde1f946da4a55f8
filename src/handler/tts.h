// The speech routes: POST /api/tts/generate answers a cached audio file at
// once or starts (or joins) a speech job; GET /api/tts/stream/<job id>
// relays the job's phases and its result as server-sent events.
#pragma once

#include "handler/route.h"

namespace fl::speech {
class SpeechService;
}

namespace fl::handler {

struct TTSDeps {
  // Without it both routes answer 500 (nothing is served half-way).
  speech::SpeechService* Speech = nullptr;
};

// The body of a generate request is at most 1 MiB.
inline constexpr size_t kTTSBodyLimit = 1 << 20;

Routes TTSRoutes(TTSDeps deps);

}  // namespace fl::handler
