// The indexer and the clean-up worker against the real chat database, the
// search store and a loopback embeddings service with deterministic vectors
// that can go down, come back and change its width.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <thread>

#include "db/chat_store.h"
#include "db/database.h"
#include "http/client.h"
#include "search/indexer.h"
#include "search/search.h"
#include "support/db_fixture.h"
#include "support/http_client.h"

using namespace fl;
using namespace fl::search;
using fl::test::Must;
using namespace std::chrono_literals;

namespace {

// Characters and character pairs hashed into `width` buckets, normalised:
// texts that share words or Chinese characters lie close.
Embedding fakeVector(const std::string& text, int width) {
  // One entry for each UTF-8 character, without spaces and newlines, and with ASCII letters in
  // lower case.
  std::vector<std::string> chars;
  for (size_t i = 0; i < text.size();) {
    // The lead byte gives the character's length: "a" (0x61) takes 1 byte, "北" (E5 8C 97) takes 3.
    // This expects valid UTF-8; a stray continuation byte would be taken for a two-byte lead.
    size_t n = (uint8_t(text[i]) < 0x80) ? 1 : (uint8_t(text[i]) < 0xE0) ? 2 : (uint8_t(text[i]) < 0xF0) ? 3 : 4;
    std::string c = text.substr(i, n);
    if (c != " " && c != "\n") chars.push_back(c.size() == 1 ? std::string(1, char(std::tolower(c[0]))) : c);
    i += n;
  }
  Embedding v(size_t(width), 0.0);
  // std::hash need only be stable within one run of the program, which is enough because the
  // vectors are compared within a single test. Features that share a bucket add up.
  auto add = [&](const std::string& f) { v[std::hash<std::string>{}(f) % size_t(width)] += 1.0; };
  // "abc" adds a, b, c, ab and bc. Because spaces were dropped, pairs also reach across words: "a
  // b" adds ab.
  for (size_t i = 0; i < chars.size(); ++i) {
    add(chars[i]);
    if (i + 1 < chars.size()) add(chars[i] + chars[i + 1]);
  }
  double norm = 0;
  for (double x : v) norm += x * x;
  // A text with nothing but spaces and newlines would otherwise be divided by zero and become NaN;
  // it gets a fixed unit vector instead.
  if (norm == 0) v[0] = 1, norm = 1;
  for (double& x : v) x /= std::sqrt(norm);
  return v;
}

// The embeddings service: "down" answers every request with 503 (unusable),
// `width` sets the vectors' width, `hold` keeps embedding requests waiting.
struct FakeEmbeddings {
  // These switches are atomic because a test flips them while the server may be handling a
  // request.
  std::atomic<bool> down{false};
  std::atomic<int> width{8};
  std::atomic<int> embedded{0};
  std::atomic<int> requests{0};  // embedding requests answered
  std::atomic<bool> hold{false};
  // Goes up when a request starts to wait and is not lowered again, so a test can tell that the
  // request has reached the service.
  std::atomic<int> holding{0};
  std::unique_ptr<test::TestServer> srv;

