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

struct Route {
  std::string pattern;
  RouteKind kind = RouteKind::Gated;
  http::Handler handler;
};

using Routes = std::vector<Route>;

}  // namespace fl::handler
