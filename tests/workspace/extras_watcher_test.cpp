// The file watcher: debounced folder and file events per client, saves by
// rename, shared folders, moves between folders and stopping. Waits are
// generous; what is checked is the number and kind of events, not timing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "support/support.h"
#include "workspace/watcher.h"

using namespace fl::workspace;
using namespace std::chrono_literals;
using fl::test::TempDir;
namespace fs = std::filesystem;

namespace {

// Every event that arrives within `quiet` of the previous one (or of the
// start), up to `limit` overall.
std::vector<WatchEvent> drain(const WatchQueue& q, std::chrono::milliseconds quiet = 1500ms,
                              std::chrono::milliseconds limit = 10s) {
  std::vector<WatchEvent> out;
  auto end = fl::Clock::now() + limit;
  for (;;) {
    WatchEvent ev;
    // The quiet wait starts afresh after each event but end stays fixed, so a steady stream still
    // stops at the limit.
    auto deadline = std::min(end, fl::Clock::now() + quiet);
    // Any result other than Ok ends the collection, and the caller gets what arrived so far.
    if (q->PopUntil(ev, deadline) != fl::PopResult::Ok) break;
    out.push_back(ev);
  }
  return out;
}

// The temporary stream is closed at the end of the statement, so the data has left the program
// before the caller's next step.
void write(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// Gives each test its own running watcher and an empty folder. The watcher is stopped in TearDown,
// before the members, and with them the temporary folder, are destroyed.
class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = FileWatcher::Start();
    ASSERT_TRUE(started) << started.error();
    w_ = std::move(*started);
    dir_ = dirTmp_.str();
  }
  void TearDown() override {
    // TearDown also runs when SetUp failed, and then there may be no watcher to stop.
    if (w_) w_->Stop();
  }
  std::shared_ptr<FileWatcher> w_;
  TempDir dirTmp_;
  std::string dir_;
};

}  // namespace

TEST_F(WatcherTest, BurstOfWritesGivesOneFileChange) {
  // The file exists before the watch begins, so its creation is not among the events.
  write(dir_ + "/a.txt", "0");
  auto q = w_->RegisterClient("c1");
  w_->UpdateWatch("c1", dir_, dir_ + "/a.txt");
  auto start = fl::Clock::now();
  for (int i = 0; i < 10; i++) {
    write(dir_ + "/a.txt", std::to_string(i));
    // The gaps have to stay shorter than the watcher's quiet period, or the burst would split into
    // several events.
    std::this_thread::sleep_for(5ms);
  }
  auto events = drain(q);
  // The folder is watched as well, yet rewriting an existing file must not add a dir_change.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "file_change");
  EXPECT_EQ(events[0].path, dir_ + "/a.txt");
  EXPECT_GE(fl::Clock::now() - start, 200ms) << "debounced";
}

TEST_F(WatcherTest, SaveByRenameKeepsReportingTheFile) {
  write(dir_ + "/a.txt", "0");
  auto q = w_->RegisterClient("c1");
  w_->UpdateWatch("c1", "", dir_ + "/a.txt");
  for (int round = 0; round < 3; round++) {
    write(dir_ + "/.tmp-save", "v" + std::to_string(round));
    // The rename puts a new file under the old name. A watch tied to the first file itself would
    // go silent after one round, which is why there are three.
    fs::rename(dir_ + "/.tmp-save", dir_ + "/a.txt");
    auto events = drain(q, 1000ms);
    // Writing .tmp-save in the same folder must not be reported; only a.txt was asked for.
    ASSERT_EQ(events.size(), 1u) << "round " << round;
    EXPECT_EQ(events[0].type, "file_change");
    EXPECT_EQ(events[0].path, dir_ + "/a.txt");
  }
}

TEST_F(WatcherTest, FolderEventsCarryTheLastPathOfTheBurst) {
  auto q = w_->RegisterClient("c1");
  w_->UpdateWatch("c1", dir_, "");
  write(dir_ + "/x", "1");
  write(dir_ + "/y", "1");
  fs::remove(dir_ + "/x");
  fs::remove(dir_ + "/y");
  auto events = drain(q);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "dir_change");
  // Removing y is the last of the four changes, so its path is reported although the file is gone
  // by then.
  EXPECT_EQ(events[0].path, dir_ + "/y");
  // A write inside the folder changes no listing.
  write(dir_ + "/z", "1");
  // Creating z does change the listing; its event is taken out here so that only the rewrite is
  // measured.
  drain(q);
  write(dir_ + "/z", "2");
  EXPECT_TRUE(drain(q, 800ms).empty());
}

