/*
 * Serves live events over a WebSocket and stored events over a plain GET. HubRoutes binds both
 * handlers to one shared HubDeps. A live request must pass the hub and origin checks before its
 * socket is handed to the hub, while a pending request reads the database and judges it by the
 * clock from the same HubDeps.
 */
#include "handler/hub.h"

#include "handler/helpers.h"
#include "handler/json.h"
#include "log/log.h"
#include "db/pending_events.h"

namespace fl::handler {

namespace {

void serveEvents(const HubDeps& d, http::ResponseWriter& w, http::Request& r) {
  if (!d.Hub) {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(503);
    w.Write("events not initialized\n");
    return;
  }
  // Only pages of this server may listen: another local port's page is a
  // different origin and is refused.
  std::string origin = r.header.Get("Origin");
  if (!chat::SameOrigin(origin, r.host)) {
    log::Error("ws: accept failed", {{"error", "origin not allowed: " + origin}});
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(403);
    w.Write("websocket: request origin not allowed\n");
    return;
  }
  // Only logged here: control still goes on to UpgradeWebSocket, and a null socket from it is what
  // ends the request.
  if (!http::IsWebSocketUpgrade(r)) log::Error("ws: accept failed", {{"error", "not a websocket upgrade"}});
  auto ws = w.UpgradeWebSocket(r);
  if (!ws) return;
  d.Hub->ServeConnection(ws, chat::NormalizeClientID(r.Query("client_id")));
}

void servePending(const HubDeps& d, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return writeJSON(w, 405, Json{{"error", "method not allowed"}});
  auto events = db::GetPendingEvents(DatabaseOf(r), r.Query("after"), *d.Clock);
  if (!events) {
    log::Error("pending_events: read failed", {{"error", events.error()}});
    return writeJSON(w, 500, Json{{"error", "failed to fetch pending events"}});
  }
  // Starting from an array makes an empty result {"events":[]} rather than {"events":null}.
  Json list = Json::array();
  for (const auto& e : *events) list.push_back(e);
  writeJSON(w, 200, Json{{"events", list}});
}

}  // namespace

Routes HubRoutes(HubDeps deps) {
  // Both lambdas hold this copy, so it lives as long as the routes do; Hub and Clock inside it are
  // raw pointers and must outlive them.
  auto d = std::make_shared<HubDeps>(deps);
  return {
      {"/api/ai/events/ws", RouteKind::Gated, [d](http::ResponseWriter& w, http::Request& r) { serveEvents(*d, w, r); }},
      {"/api/ai/events/pending", RouteKind::Gated,
       [d](http::ResponseWriter& w, http::Request& r) { servePending(*d, w, r); }},
  };
}

}  // namespace fl::handler
