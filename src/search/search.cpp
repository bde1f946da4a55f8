/*
 * Runs one query against the store and dresses the hits for output. RAGSearch first decides
 * whether the embeddings service can be used, then tries the vector path, and drops to full text
 * at whichever step rules vectors out. The hits come back without a second ranking here; session
 * titles are looked up afterwards and written over them. The ToJSON functions turn the finished
 * result into the reply's fields.
 */
#include "search/search.h"

#include <set>

#include "db/chat_store.h"
#include "db/database.h"
#include "log/log.h"
#include "sqlite/sqlite.h"

namespace fl::search {

namespace {

// RFC 3339 in UTC with the fraction when there is one.
std::string rfc3339(sqlite::TimePoint t) {
  // Index 10 is the separator between the ten-character date and the time; the length test keeps a
  // shorter string from being written out of range.
  std::string s = sqlite::FormatDBTime(t);
  if (s.size() >= 19) s[10] = 'T';
  return s + "Z";
}

// Returns only non-empty titles, so a session absent from the map leaves its hits' SessionTitle as
// the store gave it.
std::map<std::string, std::string> sessionTitles(db::Database* db, const std::set<std::string>& ids) {
  std::map<std::string, std::string> out;
  if (ids.empty() || !db || !db->Ready()) return out;
  std::vector<std::string> list(ids.begin(), ids.end());
  if (auto r = db::GetSessionTitlesBatchIncludeDeleted(*db, list)) {
    for (auto& [k, v] : *r)
      if (!v.empty()) out[k] = v;
    return out;
  }
  // Reached only when the batch query failed: the ids are then read one by one, and an id whose
  // read fails is skipped without losing the others.
  for (const auto& id : list)
    if (auto t = db::GetSessionTitle(*db, id); t && !t->empty()) out[id] = *t;
  return out;
}

}  // namespace

model::Json ToJSON(const db::SearchHit& h) {
  return model::Json{{"chunk_id", h.ChunkID},         {"chunk_text", h.ChunkText},     {"score", h.Score},
                     {"session_id", h.SessionID},     {"session_title", h.SessionTitle}, {"message_id", h.MessageID},
                     {"role", h.Role},                {"project_path", h.ProjectPath}, {"backend", h.Backend},
                     {"created_at", rfc3339(h.CreatedAt)}};
}

model::Json ToJSON(const SearchResult& r) {
  auto list = model::Json::array();
  for (const auto& h : r.Results) list.push_back(ToJSON(h));
  // The total is the number of hits returned, after the limit, not the number of matches in the
  // store.
  return model::Json{{"results", std::move(list)}, {"total", r.Results.size()}, {"mode", r.Mode}};
}

Result<SearchResult> RAGSearch(const ContextPtr& ctx, const SearchDeps& deps, int defaultLimit, int poolSize,
                               const SearchRequest& req) {
  SearchResult out;
  out.Mode = "fts";
  // Tested before the store, so an empty query succeeds with no results even when the store is
  // null.
  if (req.Query.empty()) return out;
  if (!deps.store) return Err("RAG not initialized: store is nil");
  auto* e = deps.embedder;
  bool usable = false;
  if (e && e->Configured() && deps.store->VectorsAvailable()) {
    // IsHealthy is asked only when Healthy() says no, so a service that has come back can serve
    // this very query.
    usable = e->Healthy();
    if (!usable) {
      auto h = e->IsHealthy(ctx);
      usable = h && h->reachable && h->modelAvailable;
    }
  }
  int limit = req.Limit > 0 ? req.Limit : defaultLimit;
  auto tokens = QueryTokens(deps.segmenter, req.Query);
  Result<std::vector<db::SearchHit>> hits = std::vector<db::SearchHit>{};
  bool hybrid = false;
  if (usable) {
    // Checked before Embed, so no embedding request is spent when there is no vector to compare
    // with.
    if (!deps.store->HasVecData()) {
      log::Warn("rag: vec0 has no data, falling back to FTS-only");
    } else if (auto v = e->Embed(ctx, req.Query); !v) {
      log::Warn("rag: query embedding failed, falling back to FTS", {{"err", v.error()}});
    } else if (deps.store->EmbeddingDim() > 0 && int64_t(v->size()) != deps.store->EmbeddingDim()) {
      // The service changed its width since the store was filled; the
      // indexer catches up, full text meanwhile.
      log::Warn("rag: query embedding width differs from the store, falling back to FTS",
                {{"stored", deps.store->EmbeddingDim()}, {"new", int64_t(v->size())}});
    } else {
      // Set only once SearchHybrid is really going to run. An error from it fails the search
      // below; it does not fall back to full text.
      hybrid = true;
      hits = deps.store->SearchHybrid(ctx, *v, tokens, poolSize > 0 ? poolSize : 20, limit, req.Filters);
    }
  }
  if (!hybrid) hits = deps.store->SearchFTS(ctx, tokens, limit, req.Filters);
  if (!hits) return Err("search: " + hits.error());
  out.Mode = hybrid ? "hybrid" : "fts";
  out.Results = std::move(*hits);
  // A set, so several hits from one session cost one title lookup.
  std::set<std::string> ids;
  for (const auto& h : out.Results) ids.insert(h.SessionID);
  auto titles = sessionTitles(deps.db, ids);
  for (auto& h : out.Results)
    if (auto it = titles.find(h.SessionID); it != titles.end()) h.SessionTitle = it->second;
  // At debug: a line per search cost as much as the search itself.
  log::Debug("rag search completed", {{"query", req.Query},
                                     {"mode", out.Mode},
                                     {"results", int64_t(out.Results.size())},
                                     {"limit", int64_t(limit)}});
  return out;
}

}  // namespace fl::search
