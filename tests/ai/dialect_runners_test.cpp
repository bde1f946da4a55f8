// The codex and vecli runners, and every dialect kind end to end through the
// backend factory with the fake dialect program in place of the agent.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "ai/autoresume.h"
#include "ai/backends/codex/codex_runner.h"
#include "ai/backends/kinds.h"
#include "ai/backends/vecli/vecli_runner.h"
#include "ai/factory.h"
#include "ai_test_util.h"
#include "dialect_test_util.h"
#include "model/config.h"

namespace fl::ai {
namespace {

namespace fs = std::filesystem;
using dialect_test::Canon;
using testutil::Drain;
using testutil::Types;

// Goes into ChatRequest::Command. The runners split that text at blanks, so tests can append
// further command words to this path.
std::string FakeDialects() { return std::string(FL_FAKES_DIR) + "/fake_dialects.py"; }

// ---- resume transcript ------------------------------------------------------------------

struct TranscriptRun {
  // In Canon's one-line text form, so a row can be compared as plain strings.
  std::vector<std::string> events;
  // What the parser returned: false when an error line ended the transcript, in which case neither
  // metadata nor done is queued.
  bool completed = true;
  std::string raw;
};

// Runs the resume parser on lines held in memory, without a process. Everything happens on one
// thread and the queue is read only after the parser returns, so keep a row's events well below
// the queue's room. last is the status reported once the lines run out; anything but End plays a
// read failure.
TranscriptRun Transcript(const std::vector<std::string>& lines, LineReader::Status last = LineReader::Status::End) {
  auto q = NewEventQueue();
  EventSink sink(q, Context::Background());
  size_t i = 0;
  // Keeps its place in i, captured by reference; after the final line it answers with last on each
  // further call.
  NextLineFn next = [&](std::string& line, std::string& err) {
    if (i < lines.size()) {
      line = lines[i++];
      return LineReader::Status::Line;
    }
    // The parser copies this text into its warning, where the read error test looks for it.
    if (last != LineReader::Status::End) err = "line too long";
    return last;
  };
  RawOutput raw;
  TranscriptRun r;
  // The session id passed here comes back in the closing metadata, which is why the expected rows
  // name thr-9.
  r.completed = parseCodexResumeOutput(next, sink, "thr-9", raw);
  r.raw = raw.Str();
  std::vector<StreamEvent> evs;
  while (auto e = q->TryPop()) evs.push_back(std::move(*e));
  r.events = Canon(evs);
  return r;
}

TEST(DialectCodexResume, Transcripts) {
  // A completed transcript ends with this metadata and then done. The rows that expect completed
  // to be false end at their error instead.
  const std::string meta = R"(metadata {"sessionId":"thr-9"})";
  struct Row {
    std::string name;
    std::vector<std::string> lines;
    std::vector<std::string> want;
    bool completed = true;
  };
  // A line reading just codex or exec opens a section. After exec comes the command, minus a
  // trailing colon, and then its output: "ls -la:" followed by two lines gives a start event and a
  // finish event with both lines joined. Commands are numbered from exec-0. status=success says
  // only that output was seen, as the failing "cat x" row shows; without output it stays empty.
  // Answer lines become one content event each, while a think block is gathered into a single
  // event.
  std::vector<Row> rows = {
      {"thinking, answer, one command, closing line",
       {"user", "please list", "codex", "<think>", "first thought", "second thought", "</think>", "The answer.", "exec",
        "ls -la:", "a.txt", "b.txt", "codex", "Closing."},
       {R"(thinking "first thought\nsecond thought")", R"(content "The answer.\n")",
        R"(tool_use name=Bash id=exec-0 input={"command":"ls -la"} out="" status= done=0)",
        R"(tool_use name=Bash id=exec-0 input={"command":"ls -la"} out="a.txt\nb.txt" status=success done=1)",
        R"(content "Closing.\n")", meta, "done"}},
      {"two exec blocks; a command without output",
       {"exec", "make:", "exec", "true", "", "codex", ""},
       {R"(tool_use name=Bash id=exec-0 input={"command":"make"} out="" status= done=0)",
        R"(tool_use name=Bash id=exec-0 input={"command":"make"} out="" status= done=1)",
        R"(tool_use name=Bash id=exec-1 input={"command":"true"} out="" status= done=0)",
        R"(tool_use name=Bash id=exec-1 input={"command":"true"} out="" status= done=1)", meta, "done"}},
      {"empty line after the header is an empty command; the next line is the next command",
       {"exec", "", "pwd", "", "/home"},
       {R"(tool_use name=Bash id=exec-0 input={"command":""} out="" status= done=0)",
        R"(tool_use name=Bash id=exec-1 input={"command":"pwd"} out="" status= done=0)",
        R"(tool_use name=Bash id=exec-1 input={"command":"pwd"} out="/home" status=success done=1)", meta, "done"}},
      {"an agent error ends the transcript; the error is the end (no done)",
       {"user", "p", "ERROR: model overloaded", "codex", "more"},
       {R"(error " model overloaded" reason=request_failed)"},
       false},
      {"the program's own refusal (\"Error:\") ends it too",
       {"Error: Not logged in. Run `codex login` or set CODEX_API_KEY.", "codex", "more"},
       {"error \" Not logged in. Run `codex login` or set CODEX_API_KEY.\" reason=request_failed"},
       false},
      {"inside the transcript \"Error:\" is a command's output, not the end",
       {"exec", "cat x:", "Error: no such file", "codex", "Done."},
       {R"(tool_use name=Bash id=exec-0 input={"command":"cat x"} out="" status= done=0)",
        R"(tool_use name=Bash id=exec-0 input={"command":"cat x"} out="Error: no such file" status=success done=1)",
        R"(content "Done.\n")", meta, "done"}},
      {"a retry notice is a warning and the transcript goes on",
       {"ERROR: Reconnecting... 1/5", "codex", "Fine."},
       {R"(warning "Reconnecting... 1/5" reason=request_failed)", R"(content "Fine.\n")", meta, "done"}},
      {"codex's closing footer (\"tokens used\" and the count) is not answer text",
       {"codex", "The answer.", "tokens used", "1,234"},
       {R"(content "The answer.\n")", meta, "done"}},
      {"a bare ERROR: line is ordinary text",
       {"codex", "ERROR:"}, {R"(content "ERROR:\n")", meta, "done"}},
      {"a second opening tag loses the first block",
       {"codex", "<think>lost", "<think>kept", "more</think>  after  "},
       {R"(thinking "kept\nmore")", R"(content "after\n")", meta, "done"}},
      {"one-line think block; closing tag line without a block",
       {"codex", "<think>quick</think> reply", "</think> tail"},
       {R"(thinking "quick")", R"(content "reply\n")", R"(content "tail\n")", meta, "done"}},
      {"thinking still open at the end is sent",
       {"codex", "<think>a", "", "b"}, {R"(thinking "a\n\nb")", meta, "done"}},
      {"lines outside the codex and exec sections are ignored",
       {"preamble", "user", "hello", "codex", "line one", "", "line two"},
       {R"(content "line one\n")", R"(content "line two\n")", meta, "done"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = Transcript(r.lines);
    EXPECT_EQ(got.events, r.want);
    EXPECT_EQ(got.completed, r.completed);
  }
}

TEST(DialectCodexResume, ReadErrorIsReportedBeforeTheEnd) {
  // The block is still open when reading fails, so three things are fixed here: the half thought
  // is sent first, the warning follows it, and metadata and done still close the run.
  auto got = Transcript({"codex", "<think>half"}, LineReader::Status::TooLong);
  EXPECT_EQ(got.events, (std::vector<std::string>{R"(thinking "half")",
                                                  R"(warning "resume output read error: line too long" reason=parse_error)",
                                                  R"(metadata {"sessionId":"thr-9"})", "done"}));
  // Raw output keeps the section header and the tag that the parser strips from events, with a
  // line break between lines and none after the last.
  EXPECT_EQ(got.raw, "codex\n<think>half");
}

// ---- end to end through the factory --------------------------------------------------------

class DialectEndToEnd : public ::testing::Test {
 protected:
  // Kinds must be registered before NewBackend can find them. This runs ahead of each test, so
  // registration has to bear being repeated within one process.
  void SetUp() override {
    RegisterBuiltinKinds();
    deps_.dataDir = dataDir();
  }
  // Only names the folder; nothing here creates it. The vecli runner makes its vecli-summary
  // folder below it.
  std::string dataDir() const { return (tmp.path() / "data").string(); }

  // The prompt doubles as the switch for the fake program: "variant:..." picks a scripted
  // behaviour, other text gets the plain run. WorkDir is the temporary folder because the fake
  // leaves its record there, where Record() looks for it.
  ChatRequest Req(std::string prompt = "go") const {
    ChatRequest r;
    r.Prompt = std::move(prompt);
    r.WorkDir = tmp.str();
    r.Command = FakeDialects();
    return r;
  }

  // Starts a run and collects its events. A function that returns a value cannot use ASSERT, so a
  // failure is noted with EXPECT and an empty list returned; the caller's comparison then fails
  // too. The backend stays alive until the events are drained.
  std::vector<StreamEvent> Run(const std::string& kind, const ChatRequest& req,
                               const ContextPtr& ctx = Context::Background()) {
    auto b = NewBackend(kind, deps_);
    EXPECT_TRUE(b.ok()) << b.error();
    if (!b.ok()) return {};
    auto s = (*b)->ExecuteStream(ctx, req);
    EXPECT_TRUE(s.ok()) << s.Error;
    if (!s.ok()) return {};
    return Drain(s.Events);
  }

  // What the fake saw of its start: argv, env, cwd and, for kinds that write to standard input,
  // the message. Read it only after the run, since parse throws on missing or half-written text. A
  // later run in the same test replaces it.
  nlohmann::json Record() const { return nlohmann::json::parse(fl::test::ReadFile(tmp.path() / "fake-record.json")); }
  std::vector<std::string> Argv() const {
    auto argv = Record()["argv"].get<std::vector<std::string>>();
    argv.erase(argv.begin());  // the program itself
    return argv;
  }

  // Every event but the raw output, canonical.
  static std::vector<std::string> Answer(const std::vector<StreamEvent>& evs) {
    // Raw output is left out because its text repeats the whole run; the tests that care check its
    // place and content on the unfiltered events.
    std::vector<std::string> out;
    for (const auto& e : evs)
      if (e.Type != ev::RawOutput) out.push_back(Canon(e));
    return out;
  }

  fl::test::TempDir tmp;
  BackendDeps deps_;
};

TEST_F(DialectEndToEnd, CodexNewRun) {
  auto b = NewBackend("codex");
  ASSERT_TRUE(b.ok());
  // A null cast shows that the factory handed out the codex runner without the auto-resume
  // wrapper.
  EXPECT_EQ(dynamic_cast<AutoResumeBackend*>(b->get()), nullptr);
  EXPECT_EQ((*b)->Name(), "codex");

  auto evs = Run("codex", Req());
  EXPECT_EQ(Answer(evs), (std::vector<std::string>{
                             R"(session_capture "thr-123")", R"(thinking "weighing options")",
                             R"(content "Intro.\n\nAnswer one.")",
                             R"(tool_use name=Bash id=c1 input={"command":"echo hi"} out="" status= done=0)",
                             R"(tool_use name=Bash id=c1 input={"command":"echo hi"} out="hi\n" status=success done=1)",
                             R"(metadata {"inputTokens":10,"outputTokens":5,"sessionId":"thr-123"})", "done"}));
  // The whole output goes ahead of the run's end (the consumer stops
  // reading there), once.
  ASSERT_GE(evs.size(), 2u);
  // Answer() drops this event, so its number and place are checked on the full list: exactly one,
  // directly before done.
  EXPECT_EQ(testutil::Count(evs, ev::RawOutput), 1u);
  const StreamEvent& raw = evs[evs.size() - 2];
  EXPECT_EQ(raw.Type, ev::RawOutput);
  // The line breaks show that the event holds the run's lines together and not just the last one.
  EXPECT_EQ(std::count(raw.RawOutput.begin(), raw.RawOutput.end(), '\n'), 5);
  // The "--" ends the options, so a prompt that starts with a dash is still taken as the prompt.
  EXPECT_EQ(Argv(), (std::vector<std::string>{"exec", "--json", "--dangerously-bypass-approvals-and-sandbox", "-C",
                                              tmp.str(), "--skip-git-repo-check", "--", "go"}));
  auto env = Record()["env"];
  // The child mark is something the vecli runner sets, and the scheduled mark needs
  // ScheduledExecution on the request; this run has neither.
  EXPECT_FALSE(env.contains("FERNLATHE_CHILD"));
  EXPECT_FALSE(env.contains("FERNLATHE_SCHEDULED"));
  EXPECT_EQ(Record()["cwd"], tmp.str());
}

TEST_F(DialectEndToEnd, CodexResumedRunReadsTheTranscript) {
  ChatRequest r = Req("next step");
  r.Resume = true;
  r.SessionID = "thr-123";
  r.Model = "gpt-5";
  r.ThinkingEffort = "high";
  r.ScheduledExecution = true;
  // A resumed run is started without --json and its plain text goes through the transcript parser.
  // That is why the command is called exec-0 here and not c1, and why no session_capture appears:
  // the id came with the request.
  auto evs = Run("codex", r);
  EXPECT_EQ(Answer(evs),
            (std::vector<std::string>{
                R"(thinking "planning the change\nchecking files")", R"(content "Here is the plan.\n")",
                R"(tool_use name=Bash id=exec-0 input={"command":"ls -la"} out="" status= done=0)",
                R"(tool_use name=Bash id=exec-0 input={"command":"ls -la"} out="file-a\nfile-b" status=success done=1)",
                R"(content "All done.\n")", R"(metadata {"sessionId":"thr-123"})", "done"}));
  ASSERT_GE(evs.size(), 3u);
  EXPECT_EQ(testutil::Count(evs, ev::RawOutput), 1u);
  // Here metadata and done are sent together at the close, so the raw output sits third from the
  // end, one place earlier than in a new run.
  EXPECT_EQ(evs[evs.size() - 3].Type, ev::RawOutput);
  // Arguments the program accepts: no configuration field it does not know,
  // and the git check skipped (the working folder is no repository).
  EXPECT_EQ(Argv(), (std::vector<std::string>{"exec", "--skip-git-repo-check", "resume", "-c",
                                              R"(sandbox_mode="danger-full-access")", "-c", R"(model="gpt-5")", "-c",
                                              "model_reasoning_effort=high", "thr-123", "--", "next step"}));
  // ScheduledExecution reaches the program as an environment variable, not as an argument.
  EXPECT_EQ(Record()["env"]["FERNLATHE_SCHEDULED"], "1");
}

TEST_F(DialectEndToEnd, CodexFailuresAddTheExitWarning) {
  struct Row {
    std::string name;
    bool resume;
    std::vector<std::string> want;
  };
  // The two modes end differently. A new run reports the failed turn, then done, and the abnormal
  // exit is added after done. On a resumed run the error is itself the last event, so the non-zero
  // exit adds no second report.
  std::vector<Row> rows = {
      {"new run: failed turn, exit 2", false,
       {R"(session_capture "thr-123")", R"(error "quota exceeded" reason=request_failed)", "done",
        R"(warning "AI backend exited abnormally" reason=backend_exit)"}},
      {"resumed run: error line, exit 1: the error is the end", true,
       {R"(error " model overloaded" reason=request_failed)"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The fake has a separate failing script for each mode: "error" prints a transcript line,
    // "fail" a failed turn.
    ChatRequest r = Req("variant:" + std::string(row.resume ? "error" : "fail"));
    r.Resume = row.resume;
    r.SessionID = row.resume ? "thr-123" : "";
    EXPECT_EQ(Answer(Run("codex", r)), row.want);
  }
}

TEST_F(DialectEndToEnd, CodexFailingProgramShowsItsReasonAndEnds) {
  const std::string notLoggedIn = "Error: Not logged in. Run `codex login` or set CODEX_API_KEY.";
  struct Row {
    std::string name;
    std::string variant;
    bool resume;
    std::vector<std::string> want;
  };
  // The same refusal takes two ways. A new run expects JSON, so the text shows up only as the tail
  // of the exit warning, behind a line break. A follow-up turn reads it as a transcript line, and
  // the "Error:" prefix turns it into the final error. Canon prints texts quoted and escaped,
  // hence the doubled backslash in the expected string. The blank after the colon stays in error
  // texts but is trimmed from retry notices.
  std::vector<Row> rows = {
      {"not logged in, new run: the stderr reaches the exit warning", "logged-out", false,
       {"warning \"AI backend exited abnormally\\n" + notLoggedIn + "\" reason=backend_exit"}},
      {"not logged in, follow-up turn", "logged-out", true,
       {"error \" Not logged in. Run `codex login` or set CODEX_API_KEY.\" reason=request_failed"}},
      // codex 0.177.3 on a follow-up turn whose model calls fail: one retry
      // notice, then the failure itself, exit 1. The turn fails with it.
      {"a model failure on a follow-up turn ends it as failed", "overload", true,
       {R"(warning "Reconnecting... 1/1" reason=request_failed)",
        R"(error " We're currently experiencing high demand, which may cause temporary errors." reason=request_failed)"}},
      {"an error item inside the turn is a warning", "item-error", false,
       {R"(session_capture "thr-123")", R"(warning "model gpt-x is not available" reason=request_failed)",
        R"(thinking "weighing options")", R"(content "Intro.\n\nAnswer one.")",
        R"(tool_use name=Bash id=c1 input={"command":"echo hi"} out="" status= done=0)",
        R"(tool_use name=Bash id=c1 input={"command":"echo hi"} out="hi\n" status=success done=1)",
        R"(metadata {"inputTokens":10,"outputTokens":5,"sessionId":"thr-123"})", "done"}},
      {"a retry notice on a follow-up turn is a warning", "retry", true,
       {R"(warning "Reconnecting... 1/5" reason=request_failed)", R"(thinking "planning the change\nchecking files")",
        R"(content "Here is the plan.\n")",
        R"(tool_use name=Bash id=exec-0 input={"command":"ls -la"} out="" status= done=0)",
        R"(tool_use name=Bash id=exec-0 input={"command":"ls -la"} out="file-a\nfile-b" status=success done=1)",
        R"(content "All done.\n")", R"(metadata {"sessionId":"thr-123"})", "done"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ChatRequest r = Req("variant:" + row.variant);
    r.Resume = row.resume;
    r.SessionID = row.resume ? "thr-123" : "";
    EXPECT_EQ(Answer(Run("codex", r)), row.want);
  }
}

TEST_F(DialectEndToEnd, CodexRefusedArgumentsEndAsAnErrorNeverAsDone) {
  // A program that refuses its arguments on a follow-up turn (here: the
  // command words add a configuration field it does not know) must not
  // look like an empty answer.
  ChatRequest r = Req("next");
  // Words after the program in Command are passed on as arguments, which gets the unknown field
  // onto the command line.
  r.Command = FakeDialects() + " -c sandbox_permissions=[]";
  r.Resume = true;
  r.SessionID = "thr-123";
  auto evs = Run("codex", r);
  EXPECT_EQ(testutil::Count(evs, ev::Done), 0u);
  // No done would also be true of a run that sent nothing, so the answer must hold something as
  // well.
  ASSERT_FALSE(Answer(evs).empty());
  EXPECT_EQ(Answer(evs), (std::vector<std::string>{
                             "error \" unknown configuration field `sandbox_permissions` for -c/--config\" "
                             "reason=request_failed"}));
}

TEST_F(DialectEndToEnd, CodexCommandWordsAndUnsafeResumeID) {
  struct Row {
    std::string name;
    std::string sessionID;
  };
  // Three shapes that IsSafeSessionID refuses. The first could be read as an option, the second as
  // a path.
  for (const Row& row : std::vector<Row>{{"option-like id", "--help"}, {"path-like id", "../x"}, {"id with a blank", "a b"}}) {
    SCOPED_TRACE(row.name);
    ChatRequest r = Req();
    // Runs of blanks and the trailing blank must not yield empty arguments. The extra words land
    // after exec and before the runner's own options.
    r.Command = FakeDialects() + "  --profile   work ";
    r.Resume = true;
    r.SessionID = row.sessionID;
    auto evs = Run("codex", r);
    // Started fresh: the id never reaches the command line.
    EXPECT_EQ(Argv(), (std::vector<std::string>{"exec", "--profile", "work", "--json",
                                                "--dangerously-bypass-approvals-and-sandbox", "-C", tmp.str(),
                                                "--skip-git-repo-check", "--", "go"}));
    EXPECT_EQ(testutil::Count(evs, ev::Done), 1u);
  }
}

TEST_F(DialectEndToEnd, CodexCancelledRunClosesWithoutExitWarning) {
  auto ctx = Context::WithCancel(Context::Background());
  auto b = NewBackend("codex");
  // This variant prints its first lines and then sleeps, so only the cancel can end the run soon.
  auto s = (*b)->ExecuteStream(ctx, Req("variant:hang"));
  ASSERT_TRUE(s.ok()) << s.Error;
  StreamEvent first;
  // Waiting for the first event proves that the program is up and has been read from before the
  // cancel. The time limit turns a fake that never starts into a failure instead of a hang.
  ASSERT_EQ(s.Events->PopFor(first, std::chrono::seconds(60)), PopResult::Ok);
  EXPECT_EQ(Canon(first), R"(session_capture "thr-123")");
  ctx->Cancel();
  auto rest = Drain(s.Events);
  // The queue closes although the program slept on: no exit warning, no
  // done, and the lines read so far as the raw output (the second line may
  // or may not have been read before the cancel).
  EXPECT_EQ(Types(rest), (std::vector<std::string>{"raw_output"}));
  if (!rest.empty()) {
    // rfind with position 0 tests for a prefix. Only the first line is certain to be in the raw
    // output.
    EXPECT_EQ(rest[0].RawOutput.rfind(R"({"type":"thread.started","thread_id":"thr-123"})", 0), 0u);
  }
}

TEST_F(DialectEndToEnd, CodexProgramMissing) {
  ChatRequest r = Req();
  r.Command = (tmp.path() / "no-such-codex").string();
  auto b = NewBackend("codex");
  // A program that cannot be started is reported by ExecuteStream itself, not by an event in the
  // queue.
  auto s = (*b)->ExecuteStream(Context::Background(), r);
  EXPECT_FALSE(s.ok());
  // Only the prefix is compared, because the reason after it comes from the system.
  EXPECT_EQ(s.Error.rfind("codex stream: failed to start command: ", 0), 0u) << s.Error;
}

TEST_F(DialectEndToEnd, VeCLISummaryBecomesMetadataAndIsRemoved) {
  ChatRequest r = Req();
  r.Model = "ve-pro";
  // Resume without a session id: vecli is started like a new run and gets a generated id for its
  // summary file.
  r.Resume = true;
  r.SessionID = "";
  r.SystemPrompt = "Be brief.";
  auto b = NewBackend("vecli", deps_);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(dynamic_cast<AutoResumeBackend*>(b->get()), nullptr);
  // The cast reaches the runner only because no wrapper sits around it; it is needed for
  // Summaries() at the end of the test.
  auto* ve = dynamic_cast<VeCLIBackend*>(b->get());
  ASSERT_NE(ve, nullptr);
  auto s = (*b)->ExecuteStream(Context::Background(), r);
  ASSERT_TRUE(s.ok()) << s.Error;
  auto evs = Drain(s.Events);
  // The text comes from the program's output, the metadata from the summary file read after it. So
  // metadata follows the last content and comes before done.
  EXPECT_EQ(Answer(evs), (std::vector<std::string>{
                             R"(content "First paragraph.\n")", R"(content "Second paragraph.\n")",
                             R"(metadata {"durationMs":900,"inputTokens":120,"model":"ve-pro","outputTokens":45,"stopReason":"stop"})",
                             "done"}));

  auto argv = Argv();
  // A resumed request still runs fresh: the system prompt goes in front.
  ASSERT_GE(argv.size(), 7u);
  EXPECT_EQ(argv[0], "--yolo");
  // Prompt and option form one argument joined by "=", so a text that starts with a dash cannot be
  // taken for another option.
  EXPECT_EQ(argv[1], "--prompt=[System Instructions: Be brief.]\n\ngo");
  std::string summary = argv.back();
  EXPECT_EQ(argv[argv.size() - 2], "--session-summary");
  fs::path dir = fs::path(dataDir()) / "vecli-summary";
  EXPECT_EQ(fs::path(summary).parent_path(), dir);
  std::string id = fs::path(summary).stem().string();
  // The prefix takes 6 of the 42 characters, which leaves 36 for the part generated for the run.
  EXPECT_EQ(id.size(), 42u);
  EXPECT_EQ(id.rfind("vecli-", 0), 0u);
  EXPECT_EQ(fs::path(summary).extension(), ".json");
  // The file is gone by the time the queue has been drained: its content has already become the
  // metadata event.
  EXPECT_FALSE(fs::exists(summary));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits; what is left must give access to the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The entry kept for the run is dropped with the file, so a long-lived backend does not gather
  // entries.
  EXPECT_EQ(ve->Summaries()->Size(), 0u);
  EXPECT_EQ(Record()["env"]["FERNLATHE_CHILD"], "1");
}

TEST_F(DialectEndToEnd, VeCLIWithoutSummaryStillEnds) {
  ChatRequest r = Req("variant:no-summary");
  // An id of letters, digits, dashes and underscores passes the check and becomes the file's name
  // unchanged.
  r.SessionID = "vecli-fixed_1";
  auto evs = Run("vecli", r);
  // Without a summary there is no metadata event, but the run still ends with done and no warning.
  EXPECT_EQ(Answer(evs), (std::vector<std::string>{R"(content "First paragraph.\n")",
                                                   R"(content "Second paragraph.\n")", "done"}));
  EXPECT_EQ(Argv().back(), (fs::path(dataDir()) / "vecli-summary" / "vecli-fixed_1.json").string());
  // is_empty throws when the folder is missing, so this also shows that the folder was made.
  EXPECT_TRUE(fs::is_empty(fs::path(dataDir()) / "vecli-summary"));
}

TEST_F(DialectEndToEnd, VeCLIUnsafeSessionIDNeverNamesTheFile) {
  ChatRequest r = Req();
  // Joined to data/vecli-summary, the two steps up would lead to escape.json directly in the
  // temporary folder, which is the path checked below.
  r.SessionID = "../../escape";
  auto evs = Run("vecli", r);
  std::string summary = Argv().back();
  EXPECT_EQ(fs::path(summary).parent_path(), fs::path(dataDir()) / "vecli-summary");
  // The refused id is replaced by a generated one with the usual prefix, and the run goes on to
  // deliver its metadata.
  EXPECT_EQ(fs::path(summary).filename().string().rfind("vecli-", 0), 0u);
  EXPECT_FALSE(fs::exists(tmp.path() / "escape.json"));
  EXPECT_EQ(testutil::Count(evs, ev::Metadata), 1u);
}

TEST_F(DialectEndToEnd, VeCLICancelledRunEndsWithDoneAndNoFile) {
  auto ctx = Context::WithCancel(Context::Background());
  auto b = NewBackend("vecli", deps_);
  auto s = (*b)->ExecuteStream(ctx, Req("variant:hang"));
  ASSERT_TRUE(s.ok());
  // The program has printed its text and written its summary once the first
  // event is there... wait for the summary file, then cancel.
  std::vector<StreamEvent> evs;
  StreamEvent e;
  ASSERT_EQ(s.Events->PopFor(e, std::chrono::seconds(60)), PopResult::Ok);
  evs.push_back(e);
  fs::path dir = fs::path(dataDir()) / "vecli-summary";
  // Polls for at most 30 seconds (600 times 50 ms). exists is asked first because is_empty throws
  // on a missing folder.
  for (int i = 0; i < 600 && (!fs::exists(dir) || fs::is_empty(dir)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The file must be there before the cancel; otherwise the check for an empty folder at the end
  // would prove nothing.
  ASSERT_FALSE(fs::is_empty(dir));
  ctx->Cancel();
  auto rest = Drain(s.Events);
  evs.insert(evs.end(), rest.begin(), rest.end());
  // The summary was written, yet a cancelled run does not report it.
  EXPECT_EQ(testutil::Count(evs, ev::Metadata), 0u);
  ASSERT_FALSE(evs.empty());
  // Unlike codex, whose cancelled run closes without done, vecli closes its run with one.
  EXPECT_EQ(evs.back().Type, ev::Done);
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(DialectEndToEnd, VeCLIFullQueueLosesNoTextAndKeepsTheEnd) {
  auto b = NewBackend("vecli", deps_);
  auto s = (*b)->ExecuteStream(Context::Background(), Req("variant:many"));
  ASSERT_TRUE(s.ok());
  // Nobody reads while the program prints three times the queue's room.
  fs::path marker = tmp.path() / "fake-finished";
  // Waits up to 60 seconds (1200 times 50 ms) for the fake's own sign that it has finished. It can
  // get there only if the runner keeps reading its output while nobody takes events.
  for (int i = 0; i < 1200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(fs::exists(marker));
  // Gives the runner a moment to take in the last output and the exit while the queue is still
  // unread.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto evs = Drain(s.Events);
  EXPECT_EQ(testutil::Count(evs, ev::Content), 1500u);
  // The oldest line is the one a queue that drops from the front would lose first.
  EXPECT_EQ(evs[0].Content, "line 0\n");
  EXPECT_EQ(testutil::Count(evs, ev::Metadata), 1u);
  ASSERT_FALSE(evs.empty());
  EXPECT_EQ(evs.back().Type, ev::Done);
}

TEST_F(DialectEndToEnd, VeCLIStartFailureLeavesNoEntry) {
  // Built directly rather than through the factory, which gives Summaries() without a cast.
  VeCLIBackend b(vecliSummaryDir(dataDir()));
  ChatRequest r = Req();
  r.Command = (tmp.path() / "no-such-vecli").string();
  auto s = b.ExecuteStream(Context::Background(), r);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.Error.rfind("vecli stream: failed to start command: ", 0), 0u) << s.Error;
  // A run that never started has no end that could clear its entry, so the failed start has to
  // take it back.
  EXPECT_EQ(b.Summaries()->Size(), 0u);
}

TEST_F(DialectEndToEnd, PiDoneComesFromItsEndEvent) {
  auto b = NewBackend("pi");
  ASSERT_TRUE(b.ok());
  EXPECT_NE(dynamic_cast<AutoResumeBackend*>(b->get()), nullptr);
  auto evs = Run("pi", Req());
  // Here the call and its result are separate events joined by the id t1: the tool_use is already
  // complete (done=1) and the output follows in a tool_result. Codex instead sends tool_use twice
  // under one id.
  EXPECT_EQ(Answer(evs), (std::vector<std::string>{
                             R"(session_capture "pi-sess-9")", R"(thinking "hmm")", "thinking_done",
                             R"(content "Reading.")",
                             R"(tool_use name=Read id=t1 input={"file_path":"a.txt"} out="" status= done=1)",
                             R"(tool_result name= id=t1 input= out="contents" status=success done=0)",
                             R"(metadata {"costUsd":0.002,"inputTokens":30,"outputTokens":7,"stopReason":"stop"})",
                             "done"}));
  // pi 0.73.1 refuses "--" and takes the message from standard input.
  EXPECT_EQ(Record()["message"], "go");
  auto argv = Argv();
  // Both the separator and the prompt must be absent from the arguments.
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--"), argv.end());
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "go"), argv.end());
}

// pi 0.73.1 retries a failed model call itself: the run goes on to the
// retry's answer, and the retry is shown as a warning.
TEST_F(DialectEndToEnd, PiRetryKeepsTheRunGoing) {
  auto evs = Run("pi", Req("variant:retry"));
  // The failed call leaves its own metadata with stopReason error. That must not be taken for the
  // end of the run, since the retry's answer and a second metadata event follow it.
  EXPECT_EQ(Answer(evs),
            (std::vector<std::string>{
                R"(session_capture "pi-sess-9")", R"(metadata {"stopReason":"error"})",
                R"x(warning "The model call failed (500 fake transient failure 500); retrying (attempt 1 of 3)" reason=request_failed)x",
                R"(content "Recovered.")", R"(metadata {"costUsd":0.001,"inputTokens":20,"outputTokens":3,"stopReason":"stop"})",
                "done"}));
}

// pi 0.73.1 when every model call fails: it retries three times, ends with
// auto_retry_end without success and exits 0. The turn ends as an error
// with the model's reason, never as a finished answer.
TEST_F(DialectEndToEnd, PiFailedModelCallsEndAsAnError) {
  auto evs = Run("pi", Req("variant:fail"));
  std::vector<std::string> want = {R"(session_capture "pi-sess-9")", R"(metadata {"stopReason":"error"})"};
  // Four calls fail, the first and three retries. The first one's metadata is already in the list;
  // the loop adds a warning and another metadata for each retry.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    want.push_back("warning \"The model call failed (500 fake upstream failure 500); retrying (attempt " +
                   std::to_string(attempt) + " of 3)\" reason=request_failed");
    want.push_back(R"(metadata {"stopReason":"error"})");
  }
  want.push_back(R"(error "500 fake upstream failure 500" reason=request_failed)");
  // The auto-resume wrapper closes the run with its done; the turn ended at
  // the error.
  want.push_back("done");
  EXPECT_EQ(Answer(evs), want);
}

// opencode: the message on standard input, reasoning shown when the session
// asks for thinking, and the usage of every step of the turn.
TEST_F(DialectEndToEnd, OpenCodeThinkingAndStepUsage) {
  ChatRequest r = Req("variant:steps");
  r.ThinkingEffort = "high";
  auto evs = Run("opencode", r);
  // Usage is added up over the steps: the plain opencode run below reports 8, 9 and 0.5, this one
  // 108, 19 and 0.75. It comes as one metadata event at the end, not one per step.
  EXPECT_EQ(Answer(evs),
            (std::vector<std::string>{
                R"(session_capture "ses_oc1")", R"(thinking "thinking it over")",
                R"(tool_use name=Read id=s1 input={"file_path":"a"} out="x" status=success done=1)", R"(content "Hello")",
                R"(tool_use name=Bash id=o1 input={} out="" status= done=0)",
                R"(tool_use name=Bash id=o1 input={"command":"ls"} out="f" status=success done=1)",
                R"(metadata {"costUsd":0.75,"inputTokens":108,"outputTokens":19,"sessionId":"ses_oc1","stopReason":"stop"})",
                "done"}));
  auto argv = Argv();
  EXPECT_NE(std::find(argv.begin(), argv.end(), "--thinking"), argv.end());
  // The prompt is not an argument here; it arrives on standard input behind a line break.
  EXPECT_EQ(Record()["message"], "\nvariant:steps");
}

TEST_F(DialectEndToEnd, OtherKindsThroughTheFactory) {
  struct Row {
    std::string kind;
    bool autoResume;
    std::vector<std::string> want;
  };
  // Shared by opencode and mimo: both must give the same events, and only the wrapper differs.
  const std::vector<std::string> opencode = {
      R"(session_capture "ses_oc1")", R"(content "Hello")", R"(tool_use name=Bash id=o1 input={} out="" status= done=0)",
      R"(tool_use name=Bash id=o1 input={"command":"ls"} out="f" status=success done=1)",
      R"(metadata {"costUsd":0.5,"inputTokens":8,"outputTokens":9,"sessionId":"ses_oc1","stopReason":"stop"})", "done"};
  // The two deepseek captures with the same id are expected; a repeated id is passed on and not
  // merged. Kimi sends no capture at all and names its session only in the metadata.
  std::vector<Row> rows = {
      {"kimi", true,
       {R"(content "Looking.")", R"(tool_use name=Bash id=k1 input={"command":"ls"} out="" status= done=1)",
        R"(tool_result name= id=k1 input= out="x" status=success done=0)",
        R"(metadata {"durationMs":50,"inputTokens":3,"model":"kimi-k2","outputTokens":4,"sessionId":"kimi-s1","stopReason":"stop"})",
        "done"}},
      {"opencode", false, opencode},
      {"mimo", true, opencode},
      {"deepseek", true,
       {R"(session_capture "bl-77")", R"(session_capture "bl-77")", R"(content "Editing.")",
        R"(tool_use name=Edit id=b1 input={"file_path":"x.go","new_string":"b","old_string":"a"} out="" status= done=1)",
        R"(tool_result name= id=b1 input= out="ok" status=success done=0)",
        R"(metadata {"inputTokens":1,"model":"bl-chat","outputTokens":2,"sessionId":"bl-77"})", "done"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind);
    // Used only for the type and name checks; Run() builds its own backend for the events.
    auto b = NewBackend(row.kind);
    ASSERT_TRUE(b.ok()) << b.error();
    // Compares in both directions: a missing wrapper fails the row, and so does an unwanted one.
    EXPECT_EQ(dynamic_cast<AutoResumeBackend*>(b->get()) != nullptr, row.autoResume);
    EXPECT_EQ((*b)->Name(), row.kind);
    EXPECT_EQ(Answer(Run(row.kind, Req())), row.want);
  }
}

}  // namespace
}  // namespace fl::ai
