// Names for threads that are not started through WorkerGroup: every thread of
// the server carries a name visible in debuggers and /proc.
#pragma once

#include <functional>
#include <string>
#include <thread>

namespace fl {

// Names the calling thread (Linux keeps the first 15 bytes).
void NameThisThread(const std::string& name);

// The body of an owned thread: names the thread, then runs fn, logging
// (instead of propagating) anything it throws.
void RunNamed(const std::string& name, const std::function<void()>& fn);

// Joins t; when called on t itself (the owner is destroyed by its own
// thread, which ends right after), lets it go instead.
void JoinOrRelease(std::thread& t);

}  // namespace fl
