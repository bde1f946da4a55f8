// The event hub's routes: the WebSocket /api/ai/events/ws and the events
// kept for offline clients, /api/ai/events/pending.
#pragma once

#include "chat/event_hub.h"
#include "handler/route.h"

namespace fl::handler {

struct HubDeps {
  chat::EventHub* Hub = nullptr;  // null: the socket answers 503
};

Routes HubRoutes(HubDeps deps);

}  // namespace fl::handler
