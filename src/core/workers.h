// Named background threads. Every long-lived thread of the server is started
// through Spawn so that an escaped exception is logged instead of ending the
// process, the thread carries a name visible in debuggers and /proc, and
// shut-down can join what is still running.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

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

// Starts a detached named thread for work whose lifetime is bounded by its own
// logic (a per-request worker that ends with its request). Exceptions are logged.
void SpawnDetached(std::string name, std::function<void()> fn);

// Runs fn, logging (instead of propagating) anything it throws.
void RunGuarded(const std::string& name, const std::function<void()>& fn);

}  // namespace fl
