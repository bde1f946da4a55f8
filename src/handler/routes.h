// The server's whole HTTP surface on one router.
//
// Handlers of other areas are looked up by name when RegisterRoutes runs:
// start-up (or the area's own init function) calls ProvideHandler for each
// before routes are registered. A route whose handler was not provided
// answers 501 "NotImplemented".
#pragma once

#include <string>
#include <vector>

#include "handler/route.h"
#include "http/router.h"
#include "http/types.h"

namespace fl::handler {

struct RouteInfo {
  std::string pattern;
  std::string handler;  // handler name, "" for static folders
  RouteKind kind;
};

// Makes a named handler available to RegisterRoutes (replaces an earlier one).
void ProvideHandler(const std::string& name, http::Handler h);
bool HasHandler(const std::string& name);

// Registers every route in its fixed order. Call once, after the handlers
// are provided and before the listeners start. Rows an area contributes take
// the place of the table's row with the same pattern.
void RegisterRoutes(http::Router& router, const Routes& areaRoutes = {});

// The routes as RegisterRoutes registers them, given whether a "public"
// folder exists (which drops "/css/" and "/js/").
std::vector<RouteInfo> RouteTable(bool diskPublicExists);

// 501 with message key "NotImplemented".
void ServeNotImplemented(http::ResponseWriter& w, http::Request& r);

}  // namespace fl::handler
