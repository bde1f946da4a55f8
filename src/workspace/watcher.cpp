/*
 * Turns inotify events into debounced messages on per-client queues. Clients name a folder and a
 * file through UpdateWatch, and syncWatchesLocked makes the inotify watches match what the clients
 * need together. The event thread reads the kernel's records, matches them against the clients and
 * parks the results in pending_; the timer thread moves entries that have come due into the client
 * queues. Both threads and the public calls share this state under mu_, and methods ending in
 * Locked expect the caller to hold it.
 */
#include "workspace/watcher.h"
#include "core/named_thread.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "core/workers.h"
#include "log/log.h"

namespace fl::workspace {

namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", and a name without a slash gives "",
// which syncWatchesLocked takes as no folder to watch.
std::string parentOf(const std::string& p) {
  auto slash = p.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

}  // namespace

Result<std::shared_ptr<FileWatcher>> FileWatcher::Start(std::chrono::milliseconds debounce) {
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Err(std::string("inotify_init1: ") + std::strerror(errno));
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake < 0) {
    // close may overwrite errno, so it is kept for the message first.
    int e = errno;
    ::close(fd);
    return Err(std::string("eventfd: ") + std::strerror(e));
  }
  std::shared_ptr<FileWatcher> w(new FileWatcher(fd, wake, debounce));
  // The threads hold a plain pointer: a shared_ptr of their own would keep the watcher alive, and
  // the destructor that stops them would never run.
  w->loop_ = std::thread([p = w.get()] { RunNamed("file-watcher", [p] { p->eventLoop(); }); });
  w->timer_ = std::thread([p = w.get()] { RunNamed("file-watch-tick", [p] { p->timerLoop(); }); });
  log::Info("file watcher initialized");
  return w;
}

FileWatcher::FileWatcher(int fd, int wakeFd, std::chrono::milliseconds debounce)
    : fd_(fd), wakeFd_(wakeFd), debounce_(debounce) {}

FileWatcher::~FileWatcher() {
  // The threads poll and read these descriptors, so they must be joined before the descriptors are
  // closed.
  Stop();
  ::close(fd_);
  ::close(wakeFd_);
}

void FileWatcher::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
    for (auto& [id, c] : clients_) c.queue->Close();
    clients_.clear();
    pending_.clear();
    for (auto& [wd, dir] : wdToDir_) inotify_rm_watch(fd_, wd);
    wdToDir_.clear();
    dirToWd_.clear();
  }
  // Wakes poll, which waits without a timeout. The joins come after mu_ is released because both
  // threads may need it before they can end.
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  timerCv_.notify_all();
  if (loop_.joinable()) loop_.join();
  if (timer_.joinable()) timer_.join();
  log::Info("file watcher stopped");
}

bool FileWatcher::Running() const {
  std::lock_guard lk(mu_);
  return !stopped_;
}

WatchQueue FileWatcher::RegisterClient(const std::string& id) {
  std::lock_guard lk(mu_);
  if (stopped_) return nullptr;
  auto q = MakeQueue<WatchEvent>(kClientQueueSize);
  auto& c = clients_[id];
  if (c.queue) c.queue->Close();  // an id is never reused; be safe anyway
  // The client starts without paths, so no watch is added before its first UpdateWatch.
  c = Client{{}, {}, q};
  return q;
}

void FileWatcher::UnregisterClient(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = clients_.find(id);
  if (it == clients_.end()) return;
  cancelClientTimersLocked(id);
  it->second.queue->Close();
  // Erased before the sync, so that folders no other client needs are released.
  clients_.erase(it);
  syncWatchesLocked();
}

void FileWatcher::UpdateWatch(const std::string& id, const std::string& dir, const std::string& file) {
  std::lock_guard lk(mu_);
  auto it = clients_.find(id);
  if (it == clients_.end()) {
    log::Debug("UpdateWatch: client not found", {{"clientId", id}});
    return;
  }
  log::Debug("UpdateWatch", {{"clientId", id},
                             {"oldDir", it->second.dir},
                             {"oldFile", it->second.file},
                             {"newDir", dir},
                             {"newFile", file}});
  it->second.dir = dir;
  it->second.file = file;
  // An event parked for the old paths must not arrive after the switch; one already in the
  // client's queue stays there.
  cancelClientTimersLocked(id);
  syncWatchesLocked();
}

