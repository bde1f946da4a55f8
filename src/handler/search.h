// The conversation search routes: a search, and the message and the whole
// conversation a hit points to.
#pragma once

#include <functional>

#include "handler/route.h"
#include "search/search.h"

namespace fl::handler {

struct SearchRouteDeps {
  // The open search (store, embeddings client, segmenter); a null store
  // answers every search with 503 "RAGSearchFailed".
  search::SearchDeps Search;
  // The candidate pool of a hybrid search, read at each request.
  std::function<int()> PoolSize;
  // Why the store did not open (empty when it did), for the status route.
  std::string StoreError;
};

Routes SearchRoutes(SearchRouteDeps deps);

}  // namespace fl::handler
