/*
 * Folds records that repeat a level, message and key: the first of an interval is written and the
 * rest only raise a count. HandleFolded opens or updates an entry in State; it and Handle first
 * take out the entries whose interval has ended, and Flush takes out all of them. Summaries are
 * built under the mutex but passed to the inner handler after it is released, so slow output does
 * not hold up folding on other threads. Handlers derived by WithAttrs or WithGroup share one
 * State, so a key is folded across them.
 */
#include "log/fold.h"

#include <atomic>
#include <map>
#include <mutex>

namespace fl::log {

namespace {
using Steady = std::chrono::steady_clock;
}  // namespace

struct FoldingHandler::State {
  struct Entry {
    int64_t start = 0;  // steady ns the interval began
    // Does not count the first record: five alike in one interval give one written record and
    // repeats = 4.
    uint64_t repeats = 0;
    Record first;
    bool shared = false;  // the bucket of a message past maxKeys
  };
  std::chrono::milliseconds interval;
  size_t maxKeys;
  std::function<Steady::time_point()> clock = [] { return Steady::now(); };  // set before use, or by tests
  std::mutex mu;
  std::map<std::string, Entry> entries;
  // The earliest end of an interval with entries; records before it need
  // not look (no lock on the common path). INT64_MAX: none.
  std::atomic<int64_t> nextDue{INT64_MAX};

  int64_t nowNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(clock().time_since_epoch()).count();
  }
  int64_t intervalNs() const { return std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count(); }

  static Record summary(const Entry& e, std::chrono::milliseconds interval) {
    Record r;
    r.time = std::chrono::system_clock::now();
    r.level = e.first.level;
    r.msg = e.first.msg;
    // A shared entry counts records of different keys, so the first one's attributes would not
    // describe the rest.
    if (!e.shared) r.attrs = e.first.attrs;
    else r.attrs.emplace_back("keys", "many");
    r.attrs.emplace_back("repeated", e.repeats);
    r.attrs.emplace_back("interval", interval);
    return r;
  }

  // Takes the entries whose interval is over (all with force); their
  // summaries, for the records that repeated, are written by the caller
  // outside the lock. Called with mu held.
  std::vector<Record> takeDue(int64_t now, bool force) {
    std::vector<Record> out;
    int64_t next = INT64_MAX;
    for (auto it = entries.begin(); it != entries.end();) {
      int64_t end = it->second.start + intervalNs();
      if (force || now >= end) {
        if (it->second.repeats > 0) out.push_back(summary(it->second, interval));
        it = entries.erase(it);
      } else {
        next = std::min(next, end);
        ++it;
      }
    }
    nextDue.store(next);
    return out;
  }
};

FoldingHandler::FoldingHandler(HandlerPtr inner, std::shared_ptr<State> st)
    : inner_(std::move(inner)), st_(std::move(st)) {}

std::shared_ptr<FoldingHandler> NewFoldingHandler(HandlerPtr inner, std::chrono::milliseconds interval,
                                                  size_t maxKeys) {
  auto st = std::make_shared<FoldingHandler::State>();
  st->interval = interval;
  st->maxKeys = std::max<size_t>(1, maxKeys);
  return std::make_shared<FoldingHandler>(std::move(inner), std::move(st));
}

bool FoldingHandler::Enabled(Level l) const { return inner_->Enabled(l); }

std::string FoldingHandler::Handle(const Record& r) {
  int64_t now = st_->nowNs();
  // A relaxed read is enough: takeDue checks each entry again under the lock, and a summary missed
  // now is taken by a later call.
  if (now >= st_->nextDue.load(std::memory_order_relaxed)) {
    std::vector<Record> due;
    {
      std::lock_guard lk(st_->mu);
      due = st_->takeDue(now, false);
    }
    for (const auto& s : due) inner_->Handle(s);
  }
  return inner_->Handle(r);
}

std::string FoldingHandler::HandleFolded(const Record& r, const std::string& key) {
  int64_t now = st_->nowNs();
  std::vector<Record> due;
  bool write = false;
  {
    std::lock_guard lk(st_->mu);
    // Must come before the lookup: an entry of this key that has run out is erased here, so the
    // record opens a new interval instead of counting in the old one.
    if (now >= st_->nextDue.load()) due = st_->takeDue(now, false);
    std::string full = std::to_string(int(r.level)) + "\x1f" + r.msg + "\x1f" + key;
    auto it = st_->entries.find(full);
    bool shared = false;
    // A new key that finds the map full goes to one bucket for its level and message. That bucket
    // is itself an entry, so the map can grow past maxKeys by one for each level and message.
    if (it == st_->entries.end() && st_->entries.size() >= st_->maxKeys) {
      full = std::to_string(int(r.level)) + "\x1f" + r.msg + "\x1f*";
      it = st_->entries.find(full);
      shared = true;
    }
    if (it == st_->entries.end()) {
      auto& e = st_->entries[full];
      e.start = now;
      e.first = r;
      e.shared = shared;
      st_->nextDue.store(std::min(st_->nextDue.load(), now + st_->intervalNs()));
      write = true;
    } else {
      it->second.repeats++;
    }
  }
  for (const auto& s : due) inner_->Handle(s);
  return write ? inner_->Handle(r) : "";
}

void FoldingHandler::Flush() {
  std::vector<Record> due;
  {
    std::lock_guard lk(st_->mu);
    // Force also ends intervals still running, so the next record with the same key is written
    // again.
    due = st_->takeDue(st_->nowNs(), true);
  }
  for (const auto& s : due) inner_->Handle(s);
}

void FoldingHandler::SetClockForTest(std::function<Steady::time_point()> now) {
  std::lock_guard lk(st_->mu);
  st_->clock = std::move(now);
  st_->nextDue.store(INT64_MIN);  // let the next record look again
}

HandlerPtr FoldingHandler::WithAttrs(std::vector<Attr> attrs) {
  return std::make_shared<FoldingHandler>(inner_->WithAttrs(std::move(attrs)), st_);
}

HandlerPtr FoldingHandler::WithGroup(std::string name) {
  return std::make_shared<FoldingHandler>(inner_->WithGroup(std::move(name)), st_);
}

void LogFolded(Level l, std::string_view msg, std::string key, std::vector<Attr> attrs) {
  HandlerPtr h = Default();
  if (!h->Enabled(l)) return;
  Record r;
  r.time = std::chrono::system_clock::now();
  r.level = l;
  r.msg = std::string(msg);
  r.attrs = std::move(attrs);
  if (auto* f = dynamic_cast<FoldingHandler*>(h.get())) f->HandleFolded(r, key);
  else h->Handle(r);
}

}  // namespace fl::log
