#include "log/async_writer.h"

#include <pthread.h>

#include <chrono>

#include "log/output.h"

namespace fl::log {

namespace {

// How long lines gather before a write once the first one arrived: short
// enough for someone watching the log, long enough that a busy server
// writes a few hundred times a second, not once per request.
constexpr auto kGather = std::chrono::milliseconds(2);

}  // namespace

AsyncWriter::AsyncWriter(size_t maxBufferedBytes) : max_(maxBufferedBytes) {
  thread_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "log-writer");
    loop();
  });
}

AsyncWriter::~AsyncWriter() { Stop(); }

int AsyncWriter::AddOutput(std::shared_ptr<std::atomic<uint64_t>> failedLines) {
  std::lock_guard lk(mu_);
  outs_.push_back(Output{});
  outs_.back().failed = std::move(failedLines);
  return int(outs_.size() - 1);
}

std::string AsyncWriter::Append(int output, int fd, std::string_view bytes, uint64_t lines) {
  std::unique_lock lk(mu_, std::defer_lock);
  detail::LockBriefly(lk);
  // Room is waited for only while something else is buffered: a line larger
  // than the bound still passes on its own.
  room_.wait(lk, [&] { return stopped_ || buffered_ == 0 || buffered_ + bytes.size() <= max_; });
  if (stopped_) {
    lk.unlock();
    return detail::WriteAll(fd, bytes);
  }
  if (buffered_ == 0 && !busy_) {
    // Nothing waits to be written: this line goes at once. Lines appended
    // meanwhile queue behind it (busy_), so the order holds.
    busy_ = true;
    uint64_t seq = ++queued_;
    lk.unlock();
    std::string err = detail::WriteAll(fd, bytes);
    lk.lock();
    busy_ = false;
    // Everything appended before this line was written already.
    if (written_ < seq) written_ = seq;
    room_.notify_all();
    if (buffered_ > 0 || stopping_) work_.notify_one();
    return err;
  }
  Output& o = outs_[size_t(output)];
  o.fd = fd;
  o.buf.append(bytes);
  o.lines += lines;
  buffered_ += bytes.size();
  queued_++;
  // Wake the thread once per batch: when it waits for a first line, or lets
  // lines gather while the buffer is already half full.
  if (idle_ || (gathering_ && buffered_ >= max_ / 2)) {
    idle_ = gathering_ = false;
    work_.notify_one();
  }
  return "";
}

void AsyncWriter::Sync() {
  std::unique_lock lk(mu_);
  uint64_t target = queued_;
  if (written_ >= target) return;
  flushNow_ = true;
  work_.notify_one();
  room_.wait(lk, [&] { return stopped_ || written_ >= target; });
}

void AsyncWriter::Stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    work_.notify_all();
  }
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) return;
    thread_.join();
  }
}

void AsyncWriter::loop() {
  std::vector<Output> batch;
  std::unique_lock lk(mu_);
  for (;;) {
    idle_ = true;
    work_.wait(lk, [&] { return !busy_ && (stopping_ || buffered_ > 0); });
    idle_ = false;
    if (buffered_ == 0) break;  // stopping, and everything is written
    if (!stopping_ && !flushNow_ && buffered_ < max_ / 2) {
      gathering_ = true;
      work_.wait_for(lk, kGather, [&] { return stopping_ || flushNow_ || buffered_ >= max_ / 2; });
      gathering_ = false;
    }
    flushNow_ = false;
    uint64_t upto = queued_;
    batch.resize(outs_.size());
    for (size_t i = 0; i < outs_.size(); i++) {
      // The swap hands the drained buffer back with its capacity: no
      // allocation once the buffers have grown to the usual burst.
      batch[i].buf.swap(outs_[i].buf);
      batch[i].fd = outs_[i].fd;
      batch[i].lines = outs_[i].lines;
      batch[i].failed = outs_[i].failed;
      outs_[i].lines = 0;
    }
    buffered_ = 0;
    busy_ = true;
    room_.notify_all();
    lk.unlock();
    for (auto& b : batch) {
      if (b.buf.empty()) continue;
      if (!detail::WriteAll(b.fd, b.buf).empty() && b.failed) b.failed->fetch_add(b.lines);
      b.buf.clear();
    }
    lk.lock();
    busy_ = false;
    written_ = upto;
    room_.notify_all();
  }
  // Under the lock that Append takes: a line appended from now on is written
  // by its caller, none is left in a buffer nobody drains.
  stopped_ = true;
  room_.notify_all();
}

}  // namespace fl::log
