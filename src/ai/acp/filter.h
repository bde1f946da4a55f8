// The filter between an agent's standard output and the JSON-RPC reader:
// only lines that begin with "{" pass (agents print banners, progress and
// log lines on the same stream), and a top-level id sent as a quoted string
// of digits is turned into a number so answers match their requests.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/queue.h"

namespace fl::ai::acp {

inline constexpr size_t kMaxAgentLine = 1024 * 1024;

// Returns the line with only its own top-level "id" member rewritten when
// that member is a quoted string of ASCII digits; ids nested in the payload
// are never touched. Any other line comes back unchanged.
std::string fixStringNumericID(const std::string& line);

class StdoutFilter {
 public:
  // Starts the pump on fd (the descriptor stays owned by the caller).
  explicit StdoutFilter(int fd);
  ~StdoutFilter();  // Close + join
  StdoutFilter(const StdoutFilter&) = delete;
  StdoutFilter& operator=(const StdoutFilter&) = delete;

  // The next passed line; false at the end of the stream (after Close at
  // once). *err is set when reading failed (an over-long line).
  bool ReadLine(std::string& line, std::string* err);
  // Ends the stream for the reader and stops the pump; safe to call twice.
  void Close();

 private:
  void pump();
  int fd_;
  int stop_[2] = {-1, -1};
  // A one-slot hand-over: the pump waits until the reader took the line.
  std::shared_ptr<BoundedQueue<std::string>> lines_;
  std::mutex mu_;
  bool closed_ = false;
  std::string error_;
  std::thread thread_;
};

}  // namespace fl::ai::acp
