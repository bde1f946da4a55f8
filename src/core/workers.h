// Named background threads. Every long-lived thread of the server is started
// through Spawn so that an escaped exception is logged instead of ending the
// process, the thread carries a name visible in debuggers and /proc, and
// shut-down can join what is still running.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fl {

class WorkerGroup {
 public:
  WorkerGroup();
  ~WorkerGroup();  // joins
  WorkerGroup(const WorkerGroup&) = delete;
  WorkerGroup& operator=(const WorkerGroup&) = delete;

  void Spawn(std::string name, std::function<void()> fn);
  // Joins every thread started so far. Safe to call more than once.
  void JoinAll();
  size_t Running() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// At most `max` named threads that run posted jobs in order of posting.
// Threads are started only when a job finds every started thread busy, so
// an idle pool holds none. Stop drops the jobs not started yet and joins
// the threads (their running jobs finish first).
class BoundedPool {
 public:
  BoundedPool(std::string name, size_t max);
  ~BoundedPool();  // Stop
  BoundedPool(const BoundedPool&) = delete;
  BoundedPool& operator=(const BoundedPool&) = delete;

  // False after Stop (the job is dropped).
  bool Post(std::function<void()> job);
  // Safe to call more than once. Returns the jobs dropped.
  size_t Stop();
  size_t Threads() const;
  size_t Queued() const;

 private:
  void loop();
  const std::string name_;
  const size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopped_ = false;
};

// Starts a detached named thread for work whose lifetime is bounded by its own
// logic (a per-request worker that ends with its request). Exceptions are logged.
void SpawnDetached(std::string name, std::function<void()> fn);

// Runs fn, logging (instead of propagating) anything it throws.
void RunGuarded(const std::string& name, const std::function<void()>& fn);

}  // namespace fl
