#include "server/app.h"

int main(int argc, char** argv) { return fl::server::Main(argc, argv); }