TEST_F(WatcherTest, FileAndFolderInOneBurstGiveOneOfEach) {
  write(dir_ + "/a.txt", "0");
  auto q = w_->RegisterClient("c1");
  w_->UpdateWatch("c1", dir_, dir_ + "/a.txt");
  write(dir_ + "/a.txt", "1");
  write(dir_ + "/new.txt", "1");
  auto events = drain(q);
  ASSERT_EQ(events.size(), 2u);
  // A set, because the order of the two events is not fixed.
  std::set<std::string> types = {events[0].type, events[1].type};
  EXPECT_EQ(types, (std::set<std::string>{"dir_change", "file_change"}));
}

TEST_F(WatcherTest, FileInAnotherFolderDoesNotReportThatFolder) {
  fs::create_directories(dir_ + "/sub");
  write(dir_ + "/sub/a.txt", "0");
  auto q = w_->RegisterClient("c1");
  w_->UpdateWatch("c1", dir_, dir_ + "/sub/a.txt");
  write(dir_ + "/sub/other.txt", "1");  // beside the file, not in the folder shown
  EXPECT_TRUE(drain(q, 800ms).empty());
  write(dir_ + "/sub/a.txt", "1");
  auto events = drain(q);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "file_change");
}

TEST_F(WatcherTest, SharedFolderStaysWatchedWhenOneClientLeaves) {
  auto q1 = w_->RegisterClient("c1");
  auto q2 = w_->RegisterClient("c2");
  w_->UpdateWatch("c1", dir_, "");
  w_->UpdateWatch("c2", dir_, "");
  // Watches are counted by folder, not by client.
  EXPECT_EQ(w_->WatchedFolderCount(), 1u) << "one watch for both";
  write(dir_ + "/n1", "1");
  EXPECT_EQ(drain(q1).size(), 1u);
  // The event for q2 had the whole first drain to arrive, so a short wait is enough.
  EXPECT_EQ(drain(q2, 200ms).size(), 1u);
  w_->UnregisterClient("c1");
  // The caller still holds the queue after the client is gone and learns of the end by its being
  // closed.
  EXPECT_TRUE(q1->Closed());
  write(dir_ + "/n2", "1");
  EXPECT_EQ(drain(q2).size(), 1u);
  w_->UnregisterClient("c2");
  EXPECT_EQ(w_->WatchedFolderCount(), 0u);
}

TEST_F(WatcherTest, MovedClientGetsNoPendingEventOfItsOldFolder) {
  TempDir other;
  auto q = w_->RegisterClient("c1");
  w_->UpdateWatch("c1", dir_, "");
  write(dir_ + "/old", "1");
  std::this_thread::sleep_for(50ms);  // the event is pending, its timer running
  w_->UpdateWatch("c1", other.str(), "");
  // The change was made while the client still showed dir_, so the move itself has to discard the
  // waiting event.
  EXPECT_TRUE(drain(q, 800ms).empty());
  write(other.str() + "/new", "1");
  auto events = drain(q);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].path, other.str() + "/new");
  w_->UpdateWatch("nobody", dir_, "");  // unknown id: nothing happens
}

TEST_F(WatcherTest, StopClosesQueuesAndRefusesNewClients) {
  auto q = w_->RegisterClient("c1");
  w_->UpdateWatch("c1", dir_, "");
  w_->Stop();
  EXPECT_TRUE(q->Closed());
  EXPECT_FALSE(w_->Running());
  // A stopped watcher answers with a null queue, so callers must check before reading.
  EXPECT_EQ(w_->RegisterClient("c2"), nullptr);
  w_->Stop();  // twice is fine
}

TEST_F(WatcherTest, FullQueueDropsInsteadOfBlocking) {
  // A short quiet period, so separate changes are quick to make.
  w_->Stop();
  auto started = FileWatcher::Start(20ms);
  ASSERT_TRUE(started) << started.error();
  w_ = std::move(*started);
  auto q = w_->RegisterClient("c1");
  w_->UpdateWatch("c1", dir_, "");
  // More quiet-separated changes than the queue holds, nobody reading.
  for (size_t i = 0; i < FileWatcher::kClientQueueSize + 8; i++) {
    write(dir_ + "/f" + std::to_string(i), "1");
    // Ten times the quiet period of 20 ms, so each new file becomes an event of its own instead of
    // joining a burst.
    std::this_thread::sleep_for(200ms);
  }
  std::this_thread::sleep_for(500ms);
  // The count must be exactly the capacity: the queue filled up, and the eight surplus events
  // neither grew it nor blocked the watcher.
  EXPECT_EQ(q->Size(), FileWatcher::kClientQueueSize);
  // The watcher still serves others.
  auto q2 = w_->RegisterClient("c2");
  w_->UpdateWatch("c2", dir_, "");
  write(dir_ + "/last", "1");
  // The queue of c1 is still full here and shares the folder, yet c2 gets its event.
  EXPECT_EQ(drain(q2).size(), 1u);
}
