// The process's one file watcher: each open watch stream is a client that
// watches one folder and one file, and receives a debounced event when
// either changes.
//
// Threads: the inotify loop and the debounce timer, both owned and joined
// by Stop; the request threads of the streams (which only wait on their
// client queue) and of the updates. One mutex guards the clients, the
// watches and the pending events, and every delivery into a client queue
// happens under it, so a queue is never written after it was closed.
//
// inotify is not recursive and a watch on a file's inode is lost when an
// editor or the write route saves by renaming a new file over it, so a file
// is watched through its parent folder and events are matched by name.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "core/queue.h"
#include "core/result.h"

namespace fl::workspace {

struct WatchEvent {
  std::string type;  // "file_change" or "dir_change"
  std::string path;  // absolute path of the change
};

using WatchQueue = QueuePtr<WatchEvent>;

class FileWatcher {
 public:
  static constexpr size_t kClientQueueSize = 16;

  // Creates the inotify instance and starts the loop; fails when the host
  // refuses.
  static Result<std::shared_ptr<FileWatcher>> Start(std::chrono::milliseconds debounce = std::chrono::milliseconds(200));
  ~FileWatcher();
  FileWatcher(const FileWatcher&) = delete;
  FileWatcher& operator=(const FileWatcher&) = delete;

  // Closes every client queue (ending their streams) and joins the threads.
  // Safe to call more than once; final.
  void Stop();
  bool Running() const;

  // A new client with no folder and no file; nullptr once stopped.
  WatchQueue RegisterClient(const std::string& id);
  void UnregisterClient(const std::string& id);
  // Points the client at a new folder and file (either may be empty); its
  // pending events are dropped. An unknown id changes nothing.
  void UpdateWatch(const std::string& id, const std::string& dir, const std::string& file);

  // Folders currently held by inotify (for tests).
  size_t WatchedFolderCount() const;

 private:
  FileWatcher(int fd, int wakeFd, std::chrono::milliseconds debounce);
  struct Client {
    std::string dir, file;
    WatchQueue queue;
  };
  struct Pending {
    WatchEvent ev;
    std::chrono::steady_clock::time_point due;
  };

  void eventLoop();
  void timerLoop();
  void handleEventLocked(const std::string& watchedDir, const std::string& path, uint32_t mask);
  void syncWatchesLocked();
  void cancelClientTimersLocked(const std::string& id);

  const int fd_;
  const int wakeFd_;
  const std::chrono::milliseconds debounce_;
  mutable std::mutex mu_;
  std::condition_variable timerCv_;
  bool stopped_ = false;
  std::map<std::string, Client> clients_;
  std::map<std::string, int> dirToWd_;  // folders held by inotify
  std::map<int, std::string> wdToDir_;
  std::map<std::string, Pending> pending_;  // debounce key "id|type"
  std::thread loop_, timer_;
};

}  // namespace fl::workspace
