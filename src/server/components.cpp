// Components of the areas still being wired in. A component built here is
// kept alive by its stop in `life`; it becomes a member of App once its
// area settles.
#include "server/app.h"

namespace fl::server {

void StartServices(const model::Config& cfg, Lifecycle& life) {}

}  // namespace fl::server
