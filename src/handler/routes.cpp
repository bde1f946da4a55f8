/*
 * Turns the fixed pattern table and the rows contributed by the area modules into registered
 * handlers. RegisterRoutes first checks the rows against the table, then builds a plan of handlers
 * and body planners, and only then touches the router, so a wiring fault leaves it unchanged. For
 * a request, the planner decides how much body to take; the wrapped handler then attaches settings
 * and database, checks the host, and passes on to the middleware, the session gate of gated routes
 * and the area's handler. Static routes skip the middleware and the gate.
 */
#include "handler/routes.h"

#include <map>
#include <set>

#include "handler/auth.h"
#include "handler/files.h"
#include "handler/helpers.h"
#include "log/fold.h"
#include "log/log.h"
#include "middleware/middleware.h"

namespace fl::handler {

void ServeNotImplemented(http::ResponseWriter& w, http::Request& r) {
  writeLocalizedErrorf(w, r, 501, "NotImplemented");
}

// A new endpoint needs a line here as well as its area's row, and both must name the same kind:
// RegisterRoutes refuses a row whose pattern is missing or whose kind differs. Changing one side
// alone therefore stops registration instead of quietly opening a gated route.
std::vector<RoutePattern> RouteTable(bool diskPublicExists) {
  using K = RouteKind;
  std::vector<RoutePattern> t = {
      {"/", K::Open},
      {"/login", K::Open},
      {"/dialog/project", K::Gated},
      {"/api/health", K::Open},
      {"/api/me", K::Open},
      {"/api/roots", K::Gated},
      {"/api/config", K::Gated},
      {"/api/config/restart", K::Gated},
      {"/api/config/password", K::Gated},
      {"/api/projects", K::Gated},
      {"/api/project", K::Gated},
      {"/api/ai/chat", K::Gated},
      {"/api/ai/chat/stream", K::Gated},
      {"/api/ai/chat/cancel", K::Gated},
      {"/api/ai/queue", K::Gated},
      {"/api/ai/history", K::Gated},
      {"/api/ai/session", K::Gated},
      {"/api/ai/session/update", K::Gated},
      {"/api/ai/sessions", K::Gated},
      {"/api/ai/session/delete", K::Gated},
      {"/api/ai/session/resume", K::Gated},
      {"/api/ai/session/acp-load", K::Gated},
      {"/api/ai/session/fork", K::Gated},
      {"/api/ai/commands", K::Gated},
      {"/api/ai/chat/count", K::Gated},
      {"/api/ai/chat/user-messages", K::Gated},
      {"/api/ai/chat/message", K::Gated},
      {"/api/ai/chat/tool-call", K::Gated},
      {"/api/ai/permission/respond", K::Gated},
      {"/api/upload/file", K::Gated},
      {"/api/dir", K::Gated},
      {"/api/files", K::Gated},
      {"/api/file/thumb", K::Gated},
      {"/api/file/", K::Gated},
      {"/api/git/branch", K::Gated},
      {"/api/git/branches", K::Gated},
      {"/api/git/project-history", K::Gated},
      {"/api/git/file-diff", K::Gated},
      {"/api/git/commit-files", K::Gated},
      {"/api/git/history", K::Gated},
      {"/api/git/diff", K::Gated},
      {"/api/git/status", K::Gated},
      {"/api/git/working-tree", K::Gated},
      {"/api/git/verify-commits", K::Gated},
      {"/api/git/verify-worktrees", K::Gated},
      {"/api/git/worktrees", K::Gated},
      {"/api/git/checkout", K::Gated},
      {"/api/git/tags", K::Gated},
      {"/api/file/rename", K::Gated},
      {"/api/file/write", K::Gated},
      {"/api/file/delete", K::Gated},
      {"/api/file/batch-delete", K::Gated},
      {"/api/file/batch-exists", K::Gated},
      {"/api/file/batch-base64", K::Gated},
      {"/api/file/create", K::Gated},
      {"/api/file/copy", K::Gated},
      {"/api/dir/create", K::Gated},
      {"/api/file/move", K::Gated},
      {"/api/file/archive", K::Gated},
      {"/api/file/symbols", K::Gated},
      {"/api/recent-projects", K::Gated},
      {"/api/local-file/", K::Gated},
      {"/api/agents", K::Gated},
      {"/api/agents/", K::Gated},
      {"/api/backends", K::Gated},
      {"/api/tts/generate", K::Gated},
      {"/api/tts/stream/", K::Gated},
      {"/api/tasks", K::Gated},
      {"/api/tasks/", K::Gated},
      {"/api/rag/search", K::Gated},
      {"/api/rag/message", K::Gated},
      {"/api/rag/session", K::Gated},
      {"/api/rag/status", K::Gated},
      {"/api/android-log", K::Open},
      {"/api/apk", K::Open},
      {"/api/file/watch", K::Gated},
      {"/api/file/watch/update", K::Gated},
      {"/api/proxy/ports", K::Gated},
      {"/api/proxy/detect", K::Gated},
      {"/api/ssh/info", K::Open},
      {"/api/terminal/ws", K::Gated},
      {"/api/terminal/status", K::Gated},
      {"/api/terminal/close", K::Gated},
      {"/api/terminal/config", K::Gated},
      {"/api/terminal/quick-commands", K::Gated},
      {"/api/terminal/quick-commands/", K::Gated},
      {"/api/terminal/key-config", K::Gated},
      {"/api/ai/events/ws", K::Gated},
      {"/api/ai/events/pending", K::Gated},
      {"/api/chat/quick-send", K::Gated},
      {"/api/chat/quick-send/", K::Gated},
      {"/assets/", K::Static},
  };
  if (!diskPublicExists) {
    t.push_back({"/css/", K::Static});
    t.push_back({"/js/", K::Static});
  }
  return t;
}

// While this list is empty, each Open or Gated pattern in the table needs a row; a Static one
// without a row is skipped.
const std::vector<std::string>& NotYetBuilt() {
  static const std::vector<std::string> patterns = {
  };
  return patterns;
}

Status RegisterRoutes(http::Router& router, const Routes& areaRoutes, std::shared_ptr<const model::Settings> settings,
                      std::shared_ptr<const AuthState> auth, db::Database* database) {
  if (!settings) return Err("routes need the server's settings");
  if (!database) return Err("routes need the server's database");
  if (!auth) return Err("routes need the server's auth state");
  // False keeps "/css/" and "/js/" in the table in any case; whether they are served depends on an
  // area contributing rows for them.
  const auto table = RouteTable(false);
  std::map<std::string, RouteKind> kinds;
  for (const auto& p : table) kinds[p.pattern] = p.kind;
  // The pointers lead into areaRoutes, which is sure to exist only during this call, so what a
  // request needs later is copied out of the row: the handler, maxBody and fileContent.
  std::map<std::string, const Route*> rows;
  for (const auto& r : areaRoutes) {
    auto known = kinds.find(r.pattern);
    if (known == kinds.end()) return Err("route " + r.pattern + " is not in the route table");
    // emplace keeps the first row and reports false for a second one with the same pattern.
    if (!rows.emplace(r.pattern, &r).second) return Err("route " + r.pattern + " is contributed twice");
    if (r.kind != known->second) return Err("route " + r.pattern + " is contributed with the wrong kind");
    if (!r.handler) return Err("route " + r.pattern + " has no handler");
  }
  std::set<std::string> pending(NotYetBuilt().begin(), NotYetBuilt().end());
  struct Planned {
    std::string pattern;
    http::Handler handler;
    http::BodyPlanner planner;
  };
  // Filled completely before the router is touched: a return from the loop below, even at the last
  // pattern, leaves nothing registered.
  std::vector<Planned> plan;
  for (const auto& p : table) {
    auto row = rows.find(p.pattern);
    http::Handler h;
    // A static folder serves files: a body is never more than noise to it.
    size_t maxBody = row != rows.end() && p.kind != RouteKind::Static ? row->second->maxBody : kSmallBodyLimit;
    bool fileContent = row != rows.end() && row->second->fileContent;
    // Captures by value because it runs for requests after this function has returned; the shared
    // pointers keep settings and auth alive.
    http::BodyPlanner planner = [settings, auth, maxBody, fileContent, gated = p.kind == RouteKind::Gated](
                                    http::Request& r) -> http::BodyPlan {
      // The planner runs before the handler, so it cannot rely on the handler's attaching and does
      // its own; the upload limit below is worked out from the request.
      model::AttachSettings(r, settings);
      // The gate refuses a request without a session before its body is
      // looked at: nothing of it is read first.
      if (gated && !auth->HasValidSession(r)) return {UINT64_MAX, 0};
      if (fileContent) return {WorkspaceBodyLimit(r), kSmallBodyLimit};
      // Limit and amount read ahead are the same here: a row with the default maxBody gives
      // {1048576, 1048576}, a pattern without a row {65536, 65536}.
      return {maxBody, maxBody};
    };
    switch (p.kind) {
      case RouteKind::Static:
        // Goes on to the next pattern of the table, not just out of the switch, so no plan entry
        // is made.
        if (row == rows.end()) continue;
        h = row->second->handler;
        break;
      case RouteKind::Open:
      case RouteKind::Gated: {
        http::Handler inner;
        if (row != rows.end()) inner = row->second->handler;
        else if (pending.count(p.pattern)) inner = ServeNotImplemented;
        else return Err("route " + p.pattern + " has no handler and is not listed as not yet built");
        // Auth sits inside the standard middleware, which therefore also runs around requests the
        // gate refuses.
        h = middleware::Chain(p.kind == RouteKind::Gated ? Auth(inner, auth) : inner, middleware::Standard());
        break;
      }
    }
    plan.push_back({p.pattern, std::move(h), std::move(planner)});
  }
  for (auto& p : plan) {
    router.Handle(
        p.pattern,
        [settings, database, h = std::move(p.handler)](http::ResponseWriter& w, http::Request& r) {
          // Settings and database go on first, so that the host check, the middleware and the
          // area's handler can find them in the request. The host check comes before h, so a
          // refused request reaches neither the gate nor the handler.
          model::AttachSettings(r, settings);
          AttachDatabase(r, *database);
          if (!RequestHostAllowed(r)) {
            log::LogFolded(log::Level::Warn, "refusing request for a host this server does not answer to",
                           ClientAddress(r), {{"host", r.host}, {"path", r.path}, {"remote", r.remoteAddr}});
            writeLocalizedErrorf(w, r, 421, "UnknownHost");
            return;
          }
          h(w, r);
        },
        std::move(p.planner));
  }
  return Ok();
}

}  // namespace fl::handler
