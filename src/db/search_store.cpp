#include "db/search_store.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <regex>
#include <unordered_map>

#include "db/database.h"
#include "log/log.h"

namespace fl::db {

using sqlite::Blob;
using sqlite::Conn;

namespace {

constexpr int64_t kDefaultVectorWidth = 1024;

// A transaction on one leased connection of the store's pool. IMMEDIATE
// takes SQLite's write lock at once, so a busy database is waited for (busy
// time-out) at BEGIN rather than failing half-way.
class StoreTx {
 public:
  explicit StoreTx(Conn& c) : c_(c) { c_.Exec(nullptr, "BEGIN IMMEDIATE", {}); }
  StoreTx(const StoreTx&) = delete;
  ~StoreTx() {
    if (!done_) {
      try {
        c_.Exec(nullptr, "ROLLBACK", {});
      } catch (...) {
      }
    }
  }
  void Commit() {
    c_.Exec(nullptr, "COMMIT", {});
    done_ = true;
  }

 private:
  Conn& c_;
  bool done_ = false;
};

// Runs body; a thrown error becomes "<prefix>: <cause>".
template <class F>
auto Step(const std::string& prefix, F&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    throw std::runtime_error(prefix + ": " + e.what());
  }
}

std::string vecTableSQL(int64_t width) {
  return "CREATE VIRTUAL TABLE IF NOT EXISTS rag_vec USING vec0(embedding float[" + std::to_string(width) +
         "] distance_metric=cosine, project_path TEXT, backend TEXT, role TEXT, session_id TEXT)";
}

const char* kChunksSQL =
    "CREATE TABLE IF NOT EXISTS rag_chunks ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " session_id TEXT NOT NULL,"
    " message_id INTEGER NOT NULL,"
    " chunk_text TEXT NOT NULL,"
    " chunk_text_segmented TEXT NOT NULL,"
    " chunk_index INTEGER NOT NULL DEFAULT 0,"
    " token_count INTEGER NOT NULL,"
    " embedding BLOB,"
    " has_embedding INTEGER NOT NULL DEFAULT 0,"
    " embedding_dim INTEGER NOT NULL DEFAULT 0,"
    " project_path TEXT NOT NULL,"
    " backend TEXT NOT NULL,"
    " role TEXT NOT NULL,"
    " created_at DATETIME NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_rag_chunks_session ON rag_chunks(session_id);"
    "CREATE INDEX IF NOT EXISTS idx_rag_chunks_project ON rag_chunks(project_path);"
    "CREATE INDEX IF NOT EXISTS idx_rag_chunks_created ON rag_chunks(created_at);"
    "CREATE INDEX IF NOT EXISTS idx_rag_chunks_message ON rag_chunks(message_id)";

// The bound for a created-at filter: a time the server can read is
// compared in the stored form ("2026-01-02T10:00:00Z" and the stored
// "2026-01-02 10:00:00" would not compare in time order as texts); anything
// else (a bare date, for one) is compared as given.
std::string timeBound(const std::string& s) {
  if (auto t = ParseDBTime(s)) return FormatDBTime(*t);
  return s;
}

void insertVec(Conn& c, int64_t id, const Embedding& v, const std::string& project, const std::string& backend,
               const std::string& role, const std::string& session) {
  c.Exec(nullptr,
         "INSERT INTO rag_vec(rowid, embedding, project_path, backend, role, session_id) VALUES (?, ?, ?, ?, ?, ?)",
         {id, Blob{serializeFloat32(v)}, project, backend, role, session});
}

SearchHit hitFromRow(const std::vector<Value>& r) {
  SearchHit h;
  h.ChunkID = r[0].Int();
  h.Score = r[1].Real();
  h.ChunkText = r[2].Text();
  h.SessionID = r[3].Text();
  h.MessageID = r[4].Int();
  h.Role = r[5].Text();
  h.ProjectPath = r[6].Text();
  h.Backend = r[7].Text();
  h.CreatedAt = ParseDBTime(r[8].Text()).value_or(TimePoint{});
  return h;
}

// Deletes chunks by id. The vector table is addressed one rowid at a time:
// a vec0 delete with "rowid IN (...)" scans the whole table.
// Without the extension the vector rows stay; the next opening with it
// removes them (dropOrphanVectors).
void deleteChunkIDs(Conn& c, const Args& ids, bool vec) {
  if (ids.empty()) return;
  if (vec)
    for (const auto& id : ids) c.Exec(nullptr, "DELETE FROM rag_vec WHERE rowid = ?", {id});
  std::string in = "(" + Placeholders(ids.size()) + ")";
  // External content: the index entry goes while the chunk row still holds
  // the indexed text.
  c.Exec(nullptr,
         "INSERT INTO rag_chunks_fts(rag_chunks_fts, rowid, chunk_text_segmented) "
         "SELECT 'delete', id, chunk_text_segmented FROM rag_chunks WHERE id IN " + in,
         ids);
  c.Exec(nullptr, "DELETE FROM rag_chunks WHERE id IN " + in, ids);
}

void deleteMessageChunks(Conn& c, int64_t messageID, bool vec) {
  Args ids;
  for (const auto& r : c.Query(nullptr, "SELECT id FROM rag_chunks WHERE message_id = ?", {messageID}))
    ids.emplace_back(r[0].Int());
  deleteChunkIDs(c, ids, vec);
}

}  // namespace

