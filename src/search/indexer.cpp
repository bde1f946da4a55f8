#include "search/indexer.h"

#include "core/duration.h"
#include "core/named_thread.h"
#include "db/database.h"
#include "log/log.h"

namespace fl::search {

namespace {

constexpr auto kDefaultPoll = std::chrono::seconds(10);

log::Duration since(Clock::time_point t0) { return log::Duration(Clock::now() - t0); }

std::chrono::milliseconds pollInterval(const std::string& text, std::string* bad) {
  auto d = ParseDuration(text);
  // Zero or negative would spin; the default is taken as for a bad text.
  if (!d || d->count() <= 0) {
    *bad = text;
    return kDefaultPoll;
  }
  return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(*d), std::chrono::milliseconds(1));
}

}  // namespace

// ---------------------------------------------------------------- Indexer

Indexer::Indexer(Deps d) : d_(std::move(d)) {}
Indexer::~Indexer() { Stop(); }

void Indexer::Start() {
  std::lock_guard g(mu_);
  if (running_) return;
  running_ = true;
  done_ = false;
  stopping_ = Context::WithCancel(Context::Background());
  auto cfg = d_.config();
  thread_ = std::thread([this] { RunNamed("rag-indexer", [this] { run(); }); });
  log::Info("rag indexer started",
            {{"poll_interval", cfg.PollInterval}, {"batch_size", cfg.BatchSize}, {"chunk_size", cfg.ChunkSize}});
}

void Indexer::Stop() {
  ContextPtr batch, stopping;
  {
    std::lock_guard g(mu_);
    if (!running_) return;
    batch = batch_;
    stopping = stopping_;
  }
  // The running pass's embedding requests end at once.
  if (batch) batch->Cancel("indexer stopping");
  stopping->Cancel("indexer stopping");
  auto until = Clock::now() + d_.stopWait;
  while (!done_.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (!done_.load()) log::Warn("rag: indexer did not stop within timeout, waiting for the pass to end");
  // Joined in any case: the pass uses the store, which closes after this.
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard g(mu_);
    running_ = false;
  }
  log::Info("rag indexer stopped");
}

void Indexer::run() {
  std::string lastBad;
  auto next = d_.clock->Now();
  while (!stopping_->Done()) {
    RunPass();
    // Read at each pass, so a settings change reaches the next wait; a bad
    // text is reported once, not at every pass.
    std::string bad;
    auto interval = pollInterval(d_.config().PollInterval, &bad);
    if (!bad.empty() && bad != lastBad)
      log::Error("invalid rag poll_interval, using 10s", {{"value", bad}, {"err", "not a positive duration"}});
    lastBad = bad;
    // Fixed rate without a queue of missed ticks: the next tick after now.
    next += interval;
    auto now = d_.clock->Now();
    if (next < now) next = now + interval - (now - next) % interval;
    if (d_.clock->WaitUntil(stopping_, next)) break;
  }
  done_ = true;
}

void Indexer::RunPass() {
  auto cfg = d_.config();
  auto ctx = Context::WithTimeout(stopping_ ? stopping_ : Context::Background(), d_.passTimeout);
  {
    std::lock_guard g(mu_);
    batch_ = ctx;
  }
  checkEmbedderHealth(ctx, cfg);
  indexNewMessages(ctx, cfg);
  if (!ctx->Done() && healthy_) backfillEmbeddings(ctx, cfg);
  ctx->Cancel("pass done");
  std::lock_guard g(mu_);
  batch_.reset();
}

void Indexer::checkEmbedderHealth(const ContextPtr& ctx, const model::RAGConfig& cfg) {
  auto* e = d_.embedder;
  bool usable = false;
  // Without the vector extension vectors cannot be kept: text only, and the
  // service is not asked.
  if (e && e->Configured() && d_.store->VectorsAvailable()) {
    // A new address or model: its width is learned and compared again.
    if (e->Generation() != generation_) {
      generation_ = e->Generation();
      dimensionSynced_ = false;
    }
    auto h = e->IsHealthy(ctx);
    if (!h) {
      log::Debug("rag: embedding API health check error", {{"err", h.error()}});
    } else if (!h->reachable) {
      if (healthy_) log::Info("rag: embedding API became unreachable");
    } else if (!h->modelAvailable) {
      if (!modelWarn_) log::Warn("rag: embedding API reachable but model not available", {{"model", e->Config().Model}});
      modelWarn_ = true;
    } else {
      usable = true;
    }
  }
  if (usable) {
    if (!healthy_) log::Info("rag: embedding API became healthy, will backfill embeddings");
    if (!dimensionSynced_) syncDimension(ctx);
    modelWarn_ = false;
  }
  healthy_ = usable;
  if (e) e->SetHealthy(usable);
}

