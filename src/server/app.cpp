#include "server/app.h"

namespace fl::server {

int Main(int argc, char** argv) { return 0; }

}  // namespace fl::server
