// The body plan: how the server reads a request's body, decided from the
// request's head before any handler runs (see server.cpp).
#pragma once

#include <cstdint>
#include <functional>

#include "http/types.h"

namespace fl::http {

// How the server reads a request's body, decided from its head before the
// handler runs.
struct BodyPlan {
  // A body declared longer is refused with 413 at once; a chunked one that
  // grows past it fails (413 while the server reads it, a failed read in the
  // handler).
  uint64_t limit = UINT64_MAX;
  // Bytes read on the event loop before the handler runs, so a client that
  // sends them slowly holds no thread; the handler reads the rest itself.
  uint64_t preRead = 64 * 1024;
};
// Plans the body of a request whose head (method, path, headers, peer) has
// been read. Runs on an event loop: it must not block.
using BodyPlanner = std::function<BodyPlan(Request&)>;

}  // namespace fl::http
