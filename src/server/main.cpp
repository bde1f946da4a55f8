#include <string_view>

#include "platform/process.h"
#include "server/app.h"

int main(int argc, char** argv) {
  // The same executable guards the agents and terminals it starts.
  if (argc > 0 && std::string_view(argv[0]) == fl::platform::kChildGuardArg0) fl::platform::RunChildGuard(argc, argv);
  return fl::server::Main(argc, argv);
}
