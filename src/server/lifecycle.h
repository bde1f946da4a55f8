// Ordered stops of components registered by start-up code outside App.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>


namespace fl::server {

// Stops registered by the code that created a component; they run in
// reverse order of registration, one after the other, when the App stops.
class Lifecycle {
 public:
  void AddStop(std::string name, std::function<void()> fn);
  void RunStops();

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::function<void()>>> stops_;
};

}  // namespace fl::server
