// One search over the conversation store: nearest vectors to the query's
// vector and full-text matches of its words, fused by reciprocal rank
// ("hybrid"), or full text alone ("fts") when the embeddings service is not
// usable, no chunk has a vector yet or the query cannot be embedded. Every
// hit carries the title of its chat session.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "db/database.h"
#include "db/search_store.h"
#include "model/json.h"
#include "search/embedding.h"
#include "search/text.h"

namespace fl::search {

struct SearchRequest {
  std::string Query;
  int Limit = 0;  // 0 or less: the default
  db::SearchFilters Filters;
};

struct SearchResult {
  std::vector<db::SearchHit> Results;
  std::string Mode;  // "hybrid" or "fts"
};

model::Json ToJSON(const db::SearchHit& h);
model::Json ToJSON(const SearchResult& r);

struct SearchDeps {
  db::SearchStore* store = nullptr;  // null: every search fails
  EmbeddingClient* embedder = nullptr;
  const Segmenter* segmenter = nullptr;
  db::Database* db = nullptr;  // session titles (null: none)
};

Result<SearchResult> RAGSearch(const ContextPtr& ctx, const SearchDeps& deps, int defaultLimit, int poolSize,
                               const SearchRequest& req);

}  // namespace fl::search
