#include "chat/followup_queue.h"

#include <ctime>

namespace fl::chat {

std::shared_ptr<FollowUpQueue::Entry> FollowUpQueue::find(const std::string& sessionID) {
  std::lock_guard lk(mu_);
  auto it = entries_.find(sessionID);
  return it == entries_.end() ? nullptr : it->second;
}

std::shared_ptr<FollowUpQueue::Entry> FollowUpQueue::getOrCreate(const std::string& sessionID) {
  std::lock_guard lk(mu_);
  auto& e = entries_[sessionID];
  if (!e) e = std::make_shared<Entry>();
  return e;
}

namespace {

size_t messageBytes(const QueuedMessage& m) {
  size_t n = m.Text.size();
  for (const auto& p : m.FilePaths) n += p.size();
  for (const auto& p : m.Files) n += p.size();
  return n;
}

}  // namespace

std::optional<std::vector<QueuedMessage>> FollowUpQueue::Enqueue(const std::string& sessionID, QueuedMessage m) {
  // An entry removed by Clear between the lookup and the append would lose
  // the message; retry on a fresh entry in that case.
  for (;;) {
    auto e = getOrCreate(sessionID);
    std::lock_guard lk(e->mu);
    if (find(sessionID) != e) continue;
    size_t bytes = messageBytes(m);
    for (const auto& q : e->items) bytes += messageBytes(q);
    if (e->items.size() >= kMaxQueuedItems || bytes > kMaxQueuedBytes) return std::nullopt;
    e->items.push_back(std::move(m));
    return e->items;
  }
}

std::optional<QueuedMessage> FollowUpQueue::Dequeue(const std::string& sessionID) {
  auto e = find(sessionID);
  if (!e) return std::nullopt;
  std::lock_guard lk(e->mu);
  if (e->items.empty()) return std::nullopt;
  QueuedMessage m = std::move(e->items.front());
  e->items.erase(e->items.begin());
  dropIfEmpty(sessionID, e);
  return m;
}

std::vector<QueuedMessage> FollowUpQueue::Get(const std::string& sessionID) {
  auto e = find(sessionID);
  if (!e) return {};
  std::lock_guard lk(e->mu);
  return e->items;
}

std::vector<QueuedMessage> FollowUpQueue::Remove(const std::string& sessionID, int64_t index) {
  auto e = find(sessionID);
  if (!e) return {};
  std::lock_guard lk(e->mu);
  if (index >= 0 && index < int64_t(e->items.size())) e->items.erase(e->items.begin() + index);
  dropIfEmpty(sessionID, e);
  return e->items;
}

// An emptied queue's entry goes, so sessions that once queued a message cost
// nothing afterwards. Called with e->mu held (the order Enqueue takes the
// locks in): an Enqueue that already holds the entry re-checks the map and
// makes a fresh one.
void FollowUpQueue::dropIfEmpty(const std::string& sessionID, const std::shared_ptr<Entry>& e) {
  if (!e->items.empty()) return;
  std::lock_guard lk(mu_);
  auto it = entries_.find(sessionID);
  if (it != entries_.end() && it->second == e) entries_.erase(it);
}

size_t FollowUpQueue::Sessions() {
  std::lock_guard lk(mu_);
  return entries_.size();
}

void FollowUpQueue::Clear(const std::string& sessionID) {
  std::lock_guard lk(mu_);
  entries_.erase(sessionID);
}

std::string NowRFC3339Local() {
  time_t t = time(nullptr);
  struct tm lt;
  localtime_r(&t, &lt);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt);
  std::string s = buf;
  long off = lt.tm_gmtoff;
  if (off == 0) return s + "Z";
  char z[8];
  snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', labs(off) / 3600, (labs(off) % 3600) / 60);
  return s + z;
}

}  // namespace fl::chat
