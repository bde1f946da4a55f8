// The entry point of the executable: client dispatch or the server.
#pragma once

namespace fl::server {

int Main(int argc, char** argv);

}  // namespace fl::server
