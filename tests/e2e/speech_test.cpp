// End-to-end: speech jobs of the real binary with the fake Piper program,
// from the generate request through the event stream to the cached file.
#include <gtest/gtest.h>

#include <fstream>

#include "handler/json.h"
#include "http/types.h"
#include "support/server_process.h"
#include "support/support.h"

using namespace fl::test;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Runs speech jobs on the real server with a scripted engine in Piper's place. SetUp starts the
// server and logs in, and every request names the project folder in a cookie. generate posts a
// text and gets a job id, or the cached file if there is one; stream then reads that job's events
// to the end. Tests therefore read the stream before they look at the cache folder, the engine's
// log or the next job.
class SpeechE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.path() / "fakebin");
    // The link is called piper and its folder comes first on the server's PATH, so it is found
    // before any installed Piper.
    fs::create_symlink(std::string(FL_FAKES_DIR) + "/tts/fake_tts_engine.py", dir_.path() / "fakebin/piper");
    std::string model = dir_.Write("voice.onnx", "model").string();
    // A limit of two cached files lets the eviction test reach it with three short jobs.
    dir_.Write("config/config.yaml", "password: right-pass\ntts:\n  engine: piper\n  max_cache_files: 2\n  piper:\n"
                                     "    model_path: " + model + "\nsummarize:\n  backend: simple\n");
    // canonical() needs an existing path, so the test folder is resolved first and the project's
    // name added before that folder is created.
    project_ = fs::canonical(dir_.path()).string() + "/project";
    fs::create_directories(project_);
    port_ = FreePort();
    // The engine's log goes to runs.jsonl, which the settings test reads back, and the delay keeps
    // a job running for a while after generate has returned.
    srv_ = std::make_unique<ServerProcess>(ServerProcess::Options{
        .args = {"--data-dir", (dir_.path() / "data").string(), "--port", std::to_string(port_)},
        .cwd = dir_.str(),
        .extraEnv = {"PATH=" + (dir_.path() / "fakebin").string() + ":" + getenv("PATH"), "FAKE_TTS_DELAY_MS=300",
                     "FAKE_TTS_LOG=" + (dir_.path() / "runs.jsonl").string()}});
    ASSERT_TRUE(srv_->WaitForPort(port_)) << srv_->Stderr();
    HttpRequest r{"POST", url("/login"), R"({"password":"right-pass"})", {"Content-Type: application/json"}};
    auto res = Http(r);
    ASSERT_EQ(res.status, 200) << res.body;
    session_ = res.setCookies.at(0).substr(0, res.setCookies[0].find(';'));
  }
  std::string url(const std::string& p) { return "http://127.0.0.1:" + std::to_string(port_) + p; }
  // The project path is escaped for use as a cookie value. X-Locale fixes the language, since one
  // test compares the wording of an error message.
  HttpResult call(const std::string& method, const std::string& path, const std::string& body = "") {
    HttpRequest r;
    r.method = method;
    r.url = url(path);
    r.body = body;
    // The stream request lasts as long as its job, so it gets a generous limit of 30 seconds.
    r.timeoutMs = 30000;
    r.headers = {"Cookie: " + session_ + "; fl" + std::to_string(port_) +
                     "_fernlathe_project=" + fl::http::QueryEscape(project_),
                 "Content-Type: application/json", "X-Locale: en"};
    return Http(r);
  }
  HttpResult generate(const std::string& text) { return call("POST", "/api/tts/generate", Json{{"text", text}}.dump()); }
  // The stream's events as (event name, data).
  std::vector<std::pair<std::string, Json>> stream(const std::string& id) {
    // The body is complete only when the server closes the stream, so returning from here means
    // that the job has ended.
    auto res = call("GET", "/api/tts/stream/" + id);
    EXPECT_EQ(res.status, 200) << res.body;
    std::vector<std::pair<std::string, Json>> out;
    size_t pos = 0;
    // Takes one event per round from text like "event: result", "data: {...}" and a blank line.
    // The offsets 7 and 6 skip "event: " and "data: ", and the search goes on from the blank line.
    while ((pos = res.body.find("event: ", pos)) != std::string::npos) {
      size_t nl = res.body.find('\n', pos);
      std::string name = res.body.substr(pos + 7, nl - pos - 7);
      size_t data = res.body.find("data: ", nl) + 6;
      size_t end = res.body.find("\n\n", data);
      out.push_back({name, Json::parse(res.body.substr(data, end - data))});
      pos = end;
    }
    return out;
  }
  size_t cachedFiles() {
    // Counts regular files only, so the .partial folder beside them is left out.
    size_t n = 0;
    for (auto& e : fs::directory_iterator(project_ + "/.fernlathe/generated/tts"))
      if (e.is_regular_file()) n++;
    return n;
  }

  TempDir dir_;
  std::string project_, session_;
  int port_ = 0;
  std::unique_ptr<ServerProcess> srv_;
};

