// The online read-aloud engine: the text goes as SSML to the read-aloud
// service over a secure WebSocket and the MP3 audio of its binary frames is
// written to the output file. The service's host, client token, browser
// origin and a CA file for its certificate are settings (tts.edge.*); the
// certificate is always verified.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "speech/engines.h"

namespace fl::speech {

struct EdgeSettings {
  std::string Voice = "zh-CN-XiaoxiaoNeural";
  std::string Rate = "+0%";
  std::string Host;         // host[:port] of the service
  std::string ClientToken;  // 32 upper-case hex characters
  std::string Origin;       // sent as Origin; "" sends none
  std::string CAFile;       // trust these certificates instead of the system store
};

extern const char* const kEdgeBrowserVersion;

class EdgeTTSProvider : public SpeechProvider {
 public:
  using WallClock = std::function<std::chrono::system_clock::time_point()>;
  explicit EdgeTTSProvider(EdgeSettings s, WallClock now = nullptr);
  Status Synthesize(const ContextPtr& ctx, const std::string& text, const std::string& outPath,
                    const std::string& language) const override;
  std::string Kind() const override { return "edge"; }
  bool Configured() const override { return !s_.Host.empty() && !s_.ClientToken.empty(); }
  std::vector<std::pair<std::string, std::string>> Describe() const override {
    return {{"voice", s_.Voice}, {"rate", s_.Rate}};
  }
  const EdgeSettings& Settings() const { return s_; }

 private:
  Status exchange(const ContextPtr& ctx, const std::string& ssml, std::FILE* out) const;
  EdgeSettings s_;
  WallClock now_;
};

// The exchange's pieces, exposed for tests.
std::string BuildSSML(const std::string& voice, const std::string& rate, const std::string& text);
std::string RemoveIncompatibleChars(std::string text);
// "Thu Dec 17 2026 20:03:25 GMT+0000 (UTC)".
std::string TimestampText(std::chrono::system_clock::time_point t);
// 64 upper-case hex characters: SHA-256 over the clock's 5-minute window
// (100 ns ticks since 1601, as decimal text) followed by the client token.
std::string AccessDigest(const std::string& token, std::chrono::system_clock::time_point t);
// The audio part of a binary frame ("" when the frame holds none).
std::string_view AudioOfFrame(std::string_view frame);

}  // namespace fl::speech
