// The standard-error log output with a byte budget per day.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "log/async_writer.h"
#include "log/log.h"
#include "log/output.h"

namespace fl::log {

// A byte budget per local day for a text output (0: none). Once a day's
// budget is spent, lines are dropped and counted: the first drop writes a
// notice, and the count is written when the day changes or on Finish.
struct TextLimits {
  uint64_t maxDayBytes = 0;
};

// Writes records to a file descriptor (standard error) at a level threshold.
class TextHandler : public Handler, public detail::PlainOutput {
 public:
  struct Shared;
  TextHandler(std::shared_ptr<Shared> sh, Level lvl, std::string group, std::vector<Attr> attrs);
  bool Enabled(Level l) const override;
  std::string Handle(const Record& r) override;
  bool Plain() const override;
  std::string HandleLine(const Record& r, const std::string& line) override;
  HandlerPtr WithAttrs(std::vector<Attr> attrs) override;
  HandlerPtr WithGroup(std::string name) override;
  // Writes the count of lines dropped since the last record of them (and
  // waits for the writer to write it).
  void Finish();
  // Lines dropped since the last record of them.
  uint64_t Dropped() const;
  // Tests replace the clock to cross midnight.
  void SetClockForTest(std::function<TimePoint()> now);

 private:
  std::shared_ptr<Shared> sh_;
  Level level_;
  std::string group_;
  std::vector<Attr> attrs_;
};

// With a writer, the lines are written by its thread; without one, at once.
std::shared_ptr<TextHandler> NewTextHandler(int fd, Level level, TextLimits limits,
                                            AsyncWriterPtr writer = nullptr);

}  // namespace fl::log