size_t FileWatcher::WatchedFolderCount() const {
  std::lock_guard lk(mu_);
  return dirToWd_.size();
}

// inotify holds each needed folder once, however many clients use it: a
// client's folder and the parent folder of its file.
void FileWatcher::syncWatchesLocked() {
  if (stopped_) return;
  // Computed afresh from the clients, so no use counts are kept. A client with folder "/p" and
  // file "/p/src/a.c" needs "/p" and "/p/src"; a second client on "/p" adds nothing.
  std::set<std::string> need;
  for (const auto& [id, c] : clients_) {
    if (!c.dir.empty()) need.insert(c.dir);
    if (!c.file.empty()) {
      if (auto p = parentOf(c.file); !p.empty()) need.insert(p);
    }
  }
  for (auto it = dirToWd_.begin(); it != dirToWd_.end();) {
    if (need.count(it->first)) {
      ++it;
      continue;
    }
    inotify_rm_watch(fd_, it->second);
    wdToDir_.erase(it->second);
    it = dirToWd_.erase(it);
  }
  for (const auto& dir : need) {
    if (dirToWd_.count(dir)) continue;
    // IN_ONLYDIR makes the call fail for a path that is not a folder. A failed folder stays out of
    // dirToWd_, so the next sync tries it again.
    int wd = inotify_add_watch(fd_, dir.c_str(), kWatchMask | IN_ONLYDIR);
    if (wd < 0) {
      // The client keeps its paths; it simply receives no events for them.
      bool isDir = false;
      for (const auto& [id, c] : clients_) isDir = isDir || c.dir == dir;
      log::Warn(isDir ? "failed to watch directory" : "failed to watch file",
                {{"path", dir}, {"err", std::strerror(errno)}});
      continue;
    }
    // Two paths naming one folder (a link) share a watch descriptor.
    if (auto old = wdToDir_.find(wd); old != wdToDir_.end()) dirToWd_.erase(old->second);
    dirToWd_[dir] = wd;
    wdToDir_[wd] = dir;
  }
}

void FileWatcher::cancelClientTimersLocked(const std::string& id) {
  // The map is sorted, so the client's keys form one run starting at this prefix. The closing "|"
  // keeps id "c1" from matching "c10|dir_change".
  std::string prefix = id + "|";
  for (auto it = pending_.lower_bound(prefix); it != pending_.end() && it->first.compare(0, prefix.size(), prefix) == 0;) {
    it = pending_.erase(it);
  }
}

void FileWatcher::eventLoop() {
  alignas(struct inotify_event) char buf[64 * 1024];
  for (;;) {
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      log::Warn("file watcher poll failed", {{"err", std::strerror(errno)}});
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    // Reads until EAGAIN, which the non-blocking descriptor reports once the kernel's queue is
    // empty. The lock is taken per buffer and not held during poll or read.
    for (;;) {
      ssize_t len = ::read(fd_, buf, sizeof buf);
      if (len < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) log::Warn("file watcher read failed", {{"err", std::strerror(errno)}});
        break;
      }
      if (len == 0) break;
      std::lock_guard lk(mu_);
      if (stopped_) return;
      for (char* p = buf; p < buf + len;) {
        auto* ev = reinterpret_cast<struct inotify_event*>(p);
        // Records vary in length with the name that follows them. The step is taken before the
        // checks, so that each continue moves on to the next record.
        p += sizeof(struct inotify_event) + ev->len;
        if (ev->mask & IN_Q_OVERFLOW) {
          log::Warn("file watcher error", {{"err", "event queue overflow"}});
          continue;
        }
        if (ev->mask & IN_IGNORED) {
          // The folder is gone (removed or unmounted): forget its watch so a
          // later re-creation can be watched again.
          if (auto it = wdToDir_.find(ev->wd); it != wdToDir_.end()) {
            dirToWd_.erase(it->second);
            wdToDir_.erase(it);
          }
          continue;
        }
        auto it = wdToDir_.find(ev->wd);
        // Records still queued for a watch that syncWatchesLocked has dropped end here.
        if (it == wdToDir_.end()) continue;
        std::string dir = it->second;
        // Paths are compared with the clients' as plain text, so the root gets no second slash:
        // "etc" in "/" becomes "/etc". A record without a name is about the folder itself.
        std::string path = ev->len > 0 && ev->name[0] ? (dir == "/" ? "/" : dir + "/") + ev->name : dir;
        handleEventLocked(dir, path, ev->mask);
      }
    }
  }
}

