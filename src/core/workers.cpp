/*
 * Runs callables on named threads and logs what they throw, either one thread per callable or
 * through a pool fed from a queue. A WorkerGroup thread holds a share of the group's state, so it
 * can still lower the running count after the group object is gone. BoundedPool threads use the
 * pool object itself, so Stop must join them before its members go away. JoinAll and Stop join
 * without holding the mutex, because an ending thread needs it.
 */
#include "core/workers.h"
#include "core/named_thread.h"

#include <pthread.h>

#include <atomic>
#include <list>
#include <mutex>

#include "log/log.h"

namespace fl {

struct WorkerGroup::Impl {
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  mutable std::mutex mu;
  std::list<Worker> threads;
  size_t running = 0;
};

WorkerGroup::WorkerGroup() : impl_(std::make_shared<Impl>()) {}

WorkerGroup::~WorkerGroup() { JoinAll(); }

// A longer name is cut, because pthread_setname_np would refuse it and leave the old name in
// place.
void NameThisThread(const std::string& name) {
  // Linux limits thread names to 15 bytes.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

static void nameThread(const std::string& name) { NameThisThread(name); }

void RunGuarded(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::Error("worker exception", {{"worker", name}, {"err", e.what()}});
  } catch (...) {
    log::Error("worker exception", {{"worker", name}, {"err", "unknown exception"}});
  }
}

void WorkerGroup::Spawn(std::string name, std::function<void()> fn) {
  std::list<Impl::Worker> finished;
  std::lock_guard lk(impl_->mu);
  // Threads that already ended are joined here (at once), so a group that
  // runs many short jobs does not collect them until JoinAll.
  for (auto it = impl_->threads.begin(); it != impl_->threads.end();) {
    // Taken before the splice, after which the iterator walks finished instead of threads.
    auto next = std::next(it);
    if (it->done->load()) finished.splice(finished.end(), impl_->threads, it);
    it = next;
  }
  impl_->running++;
  auto keep = impl_;
  auto done = std::make_shared<std::atomic<bool>>(false);
  impl_->threads.push_back({std::thread([keep, done, name = std::move(name), fn = std::move(fn)] {
                              nameThread(name);
                              RunGuarded(name, fn);
                              std::lock_guard g(keep->mu);
                              keep->running--;
                              done->store(true);
                            }),
                            done});
  // Joining under mu cannot deadlock: done is stored while the worker holds mu, so seeing it true
  // here means the worker has already released it.
  for (auto& w : finished) w.thread.join();
}

void WorkerGroup::JoinAll() {
  for (;;) {
    std::thread t;
    {
      std::lock_guard lk(impl_->mu);
      if (impl_->threads.empty()) return;
      t = std::move(impl_->threads.front().thread);
      impl_->threads.pop_front();
    }
    JoinOrRelease(t);
  }
}

size_t WorkerGroup::Running() const {
  std::lock_guard lk(impl_->mu);
  return impl_->running;
}

void RunNamed(const std::string& name, const std::function<void()>& fn) {
  NameThisThread(name);
  RunGuarded(name, fn);
}

// A thread cannot join itself, so a worker that destroys its own group is detached and finishes
// alone.
void JoinOrRelease(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) t.detach();
  else t.join();
}

void SpawnDetached(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)] {
    nameThread(name);
    RunGuarded(name, fn);
  }).detach();
}

// A max of 0 becomes 1, since otherwise jobs would queue with no thread to run them.
BoundedPool::BoundedPool(std::string name, size_t max) : name_(std::move(name)), max_(max ? max : 1) {}

BoundedPool::~BoundedPool() { Stop(); }

bool BoundedPool::Post(std::function<void()> job) {
  std::lock_guard lk(mu_);
  if (stopped_) return false;
  jobs_.push_back(std::move(job));
  // A notified thread still counts as idle until it wakes, so idle_ is compared with the queue
  // length: with one idle thread and two queued jobs, 1 < 2 starts a second thread.
  if (idle_ < jobs_.size() && threads_.size() < max_) {
    threads_.emplace_back([this] {
      nameThread(name_);
      loop();
    });
  } else {
    cv_.notify_one();
  }
  return true;
}

void BoundedPool::loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (jobs_.empty()) {
      idle_++;
      cv_.wait(lk, [&] { return stopped_ || !jobs_.empty(); });
      idle_--;
    }
    if (stopped_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // Unlocked while the job runs, so that other threads can take jobs and the job itself may call
    // Post.
    lk.unlock();
    RunGuarded(name_, job);
    lk.lock();
  }
}

size_t BoundedPool::Stop() {
  std::vector<std::thread> threads;
  size_t dropped = 0;
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
    dropped = jobs_.size();
    jobs_.clear();
    // Moving the handles out leaves a second Stop nothing to join.
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads)
    if (t.joinable()) t.join();
  return dropped;
}

size_t BoundedPool::Threads() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

size_t BoundedPool::Queued() const {
  std::lock_guard lk(mu_);
  return jobs_.size();
}

}  // namespace fl