// The width is learned from one vector (a probe when none came yet) and the
// vector table brought to it before any vector of that width is stored, so
// an insertion never fails on the width.
void Indexer::syncDimension(const ContextPtr& ctx) {
  auto* e = d_.embedder;
  if (e->Dim() == 0) {
    if (auto probe = e->Embed(ctx, "dimension probe"); !probe) {
      log::Debug("rag: embedding dimension probe failed", {{"err", probe.error()}});
      return;
    }
  }
  int64_t dim = e->Dim();
  if (dim <= 0) return;
  auto declared = d_.store->DeclaredVectorWidth();
  auto check = d_.store->CheckDimensionMismatch(dim);
  bool tableFits = declared && *declared == dim;
  if ((check && check->mismatch) || !tableFits) {
    if (check && check->mismatch)
      log::Warn("rag: embedding dimension mismatch, resetting store", {{"existing", check->stored}, {"new", dim}});
    auto r = d_.store->ResetForDimensionMismatch(dim);
    if (!r) {
      log::Error("rag: failed to reset store for dimension mismatch", {{"err", r.error()}});
      return;
    }
    if (*r > 0) log::Info("rag: vectors of the old width dropped, chunks will be embedded again", {{"chunks", *r}});
  } else if (d_.store->SetEmbeddingDim(dim)) {
    log::Info("rag: synced embedding dimension from embedder", {{"dim", dim}});
  }
  dimensionSynced_ = true;
}

bool Indexer::widthFits(const std::vector<Embedding>& vs) {
  int64_t want = d_.store->EmbeddingDim();
  for (const auto& v : vs) {
    if (v.empty() || want <= 0 || int64_t(v.size()) == want) continue;
    if (dimensionSynced_)
      log::Warn("rag: embedding width changed, checking the store at the next pass",
                {{"stored", want}, {"new", int64_t(v.size())}});
    dimensionSynced_ = false;
    if (d_.embedder) d_.embedder->ForgetDim();
    return false;
  }
  return want > 0;
}

namespace {

// Marks the messages indexed in one transaction of the single writer; when
// that fails, one by one, so a single bad row does not hold back the rest.
void markIndexed(db::Database& database, const std::vector<int64_t>& ids) {
  if (ids.empty()) return;
  auto all = db::Guard([&] {
    auto tx = database.WriteBegin();
    for (int64_t id : ids) tx.Exec("UPDATE chat_history SET indexed = 1 WHERE id = ?", {id});
    tx.Commit();
  });
  if (all) return;
  for (int64_t id : ids)
    if (auto st = db::MarkMessageIndexed(database, id); !st)
      log::Error("rag: failed to mark message indexed", {{"message_id", id}, {"err", st.error()}});
}

}  // namespace

void Indexer::indexNewMessages(const ContextPtr& ctx, const model::RAGConfig& cfg) {
  int batch = cfg.BatchSize > 0 ? int(cfg.BatchSize) : 10;
  auto msgs = db::GetUnindexedMessages(*d_.db, batch);
  if (!msgs) {
    log::Error("rag: failed to fetch unindexed messages", {{"err", msgs.error()}});
    return;
  }
  if (msgs->empty()) return;
  auto remaining = db::UnindexedCount(*d_.db);
  log::Info("rag: indexing batch", {{"batch_size", int64_t(msgs->size())},
                                    {"remaining", remaining ? *remaining : int64_t(-1)},
                                    {"embedder_healthy", healthy_.load()}});
  auto t0 = Clock::now();
  int64_t indexed = 0, skipped = 0;
  // The pass's messages are cut first, their chunks embedded together in
  // few requests, then stored a group of messages per transaction and
  // marked in one write: per-message requests and commits dominated the time.
  std::vector<std::vector<db::Chunk>> chunks(msgs->size());
  std::vector<int64_t> marks;
  for (size_t i = 0; i < msgs->size(); ++i) {
    const auto& m = (*msgs)[i];
    chunks[i] = messageChunks(cfg, m);
    if (!chunks[i].empty()) continue;
    log::Debug("rag: skipping message with no text content", {{"message_id", m.ID}, {"role", m.Role}});
    // A message indexed before with text it no longer has.
    if (auto st = d_.store->DeleteMessageChunks(m.ID); !st) {
      log::Error("rag: failed to index message", {{"message_id", m.ID}, {"session_id", m.SessionID}, {"err", st.error()}});
      continue;
    }
    marks.push_back(m.ID);
    ++skipped;
  }
  if (healthy_ && d_.embedder) embedChunks(ctx, chunks);
  auto stored = [&](size_t i) {
    const auto& m = (*msgs)[i];
    marks.push_back(m.ID);
    ++indexed;
    log::Debug("rag: indexed message", {{"message_id", m.ID}, {"session_id", m.SessionID}, {"role", m.Role}});
  };
  // Groups of about kChunksPerWrite chunks: a short hold on the file's
  // write lock, which the single writer shares.
  for (size_t i = 0; i < chunks.size();) {
    std::vector<std::vector<db::Chunk>> group;
    std::vector<size_t> members;
    size_t n = 0;
    for (; i < chunks.size() && n < kChunksPerWrite; ++i) {
      if (chunks[i].empty()) continue;
      n += chunks[i].size();
      group.push_back(std::move(chunks[i]));
      members.push_back(i);
    }
    if (group.empty()) continue;
    if (d_.store->InsertMessages(group)) {
      for (size_t k : members) stored(k);
      continue;
    }
    // One message spoilt the group: each alone, so only that one stays
    // unindexed and is fetched again by a later pass.
    for (size_t g = 0; g < group.size(); ++g) {
      const auto& m = (*msgs)[members[g]];
      if (auto st = d_.store->InsertChunks(group[g]); !st)
        log::Error("rag: failed to index message", {{"message_id", m.ID}, {"session_id", m.SessionID}, {"err", st.error()}});
      else
        stored(members[g]);
    }
  }
  markIndexed(*d_.db, marks);
  remaining = db::UnindexedCount(*d_.db);
  log::Info("rag: batch complete", {{"indexed", indexed},
                                    {"skipped", skipped},
                                    {"elapsed", since(t0)},
                                    {"remaining", remaining ? *remaining : int64_t(-1)}});
}

