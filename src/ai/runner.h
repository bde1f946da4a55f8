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

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ai/contract.h"
#include "platform/process.h"

namespace fl::ai {

// Longest output line the runner accepts; a longer one ends the reading with
// a parse-error warning.
inline constexpr size_t kMaxLineBytes = 1024 * 1024;
// Standard error kept per run (head and tail), and the raw output kept for
// storage with the answer.
inline constexpr size_t kMaxStderrBytes = 64 * 1024;
inline constexpr size_t kMaxRawOutputBytes = 16 * 1024 * 1024;

class CLIBackend : public AIBackend {
 public:
  std::string BackendName;
  std::string Cmd;
  std::string GuardProgram;  // see BackendDeps::guardProgram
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
