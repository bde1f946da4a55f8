#include "core/context.h"
#include "core/named_thread.h"

#include <unistd.h>

namespace fl {

namespace {

constexpr const char* kDeadlineReason = "context deadline exceeded";

// Stops the process timer while static objects are destroyed, for programs
// that end without an App::stop (tests, tools). Made when the timer's thread
// first starts, so it is destroyed before whatever existed earlier.
struct StopAtExit {
  ~StopAtExit() { DeadlineTimer::Process().Stop(); }
};

}  // namespace

DeadlineTimer& DeadlineTimer::Process() {
  // The object itself is never destroyed: threads bounded by a request may
  // still make and drop deadline contexts while the process exits, and must
  // find a valid (stopped) timer. Its thread is joined by Stop.
  static DeadlineTimer* t = new DeadlineTimer();
  return *t;
}

uint64_t DeadlineTimer::Add(Clock::time_point at, std::weak_ptr<Context> ctx) {
  bool first = false;
  uint64_t id;
  {
    std::lock_guard lk(mu_);
    id = ++seq_;
    entries_.emplace(std::make_pair(at, id), std::move(ctx));
    index_[id] = at;
    first = startLocked();
  }
  cv_.notify_all();
  if (first && this == &Process()) {
    static StopAtExit stopAtExit;
  }
  return id;
}

bool DeadlineTimer::startLocked() {
  if (stopped_ || th_.joinable()) return false;
  th_ = std::thread([this] {
    NameThisThread("deadline-timer");
    run();
  });
  threadPid_ = ::getpid();
  return true;
}

void DeadlineTimer::Acquire() {
  std::lock_guard hold(holdersMu_);
  ++holders_;
  std::lock_guard lk(mu_);
  if (!stopped_) return;
  stopped_ = false;
  if (!entries_.empty()) startLocked();
}

void DeadlineTimer::Release() {
  std::lock_guard hold(holdersMu_);
  if (holders_ == 0 || --holders_ > 0) return;
  Stop();
}

void DeadlineTimer::Remove(uint64_t id) {
  std::lock_guard lk(mu_);
  auto it = index_.find(id);
  if (it == index_.end()) return;
  entries_.erase(std::make_pair(it->second, id));
  index_.erase(it);
}

void DeadlineTimer::Stop() {
  std::unique_lock lk(mu_);
  stopped_ = true;
  cv_.notify_all();
  // From inside a callback the loop ends by itself once the callback returns.
  if (!th_.joinable() || th_.get_id() == std::this_thread::get_id()) return;
  // A forked child that exits normally has no copy of the thread to join.
  if (threadPid_ != ::getpid()) return;
  std::thread th = std::move(th_);
  lk.unlock();
  th.join();  // a callback running now finishes first
}

size_t DeadlineTimer::Pending() {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void DeadlineTimer::run() {
  std::unique_lock lk(mu_);
  while (!stopped_) {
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
    if (ctx) ctx->cancelWith(Context::Err::DeadlineExceeded, kDeadlineReason);
    ctx.reset();
    lk.lock();
  }
}

ContextPtr Context::Background() {
  // Never destroyed, for the same reason as the process timer: every context
  // made from it registers with it, also on threads that end after main.
  static const ContextPtr* bg = new ContextPtr(new Context());
  return *bg;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) {
  ContextPtr c(new Context());
  c->attach(parent);
  return c;
}

ContextPtr Context::WithDeadline(const ContextPtr& parent, Clock::time_point deadline) {
  ContextPtr c(new Context());
  c->hasDeadline_ = true;
  c->deadline_ = deadline;
  c->attach(parent);
  // Already past (its own or the parent's deadline): fire now, on this
  // thread. A parent that was cancelled already has cancelled c in attach.
  if (c->Done()) c->cancelWith(Err::DeadlineExceeded, kDeadlineReason);
  else c->timerId_ = DeadlineTimer::Process().Add(deadline, c);
  return c;
}

void Context::attach(const ContextPtr& parent) {
  if (!parent) return;
  Clock::time_point pd;
  if (parent->Deadline(&pd) && (!hasDeadline_ || pd < deadline_)) {
    hasDeadline_ = true;
    deadline_ = pd;
  }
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
  if (timerId_) DeadlineTimer::Process().Remove(timerId_);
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
    // A deadline that passed already was seen by readers as the cause: it
    // stays the cause even when an explicit cancel gets here first.
    if (expiredLocked(Clock::now())) {
      err = Err::DeadlineExceeded;
      reason = kDeadlineReason;
    }
    err_ = err;
    reason_ = std::move(reason);
    cbs.swap(callbacks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : cbs) fn();
}

Context::Err Context::errorLocked(Clock::time_point now) const {
  if (err_ != Err::None) return err_;
  return expiredLocked(now) ? Err::DeadlineExceeded : Err::None;
}

bool Context::Done() const {
  std::lock_guard lk(mu_);
  return errorLocked(Clock::now()) != Err::None;
}

Context::Err Context::Error() const {
  std::lock_guard lk(mu_);
  return errorLocked(Clock::now());
}

std::string Context::Reason() const {
  std::lock_guard lk(mu_);
  if (err_ == Err::None && expiredLocked(Clock::now())) return kDeadlineReason;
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
  if (d == kForever) {
    Wait();
    return true;
  }
  auto until = Clock::now() + d;
  std::unique_lock lk(mu_);
  if (hasDeadline_ && deadline_ < until) until = deadline_;
  cv_.wait_until(lk, until, [&] { return err_ != Err::None; });
  return errorLocked(Clock::now()) != Err::None;
}

void Context::Wait() const {
  std::unique_lock lk(mu_);
  if (hasDeadline_) {
    cv_.wait_until(lk, deadline_, [&] { return err_ != Err::None; });
    return;  // cancelled, or the deadline passed
  }
  cv_.wait(lk, [&] { return err_ != Err::None; });
}

}  // namespace fl
