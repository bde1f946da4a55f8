#include "ai/acp/rpc.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/log.h"

namespace fl::ai::acp {

namespace {
// Notifications waiting for the notification thread. The reader blocks when
// it is full, which slows the agent down instead of losing updates.
constexpr size_t kNotificationBacklog = 4096;

std::string idKey(const json& id) { return id.dump(); }
}  // namespace

RpcPeer::RpcPeer(int writeFd, LineSource source, RequestHandler onRequest, NotificationHandler onNotification)
    : fd_(writeFd),
      source_(std::move(source)),
      onRequest_(std::move(onRequest)),
      onNotification_(std::move(onNotification)),
      ended_(Context::WithCancel(Context::Background())),
      requestsCtx_(Context::WithCancel(Context::Background())),
      notifications_(MakeQueue<json>(kNotificationBacklog)) {}

RpcPeer::~RpcPeer() {
  Close();
  // The last owner may let go of the peer on one of the peer's own threads
  // (a notification handler that held the connection): never join oneself.
  for (std::thread* t : {&reader_, &notifier_}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) t->detach();
    else t->join();
  }
}

void RpcPeer::Start() {
  if (started_.exchange(true)) return;
  auto self = shared_from_this();
  reader_ = std::thread([self] { RunGuarded("acp rpc reader", [&] { self->readLoop(); }); });
  notifier_ = std::thread([self] { RunGuarded("acp rpc notifications", [&] { self->notifyLoop(); }); });
}

void RpcPeer::Close() { endConnection("connection closed"); }

void RpcPeer::endConnection(const std::string& why) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // "Ended" is visible before any waiting call learns of the loss, so a
  // caller that checks the connection afterwards finds it gone. Answers that
  // arrived before the end are still delivered by the notification thread,
  // which fails the calls left waiting once it has drained its queue.
  ended_->Cancel(why);
  requestsCtx_->Cancel(why);
  notifications_->Close();
}

void RpcPeer::failPending() {
  std::map<int64_t, std::shared_ptr<Pending>> pending;
  {
    std::lock_guard lk(mu_);
    pending.swap(pending_);
  }
  for (auto& [id, p] : pending)
    p->answer.Set({nullptr, RpcError{rpccode::InternalError, "Internal error", json{{"error", "peer disconnected"}}}});
}

void RpcPeer::readLoop() {
  std::string line, err;
  while (true) {
    err.clear();
    if (!source_(line, &err)) break;
    json msg = json::parse(line, nullptr, false);
    if (msg.is_discarded() || !msg.is_object()) {
      log::Debug("acp rpc: dropping undecodable line", {{"line", line.substr(0, 200)}});
      continue;
    }
    dispatch(std::move(msg));
  }
  if (!err.empty()) log::Warn("acp rpc: reading agent output failed", {{"error", err}});
  endConnection(err.empty() ? "peer disconnected" : err);
}

void RpcPeer::dispatch(json msg) {
  bool hasID = msg.contains("id") && !msg["id"].is_null();
  bool hasMethod = msg.contains("method") && msg["method"].is_string();
  if (hasMethod && !hasID) {
    std::string method = msg["method"];
    if (method == "$/cancel_request") {
      json params = msg.value("params", json::object());
      if (params.is_object() && params.contains("requestId")) {
        ContextPtr c;
        {
          std::lock_guard lk(mu_);
          auto it = incoming_.find(idKey(params["requestId"]));
          if (it != incoming_.end()) c = it->second;
        }
        if (c) c->Cancel("request cancelled by agent");
      }
      return;
    }
    notifications_->Push(std::move(msg));
    return;
  }
  if (hasMethod && hasID) {
    json id = msg["id"];
    std::string method = msg["method"];
    json params = msg.value("params", json(nullptr));
    // The request's context is registered before its thread starts, so a
    // cancel that follows at once is not lost.
    ContextPtr ctx = Context::WithCancel(requestsCtx_);
    {
      std::lock_guard lk(mu_);
      incoming_[idKey(id)] = ctx;
    }
    SpawnDetached("acp request", [self = shared_from_this(), id = std::move(id), method = std::move(method),
                                  params = std::move(params), ctx]() mutable {
      self->handleRequest(std::move(id), std::move(method), std::move(params), ctx);
    });
    return;
  }
  if (hasID && (msg.contains("result") || msg.contains("error"))) {
    // Answers travel through the notification queue: a caller woken by an
    // answer then finds every notification sent before it already handled
    // (the agent's last updates of a prompt precede the prompt's answer).
    notifications_->Push(std::move(msg));
    return;
  }
  log::Debug("acp rpc: dropping message of unknown shape");
}

