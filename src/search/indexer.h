// The two background workers of conversation search.
//
// The Indexer polls for chat messages that are final and not yet indexed,
// cuts each into chunks, asks the embeddings service for their vectors when
// it is usable, stores them and marks the message indexed (through the
// single writer). Each pass also checks the service's health, brings the
// vector table to the service's width, and gives vectors to chunks stored
// without one.
//
// The CleanupWorker purges, once a day, the chat sessions deleted longer ago
// than the retention period: their chunks here and their rows in the chat
// database, both in short batches.
//
// Each owns one named thread, started by Start and joined by Stop (safe
// twice); the owner stops them before the store and the database close.
// Settings are read from the live configuration at each pass, so a change
// reaches the next pass.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/result.h"
#include "db/chat_store.h"
#include "db/database.h"
#include "db/search_store.h"
#include "model/config.h"
#include "search/embedding.h"
#include "search/text.h"

namespace fl::search {

// At most this many chunks of one message are kept.
inline constexpr size_t kMaxChunksPerMessage = 50;
// At most this many texts go in one embedding request.
inline constexpr size_t kEmbedBatch = 50;
// About this many chunks are stored per write transaction.
inline constexpr size_t kChunksPerWrite = 400;
// Chunks deleted per transaction by the clean-up: a hold of a few
// milliseconds on the write lock the chat database shares.
inline constexpr int kPurgeChunksPerBatch = 100;
// ... and at most about this long, whatever the disk.
inline constexpr std::chrono::milliseconds kPurgeBatchBudget{2};
// Free pages given back per step after a clean-up (256 KB of 4 KB pages).
inline constexpr int64_t kReclaimPagesPerBatch = 64;

class Indexer {
 public:
  struct Deps {
    db::SearchStore* store = nullptr;        // required
    db::Database* db = nullptr;              // the chat tables (required)
    EmbeddingClient* embedder = nullptr;     // may be null: text only
    const Segmenter* segmenter = nullptr;    // may be null: no segmentation
    std::function<model::RAGConfig()> config;  // the live rag settings
    const Clock* clock = &Clock::Steady();
    std::chrono::milliseconds passTimeout = std::chrono::seconds(120);
    std::chrono::milliseconds stopWait = std::chrono::seconds(5);
  };
  explicit Indexer(Deps d);
  ~Indexer();

  void Start();
  void Stop();

  // One pass, on the caller's thread (the worker runs these; tests call it).
  void RunPass();
  // Whether the last health check found the service usable.
  bool Healthy() const { return healthy_.load(); }

 private:
  void run();
  void checkEmbedderHealth(const ContextPtr& ctx, const model::RAGConfig& cfg);
  void syncDimension(const ContextPtr& ctx);
  void indexNewMessages(const ContextPtr& ctx, const model::RAGConfig& cfg);
  std::vector<db::Chunk> messageChunks(const model::RAGConfig& cfg, const db::UnindexedMessage& m);
  void embedChunks(const ContextPtr& ctx, std::vector<std::vector<db::Chunk>>& msgs);
  void backfillEmbeddings(const ContextPtr& ctx, const model::RAGConfig& cfg);
  // Vectors of a width the store does not take: the width is checked again
  // at the next pass and the vectors are not used.
  bool widthFits(const std::vector<Embedding>& vs);
  bool stopRequested() const { return stopping_ && stopping_->Done(); }

  Deps d_;
  std::mutex mu_;
  bool running_ = false;
  ContextPtr stopping_;
  ContextPtr batch_;  // the running pass's context, cancelled by Stop
  std::thread thread_;
  std::atomic<bool> done_{false};
  // Used by the pass thread only.
  bool modelWarn_ = false;
  bool dimensionSynced_ = false;
  uint64_t generation_ = 0;
  std::atomic<bool> healthy_{false};
};

// What the clean-up removes from the chat database.
struct CleanupService {
  std::function<Result<std::vector<std::string>>(std::chrono::system_clock::time_point cutoff)> expiredSessions;
  std::function<Result<db::PurgeResult>(const std::vector<std::string>& ids,
                                        std::chrono::system_clock::time_point cutoff)>
      purge;
  // Runs one batch of the chunk deletion under the chat database's write
  // lock (may be empty).
  std::function<void(const std::function<void()>&)> writeLock;
};
// The chat database's own functions, purging in batches.
CleanupService RealCleanupService(db::Database& db);

class CleanupWorker {
 public:
  struct Deps {
    db::SearchStore* store = nullptr;  // required
    CleanupService svc;
    std::function<model::RAGConfig()> config;
    const Clock* clock = &Clock::Steady();
    std::chrono::milliseconds startup = std::chrono::minutes(5);
    std::chrono::milliseconds interval = std::chrono::hours(24);
  };
  explicit CleanupWorker(Deps d);
  ~CleanupWorker();
  void Start();
  void Stop();
  // One clean-up on the caller's thread.
  void Cleanup();

 private:
  void run();
  Deps d_;
  std::mutex mu_;
  bool running_ = false;
  ContextPtr stopping_;
  std::thread thread_;
};

}  // namespace fl::search
