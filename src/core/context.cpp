#include "core/context.h"

#include <thread>

namespace fl {
namespace detail {

// One process-wide timer thread fires context deadlines. Entries are keyed by
// (deadline, id); a context removes its entry when destroyed.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: may run during exit
    return *t;
  }

  uint64_t Add(Clock::time_point at, std::weak_ptr<Context> ctx) {
    std::lock_guard lk(mu_);
    uint64_t id = ++seq_;
    entries_.emplace(std::make_pair(at, id), std::move(ctx));
    index_[id] = at;
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    cv_.notify_all();
    return id;
  }

  void Remove(uint64_t id) {
    std::lock_guard lk(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return;
    entries_.erase(std::make_pair(it->second, id));
    index_.erase(it);
  }

 private:
  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = entries_.begin();
      if (first->first.first > Clock::now()) {
        cv_.wait_until(lk, first->first.first);
        continue;
      }
      auto ctx = first->second.lock();
      index_.erase(first->first.second);
      entries_.erase(first);
      lk.unlock();
      if (ctx) ctx->cancelWith(Context::Err::DeadlineExceeded, "context deadline exceeded");
      ctx.reset();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, uint64_t>, std::weak_ptr<Context>> entries_;
  std::map<uint64_t, Clock::time_point> index_;
  uint64_t seq_ = 0;
  bool started_ = false;
};

}  // namespace detail

using detail::DeadlineTimer;

ContextPtr Context::Background() {
  static ContextPtr bg(new Context());
  return bg;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  ContextPtr c(new Context());
  c->attach(parent);
  return c;
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  ContextPtr c(new Context());
  Clock::time_point pd;
  bool parentHas = parent && parent->Deadline(&pd);
  c->hasDeadline_ = true;
  c->deadline_ = parentHas && pd < deadline ? pd : deadline;
  c->attach(parent);
  if (!c->Done()) {
    if (deadline <= Clock::now()) {
      c->cancelWith(Err::DeadlineExceeded, "context deadline exceeded");
    } else {
      c->timerId_ = DeadlineTimer::Get().Add(deadline, c);
    }
  }
  return c;
}

void Context::attach(const ContextPtr& parent) {
  if (!parent) return;
  parent_ = parent;
  std::weak_ptr<Context> self = weak_from_this();
  parentCallback_ = parent->OnCancel([self, p = std::weak_ptr<Context>(parent)] {
    auto s = self.lock();
    auto pp = p.lock();
    if (!s) return;
    Err e = pp ? pp->Error() : Err::Cancelled;
    s->cancelWith(e == Err::None ? Err::Cancelled : e, pp ? pp->Reason() : "context canceled");
  });
}

Context::~Context() {
  if (timerId_) DeadlineTimer::Get().Remove(timerId_);
  if (auto p = parent_.lock(); p && parentCallback_) p->RemoveCallback(parentCallback_);
}

void Context::Cancel(std::string reason) {
  cancelWith(Err::Cancelled, std::move(reason));
}

void Context::cancelWith(Err err, std::string reason) {
  std::lock_guard running(cbMu_);
  std::map<uint64_t, std::function<void()>> cbs;
  {
    std::lock_guard lk(mu_);
    if (err_ != Err::None) return;
    err_ = err;
    reason_ = std::move(reason);
    cbs.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : cbs) fn();
}

bool Context::Done() const {
  std::lock_guard lk(mu_);
  return err_ != Err::None;
}

Context::Err Context::Error() const {
  std::lock_guard lk(mu_);
  return err_;
}

std::string Context::Reason() const {
  std::lock_guard lk(mu_);
  return reason_;
}

bool Context::Deadline(Clock::time_point* out) const {
  std::lock_guard lk(mu_);
  if (!hasDeadline_) return false;
  if (out) *out = deadline_;
  return true;
}

uint64_t Context::OnCancel(std::function<void()> fn) {
  {
    std::lock_guard lk(mu_);
    if (err_ == Err::None) {
      uint64_t id = nextId_++;
      callbacks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveCallback(uint64_t id) {
  {
    std::lock_guard lk(mu_);
    if (callbacks_.erase(id)) return;
  }
  // Not registered any more: it may be running right now on the cancelling
  // thread; wait for that to finish.
  std::lock_guard running(cbMu_);
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return err_ != Err::None; });
}

void Context::Wait() const {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return err_ != Err::None; });
}

}  // namespace fl