TEST_F(SpeechE2E, JobPhasesCacheAndEviction) {
  auto first = generate("Hello **world**, read this aloud.");
  ASSERT_EQ(first.status, 200) << first.body;
  std::string id = Json::parse(first.body)["jobId"];
  auto events = stream(id);
  // The stream is opened after generate has returned, yet the first phase must still be delivered.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].second, (Json{{"type", "phase"}, {"phase", "summarizing"}}));
  EXPECT_EQ(events[1].second, (Json{{"type", "phase"}, {"phase", "synthesizing"}}));
  EXPECT_EQ(events[2].first, "result");
  std::string audio = events[2].second["audioPath"];
  EXPECT_EQ(audio, ".fernlathe/generated/tts/" + id + ".wav");
  // The asterisks of the bold text are gone from what is read aloud.
  EXPECT_EQ(events[2].second["summary"], "Hello world, read this aloud.");
  EXPECT_GT(fs::file_size(project_ + "/" + audio), 44u);
  // The audio is under its final name and no longer under .partial, so a half-written file is not
  // left behind.
  EXPECT_FALSE(fs::exists(project_ + "/.fernlathe/generated/tts/.partial/" + id + ".wav"));

  // The same text again is answered at once with the stored path: no job id, and an empty summary.
  auto again = Json::parse(generate("Hello **world**, read this aloud.").body);
  EXPECT_EQ(again, (Json{{"cached", true}, {"audioPath", audio}, {"summary", ""}}));
  EXPECT_EQ(call("GET", "/api/tts/stream/" + id).status, 404) << "a finished job is gone";

  // Each job is read to its end before the next begins, which fixes the age order of the files.
  for (const char* t : {"second text", "third text"}) {
    std::string jid = Json::parse(generate(t).body)["jobId"];
    ASSERT_EQ(stream(jid).back().first, "result");
  }
  // Three texts were spoken with room for two, so the first file goes and the second and third
  // stay.
  EXPECT_EQ(cachedFiles(), 2u) << "the cache keeps max_cache_files files, oldest dropped";
  EXPECT_FALSE(fs::exists(project_ + "/" + audio));
}

TEST_F(SpeechE2E, BadInputAndEngineFailure) {
  // key is the msgKey of the answer. The upper-case id with an ending gets the same 404 as an
  // unknown job.
  struct Case {
    const char* name;
    std::string method, path, body;
    int status;
    std::string key;
  } cases[] = {
      {"empty text", "POST", "/api/tts/generate", R"({"text":""})", 400, "TextRequired"},
      {"not JSON", "POST", "/api/tts/generate", "{", 400, "InvalidRequestBody"},
      {"10 MB text", "POST", "/api/tts/generate", Json{{"text", std::string(10 << 20, 'a')}}.dump(), 400,
       "InvalidRequestBody"},
      {"wrong method", "GET", "/api/tts/generate", "", 405, "MethodNotAllowed"},
      {"no job id", "GET", "/api/tts/stream/", "", 400, "JobIdRequired"},
      {"unknown job", "GET", "/api/tts/stream/0123456789abcdef", "", 404, "JobNotFound"},
      {"job id of another shape", "GET", "/api/tts/stream/0123456789ABCDEF.wav", "", 404, "JobNotFound"},
  };
  for (const auto& c : cases) {
    auto res = call(c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    auto j = Json::parse(res.body, nullptr, false);
    // The check for an object turns a body that is not JSON into an ordinary mismatch instead of
    // an exception.
    EXPECT_EQ(j.is_object() ? j.value("msgKey", "") : "", c.key) << c.name;
  }

  auto res = generate("please FAIL-NOW");
  std::string id = Json::parse(res.body)["jobId"];
  auto events = stream(id);
  ASSERT_FALSE(events.empty());
  // The failure arrives as a result event in a stream that was answered with 200, and the summary
  // is still delivered with it.
  EXPECT_EQ(events.back().second, (Json{{"type", "result"},
                                        {"summary", "please FAIL-NOW"},
                                        {"synthesizeFailed", true},
                                        {"synthesizeError", "Speech synthesis failed, please retry later"}}));
  EXPECT_FALSE(fs::exists(project_ + "/.fernlathe/generated/tts/" + id + ".wav")) << "no cache entry after a failure";
  // A cached failure would be answered without a job id.
  EXPECT_EQ(Json::parse(generate("please FAIL-NOW").body).count("jobId"), 1u) << "a retry starts a new job";
}

// A changed engine setting reaches the next job without a restart.
TEST_F(SpeechE2E, ChangedEngineSettingsApplyToTheNextJob) {
  std::string first = Json::parse(generate("before the change").body)["jobId"];
  // The first job has to finish before the patch, or its engine run might already use the new
  // voice.
  ASSERT_EQ(stream(first).back().first, "result");

  std::string other = dir_.Write("other-voice.onnx", "model").string();
  // Names only the one nested setting; the engine and the cache limit stay as configured.
  auto res = call("PATCH", "/api/config", Json{{"tts", {{"piper", {{"model_path", other}}}}}}.dump());
  ASSERT_EQ(res.status, 200) << res.body;

  std::string second = Json::parse(generate("after the change").body)["jobId"];
  ASSERT_EQ(stream(second).back().first, "result");

  std::vector<Json> runs;
  std::ifstream log(dir_.path() / "runs.jsonl");
  for (std::string line; std::getline(log, line);)
    if (!line.empty()) runs.push_back(Json::parse(line));
  // One line per engine run: two jobs make two lines, so applying the patch ran nothing by itself.
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(runs[0].dump().find("voice.onnx"), std::string::npos) << runs[0].dump();
  // "other-voice.onnx" contains "voice.onnx", so the check above would pass for either file. This
  // one proves that the first run used the old voice.
  EXPECT_EQ(runs[0].dump().find("other-voice.onnx"), std::string::npos) << runs[0].dump();
  EXPECT_NE(runs[1].dump().find("other-voice.onnx"), std::string::npos) << runs[1].dump();
}

}  // namespace