// The message's chunks without vectors; none when it has no text.
std::vector<db::Chunk> Indexer::messageChunks(const model::RAGConfig& cfg, const db::UnindexedMessage& m) {
  std::string text = ExtractTextFromContent(m.Content, m.Role);
  auto pieces = ChunkText(text, cfg.ChunkSize > 0 ? cfg.ChunkSize : 512, cfg.ChunkOverlap);
  if (pieces.size() > kMaxChunksPerMessage) {
    log::Warn("rag: message produced too many chunks, truncating",
              {{"message_id", m.ID}, {"original", int64_t(pieces.size())}, {"truncated", int64_t(kMaxChunksPerMessage)}});
    pieces.resize(kMaxChunksPerMessage);
  }
  std::vector<db::Chunk> chunks;
  chunks.reserve(pieces.size());
  for (auto& p : pieces) {
    db::Chunk c;
    c.SessionID = m.SessionID;
    c.MessageID = m.ID;
    c.ProjectPath = m.ProjectPath;
    c.Backend = m.Backend;
    c.Role = m.Role;
    c.CreatedAt = m.CreatedAt;
    c.ChunkTextSegmented = SegmentText(d_.segmenter, p.Text);
    c.ChunkIndex = p.Index;
    c.TokenCount = p.TokenCount;
    c.ChunkText = std::move(p.Text);
    chunks.push_back(std::move(c));
  }
  return chunks;
}

// Vectors for all the pass's chunks, kEmbedBatch texts per request. A failed
// request leaves its chunks without vectors (stored text-only, given vectors
// by a later back-fill).
void Indexer::embedChunks(const ContextPtr& ctx, std::vector<std::vector<db::Chunk>>& msgs) {
  std::vector<db::Chunk*> all;
  for (auto& m : msgs)
    for (auto& c : m) all.push_back(&c);
  for (size_t i = 0; i < all.size(); i += kEmbedBatch) {
    // Stopping: the rest is stored without vectors (a later back-fill
    // gives them), instead of asking the service again.
    if (stopRequested()) return;
    size_t end = std::min(all.size(), i + kEmbedBatch);
    std::vector<std::string> texts;
    texts.reserve(end - i);
    for (size_t k = i; k < end; ++k) texts.push_back(all[k]->ChunkText);
    log::Debug("rag: embedding chunks", {{"chunks", int64_t(texts.size())}, {"first_message_id", all[i]->MessageID}});
    auto vs = d_.embedder->EmbedBatch(ctx, texts);
    if (!vs) {
      log::Warn("rag: embedding failed, storing text-only",
                {{"message_id", all[i]->MessageID}, {"chunks", int64_t(texts.size())}, {"err", vs.error()}});
      continue;
    }
    if (!widthFits(*vs)) return;
    for (size_t k = i; k < end && k - i < vs->size(); ++k) all[k]->Vector = std::move((*vs)[k - i]);
  }
}

