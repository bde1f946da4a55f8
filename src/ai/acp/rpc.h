// A JSON-RPC 2.0 peer over line-delimited JSON: one message per line, read
// through a line source (the agent's filtered standard output) and written
// to a descriptor (the agent's standard input).
//
//  - Call sends a request with a fresh numeric id and waits for its answer,
//    the end of the caller's context (its deadline included) or the end of
//    the connection, whichever comes first.
//  - Notifications from the other side are handled one at a time, in
//    arrival order, on one notification thread.
//  - Requests from the other side each run on a thread of their own with a
//    context that ends when the peer asks to cancel ("$/cancel_request") or
//    the connection closes; the handler's answer (or error) is sent back with
//    the request's own id, whatever its JSON type. A request first passes
//    the notification thread in its place in the stream: the request
//    prelude (when installed) runs there, so whatever it reports is ordered
//    with the notifications around it; only the rest (waiting for a user,
//    touching files) runs on the request's thread.
//  - Every write has a deadline (and honours the caller's context): an
//    agent that stops reading its input is reported as stalled (the
//    connection ends and the stall hook runs) instead of blocking writers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "ai/acp/common.h"
#include "core/oneshot.h"
#include "core/queue.h"
#include "core/workers.h"

namespace fl::ai::acp {

// What a handler answers to an incoming request.
struct RpcReply {
  json Result = json::object();
  std::optional<RpcError> Error;
  static RpcReply Ok(json r) { RpcReply x; x.Result = std::move(r); return x; }
  static RpcReply Fail(int code, std::string msg, json data = nullptr) {
    RpcReply x;
    x.Error = RpcError{code, std::move(msg), std::move(data)};
    return x;
  }
  // The error answer of a failed operation: -32603 with the text under "error".
  static RpcReply Internal(const std::string& text) {
    return Fail(rpccode::InternalError, "Internal error", json{{"error", text}});
  }
  static RpcReply Cancelled() { return Fail(rpccode::RequestCancelled, "Request cancelled"); }
};

class RpcPeer : public std::enable_shared_from_this<RpcPeer> {
 public:
  // Returns false at the end of input; *err is set when input ended with an
  // error (an over-long line, say).
  using LineSource = std::function<bool(std::string& line, std::string* err)>;
  using RequestHandler = std::function<RpcReply(const std::string& method, const json& params, const ContextPtr& ctx)>;
  using NotificationHandler = std::function<void(const std::string& method, const json& params)>;
  // Runs on the notification thread; returns the rest of the handling (run
  // on the request's thread), or an empty function to use the request
  // handler there instead.
  using RequestPrelude =
      std::function<std::function<RpcReply()>(const std::string& method, const json& params, const ContextPtr& ctx)>;

  RpcPeer(int writeFd, LineSource source, RequestHandler onRequest, NotificationHandler onNotification);
  ~RpcPeer();
  RpcPeer(const RpcPeer&) = delete;
  RpcPeer& operator=(const RpcPeer&) = delete;

  // Both set before Start.
  void SetRequestPrelude(RequestPrelude fn) { prelude_ = std::move(fn); }
  // Called once (on the writing thread) when a write ran past its deadline.
  void SetOnWriteStall(std::function<void()> fn) { onStall_ = std::move(fn); }

  // Must be owned by a shared_ptr.
  void Start();

  // What a call does when its context ends before the answer: onCancel runs
  // (it may tell the agent), then the answer is still awaited for grace.
  struct CancelPlan {
    std::function<void()> onCancel;
    Clock::duration grace{};
  };

  // Sends a request and waits for the answer. ctx may carry a deadline.
  Err Call(const ContextPtr& ctx, const std::string& method, const json& params, json* result = nullptr,
           const CancelPlan* plan = nullptr);
  // ctx (may be null) bounds the write besides the write deadline.
  Err Notify(const std::string& method, const json& params, const ContextPtr& ctx = nullptr);

  // The connection ended (input closed, failed, or Close was called).
  bool Ended() const { return ended_->Done(); }
  void WaitEnded() const { ended_->Wait(); }

  // Stops sending; fails every waiting call; cancels incoming requests.
  // The line source is ended by its owner (the stdout filter).
  void Close();

 private:
  struct Pending {
    OneShot<std::pair<json, std::optional<RpcError>>> answer;
  };
  void readLoop();
  void notifyLoop();
  void resolve(const json& msg);
  void failPending();
  void dispatch(json msg);
  void handleRequest(json id, std::function<RpcReply()> work, ContextPtr ctx);
  void startRequest(json msg);
  Err writeLine(const std::string& line, const ContextPtr& ctx = nullptr);
  void endConnection(const std::string& why);

  int fd_;
  LineSource source_;
  RequestHandler onRequest_;
  NotificationHandler onNotification_;
  RequestPrelude prelude_;
  std::function<void()> onStall_;

  std::timed_mutex writeMu_;
  std::mutex mu_;  // pending_, incoming_, closed_
  bool closed_ = false;
  int64_t nextID_ = 1;
  std::map<int64_t, std::shared_ptr<Pending>> pending_;
  std::map<std::string, ContextPtr> incoming_;  // dumped id -> request context
  ContextPtr ended_;
  ContextPtr requestsCtx_;  // parent of incoming request contexts

  std::shared_ptr<BoundedQueue<json>> notifications_;
  std::thread reader_;
  std::thread notifier_;
  // Every thread of the peer (reader, notifications, one per incoming
  // request) holds the peer alive, so whichever lets go last destroys it;
  // Close ends them all (incoming request contexts are cancelled).
  std::atomic<bool> started_{false};
};

}  // namespace fl::ai::acp
