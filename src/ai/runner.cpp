#include "model/config.h"
#include "ai/runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "ai/run_io.h"
#include "core/workers.h"
#include "log/log.h"

namespace fl::ai {

namespace {

// Everything the reader task needs; the backend object itself may be gone
// once ExecuteStream has returned.
struct Run {
  std::string name;
  std::string sessionID;
  std::function<LineParserPtr()> newParser;
  std::function<std::optional<std::string>(const std::string&)> filter;
  std::shared_ptr<platform::Process> proc;
  EventQueuePtr queue;
  ContextPtr ctx;
  int wakeFd = -1;  // readable once the context ends
  std::unique_ptr<CancelCallback> onCancel;

  ~Run() {
    onCancel.reset();  // before the descriptor it writes to goes away
    if (wakeFd >= 0) ::close(wakeFd);
  }

  void warn(std::string_view suffix, std::initializer_list<log::Attr> extra = {}) const {
    std::vector<log::Attr> attrs{{"session_id", sessionID}};
    attrs.insert(attrs.end(), extra.begin(), extra.end());
    log::LogAttrs(log::Level::Warn, name + std::string(suffix), std::move(attrs));
  }
};

// The program's final result line. Its key order varies between versions
// (some write "type" first, others after timing fields), so the line is
// recognised by its parsed "type", not by a prefix.
bool isResultLine(const std::string& line) {
  if (line.size() < 16 || line[0] != '{' || line.find("\"result\"") == std::string::npos) return false;
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object()) return false;
  auto it = j.find("type");
  return it != j.end() && it->is_string() && it->get_ref<const std::string&>() == "result";
}

void startReaper(const std::shared_ptr<Run>& run) {
  auto proc = run->proc;
  std::string name = run->name, sid = run->sessionID;
  SpawnDetached("cli reaper", [proc, name, sid] {
    if (proc->WaitFor(std::chrono::seconds(30))) return;
    log::Warn(name + " stream: cmd.Wait() timed out after context cancellation, releasing process",
              {{"session_id", sid}});
    proc->Release();
  });
}

void readerTask(const std::shared_ptr<Run>& run) {
  EventSink out(run->queue, run->ctx);
  RawOutput raw;
  std::string lastSession;
  LineParserPtr parser = run->newParser ? run->newParser() : nullptr;
  LineReader reader(run->proc->StdoutFd(), run->wakeFd);

  // The run ended under us: no warning, the output so far, close; the
  // program's exit is left to the reaper.
  auto leaveCancelled = [&] {
    run->warn(" stream: context cancelled");
    if (!raw.Empty()) out.TrySend(rawEvent(raw.Str()));
    run->queue->Close();
    startReaper(run);
  };

  std::string line;
  bool readFailed = false;
  for (;;) {
    auto st = reader.Next(line);
    if (st == LineReader::Status::End) break;
    if (st == LineReader::Status::Cancelled) return leaveCancelled();
    if (st == LineReader::Status::TooLong || st == LineReader::Status::ReadError) {
      std::string why = st == LineReader::Status::TooLong
                            ? fmt::format("line longer than {} bytes", kMaxLineBytes)
                            : reader.ErrorText();
      StreamEvent w = StreamEvent::Text(ev::Warning, fmt::format("AI output parse error: {}", why));
      w.Reason = std::string(reason::ParseError);
      out.Send(std::move(w));
      readFailed = true;
      break;
    }

    if (run->filter) {
      auto kept = run->filter(line);
      if (!kept) continue;
      line = std::move(*kept);
    } else if (line.empty()) {
      continue;
    }
    raw.Add(line);
    // The consumer stops reading at the result line's `done`, so the output
    // up to and including that line must be queued before its events; it
    // waits for room like them instead of being dropped.
    if (isResultLine(line)) out.Send(rawEvent(raw.Str()));
    if (log::Enabled(log::Level::Debug))
      log::Debug(run->name + " stream: raw line", {{"session_id", run->sessionID}, {"line", line}});
    if (parser) {
      parser->ParseLine(line, out);
      std::string sid = parser->GetCapturedSessionID();
      if (!sid.empty() && sid != lastSession) {
        lastSession = sid;
        // The next turn resumes with this id: it waits for room rather than
        // being dropped on a full queue.
        out.Send(StreamEvent::Text(ev::SessionCapture, sid));
      }
    }
    if (run->ctx->Done()) return leaveCancelled();
  }
  if (readFailed) reader.Discard();

  platform::ExitStatus status = run->proc->Wait();
  std::string stderrText = run->proc->StderrText();
  if (!status.Success()) {
    if (run->ctx->Done()) {
      run->warn(" stream: command cancelled", {{"ctx_err", run->ctx->Reason()}, {"stderr", stderrText}});
      if (!raw.Empty()) out.TrySend(rawEvent(raw.Str()));
      run->queue->Close();
      return;
    }
    log::Error(run->name + " stream: command exited abnormally",
               {{"session_id", run->sessionID}, {"exit_error", status.String()}, {"stderr", stderrText}});
    // Without its end the turn would close silently: the failure itself is
    // the end, with the program's own last words as the reason.
    out.Send(abnormalExitEvent(stderrText, out.TerminalSent()));
  } else if (!stderrText.empty()) {
    run->warn(" stream: command succeeded with stderr output", {{"stderr", stderrText}});
    out.Send(StreamEvent::Text(ev::Warning, stderrText));
  }
  if (!raw.Empty()) out.TrySend(rawEvent(raw.Str()));
  run->queue->Close();
}

}  // namespace