// ---- encodings ----

std::string serializeEmbedding(const Embedding& v) {
  std::string out(v.size() * 8, '\0');
  for (size_t i = 0; i < v.size(); ++i) {
    uint64_t bits;
    std::memcpy(&bits, &v[i], 8);
    for (int b = 0; b < 8; ++b) out[i * 8 + size_t(b)] = char((bits >> (56 - 8 * b)) & 0xff);
  }
  return out;
}

Embedding deserializeEmbedding(std::string_view blob, size_t count) {
  size_t n = std::min(count, blob.size() / 8);
  Embedding v(n);
  for (size_t i = 0; i < n; ++i) {
    uint64_t bits = 0;
    for (int b = 0; b < 8; ++b) bits = (bits << 8) | uint8_t(blob[i * 8 + size_t(b)]);
    std::memcpy(&v[i], &bits, 8);
  }
  return v;
}

std::string serializeFloat32(const Embedding& v) {
  std::string out(v.size() * 4, '\0');
  for (size_t i = 0; i < v.size(); ++i) {
    float f = float(v[i]);
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    for (int b = 0; b < 4; ++b) out[i * 4 + size_t(b)] = char((bits >> (8 * b)) & 0xff);
  }
  return out;
}

Status validateEmbedding(const Embedding& v) {
  for (size_t i = 0; i < v.size(); ++i) {
    if (std::isfinite(v[i])) continue;
    std::string val = std::isnan(v[i]) ? "NaN" : (v[i] > 0 ? "+Inf" : "-Inf");
    return Err("embedding contains non-finite value at index " + std::to_string(i) + ": " + val);
  }
  return Ok();
}

