/*
 * Tests the speech job service with an engine that waits at a gate, and then cache eviction and
 * the text taken from a reply's content blocks. The job tests start work through Start, fetch the
 * job by its cache key and read its events until the queue ends. Because the gate keeps a job
 * running until the test opens it or the job is cancelled, limits, joins and cancellation can be
 * checked without racing against a real engine.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "speech/jobs.h"
#include "speech/summarizers.h"
#include "support/support.h"

namespace fl::speech {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An engine that waits for its context (or a release), then writes audio.
class GateEngine : public SpeechProvider {
 public:
  Status Synthesize(const ContextPtr& ctx, const std::string&, const std::string& out,
                    const std::string&) const override {
    started++;
    while (!released && !ctx->Done()) std::this_thread::sleep_for(5ms);
    // Checked again after the loop, so a job cancelled just as the gate opens counts as cancelled
    // and writes no file.
    if (ctx->Done()) {
      cancelled++;
      return Err("cancelled");
    }
    fs::create_directories(fs::path(out).parent_path());
    std::ofstream(out) << "RIFF....";
    return Ok();
  }
  std::string Kind() const override { return "piper"; }
  std::vector<std::pair<std::string, std::string>> Describe() const override { return {}; }
  // Mutable because Synthesize is const, and atomic because the test reads the counts while jobs
  // run on other threads.
  mutable std::atomic<int> started{0}, cancelled{0};
  std::atomic<bool> released{false};
};

class JobsTest : public ::testing::Test {
 protected:
  // The key and both paths follow from the text, so calling this again with the same text gives
  // the paths of the job started earlier.
  JobRequest request(const std::string& text) {
    JobRequest r;
    r.text = text;
    r.language = "en";
    r.projectPath = dir.str();
    r.relPath = AudioRelPath(CacheKey(text), ".wav");
    r.absPath = dir.str() + "/" + r.relPath;
    r.synthesizeFailedText = "synth failed";
    return r;
  }
  // The five seconds start anew for each event. Anything but Ok ends the loop, so a job that hangs
  // shows up as missing events and not as a stuck test.
  std::vector<TTSEvent> drain(const SpeechJobPtr& job) {
    std::vector<TTSEvent> out;
    TTSEvent ev;
    while (job->Events().PopUntil(ev, Clock::now() + 5s) == PopResult::Ok) out.push_back(ev);
    return out;
  }
  test::TempDir dir;
  std::shared_ptr<GateEngine> engine = std::make_shared<GateEngine>();
  SummarizerPtr simple = std::make_shared<SimpleSummarizer>();
};

TEST_F(JobsTest, BoundedJoinedAndFinished) {
  SpeechService::Options o;
  o.maxJobs = 2;
  SpeechService svc(o);
  EXPECT_EQ(svc.Start(request("one"), engine, simple), SpeechService::Outcome::Started);
  // The gate is closed, so the first job is certain to be still running. Joining it takes no slot:
  // "two" can still start under the limit of two, and "three" is the first to be refused.
  EXPECT_EQ(svc.Start(request("one"), engine, simple), SpeechService::Outcome::Joined) << "same text, same job";
  EXPECT_EQ(svc.Start(request("two"), engine, simple), SpeechService::Outcome::Started);
  EXPECT_EQ(svc.Start(request("three"), engine, simple), SpeechService::Outcome::Busy);
  // Fetched before the gate opens, while the job cannot have finished yet.
  auto job = svc.GetJob(CacheKey("one"));
  ASSERT_TRUE(job);
  engine->released = true;
  auto events = drain(job);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].JSON(), R"({"type":"result","audioPath":")" + request("one").relPath + R"(","summary":"one"})");
  EXPECT_TRUE(fs::exists(request("one").absPath));
  EXPECT_FALSE(fs::exists(fs::path(request("one").absPath).parent_path() / ".partial" /
                          (CacheKey("one") + ".wav")));
}

TEST_F(JobsTest, ReaderLeavingCancelsAfterGrace) {
  SpeechService::Options o;
  o.grace = 200ms;
  SpeechService svc(o);
  ASSERT_EQ(svc.Start(request("leave"), engine, simple), SpeechService::Outcome::Started);
  auto job = svc.GetJob(CacheKey("leave"));
  svc.ReaderAttached(job);
  svc.ReaderDetached(job);
  // A reader that comes back within the grace period keeps the job.
  svc.ReaderAttached(job);
  // Twice the grace period, so a timer left over from the first detach would have fired by now and
  // cancelled the job.
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(engine->cancelled, 0);
  svc.ReaderDetached(job);
  auto events = drain(job);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().synthesizeFailed);
  EXPECT_EQ(engine->cancelled, 1);
  EXPECT_FALSE(fs::exists(request("leave").absPath)) << "no cache entry from a cancelled job";
}

TEST_F(JobsTest, StopCancelsRunningJobs) {
  auto svc = std::make_unique<SpeechService>(SpeechService::Options{});
  ASSERT_EQ(svc->Start(request("stop"), engine, simple), SpeechService::Outcome::Started);
  while (engine->started == 0) std::this_thread::sleep_for(5ms);
  svc->Stop();
  // Read directly after Stop, which therefore has to wait until the engine has returned and not
  // merely signal it.
  EXPECT_EQ(engine->cancelled, 1);
  EXPECT_EQ(svc->Start(request("later"), engine, simple), SpeechService::Outcome::Stopped);
}

TEST(TTSCache, EvictsOldestAudioWithCompanions) {
  test::TempDir dir;
  fs::path tts = AudioFolder(dir.str());
  // The age is in minutes, so a larger number means an older file.
  auto put = [&](const std::string& name, int age) {
    fs::create_directories(tts);
    std::ofstream(tts / name) << "x";
    fs::last_write_time(tts / name, fs::file_time_type::clock::now() - std::chrono::minutes(age));
  };
  put("a.mp3", 50);
  put("a.mp3.summary.txt", 50);
  put("b.wav", 40);
  put("c.mp3", 30);
  put("d.wav", 20);
  put("e.mp3", 10);
  put("notes.txt", 60);
  put("f.MP3", 70);
  // Five files count as audio, so a limit of three drops the two oldest, a.mp3 and b.wav, and the
  // summary goes with a.mp3. notes.txt and f.MP3 are older still but stay: neither counts as
  // audio, as the extension is matched by case.
  EvictTTSCache(dir.str(), 3);
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(tts)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"c.mp3", "d.wav", "e.mp3", "notes.txt", "f.MP3"}));
  // A negative limit removes nothing.
  EvictTTSCache(dir.str(), -1);
  EXPECT_EQ(std::distance(fs::directory_iterator(tts), fs::directory_iterator()), 5);
}

TEST(Conclusion, AnswerAndQuestions) {
  auto block = [](std::string type, std::string text) {
    model::ContentBlock b;
    b.Type = std::move(type);
    b.Text = std::move(text);
    return b;
  };
  model::ContentBlock ask = block("tool_use", "");
  ask.Name = "AskUserQuestion";
  ask.Input = model::Json::parse(R"({"questions":[
      {"question":"Deploy now?","header":"Deploy","options":[{"label":"Yes","description":"ship it"},{"label":"No","description":"No"},"Later",3]},
      {"question":"Which region?"}]})");
  // A header follows its question in brackets. The description of "No" repeats its label and is
  // left out, the plain string "Later" is accepted as an option, and the number 3 is skipped.
  EXPECT_EQ(ConclusionFromBlocks({block("text", "Built it."), ask}),
            "Built it.\nDeploy now? (Deploy): Yes — ship it, No, Later\nWhich region?");
  EXPECT_EQ(ConclusionFromBlocks({block("tool_use", "")}), "");
}

}  // namespace
}  // namespace fl::speech
