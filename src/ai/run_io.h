// Reading side of a command-line agent run, shared by the generic runner and
// the kinds that run their program themselves (codex, and through the
// generic runner vecli): a line reader that wakes when the run is cancelled,
// and the bounded raw output kept with the answer.
#pragma once

#include <memory>
#include <string>

#include "ai/contract.h"
#include "core/context.h"

namespace fl::platform {
class Process;
}

namespace fl::ai {

namespace reason {
// The agent no longer knew the session it was asked to resume and the run
// started a new one: its new id replaces the stored one.
inline constexpr std::string_view SessionReset = "session_reset";
}  // namespace reason

// A parser that may hold its run's end back (its program can still retry
// on its own) implements this besides LineParser: the runner calls Finish
// once when the program's output has ended (not after a cancellation), and
// the parser sends the end it held.
class FinishingParser {
 public:
  virtual ~FinishingParser() = default;
  virtual void Finish(EventSink& out) = 0;
};

// The raw output kept with the answer: every line handed to the parser,
// joined by newlines, bounded so a runaway agent cannot exhaust memory.
class RawOutput {
 public:
  void Add(const std::string& line);
  const std::string& Str() const { return text_; }
  bool Empty() const { return text_.empty(); }
  // The output added since the last call (without the newline that joins it
  // to what was taken before): the consumer joins the pieces with newlines,
  // so a piece sent before the run's end is never sent twice.
  std::string TakeUnsent();
  bool HasUnsent() const { return sent_ < text_.size(); }

 private:
  std::string text_;
  size_t sent_ = 0;
  bool full_ = false;
};

StreamEvent rawEvent(const std::string& raw);

// The end of a program's standard error as the user is shown it: its last
// lines (at most kTailLines, at most kTailBytes in all, trailing blank lines
// dropped), so the reason a program gave for failing is visible without
// flooding the chat.
inline constexpr size_t kTailLines = 20;
inline constexpr size_t kTailBytes = 4096;
std::string lastLines(const std::string& text, size_t maxLines = kTailLines, size_t maxBytes = kTailBytes);

// The text without terminal control sequences (colours, cursor movement,
// window titles) and other control characters but line feeds and tabs: what
// a program meant for a terminal says, as plain text.
std::string StripTerminalEscapes(std::string_view text);

// Whether a failed resume says the agent does not know the session it was
// asked to continue (the programs' own wordings).
bool IsUnknownSessionRefusal(std::string_view text);

// The event of a program that ended with a failing exit status while its run
// was still wanted: a `warning` (reason backend_exit) with the standard
// error's last lines. It is not the run's end: the queue then closes without
// `done`, so a crash that cut the answer short never reads as a finished run.
StreamEvent abnormalExitEvent(const std::string& stderrText);

// Reads a pipe as lines of at most kMaxLineBytes (line end included, a "\r"
// before the "\n" dropped), waking when wakeFd becomes readable (the run's
// context ended).
class LineReader {
 public:
  enum class Status { Line, End, TooLong, ReadError, Cancelled };

  LineReader(int fd, int wakeFd);

  Status Next(std::string& line);

  // After a read error the program may go on printing: keep emptying the
  // pipe so it never blocks on it, until the end or a cancellation.
  void Discard();

  std::string ErrorText() const { return err_; }

 private:
  Status fill();

  int fd_;
  int wakeFd_;
  std::string buf_;
  size_t scanFrom_ = 0;
  bool eof_ = false;
  std::string err_;
};

// Arms a run's cancellation: when ctx ends, the program's whole process
// group is killed at once and the reader is woken through wakeFd (an
// eventfd), even when an escaped grandchild keeps the output pipe open. The
// process must outlive the returned registration.
std::unique_ptr<CancelCallback> KillOnCancel(const ContextPtr& ctx, platform::Process* proc, int wakeFd);

}  // namespace fl::ai