void RpcPeer::handleRequest(json id, std::string method, json params, ContextPtr ctx) {
  std::string key = idKey(id);
  RpcReply reply;
  try {
    reply = onRequest_ ? onRequest_(method, params, ctx)
                       : RpcReply::Fail(rpccode::MethodNotFound, "Method not found", json{{"method", method}});
  } catch (const std::exception& e) {
    reply = RpcReply::Internal(e.what());
  }
  {
    std::lock_guard lk(mu_);
    auto it = incoming_.find(key);
    if (it != incoming_.end() && it->second == ctx) incoming_.erase(it);
  }
  json out = {{"jsonrpc", "2.0"}, {"id", id}};
  if (reply.Error) {
    json e = {{"code", reply.Error->Code}, {"message", reply.Error->Message}};
    if (!reply.Error->Data.is_null()) e["data"] = reply.Error->Data;
    out["error"] = std::move(e);
  } else {
    out["result"] = reply.Result;
  }
  writeLine(out.dump(-1, ' ', false, json::error_handler_t::replace));
}

void RpcPeer::resolve(const json& msg) {
  if (!msg["id"].is_number_integer()) {
    log::Debug("acp rpc: answer with a non-numeric id ignored", {{"id", msg["id"].dump()}});
    return;
  }
  int64_t id = msg["id"].get<int64_t>();
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;  // late answer of a call that gave up
    p = it->second;
    pending_.erase(it);
  }
  if (msg.contains("error") && msg["error"].is_object()) {
    const json& e = msg["error"];
    RpcError re;
    re.Code = e.contains("code") && e["code"].is_number_integer() ? e["code"].get<int>() : 0;
    re.Message = e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>() : "";
    re.Data = e.contains("data") ? e["data"] : json(nullptr);
    p->answer.Set({nullptr, re});
  } else {
    p->answer.Set({msg.contains("result") ? msg["result"] : json(nullptr), std::nullopt});
  }
}

void RpcPeer::notifyLoop() {
  while (auto msg = notifications_->Pop()) {
    if (!msg->contains("method")) {
      resolve(*msg);
      continue;
    }
    try {
      if (onNotification_) onNotification_((*msg)["method"].get<std::string>(), msg->value("params", json(nullptr)));
    } catch (const std::exception& e) {
      log::Warn("acp rpc: notification handler failed", {{"error", e.what()}});
    }
  }
  failPending();
}

Err RpcPeer::writeLine(const std::string& line) {
  std::lock_guard lk(writeMu_);
  {
    std::lock_guard g(mu_);
    if (closed_) return Err::Of("peer disconnected");
  }
  std::string buf = line + "\n";
  size_t off = 0;
  while (off < buf.size()) {
    ssize_t n = ::write(fd_, buf.data() + off, buf.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err::Of(errno == EPIPE ? "write: broken pipe" : std::string("write: ") + std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

Err RpcPeer::Notify(const std::string& method, const json& params) {
  json msg = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  return writeLine(msg.dump(-1, ' ', false, json::error_handler_t::replace));
}

Err RpcPeer::Call(const ContextPtr& ctx, const std::string& method, const json& params, json* result) {
  auto p = std::make_shared<Pending>();
  int64_t id;
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      Err e;
      e.Rpc = RpcError{rpccode::InternalError, "Internal error", json{{"error", "peer disconnected"}}};
      e.Msg = e.Rpc->Text();
      return e;
    }
    id = nextID_++;
    pending_[id] = p;
  }
  json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
  if (Err w = writeLine(msg.dump(-1, ' ', false, json::error_handler_t::replace))) {
    std::lock_guard lk(mu_);
    pending_.erase(id);
    return w;
  }
  std::optional<std::pair<json, std::optional<RpcError>>> ans;
  while (!ans) {
    ans = p->answer.WaitFor(kForever, ctx);
    if (!ans && ctx && ctx->Done()) break;
  }
  if (!ans) {
    {
      std::lock_guard lk(mu_);
      pending_.erase(id);
    }
    Err e;
    if (ctx->Error() == Context::Err::DeadlineExceeded) {
      e.DeadlineExceeded = true;
      e.Msg = "context deadline exceeded";
    } else {
      e.Cancelled = true;
      e.Msg = "context canceled";
    }
    return e;
  }
  if (ans->second) {
    Err e;
    e.Rpc = ans->second;
    e.Msg = ans->second->Text();
    return e;
  }
  if (result) *result = std::move(ans->first);
  return {};
}

}  // namespace fl::ai::acp
