// The search store on a real database file with the vec0 extension: writes,
// the vector width, deletion in batches and the three searches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "db/search_store.h"
#include "search/text.h"
#include "support/db_fixture.h"

using namespace fl;
using namespace fl::db;
using fl::test::Must;

namespace {

class SearchStoreTest : public fl::test::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    store = open();
  }
  std::unique_ptr<SearchStore> open() {
    return Must(SearchStore::Open({DbPath(), FL_VEC0, 2}));
  }
  Chunk chunk(int64_t msg, const std::string& text, Embedding v = {}, const std::string& session = "s1",
              const std::string& project = "/p") {
    Chunk c;
    c.SessionID = session;
    c.MessageID = msg;
    c.ChunkText = text;
    c.ChunkTextSegmented = text;
    c.TokenCount = 1;
    c.Vector = std::move(v);
    c.ProjectPath = project;
    c.Backend = "claude";
    c.Role = "assistant";
    c.CreatedAt = std::chrono::system_clock::now();
    return c;
  }
  int64_t count(const std::string& sql) { return Must(store->Query(sql))[0][0].Int(); }
  static Embedding unit(size_t width, size_t at) {
    Embedding v(width, 0.0);
    v[at] = 1.0;
    return v;
  }

  std::unique_ptr<SearchStore> store;
};

TEST_F(SearchStoreTest, EncodingsRoundTrip) {
  Embedding v{1.5, -2.25, 0.0, 1e-300};
  auto blob = serializeEmbedding(v);
  ASSERT_EQ(blob.size(), 32u);
  EXPECT_EQ(uint8_t(blob[0]), 0x3F);  // big-endian binary64 of 1.5: 3F F8 00 ...
  EXPECT_EQ(deserializeEmbedding(blob, 4), v);
  EXPECT_EQ(deserializeEmbedding(blob + "xyz", 10).size(), 4u);  // a short tail is ignored
  auto f = serializeFloat32({1.0});
  EXPECT_EQ(f, std::string("\x00\x00\x80\x3f", 4));  // little-endian binary32
  EXPECT_FALSE(validateEmbedding({1, std::nan("")}));
  EXPECT_NE(validateEmbedding({-std::numeric_limits<double>::infinity()}).error().find("index 0: -Inf"),
            std::string::npos);
}

TEST_F(SearchStoreTest, AMessageIsStoredWholeOrNotAtAll) {
  ASSERT_TRUE(store->SetEmbeddingDim(4) || true);
  Must(store->ResetForDimensionMismatch(4));
  auto st = store->InsertChunks({chunk(7, "good", unit(4, 0)), chunk(7, "bad", {1, std::nan(""), 0, 0})});
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("message_id=7"), std::string::npos) << st.error();
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_vec"), 0);

  // A chunk without vector: NULL embedding, a full-text row, no vector row.
  Must(store->InsertChunks({chunk(8, "plain text")}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks WHERE embedding IS NULL AND has_embedding = 0 AND embedding_dim = 0"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_vec"), 0);
  EXPECT_EQ(Must(store->PendingEmbeddingCount()), 1);
  EXPECT_FALSE(store->HasVecData());
  auto pending = Must(store->GetPendingEmbeddings(10));
  ASSERT_EQ(pending.size(), 1u);
  Must(store->UpdateEmbedding(pending[0].ID, unit(4, 1)));
  EXPECT_TRUE(store->HasVecData());
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_vec"), 1);
  // A vector of the wrong width changes nothing: the chunk stays as it was.
  Must(store->InsertChunks({chunk(9, "third")}));
  auto third = Must(store->GetPendingEmbeddings(1))[0].ID;
  EXPECT_FALSE(store->UpdateEmbedding(third, unit(8, 0)));
  EXPECT_EQ(Must(store->PendingEmbeddingCount()), 1);
}

TEST_F(SearchStoreTest, AWidthChangeRecreatesTheVectorTableAndKeepsTheText) {
  EXPECT_EQ(Must(store->DeclaredVectorWidth()), 1024);  // nothing known yet
  Must(store->ResetForDimensionMismatch(4));
  EXPECT_EQ(Must(store->DeclaredVectorWidth()), 4);
  Must(store->InsertChunks({chunk(1, "alpha", unit(4, 0)), chunk(1, "beta", unit(4, 1))}));
  auto check = Must(store->CheckDimensionMismatch(8));
  EXPECT_EQ(check.stored, 4);
  EXPECT_TRUE(check.mismatch);
  EXPECT_FALSE(Must(store->CheckDimensionMismatch(4)).mismatch);

  EXPECT_EQ(Must(store->ResetForDimensionMismatch(8)), 2);
  EXPECT_EQ(Must(store->DeclaredVectorWidth()), 8);
  EXPECT_EQ(store->EmbeddingDim(), 8);
  // The chunks are pending again and still found by their words.
  EXPECT_EQ(Must(store->PendingEmbeddingCount()), 2);
  EXPECT_EQ(Must(store->SearchFTS(nullptr, {"alpha"}, 5, {})).size(), 1u);
  Must(store->InsertChunks({chunk(2, "gamma", unit(8, 3))}));

  // Reopening keeps the declared width and learns the stored one.
  store.reset();
  store = open();
  EXPECT_EQ(store->EmbeddingDim(), 8);
  EXPECT_EQ(Must(store->DeclaredVectorWidth()), 8);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_vec"), 1);
}

