#include "speech/engines.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "log/log.h"
#include "platform/platform.h"

namespace fl::speech {

namespace fs = std::filesystem;

std::string AudioExtension(const SpeechProvider& p) {
  std::string k = p.Kind();
  return k == "piper" || k == "kokoro" || k == "moss-nano" ? ".wav" : ".mp3";
}

std::string FormatFloat(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

namespace {

bool exists(const std::string& p) {
  std::error_code ec;
  return !p.empty() && fs::exists(p, ec);
}

Status makeOutputDir(const std::string& outPath) {
  fs::path dir = fs::path(outPath).parent_path();
  if (dir.empty()) return Ok();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Err("failed to create output directory " + dir.string() + ": " + ec.message());
  return Ok();
}

// Removes the temporary text file however the run ends.
struct TempText {
  std::string path;
  ~TempText() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

Result<std::string> writeTempText(const std::string& logName, const std::string& text, TempText& holder) {
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  std::string tmpl = (dir / (logName + "-text-XXXXXX.txt")).string();
  int fd = ::mkstemps(tmpl.data(), 4);
  if (fd < 0) return Err("failed to create temp file: " + std::string(strerror(errno)));
  holder.path = tmpl;
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = errno;
      ::close(fd);
      return Err("failed to write temp file: " + std::string(strerror(e)));
    }
    off += size_t(n);
  }
  ::close(fd);
  return tmpl;
}

// Runs the command to its end under the job's context: a cancelled or
// timed-out job kills the program's process group.
Status runEngine(platform::Command cmd, const ContextPtr& ctx, const std::string& logName) {
  cmd.Stdout = platform::OutMode::Null;
  cmd.Stderr = platform::OutMode::Capture;
  auto res = platform::RunCapture(std::move(cmd), std::chrono::milliseconds::max(), ctx);
  if (!res) return Err(logName + " failed: " + res.error() + " (stderr: )");
  if (res->Success()) return Ok();
  std::string why = res->Status.String();
  if (res->TimedOut && ctx && ctx->Done()) why = "context cancelled (" + why + ")";
  return Err(logName + " failed: " + why + " (stderr: " + res->Stderr + ")");
}

}  // namespace

std::string CLISpeechProvider::ResolveProgram() const {
  const std::string& bin = places_.binaryDir;
  if (!bin.empty()) {
    std::string local = !opts_.RelativePath.empty() ? (fs::path(bin) / opts_.RelativePath).string()
                                                    : (fs::path(bin) / ".venv/bin" / opts_.BinaryName).string();
    if (exists(local)) return local;
  }
  std::string onPath = platform::LookPath(opts_.BinaryName);
  return onPath.empty() ? opts_.BinaryName : onPath;
}

Status CLISpeechProvider::Synthesize(const ContextPtr& ctx, const std::string& text, const std::string& outPath,
                                     const std::string& language) const {
  if (auto st = makeOutputDir(outPath); !st) return st;
  if (opts_.Validate)
    if (auto st = opts_.Validate(); !st) return st;
  std::string program = ResolveProgram();
  TempText temp;
  std::string textArg = text;
  if (opts_.Source == TextSource::File) {
    auto p = writeTempText(opts_.LogName, text, temp);
    if (!p) return Err(p.error());
    textArg = *p;
  }
  platform::Command cmd;
  cmd.Program = program;
  cmd.Args = opts_.ExtraArgs(program, textArg, outPath, language);
  cmd.GuardProgram = places_.guardProgram;
  if (opts_.Source == TextSource::Stdin) {
    cmd.Stdin = platform::StdinMode::Data;
    cmd.StdinData = text;
  }
  log::Info(opts_.LogName + " synthesize", {{"output", outPath}, {"text_len", text.size()}});
  cmd.Env = platform::CurrentEnvironment();
  cmd.Env.insert(cmd.Env.end(), opts_.Env.begin(), opts_.Env.end());
  if (opts_.PostResolve) opts_.PostResolve(program, cmd);
  if (auto st = runEngine(std::move(cmd), ctx, opts_.LogName); !st) return st;
  if (!exists(outPath)) return Err("output file not created: " + outPath);
  return Ok();
}

// ---- Piper ----

PiperProvider::PiperProvider(EnginePlaces places, PiperSettings s)
    : CLISpeechProvider(std::move(places), {}), s_(std::move(s)) {
  opts_.BinaryName = "piper";
  opts_.RelativePath = ".venv/bin/piper";
  opts_.Source = TextSource::Stdin;
  opts_.LogName = "piper";
  PiperSettings v = s_;
  opts_.Validate = [v]() -> Status {
    if (v.ModelPath.empty()) return Err("piper model path not configured");
    if (!exists(v.ModelPath)) return Err("piper model file not found: " + v.ModelPath);
    return Ok();
  };
  opts_.ExtraArgs = [v](const std::string&, const std::string&, const std::string& out, const std::string&) {
    std::vector<std::string> a{"--model", v.ModelPath, "--output_file", out};
    if (v.NoiseScale > 0) a.insert(a.end(), {"--noise-scale", FormatFloat(v.NoiseScale)});
    if (v.LengthScale > 0) a.insert(a.end(), {"--length-scale", FormatFloat(v.LengthScale)});
    if (v.SentenceSilence > 0) a.insert(a.end(), {"--sentence-silence", FormatFloat(v.SentenceSilence)});
    return a;
  };
  // The program finds the libraries installed beside it: its folder (after
  // links) goes in front of the search path.
  opts_.PostResolve = [](const std::string& program, platform::Command& cmd) {
    std::error_code ec;
    fs::path real = fs::canonical(program, ec);
    std::string dir = (ec ? fs::path(program) : real).parent_path().string();
    const char* path = getenv("PATH");
    cmd.Env.push_back("PATH=" + dir + ":" + (path ? path : ""));
  };
}

std::vector<std::pair<std::string, std::string>> PiperProvider::Describe() const {
  return {{"model_path", s_.ModelPath},
          {"noise_scale", FormatFloat(s_.NoiseScale)},
          {"length_scale", FormatFloat(s_.LengthScale)},
          {"sentence_silence", FormatFloat(s_.SentenceSilence)}};
}

// ---- MOSS-TTS-Nano ----

MossNanoProvider::MossNanoProvider(EnginePlaces places, MossNanoSettings s)
    : CLISpeechProvider(std::move(places), {}), s_(std::move(s)) {
  opts_.BinaryName = "moss-tts-nano";
  opts_.Source = TextSource::File;
  opts_.LogName = "moss-nano";
  MossNanoSettings v = s_;
  opts_.ExtraArgs = [v](const std::string&, const std::string& textFile, const std::string& out, const std::string&) {
    std::vector<std::string> a{"generate", "--backend", v.Backend, "--text-file", textFile, "--output", out};
    if (!v.ModelDir.empty()) a.insert(a.end(), {"--onnx-model-dir", v.ModelDir});
    if (!v.Voice.empty()) a.insert(a.end(), {"--voice", v.Voice});
    return a;
  };
}

std::vector<std::pair<std::string, std::string>> MossNanoProvider::Describe() const {
  return {{"backend", s_.Backend}, {"model_dir", s_.ModelDir}, {"voice", s_.Voice}};
}

// ---- Kokoro ----

Status KokoroProvider::Synthesize(const ContextPtr& ctx, const std::string& text, const std::string& outPath,
                                  const std::string&) const {
  if (auto st = makeOutputDir(outPath); !st) return st;
  if (s_.ModelPath.empty()) return Err("kokoro model path not configured");
  if (!exists(s_.ModelPath)) return Err("kokoro model file not found: " + s_.ModelPath);
  if (s_.VoicesPath.empty()) return Err("kokoro voices path not configured");
  if (!exists(s_.VoicesPath)) return Err("kokoro voices file not found: " + s_.VoicesPath);

  std::string python = ".venv/bin/python3", script = "scripts/kokoro_tts.py";
  if (!places_.binaryDir.empty()) {
    fs::path bin = places_.binaryDir;
    if (exists((bin / ".venv/bin/python3").string())) python = (bin / ".venv/bin/python3").string();
    for (const fs::path& candidate : {bin / ".venv/bin/kokoro_tts.py", bin / "scripts/kokoro_tts.py"}) {
      if (exists(candidate.string())) {
        script = candidate.string();
        break;
      }
    }
  }
  platform::Command cmd;
  cmd.Program = python;
  cmd.Args = {script,    "--model", s_.ModelPath, "--voices", s_.VoicesPath,        "--voice", s_.Voice,
              "--lang",  s_.Lang,   "--speed",    FormatFloat(s_.Speed), "--output", outPath};
  cmd.Stdin = platform::StdinMode::Data;
  cmd.StdinData = text;
  cmd.Env = platform::CurrentEnvironment();
  cmd.GuardProgram = places_.guardProgram;
  log::Info("kokoro synthesize", {{"output", outPath},
                                  {"model", s_.ModelPath},
                                  {"voice", s_.Voice},
                                  {"lang", s_.Lang},
                                  {"speed", s_.Speed},
                                  {"text_len", text.size()}});
  if (auto st = runEngine(std::move(cmd), ctx, "kokoro"); !st) return st;
  if (!exists(outPath)) return Err("output file not created: " + outPath);
  return Ok();
}

std::vector<std::pair<std::string, std::string>> KokoroProvider::Describe() const {
  return {{"model_path", s_.ModelPath}, {"voices_path", s_.VoicesPath}, {"voice", s_.Voice},
          {"lang", s_.Lang},            {"speed", FormatFloat(s_.Speed)}};
}

// ---- model look-ups ----

std::string ResolveModelFile(const std::string& binaryDir, const std::string& sub, const std::string& file) {
  fs::path rel = fs::path("models") / sub / file;
  if (!binaryDir.empty()) {
    fs::path p = fs::path(binaryDir) / rel;
    if (exists(p.string())) return p.string();
  }
  return rel.string();
}

std::string ResolveModelPath(const std::string& binaryDir, const std::string& configured, const std::string& voice) {
  if (!configured.empty()) return configured;
  if (!voice.empty()) return ResolveModelFile(binaryDir, "piper-models", voice + ".onnx");
  return "";
}

std::pair<std::string, std::string> ResolveKokoroPaths(const std::string& binaryDir, const std::string& model,
                                                       const std::string& voices) {
  return {model.empty() ? ResolveModelFile(binaryDir, "kokoro-models", "kokoro-v1.1-zh.onnx") : model,
          voices.empty() ? ResolveModelFile(binaryDir, "kokoro-models", "voices-v1.1-zh.bin") : voices};
}

std::string ResolveMossNanoModelDir(const std::string& binaryDir, const std::string& configured) {
  if (!configured.empty()) return configured;
  if (binaryDir.empty()) return "";
  fs::path dir = fs::path(binaryDir) / "models" / "moss-nano-models";
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (it->is_directory(e2) && exists((it->path() / "browser_poc_manifest.json").string())) return dir.string();
  }
  return "";
}

}  // namespace fl::speech
