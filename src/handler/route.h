// One row of the HTTP surface as an area contributes it: the pattern, whether
// it sits behind the session-cookie gate, and the handler function itself.
// Each area module returns its rows from one function (for example
// `handler::Routes FileRoutes(FileDeps)`), built from the components the App
// hands it; RegisterRoutes places them in the server's route table.
#pragma once

#include <string>
#include <vector>

#include "http/types.h"

namespace fl::handler {

enum class RouteKind { Open, Gated, Static };

// Request bodies. The server reads a route's body, up to its limit, before
// the handler runs, so a client that sends it slowly holds no thread, and
// refuses a body declared longer at once (the handler runs without it, and
// answers 413, or 400 where it reads a body it cannot use). A JSON route takes at
// most kJSONBodyLimit; routes that take a body only to refuse it (page and
// probe routes) kSmallBodyLimit.
inline constexpr size_t kJSONBodyLimit = size_t{1} << 20;
inline constexpr size_t kSmallBodyLimit = size_t{64} << 10;

struct Route {
  std::string pattern;
  RouteKind kind = RouteKind::Gated;
  http::Handler handler;
  size_t maxBody = kJSONBodyLimit;
  // The route takes file content: its limit is the workspace upload limit
  // (the settings' upload size) instead of maxBody, and its handler reads
  // the body as it arrives instead of having it read first.
  bool fileContent = false;
};

using Routes = std::vector<Route>;

}  // namespace fl::handler