std::string FTSMatchExpression(const std::vector<std::string>& tokens) {
  std::string out;
  for (const auto& t : tokens) {
    if (t.empty()) continue;
    // "+" joins the quoted tokens into one phrase: they must follow one
    // another in the chunk, as typed.
    if (!out.empty()) out += " + ";
    out += '"';
    for (char c : t) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

// ---- opening ----

SearchStore::SearchStore(std::unique_ptr<sqlite::Pool> pool, std::shared_ptr<VecState> vec)
    : pool_(std::move(pool)), vec_(std::move(vec)) {}
SearchStore::~SearchStore() { Close(); }

void SearchStore::Close() {
  if (pool_) pool_->Close();
}

Result<std::unique_ptr<SearchStore>> SearchStore::Open(const Options& o) {
  std::string path = o.path;
  sqlite::Pool::Options po;
  po.maxOpen = std::max(1, o.maxOpen);
  if (path == ":memory:") {
    path = "file::memory:?cache=shared";
    po.maxOpen = 1;
  }
  // The first connection decides whether vectors are available; a missing
  // or broken extension leaves the store text-only instead of closed, and
  // later connections do not try it again.
  auto vec = std::make_shared<VecState>();
  std::string ext = o.vecExtension;
  po.onOpen = [ext, vec](Conn& c) {
    std::lock_guard g(vec->mu);
    if (vec->tried && !vec->ok) return;
    if (ext.empty()) {
      vec->err = "no vector extension configured";
    } else {
      try {
        c.LoadExtension(ext, "sqlite3_vec_init");
        vec->ok = true;
      } catch (const std::exception& e) {
        if (vec->tried) throw;  // loaded before: this connection is unusable
        vec->err = e.what();
      }
    }
    vec->tried = true;
  };
  // Every connection of the pool gets the busy time-out, not just the first.
  // Vector scans read the whole vector table: through the mapped file they
  // skip the page cache copy. The map covers files of up to 2 GiB (SQLite's
  // own ceiling): the vector pages lie spread over the file, among the
  // chunk rows, and a smaller map sent most of a scan through read calls.
  po.setup = {"PRAGMA busy_timeout=5000", "PRAGMA mmap_size=2147418112"};
  auto pool = std::make_unique<sqlite::Pool>(path, po);
  std::unique_ptr<SearchStore> s(new SearchStore(std::move(pool), vec));
  try {
    auto c = Step("failed to open sqlite", [&] { return s->pool_->Acquire(); });
    Step("failed to set WAL mode", [&] { c->Query(nullptr, "PRAGMA journal_mode=WAL", {}); });
  } catch (const std::exception& e) {
    s->Close();
    return Err(e.what());
  }
  if (!vec->ok)
    log::Warn("rag: vector search unavailable, searching text only", {{"path", ext}, {"err", vec->err}});
  s->loadEmbeddingDim();
  try {
    s->initSchema();
  } catch (const std::exception& e) {
    s->Close();
    return Err(std::string("failed to init sqlite schema: ") + e.what());
  }
  return s;
}

void SearchStore::loadEmbeddingDim() {
  try {
    auto c = pool_->Acquire();
    auto r = c->QueryRow(nullptr,
                         "SELECT embedding_dim FROM rag_chunks WHERE has_embedding = 1 AND embedding_dim > 0 LIMIT 1", {});
    if (r.Found() && r.Int(0) > 0) {
      embDim_ = r.Int(0);
      log::Info("rag: loaded embedding dimension from existing data", {{"dim", embDim_.load()}});
    }
  } catch (...) {
  }
}

void SearchStore::initSchema() {
  auto c = pool_->Acquire();
  Step("create rag_chunks table", [&] { c->ExecScript(kChunksSQL); });
  try {
    c->ExecScript("CREATE INDEX IF NOT EXISTS idx_rag_chunks_has_embedding ON rag_chunks(id) WHERE has_embedding = 1");
  } catch (...) {
  }
  Step("create rag_chunks_fts", [&] {
    c->ExecScript(
        "CREATE VIRTUAL TABLE IF NOT EXISTS rag_chunks_fts USING fts5(chunk_text_segmented, content='rag_chunks', "
        "content_rowid='id', tokenize='unicode61')");
  });
  if (!VectorsAvailable()) return;
  int64_t w = embDim_ > 0 ? embDim_.load() : kDefaultVectorWidth;
  Step("create rag_vec", [&] { c->ExecScript(vecTableSQL(w)); });
  try {
    migrateEmbeddingsToVec(*c);
  } catch (const std::exception& e) {
    log::Warn("rag: embedding migration to vec0 failed", {{"err", e.what()}});
  }
  try {
    dropOrphanVectors(*c);
  } catch (const std::exception& e) {
    log::Warn("rag: removing vectors of deleted chunks failed", {{"err", e.what()}});
  }
}

// Chunks deleted while the extension was missing leave their vector rows
// behind; they would take places among the nearest neighbours. Their
// number shows in the counts, so the scan runs only when there are some.
void SearchStore::dropOrphanVectors(Conn& c) {
  auto vecRows = c.QueryRow(nullptr, "SELECT COUNT(*) FROM rag_vec", {}).Int(0);
  auto withVec = c.QueryRow(nullptr, "SELECT COUNT(*) FROM rag_chunks WHERE has_embedding = 1", {}).Int(0);
  if (vecRows <= withVec) return;
  Args orphans;
  for (const auto& r : c.Query(nullptr,
                               "SELECT rowid FROM rag_vec WHERE rowid NOT IN "
                               "(SELECT id FROM rag_chunks WHERE has_embedding = 1)",
                               {}))
    orphans.emplace_back(r[0].Int());
  StoreTx tx(c);
  for (const auto& id : orphans) c.Exec(nullptr, "DELETE FROM rag_vec WHERE rowid = ?", {id});
  tx.Commit();
  log::Info("rag: removed vectors of deleted chunks", {{"count", int64_t(orphans.size())}});
}

// Copies stored vectors that have no vector-table row (a table created
// afresh, or re-created with a new width) into the vector table. Vectors of
// another width than the table's are left for ResetForDimensionMismatch.
int64_t SearchStore::migrateEmbeddingsToVec(Conn& c) {
  auto has = c.QueryRow(nullptr, "SELECT COUNT(*) FROM pragma_table_info('rag_chunks') WHERE name = 'embedding'", {});
  if (!has.Found() || has.Int(0) == 0) return 0;
  auto rows = Step("query embeddings for migration", [&] {
    return c.Query(nullptr,
                   "SELECT id, embedding, project_path, backend, role, session_id FROM rag_chunks "
                   "WHERE has_embedding = 1 AND embedding IS NOT NULL AND id NOT IN (SELECT rowid FROM rag_vec)",
                   {});
  });
  int64_t moved = 0;
  for (const auto& r : rows) {
    std::string blob = r[1].Text();
    if (blob.size() < 8) continue;
    auto v = deserializeEmbedding(blob, blob.size() / 8);
    try {
      c.Exec(nullptr,
             "INSERT OR IGNORE INTO rag_vec(rowid, embedding, project_path, backend, role, session_id) VALUES (?, ?, ?, ?, "
             "?, ?)",
             {r[0].Int(), Blob{serializeFloat32(v)}, r[2].Text(), r[3].Text(), r[4].Text(), r[5].Text()});
      ++moved;
    } catch (const std::exception& e) {
      log::Warn("rag: failed to migrate embedding to vec0", {{"chunk_id", r[0].Int()}, {"err", e.what()}});
    }
  }
  if (moved > 0) log::Info("rag: migrated embeddings to vec0", {{"count", moved}});
  return moved;
}

// ---- writes ----

namespace {

// One message's chunks, replacing those it had, inside the caller's
// transaction.
void insertMessageChunks(Conn& c, const std::vector<Chunk>& chunks, bool vec) {
  if (chunks.empty()) return;
  // A message indexed again (its answer was finished or edited) replaces
  // its earlier chunks instead of adding a second copy.
  Step("delete earlier chunks", [&] { deleteMessageChunks(c, chunks.front().MessageID, vec); });
  for (const auto& ch : chunks) {
    // Without the extension a vector cannot be kept: the chunk stays
    // pending, as when the service was down.
    bool hasVec = vec && !ch.Vector.empty();
    if (hasVec) {
      if (auto st = validateEmbedding(ch.Vector); !st)
        throw std::runtime_error("embedding validation for chunk (message_id=" + std::to_string(ch.MessageID) +
                                 "): " + st.error());
    }
    auto res = Step("insert chunk (message_id=" + std::to_string(ch.MessageID) +
                        ", chunk_index=" + std::to_string(ch.ChunkIndex) + ")",
                    [&] {
                      return c.Exec(
                          nullptr,
                          "INSERT INTO rag_chunks (session_id, message_id, chunk_text, chunk_text_segmented, "
                          "chunk_index, token_count, embedding, has_embedding, embedding_dim, project_path, backend, "
                          "role, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                          {ch.SessionID, ch.MessageID, ch.ChunkText, ch.ChunkTextSegmented, ch.ChunkIndex,
                           ch.TokenCount, hasVec ? Value(Blob{serializeEmbedding(ch.Vector)}) : Value(),
                           hasVec ? 1 : 0, int64_t(ch.Vector.size()), ch.ProjectPath, ch.Backend, ch.Role,
                           FormatDBTime(ch.CreatedAt)});
                    });
    int64_t id = res.lastInsertId;
    Step("insert fts entry for chunk " + std::to_string(id), [&] {
      c.Exec(nullptr, "INSERT INTO rag_chunks_fts(rowid, chunk_text_segmented) VALUES (?, ?)",
             {id, ch.ChunkTextSegmented});
    });
    if (hasVec)
      Step("insert vec entry for chunk " + std::to_string(id),
           [&] { insertVec(c, id, ch.Vector, ch.ProjectPath, ch.Backend, ch.Role, ch.SessionID); });
  }
}

}  // namespace

Status SearchStore::InsertChunks(const std::vector<Chunk>& chunks) {
  if (chunks.empty()) return Ok();
  return InsertMessages({chunks});
}

Status SearchStore::InsertMessages(const std::vector<std::vector<Chunk>>& messages) {
  return Guard([&] {
    auto c = pool_->Acquire();
    StoreTx tx = Step("begin transaction", [&] { return StoreTx(*c); });
    for (const auto& m : messages) insertMessageChunks(*c, m, VectorsAvailable());
    Step("commit insert transaction", [&] { tx.Commit(); });
  });
}

Status SearchStore::DeleteMessageChunks(int64_t messageID) {
  return Guard([&] {
    auto c = pool_->Acquire();
    StoreTx tx(*c);
    deleteMessageChunks(*c, messageID, VectorsAvailable());
    tx.Commit();
  });
}

// Unlike a three-step update outside a transaction, the chunk row and its
// vector-table row change together: a failure leaves the chunk pending, so
// the next back-fill tries again instead of leaving it without a vector row.
Status SearchStore::UpdateEmbedding(int64_t chunkID, const Embedding& v) {
  if (auto st = validateEmbedding(v); !st) return Err("embedding validation for update: " + st.error());
  if (!VectorsAvailable()) return Err("vectors unavailable: " + VectorsError());
  return Guard([&] {
    auto c = pool_->Acquire();
    StoreTx tx(*c);
    auto r = Step("fetch chunk metadata for vec insert", [&] {
      auto row = c->QueryRow(nullptr, "SELECT project_path, backend, role, session_id FROM rag_chunks WHERE id = ?",
                             {chunkID});
      row.At(0);  // throws when missing
      return row;
    });
    Step("update embedding", [&] {
      c->Exec(nullptr, "UPDATE rag_chunks SET embedding = ?, has_embedding = 1, embedding_dim = ? WHERE id = ?",
              {Blob{serializeEmbedding(v)}, int64_t(v.size()), chunkID});
    });
    c->Exec(nullptr, "DELETE FROM rag_vec WHERE rowid = ?", {chunkID});
    Step("insert vec entry", [&] { insertVec(*c, chunkID, v, r.Text(0), r.Text(1), r.Text(2), r.Text(3)); });
    tx.Commit();
  });
}

Result<int64_t> SearchStore::PendingEmbeddingCount() {
  return Guard([&]() -> int64_t {
    auto c = pool_->Acquire();
    // All chunks less those with a vector: both counts come from indexes,
    // where "has_embedding = 0" read every chunk row, vector blob and all,
    // at each indexer pass.
    auto r = c->QueryRow(nullptr,
                         "SELECT (SELECT COUNT(*) FROM rag_chunks) - "
                         "(SELECT COUNT(*) FROM rag_chunks WHERE has_embedding = 1)",
                         {});
    return r.Int(0);
  });
}

Result<std::vector<PendingChunk>> SearchStore::GetPendingEmbeddings(int limit) {
  return Guard([&]() -> std::vector<PendingChunk> {
    auto c = pool_->Acquire();
    std::vector<PendingChunk> out;
    for (const auto& r : c->Query(nullptr,
                                  "SELECT id, chunk_text FROM rag_chunks WHERE has_embedding = 0 "
                                  "ORDER BY created_at DESC, id DESC LIMIT ?",
                                  {limit}))
      out.push_back({r[0].Int(), r[1].Text()});
    return out;
  });
}

bool SearchStore::HasVecData() {
  if (!VectorsAvailable()) return false;
  auto r = Guard([&]() -> bool {
    auto c = pool_->Acquire();
    return c->QueryRow(nullptr, "SELECT EXISTS(SELECT 1 FROM rag_chunks WHERE has_embedding = 1)", {}).Int(0) > 0;
  });
  return r && *r;
}

// ---- width ----

Result<int64_t> SearchStore::DeclaredVectorWidth() {
  return Guard([&]() -> int64_t {
    auto c = pool_->Acquire();
    auto r = c->QueryRow(nullptr, "SELECT sql FROM sqlite_master WHERE name = 'rag_vec'", {});
    if (!r.Found()) return 0;
    static const std::regex width(R"(float\[(\d+)\])");
    std::smatch m;
    std::string sql = r.Text(0);
    if (!std::regex_search(sql, m, width)) return 0;
    return std::stoll(m[1].str());
  });
}

Result<SearchStore::DimCheck> SearchStore::CheckDimensionMismatch(int64_t newDim) {
  auto r = Guard([&]() -> DimCheck {
    auto c = pool_->Acquire();
    auto row = c->QueryRow(nullptr,
                           "SELECT COALESCE((SELECT embedding_dim FROM rag_chunks WHERE has_embedding = 1 AND "
                           "embedding_dim > 0 LIMIT 1), 0)",
                           {});
    int64_t stored = row.Int(0);
    if (stored == 0) return {};
    return {stored, stored != newDim};
  });
  if (!r) return Err("check dimension: " + r.error());
  return r;
}

bool SearchStore::SetEmbeddingDim(int64_t dim) { return embDim_.exchange(dim) != dim; }

Result<int64_t> SearchStore::ResetForDimensionMismatch(int64_t dim) {
  if (dim <= 0) return Err("invalid vector width " + std::to_string(dim));
  if (!VectorsAvailable()) return Err("vectors unavailable: " + VectorsError());
  auto declared = DeclaredVectorWidth();
  return Guard([&]() -> int64_t {
    auto c = pool_->Acquire();
    StoreTx tx = Step("begin reset transaction", [&] { return StoreTx(*c); });
    if (!declared || *declared != dim) {
      Step("drop vec table", [&] { c->ExecScript("DROP TABLE IF EXISTS rag_vec"); });
      Step("create rag_vec", [&] { c->ExecScript(vecTableSQL(dim)); });
    } else {
      Step("delete vec entries", [&] {
        c->Exec(nullptr, "DELETE FROM rag_vec WHERE rowid IN (SELECT id FROM rag_chunks WHERE embedding_dim != ?)",
                {dim});
      });
    }
    auto res = Step("clear embeddings", [&] {
      return c->Exec(nullptr,
                     "UPDATE rag_chunks SET embedding = NULL, has_embedding = 0, embedding_dim = 0 "
                     "WHERE has_embedding = 1 AND embedding_dim != ?",
                     {dim});
    });
    migrateEmbeddingsToVec(*c);
    Step("commit reset", [&] { tx.Commit(); });
    embDim_ = dim;
    return res.rowsAffected;
  });
}

// ---- deletion ----

Result<int64_t> SearchStore::DeleteChunksBySessionIDs(const std::vector<std::string>& ids, int batchRows,
                                                      const BatchPacing& pace) {
  if (ids.empty()) return int64_t(0);
  batchRows = std::max(1, batchRows);
  return Guard([&]() -> int64_t {
    int64_t deleted = 0;
    for (const auto& id : ids) {
      // One short transaction per batch: a session of many thousand chunks
      // never holds the file's write lock (shared with the single writer)
      // for long.
      for (bool more = true; more;) {
        if (pace.ctx && pace.ctx->Done()) return deleted;
        auto t0 = std::chrono::steady_clock::now();
        auto batch = [&] {
          auto c = pool_->Acquire();
          StoreTx tx = Step("begin delete transaction", [&] { return StoreTx(*c); });
          int step = pace.budget.count() > 0 ? std::min(batchRows, 10) : batchRows;
          int64_t inBatch = 0;
          for (;;) {
            auto rows = c->Query(nullptr, "SELECT id FROM rag_chunks WHERE session_id = ? LIMIT ?", {id, step});
            Args chunkIDs;
            for (const auto& r : rows) chunkIDs.emplace_back(r[0].Int());
            Step("delete chunks", [&] { deleteChunkIDs(*c, chunkIDs, VectorsAvailable()); });
            inBatch += int64_t(chunkIDs.size());
            more = int(rows.size()) == step;
            if (!more || inBatch >= batchRows || pace.budget.count() <= 0 ||
                std::chrono::steady_clock::now() - t0 >= pace.budget)
              break;
          }
          Step("commit delete", [&] { tx.Commit(); });
          deleted += inBatch;
        };
        if (pace.underWriteLock) pace.underWriteLock(batch);
        else batch();
        if (pace.underWriteLock) checkpoint();
        if (!more || !pace.ctx) continue;
        auto took = std::chrono::steady_clock::now() - t0;
        if (pace.ctx->WaitFor(std::max<Clock::duration>(took, std::chrono::milliseconds(1)))) return deleted;
      }
    }
    return deleted;
  });
}

// Copies the write-ahead log back into the file outside the write lock
// (a passive checkpoint runs beside writers): left to SQLite, the commit
// that crosses the log's size limit does it, and during a long deletion that
// was mostly a chat write paying for the deletion's pages.
void SearchStore::checkpoint() {
  try {
    auto c = pool_->Acquire();
    c->Query(nullptr, "PRAGMA wal_checkpoint(PASSIVE)", {});
  } catch (const std::exception&) {
  }
}

Result<int64_t> SearchStore::ReclaimSpace(int64_t pagesPerBatch, const BatchPacing& pace) {
  pagesPerBatch = std::max<int64_t>(1, pagesPerBatch);
  return Guard([&]() -> int64_t {
    {
      auto c = pool_->Acquire();
      if (c->QueryRow(nullptr, "PRAGMA auto_vacuum", {}).Int(0) != 2) return 0;
    }
    int64_t given = 0;
    for (;;) {
      if (pace.ctx && pace.ctx->Done()) return given;
      auto t0 = std::chrono::steady_clock::now();
      int64_t before = 0, after = 0;
      auto batch = [&] {
        auto c = pool_->Acquire();
        before = c->QueryRow(nullptr, "PRAGMA freelist_count", {}).Int(0);
        if (before == 0) return;
        c->Query(nullptr, "PRAGMA incremental_vacuum(" + std::to_string(pagesPerBatch) + ")", {});
        after = c->QueryRow(nullptr, "PRAGMA freelist_count", {}).Int(0);
      };
      if (pace.underWriteLock) pace.underWriteLock(batch);
      else batch();
      if (pace.underWriteLock) checkpoint();
      if (before == 0 || after >= before) return given;
      given += before - after;
      if (!pace.ctx) continue;
      auto took = std::chrono::steady_clock::now() - t0;
      if (pace.ctx->WaitFor(std::max<Clock::duration>(took, std::chrono::milliseconds(1)))) return given;
    }
  });
}

// ---- search ----

namespace {

void appendFilters(std::string& sql, Args& args, const SearchFilters& f, const std::string& vecAlias,
                   const std::string& chunkAlias) {
  auto add = [&](const std::string& v, const std::string& cond) {
    if (v.empty()) return;
    sql += " AND " + cond + " ?";
    args.emplace_back(v);
  };
  add(f.ProjectPath, vecAlias + ".project_path =");
  add(f.Backend, vecAlias + ".backend =");
  add(f.Role, vecAlias + ".role =");
  add(f.SessionID, vecAlias + ".session_id =");
  add(f.ExcludeSessionID, vecAlias + ".session_id !=");
  if (!f.FromTime.empty()) add(timeBound(f.FromTime), chunkAlias + ".created_at >=");
  if (!f.ToTime.empty()) add(timeBound(f.ToTime), chunkAlias + ".created_at <=");
}

bool noFilters(const SearchFilters& f) {
  return f.ProjectPath.empty() && f.Backend.empty() && f.Role.empty() && f.SessionID.empty() &&
         f.ExcludeSessionID.empty() && f.FromTime.empty() && f.ToTime.empty();
}

}  // namespace

Result<std::vector<SearchHit>> SearchStore::SearchVector(const ContextPtr& ctx, const Embedding& v, int limit,
                                                         const SearchFilters& f) {
  if (auto st = validateEmbedding(v); !st) return Err("query embedding validation: " + st.error());
  if (v.empty()) return Err("query embedding validation: empty vector");
  if (!VectorsAvailable()) return Err("vector search query: vectors unavailable: " + VectorsError());
  auto r = Guard([&]() -> std::vector<SearchHit> {
    std::string sql =
        "SELECT v.rowid, v.distance, c.chunk_text, c.session_id, c.message_id, c.role, c.project_path, c.backend, "
        "c.created_at FROM rag_vec v CROSS JOIN rag_chunks c ON c.id = v.rowid WHERE v.embedding MATCH ? AND v.k = ?";
    // The time bounds are checked on the chunk rows after the nearest
    // neighbours are chosen and may drop some (as may the exclusion, should
    // the scan leave it to SQLite): twice the neighbours then. The equality
    // filters act inside the scan, which picks its k nearest with work
    // growing with k.
    bool after = !f.FromTime.empty() || !f.ToTime.empty() || !f.ExcludeSessionID.empty();
    Args args{Blob{serializeFloat32(v)}, int64_t(limit) * (after ? 2 : 1)};
    appendFilters(sql, args, f, "v", "c");
    sql += " ORDER BY v.distance LIMIT ?";
    args.emplace_back(limit);
    auto c = pool_->Acquire();
    std::vector<SearchHit> out;
    for (const auto& row : c->Query(ctx, sql, args)) out.push_back(hitFromRow(row));
    return out;
  });
  if (!r) return Err("vector search query: " + r.error());
  return r;
}

Result<std::vector<SearchHit>> SearchStore::SearchFTS(const ContextPtr& ctx, const std::vector<std::string>& tokens,
                                                      int limit, const SearchFilters& f) {
  std::string match = FTSMatchExpression(tokens);
  if (match.empty()) return std::vector<SearchHit>{};
  auto r = Guard([&]() -> std::vector<SearchHit> {
    // Ranking every match of a common word (bm25 of each, then a sort) grew
    // with the history: the candidates are the newest kFTSCandidates
    // matches that pass the filters, read in the index's own rowid order
    // (newest first) so the scan stops there, and only those are ranked. A
    // query with fewer matches is ranked over all of them, as before.
    std::string sql =
        "SELECT rag_chunks.id, s.score, rag_chunks.chunk_text, rag_chunks.session_id, rag_chunks.message_id, "
        "rag_chunks.role, rag_chunks.project_path, rag_chunks.backend, rag_chunks.created_at FROM "
        "(SELECT rag_chunks_fts.rowid AS id, bm25(rag_chunks_fts) AS score FROM rag_chunks_fts";
    Args args{match};
    if (noFilters(f)) {
      sql += " WHERE rag_chunks_fts MATCH ?";
    } else {
      sql += " CROSS JOIN rag_chunks ON rag_chunks.id = rag_chunks_fts.rowid WHERE rag_chunks_fts MATCH ?";
      appendFilters(sql, args, f, "rag_chunks", "rag_chunks");
    }
    sql += " ORDER BY rag_chunks_fts.rowid DESC LIMIT ?) s CROSS JOIN rag_chunks ON rag_chunks.id = s.id "
           "ORDER BY s.score, rag_chunks.id DESC LIMIT ?";
    args.emplace_back(kFTSCandidates);
    args.emplace_back(limit);
    auto c = pool_->Acquire();
    std::vector<SearchHit> out;
    for (const auto& row : c->Query(ctx, sql, args)) {
      out.push_back(hitFromRow(row));
      out.back().Score = -out.back().Score;  // larger is better
    }
    return out;
  });
  if (!r) return Err("fts search query: " + r.error());
  return r;
}

Result<std::vector<SearchHit>> SearchStore::SearchHybrid(const ContextPtr& ctx, const Embedding& v,
                                                         const std::vector<std::string>& tokens, int pool, int limit,
                                                         const SearchFilters& f) {
  auto vec = SearchVector(ctx, v, pool, f);
  auto fts = SearchFTS(ctx, tokens, pool, f);
  if (!vec && !fts) return Err("both search sources failed: vector=" + vec.error() + ", fts=" + fts.error());
  auto cut = [limit](std::vector<SearchHit> hits) {
    if (int(hits.size()) > limit) hits.resize(size_t(limit));
    return hits;
  };
  if (!vec) return cut(std::move(*fts));
  if (!fts) return cut(std::move(*vec));
  struct Entry {
    SearchHit hit;
    double score = 0;
    size_t order = 0;
  };
  std::unordered_map<int64_t, Entry> entries;
  size_t order = 0;
  auto fold = [&](const std::vector<SearchHit>& list) {
    for (size_t i = 0; i < list.size(); ++i) {
      auto [it, fresh] = entries.try_emplace(list[i].ChunkID);
      if (fresh) {
        it->second.hit = list[i];
        it->second.order = order++;
      }
      it->second.score += 1.0 / double(i + 61);
    }
  };
  fold(*vec);
  fold(*fts);
  std::vector<Entry> all;
  all.reserve(entries.size());
  for (auto& [id, e] : entries) all.push_back(std::move(e));
  // Equal scores keep the order in which the chunks were first seen, so a
  // search answers the same way every time.
  std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) {
    return a.score != b.score ? a.score > b.score : a.order < b.order;
  });
  std::vector<SearchHit> out;
  for (auto& e : all) {
    if (int(out.size()) >= limit) break;
    e.hit.Score = e.score;
    out.push_back(std::move(e.hit));
  }
  return out;
}

Result<sqlite::Rows> SearchStore::Query(std::string_view sql, const sqlite::Args& args) {
  return Guard([&] {
    auto c = pool_->Acquire();
    return c->Query(nullptr, sql, args);
  });
}

}  // namespace fl::db
