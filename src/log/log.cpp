#include "log/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "log/async_writer.h"
#include "log/file_handler.h"
#include "log/output.h"
#include "log/text_handler.h"

namespace fl::log {
namespace {

class MultiHandler : public Handler {
 public:
  explicit MultiHandler(std::vector<HandlerPtr> hs) : hs_(std::move(hs)) {
    for (auto& h : hs_) {
      auto* p = dynamic_cast<detail::PlainOutput*>(h.get());
      plain_.push_back(p && p->Plain() ? p : nullptr);
    }
  }
  bool Enabled(Level l) const override {
    for (auto& h : hs_)
      if (h->Enabled(l)) return true;
    return false;
  }
  std::string Handle(const Record& r) override {
    std::string err;
    std::string line;  // formatted once for the plain outputs
    for (size_t i = 0; i < hs_.size(); i++) {
      auto& h = hs_[i];
      if (!h->Enabled(r.level)) continue;
      std::string e;
      if (plain_[i]) {
        if (line.empty()) line = FormatRecord(r);
        e = plain_[i]->HandleLine(r, line);
      } else {
        e = h->Handle(r);
      }
      if (!e.empty()) err = e;
    }
    return err;
  }
  HandlerPtr WithAttrs(std::vector<Attr> attrs) override {
    std::vector<HandlerPtr> out;
    for (auto& h : hs_) out.push_back(h->WithAttrs(attrs));
    return std::make_shared<MultiHandler>(std::move(out));
  }
  HandlerPtr WithGroup(std::string name) override {
    std::vector<HandlerPtr> out;
    for (auto& h : hs_) out.push_back(h->WithGroup(name));
    return std::make_shared<MultiHandler>(std::move(out));
  }

 private:
  std::vector<HandlerPtr> hs_;
  std::vector<detail::PlainOutput*> plain_;  // per output, when it takes a plain line
};

std::mutex gMu;
// Bumped by SetDefault; a thread's cached handler is current while its
// generation matches.
std::atomic<uint64_t> gGeneration{1};
HandlerPtr& defaultSlot() {
  static HandlerPtr h = NewTextHandler(2, Level::Info);
  return h;
}

}  // namespace

namespace detail {

std::string NoticeLine(TimePoint t, const std::string& msg, std::vector<Attr> attrs) {
  Record r;
  r.time = t;
  r.level = Level::Warn;
  r.msg = msg;
  r.attrs = std::move(attrs);
  return FormatRecord(r);
}

std::string WriteAll(int fd, std::string_view s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return strerror(errno);
    }
    off += size_t(n);
  }
  return "";
}

}  // namespace detail

struct TextHandler::Shared {
  int fd = -1;
  TextLimits limits;
  std::mutex mu;
  std::string date;  // the day the budget counts
  uint64_t dayBytes = 0;
  uint64_t dropped = 0;
  bool noticeWritten = false;
  std::function<TimePoint()> now = [] { return std::chrono::system_clock::now(); };
  std::shared_ptr<AsyncWriter> writer;
  int output = -1;
  // Lines of writes that failed on the writer's thread.
  std::shared_ptr<std::atomic<uint64_t>> failed = std::make_shared<std::atomic<uint64_t>>(0);

  // Called with mu held.
  std::string put(const std::string& s) {
    return writer ? writer->Append(output, fd, s) : detail::WriteAll(fd, s);
  }
  void write(const std::string& s) {
    if (put(s).empty()) dayBytes += s.size();
  }
  uint64_t droppedNow() {
    dropped += failed->exchange(0);
    return dropped;
  }
  void recordDropped() {
    if (droppedNow() == 0) return;
    write(detail::NoticeLine(now(), "log lines dropped", {Attr{"count", dropped}, Attr{"date", date}}));
    dropped = 0;
  }
  // True when the line fits the day's budget; otherwise it is counted.
  // today: the local date now (LocalDate(now())), taken before the lock.
  bool admit(size_t n, const std::string& today) {
    if (limits.maxDayBytes == 0) return true;
    if (today != date) {
      // The count of the last day's drops, then a fresh budget.
      recordDropped();
      date = today;
      dayBytes = 0;
      noticeWritten = false;
    }
    uint64_t cap = limits.maxDayBytes > detail::kNoticeRoom ? limits.maxDayBytes - detail::kNoticeRoom : 0;
    if (dayBytes + n <= cap) return true;
    dropped++;
    if (!noticeWritten) {
      noticeWritten = true;
      write(detail::NoticeLine(now(), "log size limit reached, dropping lines",
                               {Attr{"max_day_bytes", limits.maxDayBytes}}));
    }
    return false;
  }
};

TextHandler::TextHandler(std::shared_ptr<Shared> sh, Level lvl, std::string group, std::vector<Attr> attrs)
    : sh_(std::move(sh)), level_(lvl), group_(std::move(group)), attrs_(std::move(attrs)) {}

