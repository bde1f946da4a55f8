// The speech engines: a SpeechProvider turns a text into an audio file at a
// given path. Three are local programs started once per job (Piper, the
// Kokoro script under the local virtual environment's Python, MOSS-TTS-Nano)
// through the one child-process wrapper: argument lists, never a shell; the
// text goes on standard input or in a temporary file, never on a command
// line; the program's process group is killed when the job's context ends.
// The fourth, the online read-aloud engine, is in edge.h.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "platform/process.h"

namespace fl::speech {

class SpeechProvider {
 public:
  virtual ~SpeechProvider() = default;
  // Writes the audio file at outPath. The language is not used by any
  // engine (the voice or model decides it).
  virtual Status Synthesize(const ContextPtr& ctx, const std::string& text, const std::string& outPath,
                            const std::string& language) const = 0;
  // "edge", "piper", "kokoro", "moss-nano".
  virtual std::string Kind() const = 0;
  // The engine's values, for the start-up log.
  virtual std::vector<std::pair<std::string, std::string>> Describe() const = 0;
  // False when the engine lacks settings it cannot work without, so a
  // request is refused at once instead of starting a job that must fail.
  virtual bool Configured() const { return true; }
};
using SpeechProviderPtr = std::shared_ptr<const SpeechProvider>;

// ".wav" for the local engines, ".mp3" for the online one.
std::string AudioExtension(const SpeechProvider& p);

// Where the local engines are found: the executable's folder (its
// ".venv/bin", "models" and "scripts" folders) and the guard program their
// children run under (empty: unguarded).
struct EnginePlaces {
  std::string binaryDir;
  std::string guardProgram;
};

// Shortest decimal text that reads back as the same double (1, 0.2, 0.667).
std::string FormatFloat(double v);

enum class TextSource { Stdin = 0, File = 1 };

struct SynthesizeOptions {
  std::string BinaryName;
  std::string RelativePath;  // below the executable's folder; may be empty
  // (program path, text or text-file path, output path, language) -> args.
  std::function<std::vector<std::string>(const std::string&, const std::string&, const std::string&,
                                         const std::string&)>
      ExtraArgs;
  TextSource Source = TextSource::Stdin;
  std::vector<std::string> Env;  // extra "NAME=value" entries
  std::function<Status()> Validate;
  // May change the prepared command (program path, command).
  std::function<void(const std::string&, platform::Command&)> PostResolve;
  std::string LogName;
};

// The generic runner of a local engine program.
class CLISpeechProvider : public SpeechProvider {
 public:
  CLISpeechProvider(EnginePlaces places, SynthesizeOptions opts) : places_(std::move(places)), opts_(std::move(opts)) {}
  Status Synthesize(const ContextPtr& ctx, const std::string& text, const std::string& outPath,
                    const std::string& language) const override;
  // The program as it will be started (see the lookup order in engines.cpp).
  std::string ResolveProgram() const;

 protected:
  EnginePlaces places_;
  SynthesizeOptions opts_;
};

struct PiperSettings {
  std::string ModelPath;
  double NoiseScale = 0.667;
  double LengthScale = 1.0;
  double SentenceSilence = 0.2;
};
class PiperProvider : public CLISpeechProvider {
 public:
  PiperProvider(EnginePlaces places, PiperSettings s);
  std::string Kind() const override { return "piper"; }
  std::vector<std::pair<std::string, std::string>> Describe() const override;
  const PiperSettings& Settings() const { return s_; }

 private:
  PiperSettings s_;
};

struct MossNanoSettings {
  std::string ModelDir;
  std::string Backend = "onnx";
  std::string Voice = "Junhao";
};
class MossNanoProvider : public CLISpeechProvider {
 public:
  MossNanoProvider(EnginePlaces places, MossNanoSettings s);
  std::string Kind() const override { return "moss-nano"; }
  std::vector<std::pair<std::string, std::string>> Describe() const override;

 private:
  MossNanoSettings s_;
};

struct KokoroSettings {
  std::string ModelPath, VoicesPath;
  std::string Voice = "zf_001";
  std::string Lang = "cmn";
  double Speed = 1;
};
class KokoroProvider : public SpeechProvider {
 public:
  KokoroProvider(EnginePlaces places, KokoroSettings s) : places_(std::move(places)), s_(std::move(s)) {}
  Status Synthesize(const ContextPtr& ctx, const std::string& text, const std::string& outPath,
                    const std::string& language) const override;
  std::string Kind() const override { return "kokoro"; }
  std::vector<std::pair<std::string, std::string>> Describe() const override;

 private:
  EnginePlaces places_;
  KokoroSettings s_;
};

// Model look-ups below the executable's "models" folder (else the same path
// relative to the working folder).
std::string ResolveModelFile(const std::string& binaryDir, const std::string& sub, const std::string& file);
std::string ResolveModelPath(const std::string& binaryDir, const std::string& configured, const std::string& voice);
std::pair<std::string, std::string> ResolveKokoroPaths(const std::string& binaryDir, const std::string& model,
                                                       const std::string& voices);
std::string ResolveMossNanoModelDir(const std::string& binaryDir, const std::string& configured);

}  // namespace fl::speech
