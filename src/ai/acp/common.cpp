/*
 * Holds the helpers the agent driver leans on to read answers, judge failures and pass events on.
 * jmember is the base of the typed readers, so a missing or mistyped member turns into a default
 * instead of an exception. The failure tests look at the wrapped JSON-RPC error when there is one
 * and at the plain message otherwise, matching mostly on text. The event senders turn queue
 * results into log lines or a retry signal, and the last functions pass lookups on to the plugin
 * registry.
 */
#include "ai/acp/common.h"

#include <cctype>
#include <cstdlib>
#include <mutex>

#include "ai/plugins.h"
#include "log/log.h"

namespace fl::ai::acp {

Timings& Timing() {
  static Timings t;
  return t;
}

const json& jmember(const json& o, const char* key) {
  // Static, because callers get a reference that must outlive the call. A found member is likewise
  // a reference into o, so o has to stay alive while it is used.
  static const json kNull;
  if (!o.is_object()) return kNull;
  auto it = o.find(key);
  return it == o.end() ? kNull : *it;
}

std::string jstr(const json& o, const char* key) {
  const json& m = jmember(o, key);
  return m.is_string() ? m.get<std::string>() : std::string();
}

bool jbool(const json& o, const char* key, bool def) {
  const json& m = jmember(o, key);
  return m.is_boolean() ? m.get<bool>() : def;
}

std::string RpcError::Text() const {
  std::string s = "jsonrpc error " + std::to_string(Code) + ": " + Message;
  if (!Data.is_null()) s += " (" + Data.dump() + ")";
  return s;
}

std::string agentErrorText(const Err& e) {
  // A lost agent said nothing: the driver's own text carries the crash
  // diagnostics.
  if (e.Rpc && !isACPPeerDisconnected(e)) {
    std::string msg = e.Rpc->Message;
    std::string detail;
    if (e.Rpc->Data.is_string()) detail = e.Rpc->Data.get<std::string>();
    for (const char* key : {"details", "message", "error"})
      if (detail.empty()) detail = jstr(e.Rpc->Data, key);
    // For example, message "Internal error" with data {"details":"quota used up"} gives "Internal
    // error: quota used up"; a detail the message already contains is not repeated.
    if (!detail.empty() && msg.find(detail) == std::string::npos) msg = msg.empty() ? detail : msg + ": " + detail;
    if (!msg.empty()) return msg;
    return e.Rpc->Text();
  }
  static const std::string kPrefix = "acp: prompt: ";
  std::string msg = e.Msg;
  while (msg.rfind(kPrefix, 0) == 0) msg.erase(0, kPrefix.size());
  return msg;
}

bool isPeerDisconnectMsg(const std::string& text) {
  return text.find("peer disconnected") != std::string::npos || text.find("broken pipe") != std::string::npos;
}

bool isACPPeerDisconnected(const Err& e) {
  if (e.Rpc) {
    // Another code returns false at once, whatever the text says, so an agent's own answer that
    // mentions a broken pipe is not taken for a lost agent.
    if (e.Rpc->Code != rpccode::InternalError) return false;
    if (e.Rpc->Data.is_object()) {
      auto it = e.Rpc->Data.find("error");
      if (it != e.Rpc->Data.end() && it->is_string() && isPeerDisconnectMsg(it->get<std::string>())) return true;
    }
    // Text() includes the dumped data, so this also finds the phrase in members other than
    // "error".
    return isPeerDisconnectMsg(e.Rpc->Text());
  }
  return isPeerDisconnectMsg(e.Msg);
}

bool isUnknownConfigOption(const Err& e) {
  static const std::string kNeedle = "Unknown config option";
  if (e.Rpc) {
    if (e.Rpc->Data.is_object()) {
      auto it = e.Rpc->Data.find("details");
      if (it != e.Rpc->Data.end() && it->is_string() && it->get<std::string>().find(kNeedle) != std::string::npos)
        return true;
    }
    return e.Rpc->Text().find(kNeedle) != std::string::npos;
  }
  return e.Msg.find(kNeedle) != std::string::npos;
}

bool IsACPResourceNotFound(const Err& e) {
  static const std::string kNeedle = "Resource not found";
  if (e.Rpc) {
    if (e.Rpc->Code == rpccode::ResourceNotFound && e.Rpc->Message.find(kNeedle) != std::string::npos) return true;
    return e.Rpc->Text().find(kNeedle) != std::string::npos;
  }
  return e.Msg.find(kNeedle) != std::string::npos;
}

bool isAuthRequired(const Err& e) {
  // The protocol's code for it (-32000) is shared with other failures: the
  // text decides.
  std::string text = e.Rpc ? e.Rpc->Text() : e.Msg;
  // The cast keeps bytes above 127, as in UTF-8 text, from reaching tolower as negative values,
  // which is undefined.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text.find("authentication required") != std::string::npos || text.find("auth_required") != std::string::npos;
}

void forwardACPEvent(const EventQueuePtr& q, StreamEvent ev, const ContextPtr& turn) {
  if (!q) return;
  // Copied first, since ev is moved into the queue before the log lines need its type.
  std::string type = ev.Type;
  switch (turn ? q->Push(std::move(ev), turn) : q->TryPush(std::move(ev))) {
    case PushResult::Ok: return;
    case PushResult::Full: log::Warn("acp: stream channel full, dropping event", {{"type", type}}); return;
    case PushResult::Cancelled: log::Debug("acp: turn ended before its event was read", {{"type", type}}); return;
    default: log::Debug("acp: send on closed stream channel, ignoring", {{"type", type}}); return;
  }
}

bool offerACPEvent(const EventQueuePtr& q, StreamEvent& ev) {
  // True means there is nothing left to retry, so no queue and a closed queue count as done; only
  // a full queue asks the caller to try again.
  if (!q) return true;
  // TryPush gets a copy: ev stays with the caller for a later try.
  switch (q->TryPush(ev)) {
    case PushResult::Full: return false;
    case PushResult::Ok: return true;
    default: log::Debug("acp: send on closed stream channel, ignoring", {{"type", ev.Type}}); return true;
  }
}

// ---------------------------------------------------------------------------
// The kinds' tool tables, from the plugin registry the kind list fills at
// start-up.

std::optional<RenameTable> lookupInputRemaps(const std::string& kind) { return LookupACPRemaps(kind); }
std::optional<std::map<std::string, std::string>> lookupToolCallIDPrefixes(const std::string& kind) {
  const PrefixTable* t = LookupACPToolCallIDPrefixes(kind);
  if (!t) return std::nullopt;
  return *t;
}

}  // namespace fl::ai::acp
