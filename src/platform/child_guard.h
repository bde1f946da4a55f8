// The guard of a child the server starts (Command::GuardProgram): the small
// program that starts it, passes its status on and kills its group once the
// server is gone. It is its own executable, beside the server's (the
// server's executable answers to kChildGuardArg0 too): starting it costs
// about a millisecond, where the server's own executable pays its libraries
// and their start-up again for every agent and terminal.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

namespace fl::platform {

// What a guard tells the server through its status pipe, 8 bytes a record:
// 'P' with the program's pid once started, 'E' with the errno of a failed
// exec. The pipe then ends (the program's end is closed by its exec).
struct GuardRecord {
  int32_t tag;
  int32_t value;
};

// The groups of every process in session sid, then sig to each.
void killSessionGroups(pid_t sid, int sig);

// The guard's executable beside the server's one, when it is there and can
// be run; else the server's own executable, which can act as the guard too.
std::string GuardProgramBeside(const std::string& serverExe);

// The signal with which the server asks a guard that keeps descendants to
// send the signal in its value (sigqueue) to the program's group.
inline constexpr int kGuardRelaySignal = SIGUSR2;

// How many nice steps below the server a Background program runs.
inline constexpr int kBackgroundNice = 10;

// The guard executable's file name.
inline constexpr const char* kGuardExecutable = "fernlathe-guard";

}  // namespace fl::platform
