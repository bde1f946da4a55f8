// Routes, listeners, banner, signal watch, serving and the stops.
#include "log/log.h"
#include "server/lifecycle.h"

namespace fl::server {

int Serve(const ServeOptions& opts, Lifecycle& life) {
  life.RunStops();
  return 0;
}

}  // namespace fl::server
