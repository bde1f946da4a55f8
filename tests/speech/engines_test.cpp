/*
 * Runs the local speech engines against a fake program and checks the arguments they pass, the
 * errors they report and what a cancelled run leaves behind. The fixture links the fake into a
 * temporary executable folder under the names the engines start, and steers it through environment
 * variables. The fake logs its runs as JSON lines, which runs() reads back, so a test that expects
 * a certain number of runs has to clear the log between them. The factory test starts no program
 * and looks at how configuration turns into engine settings.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "speech/engines.h"
#include "speech/factory.h"
#include "support/support.h"

namespace fl::speech {
namespace {

namespace fs = std::filesystem;
// FL_FAKES_DIR has to be defined by the build as a string literal.
const std::string kFake = std::string(FL_FAKES_DIR) + "/tts/fake_tts_engine.py";

// An executable folder with the fake engine installed where each engine
// looks first (".venv/bin"), and the fake's log.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin / ".venv/bin");
    // One program answers to three names. python3 is among them because Kokoro is a script started
    // through an interpreter. They are links and not copies, which lets a test tell the link's
    // folder from the program's real one.
    for (const char* name : {"piper", "moss-tts-nano", "python3"}) fs::create_symlink(kFake, bin / ".venv/bin" / name);
    setenv("FAKE_TTS_LOG", log.c_str(), 1);
    setenv("FAKE_TTS_MODE", "ok", 1);
  }
  void TearDown() override {
    unsetenv("FAKE_TTS_LOG");
    unsetenv("FAKE_TTS_MODE");
  }
  // Returns the runs oldest first. Without a log file the stream fails to open and the result is
  // empty, which is how a test can show that no program was started.
  std::vector<nlohmann::json> runs() {
    std::vector<nlohmann::json> out;
    std::ifstream f(log);
    for (std::string line; std::getline(f, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Writes the same file on each call. The tests need it to exist, because the engines refuse to
  // start without their model file; the fake does not need a real voice in it.
  std::string model() const {
    auto p = dir.Write("voice.onnx", "model");
    return p.string();
  }
  EnginePlaces places() const { return {bin.string(), ""}; }

  test::TempDir dir;
  fs::path bin = dir.path() / "bin";
  std::string log = (dir.path() / "runs.jsonl").string();
  // The "out" folder is not created by SetUp, so a successful run also shows that the folder is
  // made on the way.
  std::string out = (dir.path() / "out" / "a.wav").string();
};

TEST_F(EngineTest, ArgumentLists) {
  struct Case {
    const char* name;
    std::shared_ptr<SpeechProvider> engine;
    std::vector<std::string> want;  // "$OUT" and "$MODEL" stand for the paths
  };
  // The numbers are noise scale, length scale and sentence silence, and a zero leaves its flag
  // out. This one therefore yields no scale flags, and the third setting below yields two.
  PiperSettings zero{model(), 0, 0, 0};
  PiperSettings defaults{model()};
  // Numbers must be printed with the fewest digits that read back as the same double: two thirds
  // as 0.6666666666666666, and a plain one as "1" without a decimal point.
  PiperSettings third{model(), 2.0 / 3.0, 0.8, 0};
  std::vector<Case> cases = {
      {"piper with scales off", std::make_shared<PiperProvider>(places(), zero),
       {"--model", "$MODEL", "--output_file", "$OUT"}},
      {"piper defaults", std::make_shared<PiperProvider>(places(), defaults),
       {"--model", "$MODEL", "--output_file", "$OUT", "--noise-scale", "0.667", "--length-scale", "1",
        "--sentence-silence", "0.2"}},
      {"piper shortest decimals", std::make_shared<PiperProvider>(places(), third),
       {"--model", "$MODEL", "--output_file", "$OUT", "--noise-scale", "0.6666666666666666", "--length-scale", "0.8"}},
      {"moss without folder or voice", std::make_shared<MossNanoProvider>(places(), MossNanoSettings{"", "onnx", ""}),
       {"generate", "--backend", "onnx", "--text-file", "$TEXT", "--output", "$OUT"}},
      {"moss with both", std::make_shared<MossNanoProvider>(places(), MossNanoSettings{"/m", "onnx", "Junhao"}),
       {"generate", "--backend", "onnx", "--text-file", "$TEXT", "--output", "$OUT", "--onnx-model-dir", "/m",
        "--voice", "Junhao"}},
  };
  for (const auto& c : cases) {
    // Clearing the log keeps the count at one run per case, and removing the output stops a file
    // from the previous case from satisfying the size check. Removing a file that does not exist
    // is no error.
    fs::remove(log);
    fs::remove(out);
    auto st = c.engine->Synthesize(Context::Background(), "hello there", out, "en");
    ASSERT_TRUE(st.ok()) << c.name << ": " << st.error();
    auto r = runs();
    ASSERT_EQ(r.size(), 1u) << c.name;
    auto args = r[0]["args"].get<std::vector<std::string>>();
    ASSERT_EQ(args.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < args.size(); i++) {
      std::string want = c.want[i] == "$OUT" ? out : c.want[i] == "$MODEL" ? dir.str() + "/voice.onnx" : c.want[i];
      // The name of this temporary file is not known beforehand, so just its fixed part is
      // compared.
      if (c.want[i] == "$TEXT") {
        EXPECT_NE(args[i].find("moss-nano-text-"), std::string::npos) << c.name;
        EXPECT_FALSE(fs::exists(args[i])) << c.name << ": the text file is removed after the run";
        continue;
      }
      EXPECT_EQ(args[i], want) << c.name << " argument " << i;
    }
    EXPECT_EQ(r[0]["text"], "hello there") << c.name << ": text reaches the program off the command line";
    EXPECT_GT(fs::file_size(out), 44u) << c.name;
  }
}

TEST_F(EngineTest, PiperGetsItsRealFolderFirstOnPath) {
  PiperProvider piper(places(), PiperSettings{model()});
  ASSERT_TRUE(piper.Synthesize(Context::Background(), "x", out, "").ok());
  std::string path = runs().at(0)["path"];
  // Everything before the first colon is the first PATH entry. It must be the fake's own folder
  // and not the .venv/bin where the link sits.
  EXPECT_EQ(path.substr(0, path.find(':')), fs::path(kFake).parent_path().string())
      << "the folder of the link's target leads PATH";
}

TEST_F(EngineTest, Kokoro) {
  KokoroSettings s;
  s.ModelPath = model();
  s.VoicesPath = dir.Write("voices.bin", "v").string();
  fs::create_directories(bin / "scripts");
  // The script has to exist for the engine to start. The temporary stream closes at the end of
  // this statement, so the file is complete before the engine looks for it.
  std::ofstream(bin / "scripts/kokoro_tts.py") << "# the fake interpreter reads the arguments itself\n";
  ASSERT_TRUE(KokoroProvider(places(), s).Synthesize(Context::Background(), "你好", out, "").ok());
  auto args = runs().at(0)["args"].get<std::vector<std::string>>();
  // The spoken text must not appear among the arguments. The test set just the two paths, so
  // voice, language and speed are what the engine fills in itself.
  std::vector<std::string> want = {(bin / "scripts/kokoro_tts.py").string(), "--model", s.ModelPath, "--voices",
                                   s.VoicesPath, "--voice", "zf_001", "--lang", "cmn", "--speed", "1", "--output", out};
  EXPECT_EQ(args, want);

  s.VoicesPath = dir.str() + "/missing.bin";
  // Drops the successful run above, so an empty log really speaks for the second call.
  fs::remove(log);
  auto st = KokoroProvider(places(), s).Synthesize(Context::Background(), "x", out, "");
  EXPECT_EQ(st.error(), "kokoro voices file not found: " + s.VoicesPath);
  EXPECT_TRUE(runs().empty()) << "nothing is started";
}

TEST_F(EngineTest, Failures) {
  struct Case {
    const char* name;
    const char* mode;
    PiperSettings settings;
    std::string wantPrefix;
  } cases[] = {
      {"no model configured", "ok", PiperSettings{""}, "piper model path not configured"},
      {"missing model", "ok", PiperSettings{"/nope.onnx"}, "piper model file not found: /nope.onnx"},
      {"exits non-zero", "fail", PiperSettings{model()},
       "piper failed: exit status 3 (stderr: fake-tts: voice model is broken\n)"},
      {"writes nothing", "nooutput", PiperSettings{model()}, "output file not created: " + out},
  };
  for (const auto& c : cases) {
    setenv("FAKE_TTS_MODE", c.mode, 1);
    auto st = PiperProvider(places(), c.settings).Synthesize(Context::Background(), "x", out, "");
    // The whole message is compared, including the line break the fake printed to stderr. The
    // "writes nothing" case shows that a finished program is not enough: the engine looks for the
    // output file as well.
    EXPECT_EQ(st.error(), c.wantPrefix) << c.name;
  }
  setenv("FAKE_TTS_MODE", "fail", 1);
  auto st = MossNanoProvider(places(), MossNanoSettings{}).Synthesize(Context::Background(), "x", out, "");
  ASSERT_FALSE(st.ok());
  // The Piper runs above are in the same log, so the last entry is the one wanted. Index 4 is the
  // path after "generate", "--backend", its value and "--text-file".
  auto args = runs().back()["args"].get<std::vector<std::string>>();
  EXPECT_FALSE(fs::exists(args.at(4))) << "the text file is removed after a failed run too";
}

TEST_F(EngineTest, CancelledJobKillsTheProgram) {
  std::string pidfile = dir.str() + "/pid";
  setenv("FAKE_TTS_MODE", "hang", 1);
  setenv("FAKE_TTS_PIDFILE", pidfile.c_str(), 1);
  auto ctx = Context::WithCancel(Context::Background());
  std::thread canceller([&] {
    // Waits for the program's pid file so that the cancel hits a running process. After 500 rounds
    // of 10 ms, about five seconds, it cancels anyway, so a program that never started cannot
    // block the test.
    for (int i = 0; i < 500 && !fs::exists(pidfile); i++) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ctx->Cancel();
  });
  auto st = PiperProvider(places(), PiperSettings{model()}).Synthesize(ctx, "x", out, "");
  // Joined before the first ASSERT, because an early return with a joinable thread would terminate
  // the test program.
  canceller.join();
  unsetenv("FAKE_TTS_PIDFILE");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("piper failed: context cancelled"), std::string::npos) << st.error();
  int pid = std::stoi(test::ReadFile(pidfile));
  // Signal 0 delivers nothing and just asks whether the process exists. A killed child that nobody
  // has waited for still counts as existing, so the engine must also have reaped it.
  EXPECT_NE(::kill(pid, 0), 0) << "the engine process is gone";
}

TEST(EngineFactory, Choices) {
  model::Config c;
  c.TTS.Engine = "Piper";
  EXPECT_EQ(NewTTSProvider(c, {})->Kind(), "edge") << "engine names are case-sensitive";
  struct Rate {
    double speed;
    std::string want;
  } rates[] = {{1.15, "+14%"}, {0.9, "-9%"}, {1.0, "+0%"}, {2, "+100%"}, {0.5, "-50%"}};
  // The percentage is cut towards zero, not rounded. In floating point (1.15 - 1) * 100 is
  // slightly under 15 and gives +14%, and (0.9 - 1) * 100 is slightly above -10 and gives -9%.
  for (const auto& r : rates) {
    c.TTS.Speed = r.speed;
    EXPECT_EQ(NewEdgeTTSProvider(c)->Settings().Rate, r.want) << r.speed;
  }
  c.TTS.Speed = 1.25;
  // The voice names the model file: "amy" is looked for as models/piper-models/amy.onnx under the
  // executable's folder.
  c.TTS.Voice = "amy";
  test::TempDir bin;
  bin.Write("models/piper-models/amy.onnx", "m");
  FactoryDeps d;
  d.places.binaryDir = bin.str();
  auto piper = NewPiperTTSProvider(c, d);
  // Length scale is the inverse of speed, 1 / 1.25 = 0.8, since faster speech means shorter
  // sounds.
  EXPECT_EQ(piper->Settings().LengthScale, 0.8);
  EXPECT_EQ(piper->Settings().ModelPath, bin.str() + "/models/piper-models/amy.onnx");
  d.places.binaryDir = "/nowhere";
  EXPECT_EQ(NewPiperTTSProvider(c, d)->Settings().ModelPath, "models/piper-models/amy.onnx")
      << "relative to the working folder when the executable's models folder lacks it";
}

}  // namespace
}  // namespace fl::speech
