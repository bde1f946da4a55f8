#include "model/config.h"
#include "ai/backends/codex/codex_runner.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <sstream>

#include <fmt/format.h>

#include "ai/backends/codex/codex.h"
#include "ai/backends/codex/codex_parser.h"
#include "ai/dialect_util.h"
#include "ai/runner.h"
#include "ai/tools.h"
#include "core/strings.h"
#include "core/workers.h"
#include "log/log.h"
#include "platform/process.h"

namespace fl::ai {

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// An error line of the transcript: "ERROR:" (the agent's own failures) or,
// before the transcript's first section, "Error:" (the program's start-up
// refusals, such as a missing login). Inside the transcript "Error:" is
// ordinary text (a command's output often holds it).
bool errorLine(std::string_view l, std::string_view* msg, bool beforeTranscript) {
  for (std::string_view p : {std::string_view("ERROR:"), std::string_view("Error:")}) {
    if (p == "Error:" && !beforeTranscript) continue;
    if (startsWith(l, p) && l.size() > p.size()) {
      *msg = l.substr(p.size());
      return true;
    }
  }
  return false;
}

bool containsNoCase(std::string_view s, std::string_view needle) {
  auto it = std::search(s.begin(), s.end(), needle.begin(), needle.end(),
                        [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return it != s.end();
}

// "Reconnecting... 2/5", "Retrying request": the program tries again itself.
bool isRetryNotice(std::string_view msg) { return containsNoCase(msg, "reconnecting") || containsNoCase(msg, "retrying"); }

// State of one resumed run's transcript.
class ResumeTranscript {
 public:
  ResumeTranscript(EventSink& out) : out_(out) {}

  // Returns false when the line ends the reading (an agent error).
  bool Line(const std::string& l) {
    std::string_view msg;
    if (errorLine(l, &msg, section_.empty())) {
      if (isRetryNotice(msg)) {
        // The program retries on its own ("Reconnecting... 1/5"): a notice,
        // not the end of the run.
        StreamEvent w = StreamEvent::Text(ev::Warning, dialect::TrimSpace(msg));
        w.Reason = std::string(reason::RequestFailed);
        out_.Send(std::move(w));
        return true;
      }
      // The error is the run's end: no `done` follows it. It is the
      // agent's failure to answer (a model call that failed for good, a
      // broken model stream, a refused start), so the turn fails with it.
      StreamEvent e = StreamEvent::Of(ev::Error);
      e.Error = std::string(msg);
      e.Reason = std::string(reason::RequestFailed);
      out_.Send(std::move(e));
      return false;
    }
    if (l == "user" || l == "codex") {
      completePending();
      section_ = l;
      return true;
    }
    if (l == "tokens used") {
      // The closing footer ("tokens used", then the count): the run's
      // bookkeeping, not part of the answer.
      completePending();
      section_ = "footer";
      return true;
    }
    if (l == "exec") {
      completePending();
      section_ = "exec";
      pending_ = false;
      return true;
    }
    if (section_ == "codex") {
      codexLine(l);
    } else if (section_ == "exec") {
      execLine(l);
    }
    return true;
  }

  void End() {
    completePending();
    if (thinking_ && !buffer_.empty()) sendThinking(buffer_);
  }

 private:
  void sendThinking(const std::string& t) { out_.Send(StreamEvent::Text(ev::Thinking, t)); }
  void sendContentTrimmed(std::string_view rest) {
    std::string t = dialect::TrimSpace(rest);
    if (!t.empty()) out_.Send(StreamEvent::Text(ev::Content, t + "\n"));
  }
  void flushBuffer() {
    if (!buffer_.empty()) sendThinking(buffer_);
    buffer_.clear();
  }

  void codexLine(const std::string& l) {
    static const std::string open = "<think>", close = "</think>";
    if (startsWith(l, open)) {
      // A second opening tag before a closing one starts over.
      buffer_.clear();
      std::string rest = l.substr(open.size());
      size_t pos = rest.find(close);
      if (pos != std::string::npos) {
        std::string before = rest.substr(0, pos);
        if (!before.empty()) sendThinking(before);
        sendContentTrimmed(std::string_view(rest).substr(pos + close.size()));
        thinking_ = false;
      } else {
        if (!rest.empty()) buffer_ = rest;
        thinking_ = true;
      }
      return;
    }
    if (startsWith(l, close)) {
      if (thinking_) flushBuffer();
      sendContentTrimmed(std::string_view(l).substr(close.size()));
      thinking_ = false;
      return;
    }
    if (thinking_) {
      size_t pos = l.find(close);
      if (pos != std::string::npos) {
        std::string before = l.substr(0, pos);
        if (!before.empty()) {
          if (!buffer_.empty()) buffer_ += '\n';
          buffer_ += before;
        }
        flushBuffer();
        sendContentTrimmed(std::string_view(l).substr(pos + close.size()));
        thinking_ = false;
      } else {
        if (!buffer_.empty()) buffer_ += '\n';
        buffer_ += l;
      }
      return;
    }
    if (!l.empty()) out_.Send(StreamEvent::Text(ev::Content, l + "\n"));
  }

  void execLine(const std::string& l) {
    if (!pending_) {
      std::string cmd = l;
      if (!cmd.empty() && cmd.back() == ':') cmd.pop_back();
      std::string id = fmt::format("exec-{}", execCounter_++);
      ToolCall t;
      t.Name = "Bash";
      t.ID = id;
      t.Input = execCommandJSON(cmd);
      StreamEvent e = StreamEvent::Of(ev::ToolUse);
      e.Tool = std::move(t);
      out_.Send(std::move(e));
      if (!cmd.empty()) {
        pending_ = true;
        pendingCmd_ = cmd;
        pendingID_ = id;
        output_.clear();
      }
      return;
    }
    if (!output_.empty()) {
      output_ += '\n';
      output_ += l;
    } else {
      output_ = l;
    }
  }

  // emitBashToolCall: the finished call of the pending command.
  void completePending() {
    if (section_ != "exec" || !pending_) return;
    ToolCall t;
    t.Name = "Bash";
    t.ID = pendingID_;
    t.Input = execCommandJSON(pendingCmd_);
    t.Done = true;
    t.Output = truncateToolOutput(output_);
    if (!t.Output.empty()) t.Status = "success";
    StreamEvent e = StreamEvent::Of(ev::ToolUse);
    e.Tool = std::move(t);
    out_.Send(std::move(e));
    pending_ = false;
    output_.clear();
  }

  EventSink& out_;
  std::string section_;
  int execCounter_ = 0;
  bool pending_ = false;
  std::string pendingCmd_, pendingID_, output_;
  bool thinking_ = false;
  std::string buffer_;
};

struct CodexRun {
  std::string sessionID;  // the resumed id, or the request's
  bool resume = false;
  std::shared_ptr<platform::Process> proc;
  EventQueuePtr queue;
  ContextPtr ctx;
  int wakeFd = -1;
  std::unique_ptr<CancelCallback> onCancel;

  ~CodexRun() {
    onCancel.reset();  // before the descriptor it writes to goes away
    if (wakeFd >= 0) ::close(wakeFd);
  }
};

void readCodexRun(const std::shared_ptr<CodexRun>& run) {
  EventSink out(run->queue, run->ctx);
  RawOutput raw;
  auto finish = [&] {
    if (raw.HasUnsent()) out.TrySend(rawEvent(raw.TakeUnsent()));
    run->queue->Close();
  };
  // The consumer stops reading at the run's end: the raw output goes ahead
  // of it, so a finished run always keeps its output.
  auto forward = [&](StreamEvent e) {
    if ((e.Type == ev::Done || e.Type == ev::Error) && raw.HasUnsent()) out.Send(rawEvent(raw.TakeUnsent()));
    out.Send(std::move(e));
  };

  int fd = run->resume ? run->proc->StderrFd() : run->proc->StdoutFd();
  LineReader reader(fd, run->wakeFd);

  if (run->resume) {
    NextLineFn next = [&](std::string& line, std::string& err) {
      auto st = reader.Next(line);
      if (st == LineReader::Status::Cancelled) return LineReader::Status::End;
      if (st == LineReader::Status::TooLong) err = fmt::format("line longer than {} bytes", kMaxLineBytes);
      if (st == LineReader::Status::ReadError) err = reader.ErrorText();
      return st;
    };
    readCodexResumeTranscript(next, out, raw);
    // Whatever follows an error line, or an unreadable line, is not parsed,
    // but the pipe is still emptied so the program never blocks writing.
    reader.Discard();
  } else {
    CodexStreamParser parser;
    EventQueuePtr staged = MakeQueue<StreamEvent>(1 << 16);
    EventSink stage(staged, run->ctx);
    std::string lastSession, line;
    // After the run's end the turn closes its context, which stops a
    // program that is still tidying up: that is no cancellation.
    auto cancelled = [&] {
      if (out.TerminalSent())
        log::Debug("codex stream: stopped after the run's end", {{"session_id", run->sessionID}});
      else
        log::Warn("codex stream: context cancelled", {{"session_id", run->sessionID}});
      finish();
    };
    for (;;) {
      auto st = reader.Next(line);
      if (st == LineReader::Status::End) break;
      if (st == LineReader::Status::Cancelled) {
        // The program was killed by the cancellation; its reaping is left to
        // the process object's background reaper.
        return cancelled();
      }
      if (st == LineReader::Status::TooLong || st == LineReader::Status::ReadError) {
        std::string why = st == LineReader::Status::TooLong ? fmt::format("line longer than {} bytes", kMaxLineBytes)
                                                            : reader.ErrorText();
        StreamEvent w = StreamEvent::Text(ev::Warning, fmt::format("AI output parse error: {}", why));
        w.Reason = std::string(reason::ParseError);
        out.Send(std::move(w));
        reader.Discard();
        break;
      }
      if (line.empty() || line[0] != '{') {
        log::Debug("codex stream: skipping non-JSON line", {{"line", line}});
        continue;
      }
      raw.Add(line);
      if (log::Enabled(log::Level::Debug))
        log::Debug("codex stream: raw line", {{"session_id", run->sessionID}, {"line", line}});
      parser.ParseLine(line, stage);
      std::string sid = parser.GetCapturedSessionID();
      if (!sid.empty() && sid != lastSession) {
        lastSession = sid;
        // The next turn resumes with this id: it waits for room rather than
        // being dropped, like the shared runner's capture.
        out.Send(StreamEvent::Text(ev::SessionCapture, sid));
      }
      while (auto e = staged->TryPop()) forward(std::move(*e));
      if (run->ctx->Done()) return cancelled();
    }
  }

  platform::ExitStatus status = run->proc->Wait();
  // A resumed run prints its transcript, and its refusals, on standard error.
  std::string stderrText = run->resume ? raw.Str() : run->proc->StderrText();
  if (!status.Success()) {
    if (run->ctx->Done()) {
      log::Warn("codex stream: command cancelled", {{"session_id", run->sessionID}, {"ctx_err", run->ctx->Reason()}});
      return finish();
    }
    log::Error("codex stream: command exited abnormally",
               {{"session_id", run->sessionID}, {"exit_error", status.String()}, {"stderr", lastLines(stderrText)}});
    // An agent error line already ended the turn; otherwise the warning,
    // and the queue closes without a clean `done`.
    if (!(run->resume && out.TerminalSent())) out.Send(abnormalExitEvent(stderrText));
  } else if (run->resume && !out.TerminalSent()) {
    // Only a resumed run that exited cleanly is complete.
    if (raw.HasUnsent()) out.Send(rawEvent(raw.TakeUnsent()));
    sendCodexResumeEnd(out, run->sessionID);
  }
  finish();
}

}  // namespace

bool parseCodexResumeOutput(const NextLineFn& next, EventSink& out, const std::string& sessionID, RawOutput& raw) {
  if (!readCodexResumeTranscript(next, out, raw)) return false;
  sendCodexResumeEnd(out, sessionID);
  return true;
}

void sendCodexResumeEnd(EventSink& out, const std::string& sessionID) {
  StreamEvent m = StreamEvent::Of(ev::Metadata);
  m.Meta = Metadata{};
  m.Meta->SessionID = sessionID;
  out.Send(std::move(m));
  out.Send(StreamEvent::Of(ev::Done));
}

bool readCodexResumeTranscript(const NextLineFn& next, EventSink& out, RawOutput& raw) {
  ResumeTranscript t(out);
  std::string line, err;
  std::string readError;
  for (;;) {
    auto st = next(line, err);
    if (st == LineReader::Status::End || st == LineReader::Status::Cancelled) break;
    if (st != LineReader::Status::Line) {
      readError = err.empty() ? "read error" : err;
      break;
    }
    if (!line.empty()) raw.Add(line);
    if (!t.Line(line)) return false;
  }
  t.End();
  if (!readError.empty()) {
    StreamEvent w = StreamEvent::Text(ev::Warning, fmt::format("resume output read error: {}", readError));
    w.Reason = std::string(reason::ParseError);
    out.Send(std::move(w));
  }
  return true;
}

StreamStart CodexBackend::ExecuteStream(const ContextPtr& ctxIn, const ChatRequest& reqIn) {
  ContextPtr ctx = ctxIn ? ctxIn : Context::Background();
  ChatRequest req = reqIn;
  if (!req.ForkContext.empty()) req.Prompt = req.ForkContext + req.Prompt;

  std::vector<std::string> words = SplitFields(req.Command);
  std::string program = words.empty() ? "codex" : words[0];

  bool resume = req.Resume && !req.SessionID.empty();
  if (resume && !dialect::IsSafeSessionID(req.SessionID)) {
    // The id is a positional argument: one that is not a plain id (or that
    // reads as an option) is never passed on.
    log::Warn("cli: refusing unsafe session id, starting fresh (codex)", {{"session_id", req.SessionID}});
    resume = false;
  } else if (resume) {
    log::Info("cli: resume (codex)", {{"session_id", req.SessionID}});
  } else if (req.Resume) {
    log::Warn("cli: resume requested but no session_id, starting fresh (codex, context amnesia)");
  }

  platform::Command cmd;
  cmd.Program = program;
  cmd.Args.push_back("exec");
  cmd.Args.insert(cmd.Args.end(), words.size() > 1 ? words.begin() + 1 : words.end(), words.end());
  std::vector<std::string> modeArgs = resume ? buildCodexResumeArgs(req.SessionID, req) : buildCodexStreamArgs(req);
  cmd.Args.insert(cmd.Args.end(), modeArgs.begin(), modeArgs.end());
  cmd.Dir = req.WorkDir;
  // Codex children are not marked as the server's children.
  cmd.Env = platform::CurrentEnvironment();
  cmd.GuardProgram = guardProgram_;  // dies with the server
  cmd.Background = true;
  cmd.KeepDescendants = true;  // what it starts ends with it
  if (req.ScheduledExecution) platform::MarkScheduledRun(cmd);
  if (resume) {
    cmd.Stdout = platform::OutMode::Null;
    cmd.Stderr = platform::OutMode::Pipe;
  } else {
    cmd.Stdout = platform::OutMode::Pipe;
    cmd.Stderr = platform::OutMode::Capture;
    cmd.CaptureLimit = kMaxStderrBytes;
  }

  // As with the shared runner, the prompt and the argument list stay out of
  // the log files: only their sizes are recorded.
  log::Info("executing ai stream command", {{"backend", "codex"},
                                            {"work_dir", req.WorkDir},
                                            {"session_id", req.SessionID},
                                            {"prompt_len", req.Prompt.size()},
                                            {"resume", req.Resume},
                                            {"program", program},
                                            {"arg_count", cmd.Args.size()}});

  auto started = platform::Process::Start(cmd);
  if (!started) return StreamStart::Fail(fmt::format("codex stream: failed to start command: {}", started.error()));
  std::shared_ptr<platform::Process> proc = std::move(*started);

  auto run = std::make_shared<CodexRun>();
  run->sessionID = req.SessionID;
  run->resume = resume;
  run->proc = proc;
  run->queue = NewEventQueue();
  run->ctx = ctx;
  run->wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (run->wakeFd < 0) {
    proc->KillGroup(SIGKILL);
    return StreamStart::Fail(fmt::format("codex stream: failed to create stdout pipe: {}", std::strerror(errno)));
  }
  run->onCancel = KillOnCancel(ctx, proc.get(), run->wakeFd);

  EventQueuePtr q = run->queue;
  SpawnDetached("codex reader", [run] { readCodexRun(run); });
  return StreamStart{q, {}};
}

AIBackendPtr newCodexBackend(const BackendDeps& deps) { return std::make_shared<CodexBackend>(deps.guardProgram); }

}  // namespace fl::ai