void FileWatcher::handleEventLocked(const std::string& watchedDir, const std::string& path, uint32_t mask) {
  const bool self = path == watchedDir;
  const bool create = mask & (IN_CREATE | IN_MOVED_TO);
  const bool write = mask & (IN_MODIFY | IN_CLOSE_WRITE);
  const bool rename = mask & (IN_MOVED_FROM | IN_MOVE_SELF);
  const bool remove = mask & (IN_DELETE | IN_DELETE_SELF);
  for (auto& [id, c] : clients_) {
    std::string type;
    // The file is tested first, so one record gives a client at most one event. With folder "/p"
    // and file "/p/a", writing "/p/a" is a file_change and creating "/p/b" a dir_change; deleting
    // "/p/a" is also a dir_change, since the file test leaves out remove.
    if (!c.file.empty() && path == c.file && (write || create || rename)) {
      type = "file_change";
    } else if (!c.dir.empty() && (self ? path == c.dir : watchedDir == c.dir) && (create || rename || remove)) {
      // Only the folder's own entries: a folder held for another client's
      // file (or for this client's file elsewhere) says nothing about c.dir.
      type = "dir_change";
    } else {
      continue;
    }
    log::Debug("handleFsEvent matched",
               {{"clientId", id}, {"eventType", type}, {"absPath", path}, {"clientFilePath", c.file}, {"clientDirPath", c.dir}});
    // The latest change of a burst wins; its quiet period starts again.
    pending_[id + "|" + type] = Pending{WatchEvent{type, path}, std::chrono::steady_clock::now() + debounce_};
    // The timer may be waiting without a limit, so it must look again. With a debounce of 200 ms,
    // changes at 0, 50 and 120 ms become one event at about 320 ms.
    timerCv_.notify_all();
  }
}

void FileWatcher::timerLoop() {
  std::unique_lock lk(mu_);
  // Each pass delivers what is due and finds the earliest time still ahead. mu_ is released only
  // while waiting, so a client cannot vanish between the lookup and the push.
  while (!stopped_) {
    auto now = std::chrono::steady_clock::now();
    auto next = std::chrono::steady_clock::time_point::max();
    for (auto it = pending_.begin(); it != pending_.end();) {
      if (it->second.due > now) {
        next = std::min(next, it->second.due);
        ++it;
        continue;
      }
      // The key is cut at its first "|", so a client id must not contain that character.
      std::string id = it->first.substr(0, it->first.find('|'));
      WatchEvent ev = std::move(it->second.ev);
      it = pending_.erase(it);
      auto c = clients_.find(id);
      if (c == clients_.end()) continue;
      // Never waits: a client that does not read loses events, nobody else
      // is slowed down.
      if (c->second.queue->TryPush(ev) == PushResult::Ok) {
        log::Debug("file watch event pushed", {{"clientId", id}, {"type", ev.type}, {"path", ev.path}});
      } else {
        log::Debug("file watch push channel full, dropping event", {{"clientId", id}, {"type", ev.type}});
      }
    }
    // Nothing is pending: sleep until a new event or Stop notifies.
    if (next == std::chrono::steady_clock::time_point::max()) {
      timerCv_.wait(lk);
    } else {
      timerCv_.wait_until(lk, next);
    }
  }
}

}  // namespace fl::workspace
