// Folding an agent's replay of one of its own sessions (the session/update
// notifications it sends while loading it) into stored chat messages: each
// run of user chunks becomes one user message, every other run one assistant
// answer in the stored block form.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fl::chat {

struct PersistedMessage {
  std::string Role;     // "user" or "assistant"
  std::string Content;  // {"blocks":[...]} (+ "metadata":{"transport":"acp-stdio"} for answers)
  bool operator==(const PersistedMessage&) const = default;
};

// `updates` are the notifications' "update" objects in arrival order.
std::vector<PersistedMessage> FoldReplay(const std::vector<nlohmann::json>& updates);

// The first 50 code points of text, followed by "..." when it is longer.
std::string CutTitle(const std::string& text);

}  // namespace fl::chat