  FakeEmbeddings() {
    srv = std::make_unique<test::TestServer>([this](http::ResponseWriter& w, http::Request& r) {
      std::string body;
      char buf[4096];
      while (size_t n = r.ReadBody(buf, sizeof buf)) body.append(buf, n);
      w.Header().Set("Content-Type", "application/json");
      // Checked before the path, so the model list fails as well and a health check sees the
      // service as unusable.
      if (down) {
        w.WriteHeader(503);
        return;
      }
      if (r.path == "/v1/models") {
        w.Write(R"({"data":[{"id":"fake:latest"}]})");
        return;
      }
      // The model list was answered above, so the service still looks healthy while embedding
      // requests wait. The loop ends only when hold is cleared, even if the client has given up by
      // then.
      if (hold) {
        ++holding;
        while (hold) std::this_thread::sleep_for(5ms);
      }
      auto req = model::Json::parse(body);
      auto data = model::Json::array();
      int i = 0;
      for (const auto& t : req["input"]) {
        data.push_back({{"index", i++}, {"embedding", fakeVector(t.get<std::string>(), width)}});
        ++embedded;
      }
      // Counted before the answer is written, so a client that has its answer also finds the
      // request counted.
      ++requests;
      w.Write(model::Json{{"data", data}}.dump());
    });
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(srv->port()); }
};

// The tests call RunPass() themselves to decide when indexing happens; only the stop test starts
// the indexer's own loop.
class IndexerTest : public fl::test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    store = Must(db::SearchStore::Open({DbPath(), FL_VEC0, 2}));
    seg = Must(Segmenter::Load());
    embedder = std::make_unique<EmbeddingClient>(http, EmbeddingConfig{fake.url(), "fake", ""});
    rag.ChunkSize = 512;
    rag.ChunkOverlap = 64;
    rag.BatchSize = 10;
    rag.RetentionDays = 90;
    rag.PollInterval = "20ms";
    // The configuration is handed over as a function that copies rag at each call, so a test can
    // change rag after SetUp and the next read sees it. The other dependencies are plain pointers
    // that have to outlive the indexer.
    indexer = std::make_unique<Indexer>(Indexer::Deps{store.get(), &database, embedder.get(), seg.get(), [this] { return rag; }});
  }
  void TearDown() override {
    // The indexer goes first because it points into the store, and the store is closed before the
    // base class tears down the database it was opened on.
    indexer.reset();
    store.reset();
    DbTest::TearDown();
  }

  std::string session(const std::string& project = "/proj") {
    return Must(db::CreateSession(database, project, "claude", "Title of " + project, "", "", "", ""));
  }
  // Returns the id of the new row, which the tests compare with MessageID in the search results.
  int64_t say(const std::string& sid, const std::string& text, const std::string& project = "/proj") {
    return Must(db::AddChatMessage(database, project, "claude", sid, "user", false, text, {}, ""));
  }
  SearchResult find(const std::string& q, const std::string& project = "") {
    SearchRequest req;
    req.Query = q;
    req.Filters.ProjectPath = project;
    return Must(RAGSearch(nullptr, {store.get(), embedder.get(), seg.get(), &database}, 5, 20, req));
  }
  // Asks the search store for the rag tables. The capitalised Count used further down is the one
  // for the chat tables.
  int64_t count(const std::string& sql) { return Must(store->Query(sql))[0][0].Int(); }

  // Members are destroyed in reverse order, so the embedder goes before the HTTP client it uses,
  // and the service outlives both.
  FakeEmbeddings fake;
  http::HttpClient http;
  std::unique_ptr<db::SearchStore> store;
  std::shared_ptr<Segmenter> seg;
  std::unique_ptr<EmbeddingClient> embedder;
  model::RAGConfig rag;
  std::unique_ptr<Indexer> indexer;
};

TEST_F(IndexerTest, IndexesTextOnlyWhileDownAndBackfillsWhenBack) {
  fake.down = true;
  auto sid = session();
  say(sid, "the database migration failed on Tuesday");
  auto zh = say(sid, "我们在北京大学学习自然语言处理");
  indexer->RunPass();
  EXPECT_FALSE(indexer->Healthy());
  // A message counts as indexed once its text is stored. The missing vectors are tracked apart
  // from that, as pending, so an outage leaves no backlog of messages.
  EXPECT_EQ(Must(db::UnindexedCount(database)), 0);
  EXPECT_EQ(Must(store->PendingEmbeddingCount()), 2);

  auto r = find("migration");
  EXPECT_EQ(r.Mode, "fts");
  ASSERT_EQ(r.Results.size(), 1u);
  // The session took its first message as title.
  EXPECT_EQ(r.Results[0].SessionTitle, "the database migration failed on Tuesday");
  // A Chinese query finds its chunk by its words.
  auto c = find("自然语言");
  ASSERT_EQ(c.Results.size(), 1u);
  EXPECT_EQ(c.Results[0].MessageID, zh);

  fake.down = false;
  // This one pass must both notice that the service is back and embed the two pending chunks.
  indexer->RunPass();
  EXPECT_TRUE(indexer->Healthy());
  EXPECT_EQ(Must(store->PendingEmbeddingCount()), 0);
  // The width is that of the vectors the fake service returns, 8 by default.
  EXPECT_EQ(Must(store->DeclaredVectorWidth()), 8);
  auto h = find("北京大学");
  EXPECT_EQ(h.Mode, "hybrid");
  // Both chunks have vectors now, so the other one may be returned as a neighbour too; only first
  // place is checked.
  ASSERT_FALSE(h.Results.empty());
  EXPECT_EQ(h.Results[0].MessageID, zh);

  // Down again: the search answers from the text alone.
  fake.down = true;
  indexer->RunPass();
  EXPECT_EQ(find("migration").Mode, "fts");
}

