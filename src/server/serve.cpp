// The route table's rows, from the module of each area that serves them.
// An area appends its rows to areaRoutes below, built from the components
// the App owns; patterns nobody serves yet answer 501 (handler::NotYetBuilt).
#include "frontend/serve.h"
#include "handler/auth.h"
#include "handler/routes.h"
#include "log/log.h"
#include "server/app.h"

namespace fl::server {

namespace {
void append(handler::Routes& to, handler::Routes rows) {
  for (auto& r : rows) to.push_back(std::move(r));
}
}  // namespace

bool App::registerRoutes() {
  handler::Routes areaRoutes;
  append(areaRoutes, frontend::Routes());
  append(areaRoutes, handler::AuthRoutes(loginLimiter_, frontend::ServeStartPage));

  if (auto err = handler::RegisterRoutes(router_, areaRoutes); !err.empty()) {
    log::Error("failed to register routes", {{"err", err}});
    return false;
  }
  return true;
}

}  // namespace fl::server
