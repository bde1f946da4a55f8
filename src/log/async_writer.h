// Writing of log lines off the threads that log.
//
// When nothing is buffered and nothing is being written, a line is written
// at once by its caller, as if there were no writer: on a quiet server a
// record reaches its output before the request that logged it is answered.
// Otherwise the line joins its output's buffer (standard error, the day
// file), and one owned thread writes whatever gathered with one write per
// output, so a burst of records from many threads costs a few system calls
// instead of one each and no logging thread waits on the disk. Once woken,
// the thread lets lines gather for up to kGather before it writes, so under
// load it wakes about once per kGather rather than once per record; Sync,
// Stop and a half-full buffer cut that short. One write at a time, the
// caller's or the thread's, keeps every output's lines in order.
//
// The buffers are bounded (maxBufferedBytes in all): a logger that outpaces
// the disk waits for room, so no line is lost for speed. A write by the
// thread that fails counts the lines it carried on the output's failure
// counter; the output reports them with its own dropped lines (a caller's
// own write returns its error). Stop writes everything queued and joins the
// thread; lines appended after it are written at once by the caller, so
// records logged while the process ends still arrive.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fl::log {

class AsyncWriter {
 public:
  explicit AsyncWriter(size_t maxBufferedBytes = 4 << 20);
  ~AsyncWriter();  // Stop
  AsyncWriter(const AsyncWriter&) = delete;
  AsyncWriter& operator=(const AsyncWriter&) = delete;

  // One output's buffer. Lines of a failed write are added to *failedLines.
  int AddOutput(std::shared_ptr<std::atomic<uint64_t>> failedLines);
  // Writes or queues one line (or several, `lines` counting them) for fd.
  // The fd must stay open until Sync returned or the writer stopped. "" once
  // queued; otherwise the result of writing it at once.
  std::string Append(int output, int fd, std::string_view bytes, uint64_t lines = 1);
  // Returns once everything queued before the call is written.
  void Sync();
  // Writes everything queued and joins the thread. Safe to call twice.
  void Stop();

 private:
  struct Output {
    int fd = -1;
    std::string buf;
    uint64_t lines = 0;
    std::shared_ptr<std::atomic<uint64_t>> failed;
  };
  void loop();

  const size_t max_;
  std::mutex mu_;
  std::condition_variable work_;  // wakes the thread
  std::condition_variable room_;  // wakes appenders waiting for room, and Sync
  std::vector<Output> outs_;
  size_t buffered_ = 0;
  uint64_t queued_ = 0;   // appends so far
  uint64_t written_ = 0;  // appends written (or failed)
  bool stopping_ = false;
  bool stopped_ = false;
  bool busy_ = false;       // a write (the thread's or a caller's) is under way
  bool idle_ = false;       // the thread waits for a first line
  bool gathering_ = false;  // the thread lets lines gather
  bool flushNow_ = false;   // Sync waits: write without gathering
  std::thread thread_;
};

using AsyncWriterPtr = std::shared_ptr<AsyncWriter>;

}  // namespace fl::log
