// A periodic task with an owner: runs its jobs every period on one thread
// until Stop (safe to call twice), which wakes and joins it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/workers.h"

namespace fl::chat {

class Ticker {
 public:
  Ticker(Clock::duration period, std::vector<std::function<void()>> jobs)
      : stop_(Context::WithCancel(Context::Background())) {
    th_ = std::thread([this, period, jobs = std::move(jobs)] {
      while (!stop_->WaitFor(period))
        for (const auto& j : jobs) RunGuarded("cleanup-ticker", j);
    });
  }
  ~Ticker() { Stop(); }
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;
  void Stop() {
    stop_->Cancel();
    if (th_.joinable()) th_.join();
  }

 private:
  ContextPtr stop_;
  std::thread th_;
};

}  // namespace fl::chat
