#include "handler/search.h"

#include <algorithm>
#include <limits>

#include "core/strings.h"
#include "db/chat_store.h"
#include "handler/auth.h"
#include "handler/helpers.h"
#include "handler/json.h"
#include "log/log.h"

namespace fl::handler {

namespace {

constexpr int kDefaultLimit = 5;
// Messages read and sent at a time by the session route.
constexpr int kSessionPageRows = 50;

// The project a request may see: the project cookie; a request from the
// host itself without one sees every project (""). Any other request
// without a project is refused (nullopt, answered).
std::optional<std::string> scope(http::ResponseWriter& w, const http::Request& r) {
  std::string p = GetProjectFromCookie(r);
  if (!p.empty()) return p;
  if (IsLocalhost(r)) return std::string();
  writeLocalizedErrorf(w, r, 403, "NoProjectSelected");
  return std::nullopt;
}

// A text member: absent or null is empty; any other type makes the body
// invalid.
bool textField(const Json& body, const char* key, std::string& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

void serveSearch(const SearchRouteDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"POST"})) return;
  auto project = scope(w, r);
  if (!project) return;
  Json body;
  if (!decodeJSON(w, r, body)) return;
  search::SearchRequest req;
  std::string unusedProject;
  bool ok = body.is_object() && textField(body, "q", req.Query) && textField(body, "project", unusedProject) &&
            textField(body, "backend", req.Filters.Backend) && textField(body, "role", req.Filters.Role) &&
            textField(body, "session_id", req.Filters.SessionID) &&
            textField(body, "exclude_session_id", req.Filters.ExcludeSessionID) &&
            textField(body, "from", req.Filters.FromTime) && textField(body, "to", req.Filters.ToTime);
  if (ok) {
    if (auto it = body.find("limit"); it != body.end() && !it->is_null()) {
      if (!it->is_number_integer()) ok = false;
      else req.Limit = int(std::clamp<int64_t>(it->get<int64_t>(), 0, std::numeric_limits<int>::max()));
    }
  }
  if (!ok) return writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
  if (req.Query.empty()) return writeLocalizedErrorf(w, r, 400, "SearchQueryRequired");
  // The body's project is not trusted: the cookie's project scopes the search.
  req.Filters.ProjectPath = *project;
  int pool = deps.PoolSize ? deps.PoolSize() : 0;
  auto res = search::RAGSearch(r.ctx, deps.Search, kDefaultLimit, pool > 0 ? pool : 20, req);
  if (!res) {
    log::Warn("rag: search failed", {{"err", res.error()}});
    return writeLocalizedErrorf(w, r, 503, "RAGSearchFailed");
  }
  writeJSON(w, 200, search::ToJSON(*res));
}

void serveMessage(http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"GET"})) return;
  auto project = scope(w, r);
  if (!project) return;
  std::string raw = r.Query("id");
  if (raw.empty()) return writeLocalizedErrorf(w, r, 400, "MessageIdRequired");
  auto id = ParseDecimalInt64(raw);
  if (!id) return writeLocalizedErrorf(w, r, 400, "InvalidMessageId");
  auto m = db::GetMessageByID(DatabaseOf(r), *id);
  if (!m || !*m) return writeLocalizedErrorf(w, r, 404, "MessageNotFound");
  // The session's project, deleted sessions included, decides; a message
  // whose session is unknown belongs to no project a cookie names.
  if (!project->empty()) {
    std::string owner = db::GetSessionProjectPath(DatabaseOf(r), (*m)->SessionID);
    if (owner.empty()) owner = (*m)->ProjectPath;
    if (owner != *project) return writeLocalizedErrorf(w, r, 403, "AccessDenied");
  }
  Json j = **m;
  writeJSON(w, 200, j);
}

// The whole conversation as {"session_id":...,"messages":[...],"total":n},
// the same bytes as one encoded object, but read and sent a page at a time:
// a session of any length costs one page of memory. A failure before the
// first page is the 404 answer; one after it can only end the answer early.
void serveSession(http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"GET"})) return;
  auto project = scope(w, r);
  if (!project) return;
  std::string id = r.Query("id");
  if (id.empty()) return writeLocalizedErrorf(w, r, 400, "SessionIdRequired");
  if (!project->empty() && db::GetSessionProjectPath(DatabaseOf(r), id) != *project)
    return writeLocalizedErrorf(w, r, 403, "AccessDenied");
  bool started = false;
  auto begin = [&] {
    started = true;
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(200);
    return "{\"session_id\":" + EncodeJSON(Json(id)) + ",\"messages\":[";
  };
  int64_t total = 0;
  auto st = db::ForEachSessionMessagePage(DatabaseOf(r), id, kSessionPageRows, [&](std::vector<model::ChatMessage>& page) {
    std::string out = started ? std::string() : begin();
    for (const auto& m : page) {
      if (total++ > 0) out += ',';
      out += EncodeJSON(Json(m));
    }
    return w.Write(out) == out.size() && w.Flush();
  });
  if (!st) {
    log::Error("rag: failed to read session messages", {{"session", id}, {"err", st.error()}});
    if (!started) writeLocalizedErrorf(w, r, 404, "SessionNotFound");
    return;
  }
  std::string out = started ? std::string() : begin();
  out += "],\"total\":" + std::to_string(total) + "}\n";
  w.Write(out);
}

// What search can do now: whether the store is open, whether vectors are
// kept (the extension loaded) and the service answers, and the mode a
// search would take; each "no" with its reason.
void serveStatus(const SearchRouteDeps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!requireMethod(w, r, {"GET"})) return;
  if (!scope(w, r)) return;
  auto* store = deps.Search.store;
  auto* e = deps.Search.embedder;
  bool vectors = store && store->VectorsAvailable();
  bool healthy = vectors && e && e->Configured() && e->Healthy();
  Json j{{"available", store != nullptr},
         {"vectors", vectors},
         {"embedder_healthy", healthy},
         {"mode", healthy && store->HasVecData() ? "hybrid" : "fts"}};
  if (!store) {
    j["mode"] = nullptr;
    j["error"] = deps.StoreError;
  } else if (!vectors) {
    j["vectors_error"] = store->VectorsError();
  }
  writeJSON(w, 200, j);
}

}  // namespace

Routes SearchRoutes(SearchRouteDeps deps) {
  auto d = std::make_shared<SearchRouteDeps>(std::move(deps));
  return {
      {"/api/rag/search", RouteKind::Gated, [d](http::ResponseWriter& w, http::Request& r) { serveSearch(*d, w, r); }},
      {"/api/rag/message", RouteKind::Gated, serveMessage},
      {"/api/rag/session", RouteKind::Gated, serveSession},
      {"/api/rag/status", RouteKind::Gated, [d](http::ResponseWriter& w, http::Request& r) { serveStatus(*d, w, r); }},
  };
}

}  // namespace fl::handler