TEST_F(IndexerTest, AWidthChangeEmbedsEveryChunkAgain) {
  auto sid = session();
  // Twelve messages against a BatchSize of 10 need two passes, 10 and then 2.
  for (int i = 0; i < 12; ++i) say(sid, "message number " + std::to_string(i));
  indexer->RunPass();
  indexer->RunPass();
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks WHERE embedding_dim = 8"), 12);

  fake.width = 16;
  say(sid, "said after the width changed");
  // All 13 chunks need a new vector, more than one batch of 10, so several passes run before the
  // counts are checked.
  for (int i = 0; i < 4; ++i) indexer->RunPass();
  EXPECT_EQ(Must(store->DeclaredVectorWidth()), 16);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks"), 13);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks WHERE embedding_dim = 16"), 13);
  // As many vector rows as chunks: none is missing, and none is left over from the old width.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_vec"), 13);
  EXPECT_EQ(find("width changed").Mode, "hybrid");
}

TEST_F(IndexerTest, KeepsTheFirstFiftyChunksOfAHugeMessage) {
  fake.down = true;
  rag.ChunkSize = 10;  // 40-rune windows
  rag.ChunkOverlap = 0;
  std::string big;
  // Each sentence is 38 letters plus ". ", 40 characters in all, and fills one window. Sixty
  // sentences would make 60 chunks, of which those with index 0 to 49 are kept.
  for (int i = 0; i < 60; ++i) big += std::string(38, char('a' + i % 26)) + ". ";
  say(session(), big);
  indexer->RunPass();
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks"), 50);
  EXPECT_EQ(count("SELECT MAX(chunk_index) FROM rag_chunks"), 49);
}

TEST_F(IndexerTest, AMessageIndexedAgainReplacesItsChunks) {
  fake.down = true;
  auto id = say(session(), "first draft of the answer");
  indexer->RunPass();
  // The finished answer queues the row for indexing again.
  database.WriteExec("UPDATE chat_history SET content = ?, indexed = 0 WHERE id = ?", {"final wording", id});
  // Clearing indexed brought the row back into this pass. Its new chunk has to take the place of
  // the old one: the count stays 1, and "draft" must be gone from the full-text index too.
  indexer->RunPass();
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks"), 1);
  EXPECT_TRUE(find("draft").Results.empty());
  EXPECT_EQ(find("wording").Results.size(), 1u);
  // Blank text yields no chunk, but the pass must still remove the one stored for the earlier
  // wording.
  database.WriteExec("UPDATE chat_history SET content = '   ', indexed = 0 WHERE id = ?", {id});
  indexer->RunPass();
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks"), 0);
}