void Indexer::backfillEmbeddings(const ContextPtr& ctx, const model::RAGConfig& cfg) {
  auto pending = d_.store->PendingEmbeddingCount();
  if (!pending) {
    log::Debug("rag: failed to check pending embeddings", {{"err", pending.error()}});
    return;
  }
  if (*pending == 0) return;
  log::Info("rag: backfilling embeddings", {{"pending", *pending}});
  int n = cfg.BatchSize > 0 ? int(std::min<int64_t>(cfg.BatchSize, int64_t(kEmbedBatch))) : 10;
  auto list = d_.store->GetPendingEmbeddings(n);
  if (!list) {
    log::Error("rag: failed to fetch pending embeddings", {{"err", list.error()}});
    return;
  }
  if (list->empty()) return;
  std::vector<std::string> texts;
  for (const auto& p : *list) texts.push_back(p.ChunkText);
  auto vs = d_.embedder->EmbedBatch(ctx, texts);
  if (!vs) {
    log::Warn("rag: backfill embedding failed", {{"err", vs.error()}});
    return;
  }
  if (!widthFits(*vs)) return;
  int64_t done = 0;
  for (size_t i = 0; i < list->size() && i < vs->size(); ++i) {
    if ((*vs)[i].empty()) continue;
    if (auto st = d_.store->UpdateEmbedding((*list)[i].ID, (*vs)[i]); !st)
      log::Error("rag: failed to backfill embedding", {{"chunk_id", (*list)[i].ID}, {"err", st.error()}});
    else
      ++done;
  }
  log::Info("rag: backfill complete", {{"backfilled", done}, {"total_pending", *pending}});
}

// ---------------------------------------------------------- CleanupWorker

CleanupService RealCleanupService(db::Database& db) {
  CleanupService s;
  s.expiredSessions = [&db](std::chrono::system_clock::time_point cutoff) { return db::GetExpiredDeletedSessions(db, cutoff); };
  s.purge = [&db](const std::vector<std::string>& ids, std::chrono::system_clock::time_point cutoff) {
    return db::PurgeDeletedDataInBatches(db, ids, cutoff);
  };
  s.writeLock = [&db](const std::function<void()>& fn) { db.WithWriteLock(fn); };
  return s;
}

CleanupWorker::CleanupWorker(Deps d) : d_(std::move(d)) {}
CleanupWorker::~CleanupWorker() { Stop(); }

void CleanupWorker::Start() {
  std::lock_guard g(mu_);
  if (running_) return;
  running_ = true;
  stopping_ = Context::WithCancel(Context::Background());
  thread_ = std::thread([this] { RunNamed("rag-cleanup", [this] { run(); }); });
  log::Info("rag cleanup worker started", {{"retention_days", d_.config().RetentionDays}});
}

void CleanupWorker::Stop() {
  ContextPtr stopping;
  {
    std::lock_guard g(mu_);
    if (!running_) return;
    stopping = stopping_;
  }
  stopping->Cancel("cleanup stopping");
  if (thread_.joinable()) thread_.join();
  {
    std::lock_guard g(mu_);
    running_ = false;
  }
  log::Info("rag cleanup worker stopped");
}

void CleanupWorker::run() {
  auto next = d_.clock->Now() + d_.startup;
  while (!d_.clock->WaitUntil(stopping_, next)) {
    Cleanup();
    next += d_.interval;
    auto now = d_.clock->Now();
    if (next < now) next = now;
  }
}

void CleanupWorker::Cleanup() {
  int64_t days = d_.config().RetentionDays;
  if (days <= 0) days = 90;
  // UTC wall time: the stored times are UTC text.
  auto cutoff = d_.clock->Wall() - std::chrono::hours(24 * days);
  auto ids = d_.svc.expiredSessions(cutoff);
  if (!ids) {
    log::Error("rag cleanup: failed to query expired sessions", {{"err", ids.error()}});
    return;
  }
  if (ids->empty()) {
    log::Debug("rag cleanup: no expired sessions to purge");
    return;
  }
  int64_t chunks = 0;
  db::SearchStore::BatchPacing pace;
  pace.underWriteLock = d_.svc.writeLock;
  pace.ctx = stopping_;
  pace.budget = kPurgeBatchBudget;
  if (auto r = d_.store->DeleteChunksBySessionIDs(*ids, kPurgeChunksPerBatch, pace); !r)
    log::Error("rag cleanup: failed to delete chunks", {{"err", r.error()}});
  else
    chunks = *r;
  // Stopped half-way: the sessions keep their rows, so the next clean-up
  // finds them again and removes the chunks left before the messages.
  if (stopping_ && stopping_->Done()) return;
  auto p = d_.svc.purge(*ids, cutoff);
  if (!p) {
    log::Error("rag cleanup: failed to purge data", {{"err", p.error()}});
    return;
  }
  // The pages the chunks and messages held go back to the file system.
  if (auto r = d_.store->ReclaimSpace(kReclaimPagesPerBatch, pace); !r)
    log::Warn("rag cleanup: failed to give free space back", {{"err", r.error()}});
  else if (*r > 0)
    log::Info("rag cleanup: gave free space back", {{"pages", *r}});
  log::Info("rag cleanup: purged expired data",
            {{"sessions", p->Sessions}, {"messages", p->Messages}, {"chunks", chunks}, {"retention_days", days}});
}

}  // namespace fl::search