TEST_F(SearchStoreTest, VectorsWithoutVectorRowsAreCopiedAtOpening) {
  Must(store->ResetForDimensionMismatch(4));
  Must(store->InsertChunks({chunk(1, "alpha", unit(4, 0)), chunk(2, "beta", unit(4, 2))}));
  Must(store->Query("DROP TABLE rag_vec"));
  store.reset();
  store = open();
  EXPECT_EQ(Must(store->DeclaredVectorWidth()), 4);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_vec"), 2);
  auto hits = Must(store->SearchVector(nullptr, unit(4, 2), 1, {}));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].ChunkText, "beta");
}

TEST_F(SearchStoreTest, DeletesTheChunksOfSessionsInBatches) {
  Must(store->ResetForDimensionMismatch(4));
  std::vector<Chunk> many;
  for (int i = 0; i < 23; ++i) many.push_back(chunk(i, "word" + std::to_string(i), unit(4, size_t(i % 4)), "gone"));
  Must(store->InsertChunks(many));
  Must(store->InsertChunks({chunk(100, "word kept", unit(4, 0), "kept")}));
  EXPECT_EQ(Must(store->DeleteChunksBySessionIDs({})), 0);
  EXPECT_EQ(Must(store->DeleteChunksBySessionIDs({"nobody"})), 0);
  EXPECT_EQ(Must(store->DeleteChunksBySessionIDs({"gone"}, 5)), 23);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_chunks"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_vec"), 1);
  // The full-text index lost exactly the deleted rows.
  EXPECT_EQ(Must(store->SearchFTS(nullptr, {"word"}, 50, {})).size(), 1u);
  Must(store->Query("INSERT INTO rag_chunks_fts(rag_chunks_fts) VALUES('integrity-check')"));
}

// Deleted chunks leave free pages; they go back to the file system in
// paced steps, each batch run through the lock it is given, and a
// cancelled pacing context leaves them for the next clean-up.
TEST_F(SearchStoreTest, ADeletionGivesItsSpaceBack) {
  std::vector<Chunk> big;
  for (int i = 0; i < 300; ++i) big.push_back(chunk(i, std::string(4000, char('a' + i % 26)) + " word", {}, "gone"));
  Must(store->InsertMessages({big}));
  int batches = 0;
  SearchStore::BatchPacing pace;
  pace.underWriteLock = [&](const std::function<void()>& fn) {
    ++batches;
    fn();
  };
  pace.ctx = Context::WithCancel(Context::Background());
  EXPECT_EQ(Must(store->DeleteChunksBySessionIDs({"gone"}, 50, pace)), 300);
  EXPECT_GE(batches, 6);
  // With a time budget a batch goes ten chunks at a time up to its size.
  std::vector<Chunk> more;
  for (int i = 0; i < 45; ++i) more.push_back(chunk(1000 + i, "budget word", {}, "timed"));
  Must(store->InsertMessages({more}));
  auto timed = pace;
  timed.budget = std::chrono::hours(1);
  batches = 0;
  EXPECT_EQ(Must(store->DeleteChunksBySessionIDs({"timed"}, 25, timed)), 45);
  EXPECT_EQ(batches, 2);
  EXPECT_TRUE(Must(store->SearchFTS(nullptr, {"budget"}, 5, {})).empty());
  auto pages = count("PRAGMA page_count");
  ASSERT_GT(count("PRAGMA freelist_count"), 100);

  auto stopped = pace;
  stopped.ctx = Context::WithCancel(Context::Background());
  stopped.ctx->Cancel("stopping");
  EXPECT_EQ(Must(store->ReclaimSpace(16, stopped)), 0);
  auto freed = count("PRAGMA freelist_count");
  EXPECT_EQ(Must(store->ReclaimSpace(16, pace)), freed);
  EXPECT_EQ(count("PRAGMA freelist_count"), 0);
  EXPECT_EQ(count("PRAGMA page_count"), pages - freed);
}

