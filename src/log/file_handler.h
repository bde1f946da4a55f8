// The day-file log output: one file a day named <prefix>-YYYY-MM-DD.log in
// the log folder, always at info level, old files removed at creation.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "log/async_writer.h"
#include "log/log.h"
#include "log/output.h"

namespace fl::log {

class FileHandler;
using FileHandlerPtr = std::shared_ptr<FileHandler>;

// Size caps. A line that would take the day file past maxFileBytes, or the
// day files together past maxDirBytes, is dropped; lines below warning level
// are dropped once they would take either past 7/8 of it, so the last eighth
// is kept for warnings and errors. The first drop writes a
// notice, and the number dropped is recorded when the file is closed or the
// day changes. Opening a day file removes the oldest others while the folder
// has no room left for one full day file.
struct FileLimits {
  uint64_t maxFileBytes = 64ull << 20;
  uint64_t maxDirBytes = 512ull << 20;
};

// Creates the folder (0700 when it is new), removes day files last modified
// more than maxDays days ago, opens today's file (0600). On failure returns null and sets err
// ("create log dir: ..." / "open initial log file: ..."). With a writer, the
// lines are written by its thread (the caps still apply as they are
// accepted); without one, at once.
FileHandlerPtr NewFileHandler(const std::string& dir, const std::string& prefix, int maxDays, std::string& err,
                              FileLimits limits = {}, AsyncWriterPtr writer = nullptr);

class FileHandler : public Handler, public detail::PlainOutput {
 public:
  struct State;
  FileHandler(std::shared_ptr<State> st, std::string group, std::vector<Attr> attrs);
  ~FileHandler() override;

  bool Enabled(Level l) const override;
  std::string Handle(const Record& r) override;
  bool Plain() const override;
  std::string HandleLine(const Record& r, const std::string& line) override;
  HandlerPtr WithAttrs(std::vector<Attr> attrs) override;
  HandlerPtr WithGroup(std::string name) override;
  // Appends raw bytes to the current day's file.
  std::string Write(const std::string& bytes);
  std::string Close();

  // Tests replace the clock to cross midnight.
  void SetClockForTest(std::function<std::chrono::system_clock::time_point()> now);
  std::string CurrentDate() const;
  // Lines dropped (size caps, failed writes) since the last record of them.
  uint64_t Dropped() const;

 private:
  std::shared_ptr<State> st_;
  std::string group_;
  std::vector<Attr> attrs_;
};

// Local date text (YYYY-MM-DD) of a time.
std::string LocalDate(std::chrono::system_clock::time_point t);

}  // namespace fl::log
