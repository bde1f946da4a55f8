/*
 * Rebuilds stored chat messages from replayed session updates. Each update is assigned to the user
 * or the assistant, its content is accumulated into the current list of blocks, and a change of
 * role turns that list into one message.
 */
#include "chat/acp_import.h"

#include "ai/acp/mapping.h"
#include "ai/blocks.h"

namespace fl::chat {

std::vector<PersistedMessage> FoldReplay(const std::vector<nlohmann::json>& updates) {
  std::vector<PersistedMessage> out;
  std::string role;
  ai::Blocks blocks;
  auto flush = [&] {
    // A run that produced no blocks leaves no message.
    if (blocks.empty() || role.empty()) return;
    model::Json content = model::Json::object();
    model::Json list = model::Json::array();
    for (const auto& b : ai::MergeConsecutiveThinkingBlocks(std::move(blocks))) {
      model::Json j;
      to_json(j, b);
      list.push_back(j);
    }
    content["blocks"] = list;
    if (role == "assistant") content["metadata"] = model::Json{{"transport", "acp-stdio"}};
    out.push_back({role, content.dump()});
    blocks.clear();
  };
  for (const auto& u : updates) {
    std::string kind = u.is_object() && u.contains("sessionUpdate") && u["sessionUpdate"].is_string()
                           ? u["sessionUpdate"].get<std::string>()
                           : "";
    // Whatever is not a user chunk, malformed updates included, counts as assistant and so ends a
    // user run.
    std::string r = kind == "user_message_chunk" ? "user" : "assistant";
    if (r != role && !role.empty()) flush();
    role = r;
    if (r == "user") {
      const auto* c = u.contains("content") ? &u["content"] : nullptr;
      if (c && c->is_object() && c->value("type", "") == "text" && c->contains("text") && (*c)["text"].is_string() &&
          !(*c)["text"].get<std::string>().empty()) {
        ai::StreamEvent ev;
        ev.Type = std::string(ai::ev::Content);
        ev.Content = (*c)["text"].get<std::string>();
        ai::AccumulateBlock(blocks, ev);
      }
      continue;
    }
    // The mapper delivers through a queue, so each update gets its own, which is closed and then
    // drained on this thread.
    auto q = MakeQueue<ai::StreamEvent>(64);
    ai::acp::MapACPSessionUpdateForTest(q, u);
    q->Close();
    while (auto ev = q->TryPop()) {
      const auto& t = ev->Type;
      if (t == ai::ev::Content || t == ai::ev::Thinking || t == ai::ev::ThinkingDone || t == ai::ev::ToolUse ||
          t == ai::ev::ToolResult || t == ai::ev::Warning || t == ai::ev::Error)
        ai::AccumulateBlock(blocks, *ev);
    }
  }
  // The last run has no role change after it to flush it.
  flush();
  return out;
}

std::string CutTitle(const std::string& text) {
  size_t pos = 0, n = 0;
  // Continuation bytes (10xxxxxx) are skipped along with their lead byte, so the cut never splits
  // a character.
  while (pos < text.size() && n < 50) {
    ++pos;
    while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    ++n;
  }
  return pos < text.size() ? text.substr(0, pos) + "..." : text;
}

}  // namespace fl::chat
