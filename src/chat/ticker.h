// A periodic task with an owner: runs its jobs every period of its clock on
// one thread until Stop (safe to call twice), which wakes and joins it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/named_thread.h"
#include "core/workers.h"

namespace fl::chat {

class Ticker {
 public:
  Ticker(Clock::duration period, std::vector<std::function<void()>> jobs, const Clock& clock = Clock::Steady())
      : stop_(Context::WithCancel(Context::Background())) {
    th_ = std::thread([this, period, &clock, jobs = std::move(jobs)] {
      NameThisThread("cleanup-ticker");
      // The next round is timed from this one's start, taken before its jobs.
      auto next = clock.Now() + period;
      while (!clock.WaitUntil(stop_, next)) {
        next = clock.Now() + period;
        for (const auto& j : jobs) RunGuarded("cleanup-ticker", j);
      }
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
