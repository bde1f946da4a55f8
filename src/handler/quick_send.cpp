// The chat quick-send items: preset messages with a label, kept globally in
// the user's order.
#include "core/strings.h"
#include "handler/helpers.h"
#include "handler/json.h"
#include "handler/sessions.h"
#include "log/log.h"
#include "db/quick_commands.h"

namespace fl::handler {

namespace {

constexpr std::string_view kPrefix = "/api/chat/quick-send";

// Trimmed label (1..100 bytes) and command (1..4096 bytes); false when a
// rule fails or the body is not of that shape.
bool readItem(const Json& body, std::string& label, std::string& command) {
  if (!body.is_object()) return false;
  // A missing or null member passes here and leaves its output empty; the length check at the end
  // is what refuses it. {"label":" Hi ","command":null} gives "Hi" and "", and so false.
  auto text = [&](const char* k, std::string& out) {
    auto it = body.find(k);
    if (it == body.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = TrimSpace(it->get<std::string>());
    return true;
  };
  if (!text("label", label) || !text("command", command)) return false;
  // Sizes are counted in bytes after trimming, so 33 three-byte characters (99) fit a label and 34
  // (102) do not.
  return !label.empty() && label.size() <= 100 && !command.empty() && command.size() <= 4096;
}

// The cause goes to the log alone; the client gets the general message.
void internal(http::ResponseWriter& w, const http::Request& r, const char* what, const std::string& error) {
  log::Error(what, {{"error", error}});
  writeLocalizedErrorf(w, r, 500, "InternalError");
}

// Lists, adds and reorders items. The method is tested before the path, so a GET or POST that
// serveQuickSendByID hands over for an empty or "reorder" rest lists or adds just as on the bare
// path.
void serveQuickSend(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") {
    auto items = db::GetChatQuickSend(DatabaseOf(r));
    if (!items) return internal(w, r, "failed to get chat quick-send items", items.error());
    Json list = Json::array();
    for (const auto& q : *items) list.push_back(q);
    return writeJSON(w, 200, list);
  }
  if (r.method == "POST") {
    Json body;
    if (!decodeJSON(w, r, body)) return;
    std::string label, command;
    if (!readItem(body, label, command)) return writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
    auto id = db::AddChatQuickSend(DatabaseOf(r), label, command);
    if (!id) return internal(w, r, "failed to add chat quick-send item", id.error());
    return writeJSON(w, 201, Json{{"id", *id}, {"label", label}, {"command", command}});
  }
  // "/api/chat/quick-send/reorder" becomes "/reorder", then "reorder"; the bare path becomes
  // empty, so a PUT on it ends in the 405 below.
  std::string_view rest = r.path;
  if (rest.substr(0, kPrefix.size()) == kPrefix) rest.remove_prefix(kPrefix.size());
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (r.method == "PUT" && rest == "reorder") {
    Json body;
    if (!decodeJSON(w, r, body)) return;
    std::vector<int64_t> ids;
    // find is called just on an object; for other bodies the iterator is a placeholder that the
    // is_object tests keep from being read.
    auto it = body.is_object() ? body.find("ids") : body.end();
    if (body.is_object() && it != body.end() && !it->is_null()) {
      if (!it->is_array()) return writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
      for (const auto& v : *it) {
        if (!v.is_number_integer()) return writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
        ids.push_back(v.get<int64_t>());
      }
    } else if (!body.is_object()) {
      return writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
    }
    // A missing, null or empty list is a success that leaves the order alone, with no database
    // call.
    if (!ids.empty()) {
      if (auto st = db::ReorderChatQuickSend(DatabaseOf(r), ids); !st)
        return internal(w, r, "failed to reorder chat quick-send items", st.error());
    }
    return writeJSON(w, 200, Json{{"success", true}});
  }
  writeLocalizedErrorf(w, r, 405, "MethodNotAllowed");
}

void serveQuickSendByID(http::ResponseWriter& w, http::Request& r) {
  std::string_view rest = r.path;
  // Cuts the 20-byte prefix and its slash; min keeps a shorter path from being cut past its end.
  // "/api/chat/quick-send/42/" leaves "42/", then "42".
  rest.remove_prefix(std::min(rest.size(), kPrefix.size() + 1));
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty() || rest == "reorder") return serveQuickSend(w, r);
  int64_t id = 0;
  size_t used = 0;
  // stoll throws when the text does not start with a number or the number does not fit 64 bits;
  // both end with used at 0. It stops quietly at the first non-digit, so "12ab" gives 12 with used
  // 2 of 4 and is refused by the length test.
  try {
    id = std::stoll(std::string(rest), &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used == 0 || used != rest.size()) return writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
  if (r.method == "PUT") {
    Json body;
    if (!decodeJSON(w, r, body)) return;
    std::string label, command;
    if (!readItem(body, label, command)) return writeLocalizedErrorf(w, r, 400, "InvalidRequestBody");
    auto changed = db::UpdateChatQuickSend(DatabaseOf(r), id, label, command);
    if (!changed) return internal(w, r, "failed to update chat quick-send item", changed.error());
    // An item that is gone is a failure here, unlike for terminal commands.
    if (!*changed)
      return internal(w, r, "failed to update chat quick-send item",
                      "chat_quick_send row " + std::to_string(id) + " not found");
    return writeJSON(w, 200, Json{{"success", true}});
  }
  if (r.method == "DELETE") {
    if (auto st = db::DeleteChatQuickSend(DatabaseOf(r), id); !st)
      return internal(w, r, "failed to delete chat quick-send item", st.error());
    return writeJSON(w, 200, Json{{"success", true}});
  }
  // GET and POST on an id end here too: a single item can only be changed or deleted.
  writeLocalizedErrorf(w, r, 405, "MethodNotAllowed");
}

}  // namespace

Routes QuickSendRoutes() {
  return {
      {"/api/chat/quick-send", RouteKind::Gated, [](http::ResponseWriter& w, http::Request& r) { serveQuickSend(w, r); }},
      {"/api/chat/quick-send/", RouteKind::Gated,
       [](http::ResponseWriter& w, http::Request& r) { serveQuickSendByID(w, r); }},
  };
}

}  // namespace fl::handler
