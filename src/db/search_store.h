// The searchable copy of the chat messages: chunks with their text, a
// word-segmented copy in an FTS5 table and, once the embeddings service gave
// one, a vector in a sqlite-vec `vec0` table. The three tables live in the
// main database file but are reached through a pool of the store's own, on
// which the vec0 extension is loaded; the store's writes do not pass through
// the single writer (SQLite's write-ahead log and the busy time-out order
// them against it), and each write transaction is kept short so the single
// writer never waits long behind one.
//
// Every function answers with Result/Status; nothing throws.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "sqlite/sqlite.h"

namespace fl::db {

using Embedding = std::vector<double>;

// One chunk of one message, to insert.
struct Chunk {
  std::string SessionID;
  int64_t MessageID = 0;
  std::string ChunkText;
  std::string ChunkTextSegmented;
  int64_t ChunkIndex = 0;
  int64_t TokenCount = 0;
  Embedding Vector;  // empty: no vector
  std::string ProjectPath;
  std::string Backend;
  std::string Role;
  sqlite::TimePoint CreatedAt{};
};

struct PendingChunk {
  int64_t ID = 0;
  std::string ChunkText;
};

// Filters of a search; an empty text sets no filter. FromTime and ToTime are
// compared with the stored UTC time text.
struct SearchFilters {
  std::string ProjectPath, Backend, Role, SessionID, ExcludeSessionID, FromTime, ToTime;
};

struct SearchHit {
  int64_t ChunkID = 0;
  std::string ChunkText;
  double Score = 0;
  std::string SessionID;
  std::string SessionTitle;
  int64_t MessageID = 0;
  std::string Role;
  std::string ProjectPath;
  std::string Backend;
  sqlite::TimePoint CreatedAt{};
};

// Vector encodings: the chunk table keeps big-endian binary64 values, the
// vector table little-endian binary32 (sqlite-vec's float blob).
std::string serializeEmbedding(const Embedding& v);
Embedding deserializeEmbedding(std::string_view blob, size_t count);
std::string serializeFloat32(const Embedding& v);
Status validateEmbedding(const Embedding& v);

// A text-only search ranks at most this many matches: the newest that pass
// its filters.
inline constexpr int kFTSCandidates = 2000;

// The FTS5 match expression of query tokens: one phrase of the tokens in
// their order, each token quoted (quotes doubled) and joined by "+", so
// nothing of the user's text is ever read as query syntax. Empty when there
// is no token.
std::string FTSMatchExpression(const std::vector<std::string>& tokens);

// How a long deletion shares the file with the chat database's writes.
struct BatchPacing {
  // Runs one batch; the clean-up passes the chat database's write lock,
  // so a batch and the single writer take turns.
  std::function<void(const std::function<void()>&)> underWriteLock;
  // After each batch the deletion pauses as long as the batch took, so
  // waiting writes get at least half the time; the pause waits on ctx,
  // whose cancellation ends the deletion early (the rest stays).
  ContextPtr ctx;
  // When set, a batch ends once it has run this long (deleting ten
  // chunks at a time), so a slow disk does not lengthen the hold.
  std::chrono::milliseconds budget{0};
};

class SearchStore {
 public:
  struct Options {
    std::string path;        // the database file; ":memory:" for a shared in-memory one
    std::string vecExtension;  // path of vec0.so; empty: text only
    int maxOpen = 4;
  };
  static Result<std::unique_ptr<SearchStore>> Open(const Options& opts);
  ~SearchStore();
  SearchStore(const SearchStore&) = delete;
  SearchStore& operator=(const SearchStore&) = delete;

  void Close();

  // Whether the vector extension loaded. Without it the store still keeps
  // and searches text ("fts"); chunks are stored without vectors, and
  // VectorsError says why.
  bool VectorsAvailable() const { return vec_->ok; }
  std::string VectorsError() const { return vec_->err; }

  // All chunks of one message in one transaction: stored whole or not at
  // all, replacing the chunks the message had.
  Status InsertChunks(const std::vector<Chunk>& chunks);
  // The chunks of several messages (one list each) in one transaction, all
  // or none; the caller keeps the batch small enough for a short write.
  Status InsertMessages(const std::vector<std::vector<Chunk>>& messages);
  Status DeleteMessageChunks(int64_t messageID);
  Status UpdateEmbedding(int64_t chunkID, const Embedding& v);
  Result<int64_t> PendingEmbeddingCount();
  Result<std::vector<PendingChunk>> GetPendingEmbeddings(int limit);
  bool HasVecData();

  // The known vector width (0 while unknown) and the width the vector table
  // was declared with.
  int64_t EmbeddingDim() const { return embDim_.load(); }
  Result<int64_t> DeclaredVectorWidth();
  // The width recorded by stored vectors (0 when none) and whether it differs.
  struct DimCheck {
    int64_t stored = 0;
    bool mismatch = false;
  };
  Result<DimCheck> CheckDimensionMismatch(int64_t newDim);
  bool SetEmbeddingDim(int64_t dim);
  // Brings the vector table to width `dim`: re-created with that width when
  // its declared width differs, and every stored vector of another width
  // dropped, so its chunks are pending again and the indexer gives them new
  // vectors. Chunk texts and the full-text index stay. Returns the number of
  // chunks that lost their vector.
  Result<int64_t> ResetForDimensionMismatch(int64_t dim);

  using BatchPacing = db::BatchPacing;
  // Deletes the chunks of these sessions, at most batchRows chunks per
  // transaction. Returns the number of chunks deleted.
  Result<int64_t> DeleteChunksBySessionIDs(const std::vector<std::string>& ids, int batchRows = 500,
                                           const BatchPacing& pace = {});

  // Gives the file's free pages back to the file system, at most
  // pagesPerBatch per step, paced like the deletion; only a file made with
  // incremental vacuum can. Returns the number of pages given back.
  Result<int64_t> ReclaimSpace(int64_t pagesPerBatch = 2048, const BatchPacing& pace = {});

  Result<std::vector<SearchHit>> SearchVector(const ContextPtr& ctx, const Embedding& v, int limit,
                                              const SearchFilters& f);
  Result<std::vector<SearchHit>> SearchFTS(const ContextPtr& ctx, const std::vector<std::string>& queryTokens,
                                           int limit, const SearchFilters& f);
  // Both rankings over `pool` candidates fused by reciprocal rank (k = 60).
  Result<std::vector<SearchHit>> SearchHybrid(const ContextPtr& ctx, const Embedding& v,
                                              const std::vector<std::string>& queryTokens, int pool, int limit,
                                              const SearchFilters& f);

  // For tests and benchmarks: a statement on the store's own pool.
  Result<sqlite::Rows> Query(std::string_view sql, const sqlite::Args& args = {});

 private:
  // What loading the vector extension gave; shared with the pool's
  // open hook, written once by the first connection.
  struct VecState {
    std::mutex mu;
    bool tried = false;
    std::atomic<bool> ok{false};
    std::string err;  // written before Open returns, read-only after
  };
  SearchStore(std::unique_ptr<sqlite::Pool> pool, std::shared_ptr<VecState> vec);
  void dropOrphanVectors(sqlite::Conn& c);
  void checkpoint();
  void loadEmbeddingDim();
  void initSchema();
  int64_t migrateEmbeddingsToVec(sqlite::Conn& c);

  std::unique_ptr<sqlite::Pool> pool_;
  std::shared_ptr<VecState> vec_;
  std::atomic<int64_t> embDim_{0};
};

}  // namespace fl::db
