// The server's whole HTTP surface on one router.
//
// RouteTable is the fixed list of patterns in registration order. Each area
// contributes the rows it serves (pattern, kind, handler function) from its
// own module; a pattern whose handler is not built yet is listed in
// NotYetBuilt and answers 501 "NotImplemented". A pattern that is neither
// served nor listed is a wiring fault that RegisterRoutes reports.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/result.h"
#include "db/database.h"
#include "handler/auth.h"
#include "handler/route.h"
#include "http/router.h"
#include "http/types.h"
#include "model/settings.h"

namespace fl::handler {

struct RoutePattern {
  std::string pattern;
  RouteKind kind;
};

// The patterns in registration order, given whether a "public" folder
// exists (which drops the static "/css/" and "/js/").
std::vector<RoutePattern> RouteTable(bool diskPublicExists);

// Patterns whose handler does not exist yet. An area that builds one adds
// its row and removes the pattern here; a row wins over this list.
const std::vector<std::string>& NotYetBuilt();

// Registers every pattern of the table in order with the handler of its
// row, behind the session gate for gated rows. Static patterns without a row
// are left out. Each pattern's body plan (Router::PlanBody) comes from its
// row's body limit; a gated request without a session has none of its body
// read first. Every request carries the settings (model::SettingsOf) and
// the database (DatabaseOf), which must outlive the router. Fails with the
// wiring fault (an unknown pattern, a kind that differs from the table's, a
// pattern with no handler, no settings, no database or no auth state for the
// session gate), registering nothing in that case.
Status RegisterRoutes(http::Router& router, const Routes& areaRoutes, std::shared_ptr<const model::Settings> settings,
                      std::shared_ptr<const AuthState> auth, db::Database* database);

// 501 with message key "NotImplemented".
void ServeNotImplemented(http::ResponseWriter& w, http::Request& r);

}  // namespace fl::handler
