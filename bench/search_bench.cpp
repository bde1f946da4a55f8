// Conversation search over 100,000 chunks (see bench/search_bench.sh):
//   - hybrid search through the whole search path, the embedding call going
//     to a loopback service that answers at once (goal p50 <= 20 ms);
//   - text-only search (goal p50 <= 5 ms and <= 1.5x a bare FTS5 MATCH of
//     the same tokens, measured in the same run);
//   - indexing of new messages with that service (goal >= 500 messages/s);
//   - a single common word (in half the chunks) searched text-only within one
//     project, as the web client always asks (goal p95 <= 200 ms, beside a
//     bare FTS5 MATCH ... ORDER BY rank LIMIT 5 of the same word);
//   - an idle indexer pass over HISTORY stored messages (goal: independent of
//     the history's size, beside a scan of that history, the old cost);
//   - a chat message write while the clean-up deletes a quarter of the
//     chunks (goal p99 <= 2x the same writes without it);
//   - the size of the search tables beside the text they index (goal
//     <= 1.5x).
// CHUNKS, WIDTH, QUERIES, CHUNK_WORDS and HISTORY change the sizes; the
// year-sized case of the issue is CHUNKS=1980000 CHUNK_WORDS=250
// HISTORY=500000 WIDTH=... (1.66 KB chunks; about 12 GB of disk).
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "db/chat_store.h"
#include "db/database.h"
#include "db/search_store.h"
#include "http/client.h"
#include "search/indexer.h"
#include "search/search.h"
#include "support/http_client.h"
#include "support/support.h"

using namespace fl;
using Clock_ = std::chrono::steady_clock;

namespace {

int envInt(const char* name, int def) {
  const char* v = getenv(name);
  return v && atoi(v) > 0 ? atoi(v) : def;
}

std::string rss() {
  std::ifstream f("/proc/self/status");
  std::string line, out;
  while (std::getline(f, line))
    if (line.rfind("VmRSS", 0) == 0 || line.rfind("VmHWM", 0) == 0) out += line.substr(0, line.find(':')) + " " + line.substr(line.find_first_not_of(" \t", line.find(':') + 1)) + "  ";
  return out;
}

double ms(Clock_::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  double p50, p99;
};
Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, v.size() * 99 / 100)]};
}

const char* kWords[] = {"deploy",   "pipeline", "database", "migration", "timeout", "cache",   "refactor", "parser",
                        "socket",   "thread",   "mutex",    "vector",    "index",   "query",   "schema",   "render",
                        "client",   "server",   "session",  "token",     "agent",   "prompt",  "stream",   "buffer",
                        "commit",   "branch",   "merge",    "rebase",    "test",    "bench",   "latency",  "memory"};
const char* kHan[] = {"数据库", "迁移", "超时", "缓存", "重构", "解析", "线程", "向量", "索引", "查询", "会话", "提交"};

std::string sentence(std::mt19937& rng, int words) {
  std::string s = rng() % 2 ? "error " : "";
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    if (rng() % 8 == 0) s += kHan[rng() % std::size(kHan)];
    else s += kWords[rng() % std::size(kWords)] + std::to_string(rng() % 400);
  }
  return s;
}

search::Embedding randomVector(std::mt19937& rng, int width) {
  std::normal_distribution<double> n;
  search::Embedding v(static_cast<size_t>(width));
  double norm = 0;
  for (auto& x : v) {
    x = n(rng);
    norm += x * x;
  }
  for (auto& x : v) x /= std::sqrt(norm);
  return v;
}

}  // namespace

