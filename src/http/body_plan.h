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
  // A body declared longer is not read: the handler runs at once, every read
  // of its body fails (BodyError, so ReadAll gives false), it answers in its
  // own words (413, or 400 for a body it cannot use), and the connection
  // closes. A chunked body that grows past it fails the same way once the
  // limit is passed.
  uint64_t limit = UINT64_MAX;
  // Bytes read on the event loop before the handler runs, so a client that
  // sends them slowly holds no thread; the handler reads the rest itself.
  uint64_t preRead = 64 * 1024;
};
// Plans the body of a request whose head (method, path, headers, peer) has
// been read. Runs on an event loop: it must not block.
using BodyPlanner = std::function<BodyPlan(Request&)>;

}  // namespace fl::http