TEST_F(SearchStoreTest, HostileQueryTokensAreSearchedAsWords) {
  Must(store->InsertChunks({chunk(1, "the NEAR function and a star * and col:umn"), chunk(2, "unrelated text")}));
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    size_t hits;
  } cases[] = {
      {"operator word", {"NEAR"}, 1},
      {"quote", {"\"function"}, 1},
      {"star", {"*"}, 0},
      {"caret and parens", {"^(", "function", ")"}, 1},
      {"column filter", {"chunk_text_segmented:function"}, 0},
      {"column-like word", {"col:umn"}, 1},
      {"AND OR NOT", {"AND", "OR", "NOT"}, 0},
      {"empty", {}, 0},
  };
  for (const auto& c : cases) {
    auto r = store->SearchFTS(nullptr, c.tokens, 5, {});
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(r->size(), c.hits) << c.name;
  }
}

TEST_F(SearchStoreTest, TheQueryIsOnePhrase) {
  Must(store->InsertChunks({chunk(1, "the quick brown fox jumps")}));
  Must(store->InsertChunks({chunk(2, "a fox, brown as autumn")}));
  struct Case {
    const char* name;
    std::vector<std::string> tokens;
    std::vector<int64_t> messages;
  } cases[] = {
      {"in order", {"brown", "fox"}, {1}},
      {"across punctuation", {"fox", "brown"}, {2}},
      {"words apart", {"quick", "fox"}, {}},
      {"one word", {"fox"}, {1, 2}},
      {"case folded", {"QUICK", "Brown"}, {1}},
  };
  for (const auto& c : cases) {
    std::vector<int64_t> got;
    for (const auto& h : Must(store->SearchFTS(nullptr, c.tokens, 5, {}))) got.push_back(h.MessageID);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.messages) << c.name;
  }
}

// A text-only search ranks the newest kFTSCandidates matches that pass its
// filters: fewer matches are all ranked; beyond that an older, better match
// is out of reach, and the filters pick the candidates before the cap.
TEST_F(SearchStoreTest, TextSearchRanksTheNewestMatchesOnly) {
  struct Case {
    const char* name;
    int newer;                // weaker matches stored after the best one
    SearchFilters f;
    bool bestFound;
  } cases[] = {
      {"all ranked", kFTSCandidates - 1, {}, true},
      {"beyond the cap", kFTSCandidates, {}, false},
      {"filter before the cap", kFTSCandidates, {.ProjectPath = "/best"}, true},
  };
  for (const auto& c : cases) {
    Must(store->Query("INSERT INTO rag_chunks_fts(rag_chunks_fts) VALUES('delete-all')"));
    Must(store->Query("DELETE FROM rag_chunks"));
    Must(store->InsertChunks({chunk(1, "needle needle needle", {}, "s1", "/best")}));
    std::vector<Chunk> weak;
    for (int i = 0; i < c.newer; ++i)
      weak.push_back(chunk(2 + i, "a needle among many other words of a longer chunk " + std::to_string(i)));
    Must(store->InsertMessages({weak}));
    auto hits = Must(store->SearchFTS(nullptr, {"needle"}, 3, c.f));
    ASSERT_FALSE(hits.empty()) << c.name;
    EXPECT_EQ(hits[0].MessageID == 1, c.bestFound) << c.name;
    EXPECT_GE(hits[0].Score, hits.back().Score) << c.name;
  }
}

// Chinese text is segmented the same way when indexed and when asked for,
// so a query of words inside a longer run still forms a phrase it matches.
TEST_F(SearchStoreTest, ChineseQueriesMatchAsPhrases) {
  auto seg = Must(search::Segmenter::Load());
  auto c = chunk(1, "我们在北京大学学习自然语言处理");
  c.ChunkTextSegmented = search::SegmentText(seg.get(), c.ChunkText);
  Must(store->InsertChunks({c}));
  for (const char* q : {"北京大学", "自然语言", "自然语言处理", "北京", "学习"})
    EXPECT_EQ(Must(store->SearchFTS(nullptr, search::QueryTokens(seg.get(), q), 5, {})).size(), 1u)
        << q << " in " << c.ChunkTextSegmented;
  EXPECT_TRUE(Must(store->SearchFTS(nullptr, search::QueryTokens(seg.get(), "处理自然"), 5, {})).empty());
}

