// The task API: the current project's scheduled tasks, one task's changes
// and actions, its executions, and continuing a finished run as a chat.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "handler/route.h"
#include "model/agent.h"

namespace fl::tasks {
class Scheduler;
}

namespace fl::handler {

struct TaskDeps {
  // Without it every task route answers 500 (nothing is served half-way).
  tasks::Scheduler* Scheduler = nullptr;
  std::function<std::optional<model::Agent>(const std::string& id)> LookupAgent;
  // The chat-session limit of a project (continuing a run makes a session).
  std::function<int64_t()> MaxSessions;
  // Whether the request comes from inside a scheduled run of this server,
  // whose agents may not create or change tasks (a run that schedules more
  // runs could multiply itself). Unset, every create and change is refused.
  std::function<bool(const http::Request&)> FromScheduledRun;
};

// Field limits of a task, in characters (code points).
inline constexpr size_t kTaskNameMax = 200;
inline constexpr size_t kTaskPromptMax = 30000;
inline constexpr size_t kTaskCronMax = 200;
inline constexpr size_t kTaskSessionIDMax = 128;
inline constexpr int64_t kTaskMaxRunsMax = 1000000;

Routes TaskRoutes(TaskDeps deps);

}  // namespace fl::handler
