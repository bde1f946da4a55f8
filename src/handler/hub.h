// The event hub's routes: the WebSocket /api/ai/events/ws and the events
// kept for offline clients, /api/ai/events/pending.
#pragma once

#include "chat/event_hub.h"
#include "handler/route.h"

namespace fl::handler {

struct HubDeps {
  chat::EventHub* Hub = nullptr;  // null: the socket answers 503
  // The time pending events expire by.
  const fl::Clock* Clock = &fl::Clock::Steady();
};

Routes HubRoutes(HubDeps deps);

}  // namespace fl::handler