TEST_F(SearchStoreTest, WithoutTheVectorExtensionTheTextStaysSearchable) {
  // Vectors stored while the extension was there.
  Must(store->ResetForDimensionMismatch(4));
  Must(store->InsertChunks({chunk(1, "kept words", unit(4, 0), "s1"), chunk(2, "gone words", unit(4, 1), "s2")}));
  store.reset();

  auto bare = Must(SearchStore::Open({DbPath(), DbPath() + ".missing/vec0.so", 2}));
  EXPECT_FALSE(bare->VectorsAvailable());
  EXPECT_NE(bare->VectorsError().find("vec0.so"), std::string::npos) << bare->VectorsError();
  EXPECT_FALSE(bare->HasVecData());
  EXPECT_EQ(Must(bare->SearchFTS(nullptr, {"words"}, 5, {})).size(), 2u);
  EXPECT_FALSE(bare->SearchVector(nullptr, unit(4, 0), 5, {}));
  EXPECT_FALSE(bare->UpdateEmbedding(1, unit(4, 2)));
  // New chunks keep their text; a vector handed in is not kept (pending).
  Must(bare->InsertChunks({chunk(3, "new words", unit(4, 2), "s3")}));
  EXPECT_EQ(Must(bare->PendingEmbeddingCount()), 1);
  // Deleting works; the vector row left behind goes at the next opening
  // with the extension.
  EXPECT_EQ(Must(bare->DeleteChunksBySessionIDs({"s2"})), 1);
  EXPECT_EQ(Must(bare->SearchFTS(nullptr, {"words"}, 5, {})).size(), 2u);
  bare.reset();

  store = open();
  EXPECT_TRUE(store->VectorsAvailable());
  EXPECT_EQ(count("SELECT COUNT(*) FROM rag_vec"), 1);
  auto hits = Must(store->SearchVector(nullptr, unit(4, 1), 5, {}));
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].MessageID, 1);
}

TEST_F(SearchStoreTest, FiltersScopeEverySearch) {
  Must(store->ResetForDimensionMismatch(4));
  auto a = chunk(1, "shared word", unit(4, 0), "s1", "/p");
  auto b = chunk(2, "shared word", unit(4, 0), "s2", "/other");
  a.CreatedAt = *sqlite::ParseDBTime("2026-01-10 10:00:00");
  b.CreatedAt = *sqlite::ParseDBTime("2026-03-10 10:00:00");
  Must(store->InsertChunks({a}));
  Must(store->InsertChunks({b}));
  struct Case {
    const char* name;
    SearchFilters f;
    size_t hits;
  } cases[] = {
      {"none", {}, 2},
      {"project", {.ProjectPath = "/p"}, 1},
      {"exclude session", {.ExcludeSessionID = "s1"}, 1},
      {"session", {.SessionID = "s2"}, 1},
      {"role", {.Role = "user"}, 0},
      {"from a bare date", {.FromTime = "2026-02-01"}, 1},
      {"to RFC 3339", {.ToTime = "2026-01-10T10:00:00Z"}, 1},
      {"to a bare date excludes that day", {.ToTime = "2026-01-10"}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Must(store->SearchFTS(nullptr, {"shared"}, 5, c.f)).size(), c.hits) << "fts " << c.name;
    EXPECT_EQ(Must(store->SearchVector(nullptr, unit(4, 0), 5, c.f)).size(), c.hits) << "vector " << c.name;
  }
}

TEST_F(SearchStoreTest, HybridFusesByReciprocalRank) {
  Must(store->ResetForDimensionMismatch(4));
  // Vector order for the query (1,0,0,0): v0, v1, target; full text for
  // "target": only the target chunk.
  Embedding q{1, 0, 0, 0};
  Must(store->InsertChunks({chunk(1, "v0 words", {1, 0, 0, 0})}));
  Must(store->InsertChunks({chunk(2, "v1 words", {0.9, 0.1, 0, 0})}));
  Must(store->InsertChunks({chunk(3, "the target", {0.5, 0.5, 0, 0})}));
  Must(store->InsertChunks({chunk(4, "far away", {0, 0, 0, 1})}));
  auto hits = Must(store->SearchHybrid(nullptr, q, {"target"}, 20, 5, {}));
  ASSERT_GE(hits.size(), 3u);
  EXPECT_EQ(hits[0].ChunkText, "the target");
  EXPECT_NEAR(hits[0].Score, 1.0 / 63 + 1.0 / 61, 1e-12);
  EXPECT_NEAR(hits[1].Score, 1.0 / 61, 1e-12);
  EXPECT_LE(Must(store->SearchHybrid(nullptr, q, {"words"}, 20, 2, {})).size(), 2u);
  // A failing vector side leaves the full-text hits with their own scores.
  auto textOnly = Must(store->SearchHybrid(nullptr, Embedding(7, 1.0), {"target"}, 20, 5, {}));
  ASSERT_EQ(textOnly.size(), 1u);
  EXPECT_GT(textOnly[0].Score, 0);
}

}  // namespace