bool TextHandler::Enabled(Level l) const { return int(l) >= int(level_); }

std::string TextHandler::Handle(const Record& r) { return HandleLine(r, FormatRecord(r, group_, attrs_)); }

bool TextHandler::Plain() const { return group_.empty() && attrs_.empty(); }

std::string TextHandler::HandleLine(const Record&, const std::string& line) {
  std::string today = sh_->limits.maxDayBytes ? LocalDate(sh_->now()) : std::string();
  {
    std::unique_lock lk(sh_->mu, std::defer_lock);
    detail::LockBriefly(lk);
    if (!sh_->admit(line.size(), today)) return "log size limit reached";
    sh_->dayBytes += line.size();
    // Handed to the writer outside the lock: every worker logs each request,
    // and holding this lock while waiting for the writer's made them queue
    // twice. The descriptor is never closed, so it needs no lock; lines of
    // concurrent requests may swap places, as their requests do.
    if (!sh_->writer) {
      auto e = detail::WriteAll(sh_->fd, line);
      if (!e.empty()) {
        sh_->dropped++;
        sh_->dayBytes -= line.size();
      }
      return e;
    }
  }
  if (auto e = sh_->writer->Append(sh_->output, sh_->fd, line); !e.empty()) {
    std::lock_guard lk(sh_->mu);
    sh_->dropped++;
    sh_->dayBytes -= std::min<uint64_t>(sh_->dayBytes, line.size());
    return e;
  }
  return "";
}

HandlerPtr TextHandler::WithAttrs(std::vector<Attr> attrs) {
  auto all = attrs_;
  for (auto& a : attrs) all.push_back(Attr{group_ + a.key, a.value});
  return std::make_shared<TextHandler>(sh_, level_, group_, std::move(all));
}

HandlerPtr TextHandler::WithGroup(std::string name) {
  return std::make_shared<TextHandler>(sh_, level_, group_ + name + ".", attrs_);
}

void TextHandler::Finish() {
  std::lock_guard lk(sh_->mu);
  sh_->recordDropped();
  if (sh_->writer) sh_->writer->Sync();
}

uint64_t TextHandler::Dropped() const {
  std::lock_guard lk(sh_->mu);
  return sh_->droppedNow();
}

void TextHandler::SetClockForTest(std::function<TimePoint()> now) {
  std::lock_guard lk(sh_->mu);
  sh_->now = std::move(now);
}

HandlerPtr NewTextHandler(int fd, Level level) { return NewTextHandler(fd, level, TextLimits{}); }

std::shared_ptr<TextHandler> NewTextHandler(int fd, Level level, TextLimits limits, AsyncWriterPtr writer) {
  auto sh = std::make_shared<TextHandler::Shared>();
  sh->fd = fd;
  sh->limits = limits;
  if (writer) {
    sh->writer = std::move(writer);
    sh->output = sh->writer->AddOutput(sh->failed);
  }
  return std::make_shared<TextHandler>(sh, level, "", std::vector<Attr>{});
}

HandlerPtr NewMultiHandler(std::vector<HandlerPtr> handlers) {
  return std::make_shared<MultiHandler>(std::move(handlers));
}

void SetDefault(HandlerPtr h) {
  std::lock_guard lk(gMu);
  defaultSlot() = std::move(h);
  gGeneration.fetch_add(1, std::memory_order_release);
}

namespace {

// Every request logs from its own worker: each thread keeps the handler it
// last saw instead of taking the process-wide lock (and touching the shared
// count) for every record. A thread's copy keeps a replaced handler alive
// until that thread logs again, which is harmless: outputs stay usable after
// they are closed.
const HandlerPtr& currentHandler() {
  thread_local HandlerPtr cached;
  thread_local uint64_t seen = 0;
  uint64_t g = gGeneration.load(std::memory_order_acquire);
  if (seen != g) {
    std::lock_guard lk(gMu);
    cached = defaultSlot();
    seen = gGeneration.load(std::memory_order_relaxed);
  }
  return cached;
}

}  // namespace

HandlerPtr Default() {
  std::lock_guard lk(gMu);
  return defaultSlot();
}

bool Enabled(Level l) { return currentHandler()->Enabled(l); }

void LogAttrs(Level l, std::string_view msg, std::vector<Attr> attrs) {
  const HandlerPtr& h = currentHandler();
  if (!h->Enabled(l)) return;
  Record r;
  r.time = std::chrono::system_clock::now();
  r.level = l;
  r.msg = std::string(msg);
  r.attrs = std::move(attrs);
  h->Handle(r);
}

void Log(Level l, std::string_view msg, std::initializer_list<Attr> attrs) {
  const HandlerPtr& h = currentHandler();
  if (!h->Enabled(l)) return;
  Record r;
  r.time = std::chrono::system_clock::now();
  r.level = l;
  r.msg = std::string(msg);
  r.attrs.assign(attrs.begin(), attrs.end());
  h->Handle(r);
}

}  // namespace fl::log
