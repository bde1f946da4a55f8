#include "model/config.h"
#include "ai/runner.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "ai/dialect_util.h"
#include "ai/run_io.h"
#include "core/workers.h"
#include "log/log.h"

namespace fl::ai {

namespace {

using StartFn = std::function<Result<std::unique_ptr<platform::Process>>(const ChatRequest&)>;

// Everything the reader task needs; the backend object itself may be gone
// once ExecuteStream has returned.
struct Run {
  std::string name;
  ChatRequest req;  // with the fork context in front of the prompt
  StartFn start;    // starts the program for a request (a fresh run after a refused resume)
  std::function<LineParserPtr()> newParser;
  std::function<std::optional<std::string>(const std::string&)> filter;
  std::shared_ptr<ChildReaper> reaper;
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
    std::vector<log::Attr> attrs{{"session_id", req.SessionID}};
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

bool isTerminal(const StreamEvent& e) { return e.Type == ev::Done || e.Type == ev::Error; }

// Events that show the agent at work: after one of them the run is no
// longer a refused resume.
bool showsWork(const StreamEvent& e) {
  return e.Type != ev::Warning && e.Type != ev::Error && e.Type != ev::Metadata && e.Type != ev::Done &&
         e.Type != ev::RawOutput && e.Type != ev::SessionCapture;
}

void startReaper(const std::shared_ptr<Run>& run) {
  if (run->reaper) {
    run->reaper->Watch(run->proc, run->name, run->req.SessionID);
    return;
  }
  auto proc = run->proc;
  std::string name = run->name, sid = run->req.SessionID;
  SpawnDetached("cli reaper", [proc, name, sid] {
    if (proc->WaitFor(std::chrono::seconds(30))) return;
    log::Warn(name + " stream: cmd.Wait() timed out after context cancellation, releasing process",
              {{"session_id", sid}});
    proc->Release();
  });
}

// How one program run ended for the reader.
enum class RunEnd { Closed, Refused };

// Reads one program run to its end. The parser's events pass through a
// staging queue so that the runner can put the raw output in front of the
// run's end (the consumer stops reading there) and, on a resume, hold the
// events back until the agent shows that it knew the session.
RunEnd readOnce(const std::shared_ptr<Run>& run, EventSink& out, RawOutput& raw, bool mayRefuse) {
  LineParserPtr parser = run->newParser ? run->newParser() : nullptr;
  EventQueuePtr staged = MakeQueue<StreamEvent>(1 << 16);
  EventSink stage(staged, run->ctx);
  LineReader reader(run->proc->StdoutFd(), run->wakeFd);
  std::string lastSession;
  bool holding = mayRefuse;
  std::vector<StreamEvent> held;
  // A newly captured session id follows its line's events, but never after
  // the run's end, where the consumer has stopped reading.
  std::optional<StreamEvent> capture;

  auto forward = [&](StreamEvent e) {
    if (isTerminal(e)) {
      if (capture) out.Send(std::move(*std::exchange(capture, std::nullopt)));
      if (raw.HasUnsent()) out.Send(rawEvent(raw.TakeUnsent()));
    }
    out.Send(std::move(e));
  };
  auto release = [&] {
    for (auto& e : held) forward(std::move(e));
    held.clear();
    holding = false;
  };
  auto pass = [&] {
    if (capture && holding) held.push_back(std::move(*std::exchange(capture, std::nullopt)));
    while (auto e = staged->TryPop()) {
      if (holding && !showsWork(*e)) {
        held.push_back(std::move(*e));
        continue;
      }
      if (holding) release();
      forward(std::move(*e));
    }
    if (capture) out.Send(std::move(*std::exchange(capture, std::nullopt)));
  };

  // The run ended under us: no warning, the output so far, close; the
  // program's exit is left to the reaper.
  auto leaveCancelled = [&] {
    run->warn(" stream: context cancelled");
    if (raw.HasUnsent()) out.TrySend(rawEvent(raw.TakeUnsent()));
    run->queue->Close();
    startReaper(run);
    return RunEnd::Closed;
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
      if (holding) release();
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
    if (!holding && isResultLine(line)) out.Send(rawEvent(raw.TakeUnsent()));
    if (log::Enabled(log::Level::Debug))
      log::Debug(run->name + " stream: raw line", {{"session_id", run->req.SessionID}, {"line", line}});
    if (parser) {
      parser->ParseLine(line, stage);
      std::string sid = parser->GetCapturedSessionID();
      if (!sid.empty() && sid != lastSession) {
        lastSession = sid;
        // The next turn resumes with this id: it waits for room rather than
        // being dropped on a full queue.
        capture = StreamEvent::Text(ev::SessionCapture, sid);
      }
      pass();
    }
    if (run->ctx->Done()) return leaveCancelled();
  }
  if (readFailed) reader.Discard();
  if (auto* finishing = dynamic_cast<FinishingParser*>(parser.get()); finishing && !readFailed) {
    finishing->Finish(stage);
    pass();
  }

  platform::ExitStatus status = run->proc->Wait();
  std::string stderrText = run->proc->StderrText();
  if (!status.Success() && run->ctx->Done()) {
    run->warn(" stream: command cancelled", {{"ctx_err", run->ctx->Reason()}, {"stderr", stderrText}});
    if (raw.HasUnsent()) out.TrySend(rawEvent(raw.TakeUnsent()));
    run->queue->Close();
    return RunEnd::Closed;
  }
  if (holding) {
    // A resume that showed no work and failed with the program's "unknown
    // session" answer (on standard error, or as the run's error) was
    // refused: the caller starts the conversation afresh.
    bool failed = !status.Success();
    std::string said = stderrText;
    for (const auto& e : held) {
      failed |= e.Type == ev::Error || (e.Meta && e.Meta->IsError);
      said += "\n" + e.Error + "\n" + e.Content;
    }
    if (failed && IsUnknownSessionRefusal(StripTerminalEscapes(said))) {
      log::Warn(run->name + " stream: resume refused, starting a new session",
                {{"session_id", run->req.SessionID}, {"stderr", stderrText}});
      return RunEnd::Refused;
    }
    release();
  }
  if (!status.Success()) {
    log::Error(run->name + " stream: command exited abnormally",
               {{"session_id", run->req.SessionID}, {"exit_error", status.String()}, {"stderr", stderrText}});
    // The program's own last words, then the queue closes without `done`:
    // the consumer sees a run that did not finish.
    out.Send(abnormalExitEvent(stderrText));
  } else if (!stderrText.empty()) {
    run->warn(" stream: command succeeded with stderr output", {{"stderr", stderrText}});
    std::string shown = StripTerminalEscapes(stderrText);
    if (!dialect::TrimSpace(shown).empty()) out.Send(StreamEvent::Text(ev::Warning, shown));
  }
  if (raw.HasUnsent()) out.TrySend(rawEvent(raw.TakeUnsent()));
  run->queue->Close();
  return RunEnd::Closed;
}

void readerTask(const std::shared_ptr<Run>& run) {
  EventSink out(run->queue, run->ctx);
  RawOutput raw;
  bool resuming = run->req.Resume && !run->req.SessionID.empty();
  if (readOnce(run, out, raw, resuming) == RunEnd::Closed) return;

  // The agent no longer has the session it was asked to continue (its files
  // were removed, or an earlier run never saved it). One fresh start, and
  // the user is told; the new session's id replaces the stored one.
  StreamEvent w = StreamEvent::Text(
      ev::Warning, "The agent could not resume its earlier session; this answer starts a new session "
                   "without the earlier conversation.");
  w.Reason = std::string(reason::SessionReset);
  out.Send(std::move(w));
  ChatRequest fresh = run->req;
  fresh.Resume = false;
  fresh.SessionID.clear();
  auto started = run->start(fresh);
  if (!started) {
    StreamEvent e = StreamEvent::Of(ev::Error);
    e.Error = started.error();
    out.Send(std::move(e));
    if (raw.HasUnsent()) out.TrySend(rawEvent(raw.TakeUnsent()));
    run->queue->Close();
    return;
  }
  run->onCancel.reset();
  run->proc = std::move(*started);
  run->req = fresh;
  run->onCancel = KillOnCancel(run->ctx, run->proc.get(), run->wakeFd);
  if (run->ctx->Done()) run->proc->KillGroup(SIGKILL);
  readOnce(run, out, raw, false);
}

}  // namespace

ChildReaper::ChildReaper(std::chrono::milliseconds grace)
    : grace_(grace), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ChildReaper::~ChildReaper() {
  Stop();
  if (stopFd_ >= 0) ::close(stopFd_);
}

void ChildReaper::Watch(std::shared_ptr<platform::Process> proc, std::string name, std::string sessionID) {
  std::lock_guard lk(mu_);
  if (stopped_ || stopFd_ < 0) {
    proc->Release();
    return;
  }
  workers_.Spawn("cli reaper", [this, proc = std::move(proc), name = std::move(name), sid = std::move(sessionID)] {
    pollfd fds[2] = {{proc->PidFd(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
    auto until = std::chrono::steady_clock::now() + grace_;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      int n = ::poll(fds, 2, int(std::max<int64_t>(0, left.count())));
      if (n < 0 && errno == EINTR) continue;
      if (fds[1].revents) break;  // stopping: released below, without a word
      if (n > 0 && proc->WaitFor(std::chrono::milliseconds(0))) return;
      if (n == 0) {
        log::Warn(name + " stream: cmd.Wait() timed out after context cancellation, releasing process",
                  {{"session_id", sid}});
        break;
      }
      if (n < 0) break;
    }
    proc->Release();
  });
}

void ChildReaper::Stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  uint64_t one = 1;
  if (stopFd_ >= 0) {
    ssize_t ignored = ::write(stopFd_, &one, sizeof one);
    (void)ignored;
  }
  workers_.JoinAll();
}

StreamStart CLIBackend::ExecuteStream(const ContextPtr& ctxIn, const ChatRequest& reqIn) {
  ContextPtr ctx = ctxIn ? ctxIn : Context::Background();
  ChatRequest req = reqIn;
  if (!req.ForkContext.empty()) req.Prompt = req.ForkContext + req.Prompt;

  // Copies of the kind's parts: a fresh run may be started after this
  // backend object is gone.
  StartFn start = [name = BackendName, program = Cmd, build = BuildArgsFn, preExec = PreExecHookFn,
                   preStart = PreStartFn, guard = GuardProgram](const ChatRequest& r) -> Result<std::unique_ptr<platform::Process>> {
    platform::Command cmd;
    if (build) cmd.Args = build(r);
    // Used whole: a program inside a folder with a blank in its name is one
    // program, never split.
    cmd.Program = r.Command.empty() ? program : r.Command;
    cmd.Dir = r.WorkDir;
    cmd.Env = platform::CurrentEnvironment();
    cmd.Env.push_back("FERNLATHE_CHILD=1");
    cmd.GuardProgram = guard;  // dies with the server
    cmd.Background = true;
    // What the agent starts (a daemon in a session of its own, say) stays
    // below the guard and ends with the run, or with the server.
    cmd.KeepDescendants = true;
    if (preExec) preExec(cmd, r);
    cmd.Stderr = platform::OutMode::Capture;
    cmd.CaptureLimit = kMaxStderrBytes;
    if (preStart) preStart(cmd, r);
    if (r.ScheduledExecution) platform::MarkScheduledRun(cmd);
    cmd.Stdout = platform::OutMode::Pipe;

    // Neither the prompt nor the argument list goes to the log files: the
    // prompt is the user's text (its length is enough to follow a run) and
    // an argument may carry an API key.
    log::Info("executing ai stream command", {{"backend", name},
                                              {"work_dir", r.WorkDir},
                                              {"session_id", r.SessionID},
                                              {"prompt_len", r.Prompt.size()},
                                              {"has_fork_context", !r.ForkContext.empty()},
                                              {"program", cmd.Program},
                                              {"arg_count", cmd.Args.size()}});
    if (log::Enabled(log::Level::Debug)) {
      std::string shown = r.Prompt.size() > 200 ? r.Prompt.substr(0, 200) + "..." : r.Prompt;
      log::Debug("ai stream prompt", {{"backend", name}, {"session_id", r.SessionID}, {"prompt", shown}});
    }
    auto started = platform::Process::Start(cmd);
    if (!started) return Err(fmt::format("{} stream: failed to start command: {}", name, started.error()));
    return std::move(*started);
  };

  auto started = start(req);
  if (!started) return StreamStart::Fail(started.error());

  auto run = std::make_shared<Run>();
  run->name = BackendName;
  run->req = req;
  run->start = std::move(start);
  run->newParser = NewParserFn;
  run->filter = FilterLineFn;
  run->reaper = Reaper;
  run->proc = std::move(*started);
  run->queue = NewEventQueue();
  run->ctx = ctx;
  run->wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (run->wakeFd < 0) {
    run->proc->KillGroup(SIGKILL);
    return StreamStart::Fail(fmt::format("{} stream: failed to create stdout pipe: {}", BackendName, std::strerror(errno)));
  }
  run->onCancel = KillOnCancel(ctx, run->proc.get(), run->wakeFd);

  EventQueuePtr q = run->queue;
  SpawnDetached(BackendName + " reader", [run] { readerTask(run); });
  return StreamStart{q, {}};
}

}  // namespace fl::ai
