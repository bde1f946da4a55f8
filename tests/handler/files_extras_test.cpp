// The watch stream's handler without a socket: its blocks, heartbeats and
// endings (browser gone, watcher stopped, no watcher at all).
#include <gtest/gtest.h>

#include <thread>

#include "handler/files_extras.h"
#include "http/types.h"
#include "model/settings.h"
#include "support/http_test_env.h"
#include "support/support.h"
#include "workspace/watcher.h"

using namespace fl;
using namespace std::chrono_literals;

namespace {

// Matches the pattern text exactly and gives an empty handler when no row has it.
http::Handler route(const handler::Routes& rows, const std::string& pattern) {
  for (const auto& r : rows) {
    if (r.pattern == pattern) return r.handler;
  }
  return nullptr;
}

// Resumes one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa".
size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

// Each test gets its own running watcher and a temporary project that is the only allowed root.
class WatchHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    test::LoadCatalogues();
    auto started = workspace::FileWatcher::Start();
    ASSERT_TRUE(started) << started.error();
    watcher_ = std::move(*started);
  }
  void TearDown() override {
    // Also runs after the test that has already stopped the watcher, so Stop has to bear a second
    // call.
    watcher_->Stop();
  }
  std::string cookie() const { return "Cookie: fernlathe_project=" + http::QueryEscape(project_.str()); }

  test::TempDir project_;
  std::shared_ptr<workspace::FileWatcher> watcher_;
  // Reads project_ while being initialised, so it must stay declared after it.
  model::SettingsPtr settings_ =
      std::make_shared<model::Settings>(model::ServerPlaces{}, std::vector<std::string>{project_.str()});
};

}  // namespace

TEST_F(WatchHandler, HeartbeatsUntilTheBrowserLeaves) {
  // With a beat every 50ms, the 400ms sleep leaves room for about eight; asking for only two
  // tolerates a slow machine.
  auto sse = route(handler::FileExtrasRoutes({watcher_, 50ms}), "/api/file/watch");
  test::TestRequest tr("GET", "/api/file/watch", {cookie()});
  model::AttachSettings(tr.req, settings_);
  auto ctx = Context::WithCancel(nullptr);
  tr.req.ctx = ctx;
  test::Recorder w;
  // The handler blocks for as long as the stream lives, so it needs its own thread, and the
  // context must be in the request before that thread starts.
  std::thread t([&] { sse(w, tr.req); });
  std::this_thread::sleep_for(400ms);
  ctx->Cancel("browser gone");
  // The recorder is written by the other thread, so it may be read only after the join.
  t.join();
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.header.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(w.body.rfind("event: connected\ndata: {\"clientId\":\"", 0), 0u) << w.body;
  EXPECT_GE(count(w.body, "event: heartbeat\ndata: {}\n\n"), 2u) << w.body;
  EXPECT_EQ(watcher_->WatchedFolderCount(), 0u) << "the client left with its stream";
}

TEST_F(WatchHandler, StreamsEndWhenTheWatcherStops) {
  auto rows = handler::FileExtrasRoutes({watcher_});
  auto sse = route(rows, "/api/file/watch");
  test::TestRequest tr("GET", "/api/file/watch", {cookie()});
  model::AttachSettings(tr.req, settings_);
  test::Recorder w;
  std::thread t([&] { sse(w, tr.req); });
  std::this_thread::sleep_for(200ms);
  watcher_->Stop();
  t.join();  // ends by itself: the request was never cancelled
  EXPECT_EQ(count(w.body, "event: connected"), 1u);

  test::TestRequest again("GET", "/api/file/watch", {cookie()});
  model::AttachSettings(again.req, settings_);
  test::Recorder w2;
  // Called on the test's own thread: with the watcher stopped, the handler has to answer at once
  // instead of opening a stream.
  sse(w2, again.req);
  EXPECT_EQ(w2.status, 503);
  EXPECT_NE(w2.body.find("\"msgKey\":\"FileWatcherNotAvailable\""), std::string::npos) << w2.body;
}

// The update route gets a well-formed body, so its 503 can only come from the absent watcher.
TEST_F(WatchHandler, NoWatcherAnswers503OnBothRoutes) {
  auto rows = handler::FileExtrasRoutes({nullptr});
  for (auto [method, pattern, body] : {std::tuple{"GET", "/api/file/watch", ""},
                                       std::tuple{"PUT", "/api/file/watch/update", "{\"clientId\":\"x\"}"}}) {
    test::TestRequest tr(method, pattern, {cookie()}, body);
    model::AttachSettings(tr.req, settings_);
    test::Recorder w;
    route(rows, pattern)(w, tr.req);
    EXPECT_EQ(w.status, 503) << pattern;
    EXPECT_NE(w.body.find("file watcher not available"), std::string::npos) << w.body;
  }
}

// Groups of 8, 4, 4, 4 and 12 lower-case hex digits make 32, and four dashes bring the length to
// 36.
TEST(WatchClientID, FormatIsFiveHexGroups) {
  std::string a = handler::NewWatchClientID(), b = handler::NewWatchClientID();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  for (size_t i = 0; i < a.size(); i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(a[i], '-') << a;
    } else {
      // The casts matter because the character functions are undefined for negative char values.
      EXPECT_TRUE(std::isxdigit((unsigned char)a[i]) && !std::isupper((unsigned char)a[i])) << a;
    }
  }
}
