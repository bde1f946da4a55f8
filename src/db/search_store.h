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
#include <cstdint>
#include <memory>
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

// The FTS5 match expression of query tokens: each token one quoted phrase
// (quotes doubled), all required. Nothing of the user's text is ever read as
// query syntax. Empty when there is no token.
std::string FTSMatchExpression(const std::vector<std::string>& tokens);

class SearchStore {
 public:
  struct Options {
    std::string path;        // the database file; ":memory:" for a shared in-memory one
    std::string vecExtension;  // path of vec0.so
    int maxOpen = 4;
  };
  static Result<std::unique_ptr<SearchStore>> Open(const Options& opts);
  ~SearchStore();
  SearchStore(const SearchStore&) = delete;
  SearchStore& operator=(const SearchStore&) = delete;

  void Close();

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

  // Deletes the chunks of these sessions, at most batchRows chunks per
  // transaction. Returns the number of chunks deleted.
  Result<int64_t> DeleteChunksBySessionIDs(const std::vector<std::string>& ids, int batchRows = 500);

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
  explicit SearchStore(std::unique_ptr<sqlite::Pool> pool);
  void loadEmbeddingDim();
  void initSchema();
  int64_t migrateEmbeddingsToVec(sqlite::Conn& c);

  std::unique_ptr<sqlite::Pool> pool_;
  std::atomic<int64_t> embDim_{0};
};

}  // namespace fl::db
