// Routes of the workspace extras: the file watch stream and its update, code
// outlines, zip archives and thumbnails.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "handler/route.h"

namespace fl::workspace {
class FileWatcher;
}

namespace fl::handler {

struct FileExtrasDeps {
  // The process's file watcher; null when it could not be started (the
  // watch routes then answer 503).
  std::shared_ptr<workspace::FileWatcher> watcher;
  // A quiet watch stream sends a heartbeat this often (keeps proxies and
  // phones from dropping the connection).
  std::chrono::milliseconds heartbeat = std::chrono::seconds(30);
};

Routes FileExtrasRoutes(FileExtrasDeps deps);

// The watch stream's client id: 16 random bytes as 8-4-4-4-12 hex digits.
std::string NewWatchClientID();

}  // namespace fl::handler
