// The codex kind's own runner. A new run uses codex's JSON mode and reads
// standard output through CodexStreamParser; a resumed run (the request
// resumes a known thread) prints a plain transcript on standard error, read
// by parseCodexResumeOutput.
#pragma once

#include <functional>
#include <string>

#include "ai/contract.h"
#include "ai/factory.h"
#include "ai/run_io.h"

namespace fl::ai {

class CodexBackend : public AIBackend {
 public:
  // guardProgram: see BackendDeps::guardProgram.
  explicit CodexBackend(std::string guardProgram = {}) : guardProgram_(std::move(guardProgram)) {}
  StreamStart ExecuteStream(const ContextPtr& ctx, const ChatRequest& req) override;
  std::string Name() const override { return "codex"; }

 private:
  std::string guardProgram_;
};

AIBackendPtr newCodexBackend(const BackendDeps& deps);

// The next line of the transcript: Line with the text in line, End at the end
// of input (also after a cancellation), or TooLong/ReadError with the reason
// in err.
using NextLineFn = std::function<LineReader::Status(std::string& line, std::string& err)>;

// Reads a resumed run's transcript to its end and sends its events, ending
// with metadata (the resumed session id) and done. Returns false when an
// error line ("ERROR:" or "Error:", other than a retry notice) stopped the
// reading early (the `error` event is the end; no done follows); the caller
// then drains the rest of the stream itself.
bool parseCodexResumeOutput(const NextLineFn& next, EventSink& out, const std::string& sessionID, RawOutput& raw);

// The same in two steps, for the runner, which knows only after the program's
// exit whether the transcript is complete: the events of the transcript
// (false when an error line ended it), then the closing metadata and done.
bool readCodexResumeTranscript(const NextLineFn& next, EventSink& out, RawOutput& raw);
void sendCodexResumeEnd(EventSink& out, const std::string& sessionID);

}  // namespace fl::ai
