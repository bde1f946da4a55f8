// The routes under /api/terminal/: the WebSocket entry of a terminal, status
// and close, whether terminals are on, the stored quick commands and the
// on-screen key bar layouts.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "handler/json.h"
#include "handler/route.h"
#include "terminal/manager.h"

namespace fl::handler {

struct TerminalDeps {
  // The published terminal manager; holds none while terminals are off.
  std::shared_ptr<terminal::ManagerSlot> terminals;
};

handler::Routes TerminalRoutes(TerminalDeps deps);

// A quick command's label and command after trimming, or nullopt when one
// is empty or too long (label 1..100 bytes, command 1..4096 bytes).
struct QuickCommandInput {
  std::string label;
  std::string command;
  bool hidden = false;
  bool autoExecute = false;
};
std::optional<QuickCommandInput> ParseQuickCommandBody(const Json& body);

}  // namespace fl::handler