TEST_F(IndexerTest, APassEmbedsItsMessagesInSharedRequests) {
  // Raised so that a single pass takes all 120 messages; with the fixture's 10 the requests could
  // not be shared this way.
  rag.BatchSize = 120;
  auto sid = session();
  // Every text is different, so a vector attached to the wrong chunk can show up in the comparison
  // at the end.
  for (int i = 0; i < 120; ++i) say(sid, "note " + std::to_string(i) + " about item" + std::to_string(i * 7));
  indexer->RunPass();
  EXPECT_EQ(Must(db::UnindexedCount(database)), 0);
  // The width probe, then the pass's 120 chunks in requests of 50, 50 and 20.
  EXPECT_EQ(fake.requests.load(), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_vec"), 120);
  // Every chunk holds the vector of its own text, across request borders.
  for (const auto& r : Must(store->Query("SELECT chunk_text, embedding FROM rag_chunks")))
    EXPECT_EQ(db::deserializeEmbedding(r[1].Text(), 8), fakeVector(r[0].Text(), 8)) << r[0].Text();
}

TEST_F(IndexerTest, AMessageTheStoreRefusesDoesNotHoldBackTheOthers) {
  // The store refuses one chunk text.
  Must(store->Query("CREATE TRIGGER refuse BEFORE INSERT ON rag_chunks WHEN NEW.chunk_text LIKE '%poison%' "
                    "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  // The refused message sits between two good ones, so the pass has to keep what came before it
  // and also carry on after it.
  auto sid = session();
  auto first = say(sid, "an ordinary first message");
  auto bad = say(sid, "this one carries poison");
  auto last = say(sid, "an ordinary last message");
  indexer->RunPass();
  // The refused message stays unindexed for a later pass; the others are in.
  EXPECT_EQ(Must(db::UnindexedCount(database)), 1);
  EXPECT_EQ(Must(db::GetUnindexedMessages(database, 10)).at(0).ID, bad);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks WHERE message_id = " + std::to_string(first)), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks WHERE message_id = " + std::to_string(last)), 1);
  // The refused chunk must not leave a vector row behind without its text.
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_vec"), 2);
}

TEST_F(IndexerTest, StopEndsAPassThatWaitsForTheService) {
  say(session(), "some text");
  // Set before Start(), so that the first embedding request cannot slip through before the wait is
  // in place.
  fake.hold = true;
  indexer->Start();
  while (fake.holding == 0) std::this_thread::sleep_for(5ms);
  // hold is still on here, so a Stop() that waited for the answer would never return and the test
  // would hang.
  indexer->Stop();  // cancels the waiting request instead of waiting for it
  // Lets the handler leave its loop; without this it would keep waiting after the client has gone.
  // The search below also gets the embedder and needs a service that answers.
  fake.hold = false;
  indexer->Stop();  // twice is fine
  // The message was stored without vector and is found by its words.
  EXPECT_EQ(Must(db::UnindexedCount(database)), 0);
  EXPECT_EQ(find("text").Results.size(), 1u);
}

TEST_F(IndexerTest, PurgesDeletedSessionsAfterTheRetentionPeriod) {
  fake.down = true;
  // One session to be purged, one deleted and then restored, and one never deleted.
  auto gone = session("/a"), kept = session("/a"), live = session("/a");
  for (int i = 0; i < 30; ++i) say(gone, "old words " + std::to_string(i), "/a");
  say(kept, "restored words", "/a");
  say(live, "live words", "/a");
  // Enough for one pass to take all 32 messages (30 + 1 + 1), each short enough to be one chunk.
  rag.BatchSize = 100;
  indexer->RunPass();
  ASSERT_EQ(count("SELECT COUNT(*) FROM rag_chunks"), 32);
  Must(db::DeleteSession(database, "/a", gone));
  Must(db::DeleteSession(database, "/a", kept));
  Must(db::RestoreSession(database, kept));

  ManualClock clock;
  CleanupWorker::Deps d;
  d.store = store.get();
  d.svc = RealCleanupService(database);
  d.config = [this] { return rag; };
  // The worker takes its time from this clock, so the test crosses 90 days in two steps. The clock
  // is declared before the worker and so outlives it, even when an assertion ends the test early.
  d.clock = &clock;
  CleanupWorker worker(d);
  worker.Start();
  auto sessions = [&] { return Count("SELECT COUNT(*) FROM chat_sessions"); };
  // The worker acts on its own in the background, so its effect is polled for in real time, up to
  // about 10 seconds (2000 times 5 ms), with a last look at the end.
  auto waitFor = [&](auto pred) {
    for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
    return pred();
  };

  // The first clean-up, 5 minutes after start, finds nothing expired yet.
  clock.Advance(5min + 89 * 24h);
  // That nothing happens cannot be polled for, so the worker gets a short real pause in which a
  // wrong purge would show.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sessions(), 3);
  // A day later (the next clean-up) the deleted session is past 90 days.
  clock.Advance(24h + 1h);
  // The two steps add up to 90 days, 1 hour and 5 minutes, just past the retention period. Only
  // the session that is still deleted may go, which leaves 2 of 3.
  ASSERT_TRUE(waitFor([&] { return sessions() == 2; }));
  // Stopped before the remaining counts, so that they are not read while a clean-up is running.
  worker.Stop();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_history WHERE session_id = ?", {gone}), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks"), 2);
  EXPECT_EQ(find("words").Results.size(), 2u);
}

TEST_F(IndexerTest, PurgeInBatchesSparesARestoredSession) {
  auto big = session(), back = session();
  // 1203 is no multiple of the batch size of 100 used below: twelve full batches leave a rest of 3
  // that must go as well.
  for (int i = 0; i < 1203; ++i) say(big, "m" + std::to_string(i));
  say(back, "kept");
  Must(db::DeleteSession(database, "/proj", big));
  Must(db::DeleteSession(database, "/proj", back));
  // A limit one hour ahead makes sessions deleted just now count as expired, without waiting.
  auto ids = Must(db::GetExpiredDeletedSessions(database, std::chrono::system_clock::now() + 1h));
  ASSERT_EQ(ids.size(), 2u);
  // Restored after the ids were collected, so the list still names it. The purge has to look at
  // the session's present state instead of trusting the list.
  Must(db::RestoreSession(database, back));
  auto res = Must(db::PurgeDeletedDataInBatches(database, ids, std::chrono::system_clock::now() + 1h, 100));
  EXPECT_EQ(res.Sessions, 1);
  EXPECT_EQ(res.Messages, 1203);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_history"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM chat_sessions"), 1);
}

}  // namespace
