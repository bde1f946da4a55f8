// The generic command-line runner: starts an agent program once per turn,
// reads its standard output line by line through a parser of the kind, and
// turns exit status and standard error into warnings.
//
// A kind fills a CLIBackend with its own parts: the argument builder, the
// parser factory, and optionally a line filter, a pre-run step (may add to
// the environment and arguments) and a pre-start step (for example to feed
// the prompt on standard input: cmd.Stdin = StdinMode::Data; cmd.StdinData =
// req.Prompt).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/contract.h"
#include "core/workers.h"
#include "platform/process.h"

namespace fl::ai {

// Longest output line the runner accepts; a longer one ends the reading with
// a parse-error warning.
inline constexpr size_t kMaxLineBytes = 1024 * 1024;
// Standard error kept per run (head and tail), and the raw output kept for
// storage with the answer.
inline constexpr size_t kMaxStderrBytes = 64 * 1024;
inline constexpr size_t kMaxRawOutputBytes = 16 * 1024 * 1024;

// Waits for the programs of cancelled runs to end: the cancellation killed
// their group, but a program stuck in the kernel can take a while, and one
// that outlives the grace is named in the log and left to the platform's
// quiet reaping. The owner of the backends (the App) stops it before its log
// closes: every wait ends at once without a word, its threads are joined,
// and nothing of it runs or logs afterwards.
class ChildReaper {
 public:
  explicit ChildReaper(std::chrono::milliseconds grace = std::chrono::seconds(30));
  ~ChildReaper();  // Stop
  ChildReaper(const ChildReaper&) = delete;
  ChildReaper& operator=(const ChildReaper&) = delete;

  // name and sessionID only label the warning. After Stop the process is
  // released at once.
  void Watch(std::shared_ptr<platform::Process> proc, std::string name, std::string sessionID);
  // Safe to call twice.
  void Stop();

 private:
  const std::chrono::milliseconds grace_;
  int stopFd_ = -1;  // readable once Stop began
  std::mutex mu_;
  bool stopped_ = false;
  WorkerGroup workers_;
};

class CLIBackend : public AIBackend {
 public:
  std::string BackendName;
  std::string Cmd;
  std::string GuardProgram;  // see BackendDeps::guardProgram
  std::shared_ptr<ChildReaper> Reaper;  // see BackendDeps::reaper
  std::function<std::vector<std::string>(const ChatRequest&)> BuildArgsFn;
  std::function<LineParserPtr()> NewParserFn;
  // Returns the line to hand on, or nullopt to drop it. Without a filter,
  // empty lines are dropped.
  std::function<std::optional<std::string>(const std::string&)> FilterLineFn;
  std::function<void(platform::Command&, const ChatRequest&)> PreStartFn;
  std::function<void(platform::Command&, const ChatRequest&)> PreExecHookFn;

  StreamStart ExecuteStream(const ContextPtr& ctx, const ChatRequest& req) override;
  std::string Name() const override { return BackendName; }
};

}  // namespace fl::ai
