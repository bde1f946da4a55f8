/*
 * Keeps named stop functions behind a mutex until shut-down takes the whole list and runs it.
 */
#include "server/lifecycle.h"

#include "log/log.h"

namespace fl::server {

void Lifecycle::AddStop(std::string name, std::function<void()> fn) {
  std::lock_guard lk(mu_);
  stops_.emplace_back(std::move(name), std::move(fn));
}

void Lifecycle::RunStops() {
  std::vector<std::pair<std::string, std::function<void()>>> stops;
  {
    std::lock_guard lk(mu_);
    // Swapping lets the stops run unlocked: one may call AddStop without deadlock, and a second
    // RunStops does not repeat them.
    stops.swap(stops_);
  }
  for (auto it = stops.rbegin(); it != stops.rend(); ++it) {
    log::Debug("stopping component", {{"component", it->first}});
    // A stop that throws a std::exception is logged, and the remaining stops still run.
    try {
      it->second();
    } catch (const std::exception& e) {
      log::Error("component stop failed", {{"component", it->first}, {"err", e.what()}});
    }
  }
}

}  // namespace fl::server