StreamStart CLIBackend::ExecuteStream(const ContextPtr& ctxIn, const ChatRequest& reqIn) {
  ContextPtr ctx = ctxIn ? ctxIn : Context::Background();
  ChatRequest req = reqIn;
  if (!req.ForkContext.empty()) req.Prompt = req.ForkContext + req.Prompt;

  platform::Command cmd;
  if (BuildArgsFn) cmd.Args = BuildArgsFn(req);
  // Used whole: a program inside a folder with a blank in its name is one
  // program, never split.
  cmd.Program = req.Command.empty() ? Cmd : req.Command;
  cmd.Dir = req.WorkDir;
  cmd.Env = platform::CurrentEnvironment();
  cmd.Env.push_back("FERNLATHE_CHILD=1");
  cmd.GuardProgram = model::ExecutablePath;  // dies with the server
  if (req.ScheduledExecution) cmd.Env.push_back("FERNLATHE_SCHEDULED=1");
  if (PreExecHookFn) PreExecHookFn(cmd, req);
  cmd.Stderr = platform::OutMode::Capture;
  cmd.CaptureLimit = kMaxStderrBytes;
  if (PreStartFn) PreStartFn(cmd, req);
  cmd.Stdout = platform::OutMode::Pipe;

  // Neither the prompt nor the argument list goes to the log files: the
  // prompt is the user's text (its length is enough to follow a run) and an
  // argument may carry an API key.
  log::Info("executing ai stream command", {{"backend", BackendName},
                                            {"work_dir", req.WorkDir},
                                            {"session_id", req.SessionID},
                                            {"prompt_len", req.Prompt.size()},
                                            {"has_fork_context", !req.ForkContext.empty()},
                                            {"program", cmd.Program},
                                            {"arg_count", cmd.Args.size()}});
  if (log::Enabled(log::Level::Debug)) {
    std::string shown = req.Prompt.size() > 200 ? req.Prompt.substr(0, 200) + "..." : req.Prompt;
    log::Debug("ai stream prompt", {{"backend", BackendName}, {"session_id", req.SessionID}, {"prompt", shown}});
  }

  auto started = platform::Process::Start(cmd);
  if (!started)
    return StreamStart::Fail(fmt::format("{} stream: failed to start command: {}", BackendName, started.error()));
  std::shared_ptr<platform::Process> proc = std::move(*started);

  auto run = std::make_shared<Run>();
  run->name = BackendName;
  run->sessionID = req.SessionID;
  run->newParser = NewParserFn;
  run->filter = FilterLineFn;
  run->proc = proc;
  run->queue = NewEventQueue();
  run->ctx = ctx;
  run->wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (run->wakeFd < 0) {
    proc->KillGroup(SIGKILL);
    return StreamStart::Fail(fmt::format("{} stream: failed to create stdout pipe: {}", BackendName, std::strerror(errno)));
  }
  run->onCancel = KillOnCancel(ctx, proc.get(), run->wakeFd);

  EventQueuePtr q = run->queue;
  SpawnDetached(BackendName + " reader", [run] { readerTask(run); });
  return StreamStart{q, {}};
}

}  // namespace fl::ai
