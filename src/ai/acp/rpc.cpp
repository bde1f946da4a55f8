#include "ai/acp/rpc.h"
#include "core/named_thread.h"

#include <climits>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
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
  JoinOrRelease(reader_);
  JoinOrRelease(notifier_);
}

void RpcPeer::Start() {
  if (started_.exchange(true)) return;
  auto self = shared_from_this();
  reader_ = std::thread([self] { RunNamed("acp-rpc-reader", [&] { self->readLoop(); }); });
  notifier_ = std::thread([self] { RunNamed("acp-rpc-notify", [&] { self->notifyLoop(); }); });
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
    // The request's context is registered at once, so a cancel that follows
    // is not lost; the request itself takes its place in the notification
    // stream, so what it reports comes after the updates sent before it.
    ContextPtr ctx = Context::WithCancel(requestsCtx_);
    {
      std::lock_guard lk(mu_);
      incoming_[idKey(msg["id"])] = ctx;
    }
    notifications_->Push(std::move(msg));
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

void RpcPeer::startRequest(json msg) {
  json id = msg["id"];
  std::string method = msg["method"];
  json params = msg.contains("params") ? msg["params"] : json(nullptr);
  ContextPtr ctx;
  {
    std::lock_guard lk(mu_);
    auto it = incoming_.find(idKey(id));
    if (it != incoming_.end()) ctx = it->second;
  }
  if (!ctx) ctx = Context::WithCancel(requestsCtx_);
  std::function<RpcReply()> work;
  if (prelude_) {
    try {
      work = prelude_(method, params, ctx);
    } catch (const std::exception& e) {
      std::string what = e.what();
      work = [what] { return RpcReply::Internal(what); };
    }
  }
  if (!work) {
    auto self = shared_from_this();
    work = [self, method, params, ctx]() {
      return self->onRequest_ ? self->onRequest_(method, params, ctx)
                              : RpcReply::Fail(rpccode::MethodNotFound, "Method not found", json{{"method", method}});
    };
  }
  SpawnDetached("acp request", [self = shared_from_this(), id = std::move(id), work = std::move(work), ctx]() mutable {
    self->handleRequest(std::move(id), std::move(work), ctx);
  });
}

void RpcPeer::handleRequest(json id, std::function<RpcReply()> work, ContextPtr ctx) {
  std::string key = idKey(id);
  RpcReply reply;
  try {
    reply = work();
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
    if (msg->contains("id") && !(*msg)["id"].is_null()) {
      RunGuarded("acp rpc request", [&] { startRequest(std::move(*msg)); });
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

Err RpcPeer::writeLine(const std::string& line, const ContextPtr& ctx) {
  const fl::Clock& clock = *Timing().Clock;
  auto deadline = clock.Now() + Timing().WriteTimeout;
  auto stopped = [&]() -> Err {
    if (ctx && ctx->Done()) {
      Err e;
      e.Cancelled = ctx->Error() != Context::Err::DeadlineExceeded;
      e.DeadlineExceeded = !e.Cancelled;
      e.Msg = e.Cancelled ? "context canceled" : "context deadline exceeded";
      return e;
    }
    return {};
  };
  // Another writer stuck on a full pipe must not hold this one forever.
  std::unique_lock lk(writeMu_, std::defer_lock);
  while (!lk.try_lock_for(std::chrono::milliseconds(20))) {
    if (Err e = stopped()) return e;
    if (clock.Now() >= deadline || Ended()) return Err::Of("write: peer disconnected (agent not reading)");
  }
  {
    std::lock_guard g(mu_);
    if (closed_) return Err::Of("peer disconnected");
  }
  std::string buf = line + "\n";
  size_t off = 0;
  while (off < buf.size()) {
    pollfd p{fd_, POLLOUT, 0};
    int r = ::poll(&p, 1, 20);
    if (r < 0 && errno != EINTR) return Err::Of(std::string("write: ") + std::strerror(errno));
    if (r <= 0) {
      // A message cut half-way would corrupt the stream: once writing has
      // begun only the deadline ends it, not the caller's cancellation.
      if (off == 0) {
        if (Err e = stopped()) return e;
      }
      if (clock.Now() >= deadline) {
        log::Warn("acp rpc: agent stopped reading its input, giving up on it",
                  {{"pending_bytes", buf.size() - off}});
        lk.unlock();
        endConnection("write to agent timed out");
        if (onStall_) onStall_();
        return Err::Of("write: peer disconnected (agent not reading)");
      }
      continue;
    }
    if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
      if (!(p.revents & POLLOUT)) return Err::Of("write: broken pipe");
    }
    // After POLLOUT a pipe has a free page: a write of at most PIPE_BUF
    // bytes then never blocks (the descriptor stays blocking, as it may be
    // shared with a reader).
    ssize_t n = ::write(fd_, buf.data() + off, std::min<size_t>(PIPE_BUF, buf.size() - off));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Err::Of(errno == EPIPE ? "write: broken pipe" : std::string("write: ") + std::strerror(errno));
    }
    off += static_cast<size_t>(n);
    // The limit is on a stall, not on the whole message: an agent that
    // reads a large prompt slowly is still reading.
    deadline = clock.Now() + Timing().WriteTimeout;
  }
  return {};
}

Err RpcPeer::Notify(const std::string& method, const json& params, const ContextPtr& ctx) {
  json msg = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  return writeLine(msg.dump(-1, ' ', false, json::error_handler_t::replace), ctx);
}

Err RpcPeer::Call(const ContextPtr& ctxIn, const std::string& method, const json& params, json* result,
                  const CancelPlan* plan) {
  ContextPtr ctx = ctxIn ? ctxIn : Context::Background();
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
  if (Err w = writeLine(msg.dump(-1, ' ', false, json::error_handler_t::replace), ctx)) {
    std::lock_guard lk(mu_);
    pending_.erase(id);
    return w;
  }
  std::optional<std::pair<json, std::optional<RpcError>>> ans;
  while (!ans) {
    ans = p->answer.WaitFor(kForever, ctx);
    if (!ans && ctx && ctx->Done()) break;
  }
  if (!ans && plan) {
    if (plan->onCancel) plan->onCancel();
    // The connection's end sets every waiting answer, so this wait is
    // bounded by the grace alone.
    ans = p->answer.WaitFor(plan->grace);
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