int main() {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const int chunks = envInt("CHUNKS", 100000), width = envInt("WIDTH", 384), queries = envInt("QUERIES", 300);
  const int chunkWords = envInt("CHUNK_WORDS", 60), history = envInt("HISTORY", 50000);
  test::TempDir dir;
  db::Database database;
  if (auto st = database.Open(dir.str()); !st) return fprintf(stderr, "db: %s\n", st.error().c_str()), 1;
  auto opened = db::SearchStore::Open({(dir.path() / "FernLathe.db").string(), FL_VEC0, 4});
  if (!opened) return fprintf(stderr, "store: %s\n", opened.error().c_str()), 1;
  auto store = std::move(*opened);
  auto seg = *search::Segmenter::Load();
  if (auto r = store->ResetForDimensionMismatch(width); !r) return fprintf(stderr, "%s\n", r.error().c_str()), 1;

  // A service that answers every embedding request at once with one fixed
  // vector per text.
  std::mt19937 rng(42);
  auto fixed = randomVector(rng, width);
  std::string fixedJSON = model::Json(fixed).dump();
  test::TestServer fake([&](http::ResponseWriter& w, http::Request& r) {
    std::string body;
    char buf[8192];
    while (size_t n = r.ReadBody(buf, sizeof buf)) body.append(buf, n);
    w.Header().Set("Content-Type", "application/json");
    if (r.path == "/v1/models") return void(w.Write(R"({"data":[{"id":"bench"}]})"));
    auto in = model::Json::parse(body)["input"];
    std::string out = R"({"data":[)";
    for (size_t i = 0; i < in.size(); ++i)
      out += (i ? "," : "") + std::string(R"({"index":)") + std::to_string(i) + R"(,"embedding":)" + fixedJSON + "}";
    w.Write(out + "]}");
  });
  http::HttpClient http;
  search::EmbeddingClient embedder(http, {"http://127.0.0.1:" + std::to_string(fake.port()), "bench", ""});

  printf("filling %d chunks of width %d...\n", chunks, width);
  auto t0 = Clock_::now();
  std::vector<std::vector<std::string>> queryTokens;
  // Filled 500 chunks per transaction (a message's chunks in one each would
  // spend the time in commits).
  for (int i = 0; i < chunks;) {
    std::vector<db::Chunk> msg;
    int n = std::min(500, chunks - i);
    for (int k = 0; k < n; ++k, ++i) {
      db::Chunk c;
      c.SessionID = "s" + std::to_string(i / 200);
      c.MessageID = i;
      c.ChunkText = sentence(rng, chunkWords);
      c.ChunkTextSegmented = search::SegmentText(seg.get(), c.ChunkText);
      c.ChunkIndex = k % 3;
      c.TokenCount = 80;
      c.Vector = randomVector(rng, width);
      c.ProjectPath = "/p" + std::to_string(i % 4);
      c.Backend = "claude";
      c.Role = k % 2 ? "assistant" : "user";
      c.CreatedAt = std::chrono::system_clock::now();
      msg.push_back(std::move(c));
    }
    if (auto st = store->InsertChunks(msg); !st) return fprintf(stderr, "insert: %s\n", st.error().c_str()), 1;
  }
  printf("filled in %.1f s; %s\n", ms(Clock_::now() - t0) / 1000, rss().c_str());

  std::vector<std::string> qs;
  for (int i = 0; i < queries; ++i) {
    std::string q = kWords[rng() % std::size(kWords)] + std::to_string(rng() % 400);
    if (i % 3 == 0) q += std::string(" ") + kHan[rng() % std::size(kHan)];
    qs.push_back(q);
  }

  // Text only: the search path with no usable service.
  search::SearchDeps textOnly{store.get(), nullptr, seg.get(), &database};
  std::vector<double> fts, bare, hybrid;
  // One untimed round first: whichever of the two ran first would otherwise
  // pay for reading the terms' pages and the other find them cached.
  for (const auto& q : qs) (void)search::RAGSearch(nullptr, textOnly, 5, 20, {q, 5, {}});
  for (const auto& q : qs) {
    search::SearchRequest req{q, 5, {}};
    auto a = Clock_::now();
    auto r = search::RAGSearch(nullptr, textOnly, 5, 20, req);
    fts.push_back(ms(Clock_::now() - a));
    if (!r || r->Mode != "fts") return fprintf(stderr, "fts search failed\n"), 1;
  }
  // The peer: a bare FTS5 MATCH of the same tokens on a plain connection.
  sqlite3* raw = nullptr;
  sqlite3_open_v2((dir.path() / "FernLathe.db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(raw, "SELECT rowid FROM rag_chunks_fts WHERE rag_chunks_fts MATCH ? ORDER BY rank LIMIT 5", -1, &st,
                     nullptr);
  for (const auto& q : qs) {
    auto a = Clock_::now();
    std::string match = db::FTSMatchExpression(search::QueryTokens(seg.get(), q));
    sqlite3_bind_text(st, 1, match.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(st) == SQLITE_ROW) {
    }
    sqlite3_reset(st);
    bare.push_back(ms(Clock_::now() - a));
  }
  sqlite3_finalize(st);
  sqlite3_close(raw);

  // Hybrid: the whole path, with the service answering at once.
  embedder.SetHealthy(true);
  search::SearchDeps full{store.get(), &embedder, seg.get(), &database};
  for (const auto& q : qs) {
    search::SearchRequest req{q, 5, {}};
    auto a = Clock_::now();
    auto r = search::RAGSearch(nullptr, full, 5, 20, req);
    hybrid.push_back(ms(Clock_::now() - a));
    if (!r || r->Mode != "hybrid") return fprintf(stderr, "hybrid search failed: %s\n", r ? r->Mode.c_str() : r.error().c_str()), 1;
  }
  auto h = stats(hybrid), f = stats(fts), b = stats(bare);
  printf("hybrid search      p50 %7.2f ms  p99 %7.2f ms   goal p50 <= 20 ms\n", h.p50, h.p99);
  printf("text-only search   p50 %7.2f ms  p99 %7.2f ms   goal p50 <= 5 ms\n", f.p50, f.p99);
  printf("bare FTS5 MATCH    p50 %7.2f ms  p99 %7.2f ms   text-only / bare = %.2fx (goal <= 1.5x)\n", b.p50, b.p99,
         f.p50 / b.p50);

  // Indexing: new chat messages through the indexer with the service up.
  const int messages = envInt("MESSAGES", 2000);
  auto sid = *db::CreateSession(database, "/bench", "claude", "bench", "", "", "", "");
  for (int i = 0; i < messages; ++i)
    (void)db::AddChatMessage(database, "/bench", "claude", sid, i % 2 ? "assistant" : "user", false, sentence(rng, 80), {}, "");
  model::RAGConfig rc;
  rc.ChunkSize = 512;
  rc.ChunkOverlap = 64;
  rc.BatchSize = 200;
  search::Indexer indexer({store.get(), &database, &embedder, seg.get(), [&] { return rc; }});
  auto a = Clock_::now();
  while (db::UnindexedCount(database).value_or(0) > 0) indexer.RunPass();
  double secs = ms(Clock_::now() - a) / 1000;
  printf("indexing           %7.0f messages/s (%d messages)   goal >= 500/s\n", messages / secs, messages);

  // A common word within one project: the search the web client sends.
  {
    search::SearchRequest req{"error", 5, {}};
    req.Filters.ProjectPath = "/p1";
    std::vector<double> api, peer;
    for (int i = 0; i < 30; ++i) {
      auto a0 = Clock_::now();
      auto r = search::RAGSearch(nullptr, textOnly, 5, 20, req);
      api.push_back(ms(Clock_::now() - a0));
      if (!r || r->Results.empty()) return fprintf(stderr, "common word search failed\n"), 1;
    }
    sqlite3* raw2 = nullptr;
    sqlite3_open_v2((dir.path() / "FernLathe.db").c_str(), &raw2, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(raw2, "SELECT rowid FROM rag_chunks_fts WHERE rag_chunks_fts MATCH '\"error\"' ORDER BY rank LIMIT 5",
                       -1, &q, nullptr);
    for (int i = 0; i < 30; ++i) {
      auto a0 = Clock_::now();
      while (sqlite3_step(q) == SQLITE_ROW) {
      }
      sqlite3_reset(q);
      peer.push_back(ms(Clock_::now() - a0));
    }
    sqlite3_finalize(q);
    sqlite3_close(raw2);
    std::sort(api.begin(), api.end());
    std::sort(peer.begin(), peer.end());
    auto p95 = [](const std::vector<double>& v) { return v[v.size() * 95 / 100]; };
    printf("common word, one project (%d chunks, half match)  p50 %7.2f ms  p95 %7.2f ms   goal p95 <= 200 ms\n",
           chunks, api[api.size() / 2], p95(api));
    printf("  peer: bare FTS5 ORDER BY rank LIMIT 5          p50 %7.2f ms  p95 %7.2f ms\n", peer[peer.size() / 2],
           p95(peer));
  }

  // An idle indexer pass with a long indexed history.
  {
    printf("storing %d indexed history messages...\n", history);
    auto tx = database.WriteBegin();
    std::string body = sentence(rng, 200);
    for (int i = 0; i < history; ++i)
      tx.Exec("INSERT INTO chat_history (project_path, role, content, session_id, backend, indexed) "
              "VALUES ('/old', 'user', ?, 'old', 'claude', 1)",
              {body + std::to_string(i)});
    tx.Commit();
    std::vector<double> idle;
    for (int i = 0; i < 20; ++i) {
      auto a0 = Clock_::now();
      indexer.RunPass();
      idle.push_back(ms(Clock_::now() - a0));
    }
    auto b0 = Clock_::now();
    (void)database.ReadRow("SELECT COUNT(*) FROM chat_history NOT INDEXED WHERE indexed = 0 AND streaming = 0");
    double scan = ms(Clock_::now() - b0);
    std::sort(idle.begin(), idle.end());
    printf("idle indexer pass (%d messages)  p50 %7.3f ms   goal: independent of history size\n", history,
           idle[idle.size() / 2]);
    printf("  peer: one scan of the history (the old cost, three per pass)  %7.2f ms\n", scan);
  }

  // Chat writes while the clean-up deletes a quarter of the chunks.
  {
    auto sid2 = *db::CreateSession(database, "/w", "claude", "w", "", "", "", "");
    auto writes = [&](std::atomic<bool>& stop, std::vector<double>& lat) {
      while (!stop) {
        auto a0 = Clock_::now();
        (void)db::AddChatMessage(database, "/w", "claude", sid2, "user", false, "a chat line", {}, "");
        lat.push_back(ms(Clock_::now() - a0));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    };
    std::vector<double> base, during;
    {
      std::atomic<bool> stop{false};
      std::thread w([&] { writes(stop, base); });
      std::this_thread::sleep_for(std::chrono::seconds(3));
      stop = true;
      w.join();
    }
    std::vector<std::string> gone;
    for (int i = 0; i < chunks / 200; i += 4) gone.push_back("s" + std::to_string(i));
    std::atomic<bool> stop{false};
    std::thread w([&] { writes(stop, during); });
    db::SearchStore::BatchPacing pace;
    pace.underWriteLock = [&](const std::function<void()>& fn) { database.WithWriteLock(fn); };
    pace.ctx = Context::WithCancel(Context::Background());
    pace.budget = search::kPurgeBatchBudget;
    auto a0 = Clock_::now();
    auto n = store->DeleteChunksBySessionIDs(gone, search::kPurgeChunksPerBatch, pace);
    auto back = store->ReclaimSpace(search::kReclaimPagesPerBatch, pace);
    double took = ms(Clock_::now() - a0) / 1000;
    stop = true;
    w.join();
    auto b = stats(base), d = stats(during);
    printf("chat write during purge of %lld chunks (%.1f s, %lld pages given back)  p99 %7.2f ms vs %7.2f ms without "
           "= %.2fx   goal <= 2x\n",
           (long long)n.value_or(-1), took, (long long)back.value_or(-1), d.p99, b.p99, d.p99 / b.p99);
  }

  // Space: the search tables beside the text they index.
  {
    auto bytes = [&](const std::string& where) {
      return database.ReadRow("SELECT COALESCE(SUM(pgsize), 0) FROM dbstat WHERE " + where).Int(0);
    };
    // The text side: the vector table and the stored vectors left out (the
    // year-sized case was measured without vectors).
    int64_t index = bytes("(name LIKE 'rag\\_%' ESCAPE '\\' OR name LIKE 'idx\\_rag\\_%' ESCAPE '\\') "
                          "AND name NOT LIKE 'rag\\_vec%' ESCAPE '\\'");
    int64_t vectors = database.ReadRow("SELECT COALESCE(SUM(length(embedding)), 0) FROM rag_chunks").Int(0);
    int64_t text = database.ReadRow("SELECT SUM(length(CAST(chunk_text AS BLOB))) FROM rag_chunks").Int(0);
    printf("search tables (text side) %.1f MB for %.1f MB of chunk text = %.2fx   goal <= 1.5x\n",
           (index - vectors) / 1e6, text / 1e6, double(index - vectors) / double(std::max<int64_t>(text, 1)));
  }
  printf("memory             %s\n", rss().c_str());
  store->Close();
  database.Close();
  return 0;
}
