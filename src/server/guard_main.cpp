// The guard executable: nothing but the guard, so that starting one per
// agent and terminal stays cheap.
#include "platform/process.h"

int main(int argc, char** argv) { fl::platform::RunChildGuard(argc, argv); }
