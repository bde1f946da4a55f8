#!/usr/bin/env python3
"""A stand-in for the agent programs whose output is not the common
stream-JSON dialect, for tests: codex, vecli, pi, kimi, opencode/mimo and
BrindLeap.

The dialect is recognised from the argument list the server builds for each
kind; a variant is chosen by the prompt (the last argument, the value of
"--prompt", or for opencode standard input): a prompt that contains
"variant:NAME" selects NAME.

Before printing, the program writes "fake-record.json" into its working
folder: its argv, its environment and the working folder.

Dialects and variants:
  codex new run (exec ... --json): thread.started (thread "thr-123"), an
        agent message with a think block, a command start and completion, a
        final message, turn.completed. Variant "fail": turn.failed, exit 2;
        "hang": a long sleep after the first two lines.
  codex (both modes) checks its arguments as codex 0.177.3 does: a -c
        override of a field it does not know ends the run with
        "Error: unknown configuration field `NAME` for -c/--config" (exit 2),
        and outside a git repository without --skip-git-repo-check it
        refuses with "Not inside a trusted directory and
        --skip-git-repo-check was not specified." (exit 1). Variant
        "logged-out": "Error: Not logged in. ..." on standard error, exit 1,
        nothing on standard output.
  codex new run, variant "item-error": an item.completed of type "error"
        before the answer.
  codex resumed run (exec resume ... <id> <prompt>): a plain transcript on
        standard error with thinking, an answer, one command and a closing
        line. Variant "error": an ERROR: line, more output, exit 1;
        "retry": "ERROR: Reconnecting... 1/5" then the usual transcript;
        "overload": every model call fails as codex 0.177.3 reports it,
        "ERROR: Reconnecting... 1/1", then "ERROR: We're currently
        experiencing high demand, ...", exit 1.
  vecli (--session-summary PATH): two paragraphs of plain text and the
        summary JSON written to PATH. Variant "no-summary": no file;
        "many": 1500 lines, then the file "fake-finished" in the working
        folder; "hang": the usual output, then a long sleep.
  pi (--mode json): session, text/thinking deltas, a read tool call and its
        result, message_end with usage, agent_end.
  kimi (--print ... --output-format stream-json): init, message, tool_use,
        tool_result, result.
  opencode / mimo (run ... --format json): a plugin log line, step_start,
        text, a tool pending/completed, step_finish "stop".
  brindleap (exec --auto --output-format stream-json): session_capture,
        content, tool_use, tool_result, metadata, done.
  cline 3 (--json --auto-approve ...): the message must be an argument
        ("JSON output mode requires a prompt argument ..." otherwise, exit
        1); "--id" starts the interactive mode (refused here); "--model"
        is written into $HOME/.cline/data/settings.json as cline 3.0.65
        does. Prints the agent_event / hook_event / run_result lines of
        cline 3.0.65: reasoning, text in two pieces, a read_files tool and
        its result, usage, run_result. Variant "fail": a failed run_result;
        "apierror": a model failure whose reason is only the run_result's
        "text" ("finishReason": "error"), exit 1; "hang": a long sleep
        after the first line. Like cline 3, every run first makes sure its
        hub daemon runs (see cline_hub_daemon).

Options: a "--version" or "-h" before the "--" that ends the options is
read as the program's own option, as the real programs do (codex, pi,
opencode, BrindLeap, cline): the version or the help is printed, exit 0.

Sessions: codex and opencode remember the sessions they created in files
of the working folder ("fake-codex-threads", "fake-opencode-sessions");
once such a file exists, a resume of an id not in it fails as the real
program fails (codex: "Error: thread/resume failed: no rollout found for
thread id ID", opencode: a coloured "Error: Session not found", exit 1).
A new run's id is always thr-123 (codex) or ses_oc1 (opencode).

opencode reads its message the way opencode 1.19.5 does: the message
arguments (after "run", and after "--"), each one that holds a blank
wrapped in double quotes, joined by blanks, then, when standard input is not
a terminal, a line feed and standard input. The message as the model would
see it is recorded as "message" in fake-record.json. Its variants:
"apierror" prints the model failure line of 1.19.5; "steps" makes a step
ending in tool calls before the final one; "--thinking" adds a reasoning
part.

pi reads its message as pi 0.73.1 does with -p: from standard input (it is
recorded as "message"); a "--" among its arguments is refused with
"Error: Unknown option: --", exit 1. Variants: "retry": a failed model
call, agent_end, auto_retry_start, auto_retry_end (success) and the answer
with a second agent_end, as pi 0.73.1 prints them; "fail": every model call
fails, three retries, auto_retry_end without success, exit 0; "steps": two
model calls (a tool call between them).

codex resumed runs end their transcript with codex's footer "tokens used"
and the count.
"""
import json
import os
import sys
import time


def out(obj):
    sys.stdout.write(json.dumps(obj, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def err(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def arg_after(args, flag):
    for i, a in enumerate(args):
        if a == flag and i + 1 < len(args):
            return args[i + 1]
    return None


def options_part(args):
    """The arguments before the "--" that ends the options."""
    return args[:args.index("--")] if "--" in args else args


def after_options(args):
    return args[args.index("--") + 1:] if "--" in args else []


def own_option(args, version):
    """A --version or -h among the options is the program's own."""
    opts = options_part(args)
    if "--version" in opts:
        print(version, flush=True)
        sys.exit(0)
    if "-h" in opts or "--help" in opts:
        print("usage: fake agent [options] -- <message>", flush=True)
        sys.exit(0)


def read_stdin():
    if sys.stdin.isatty():
        return None
    try:
        return sys.stdin.read()
    except Exception:
        return ""


def new_id(path, name):
    """A new run's session id (always the same one), remembered in path."""
    known = open(path).read().split() if os.path.exists(path) else []
    if name not in known:
        with open(path, "a") as f:
            f.write(name + "\n")
    return name


def known_ids(path):
    return open(path).read().split() if os.path.exists(path) else None


def variant(prompt):
    if prompt and "variant:" in prompt:
        return prompt.split("variant:", 1)[1].split()[0]
    return ""


CODEX_CONFIG_FIELDS = {"model", "model_reasoning_effort", "sandbox_mode", "approval_policy"}


def in_git_repo(path):
    path = os.path.abspath(path)
    while True:
        if os.path.exists(os.path.join(path, ".git")):
            return True
        parent = os.path.dirname(path)
        if parent == path:
            return False
        path = parent


def codex_check_args(args):
    for i, a in enumerate(args):
        if a in ("-c", "--config") and i + 1 < len(args):
            field = args[i + 1].split("=", 1)[0].strip()
            if field not in CODEX_CONFIG_FIELDS:
                err("Error: unknown configuration field `%s` for -c/--config" % field)
                sys.exit(2)
    if "--skip-git-repo-check" not in args and not in_git_repo(os.getcwd()):
        err("Not inside a trusted directory and --skip-git-repo-check was not specified.")
        sys.exit(1)


def codex(args):
    own_option(args, "codex-cli 0.177.3")
    prompt = args[-1] if args else ""
    v = variant(prompt)
    codex_check_args(args)
    if v == "logged-out":
        err("Error: Not logged in. Run `codex login` or set CODEX_API_KEY.")
        sys.exit(1)
    threads = os.path.join(os.getcwd(), "fake-codex-threads")
    if "resume" in args:
        opts = options_part(args)
        resumed = opts[-1] if "--" in args else (args[-2] if len(args) > 1 else "")
        known = known_ids(threads)
        if known is not None and resumed not in known:
            err("Error: thread/resume failed: no rollout found for thread id %s" % resumed)
            sys.exit(1)
        if v == "retry":
            err("ERROR: Reconnecting... 1/5")
        if v == "overload":
            err("user")
            err(prompt)
            err("ERROR: Reconnecting... 1/1")
            err("ERROR: We're currently experiencing high demand, which may cause temporary errors.")
            sys.exit(1)
        if v == "error":
            err("user")
            err(prompt)
            err("ERROR: model overloaded")
            err("codex")
            err("never parsed")
            sys.exit(1)
        for line in ["user", prompt, "codex", "<think>", "planning the change", "checking files", "</think>",
                     "Here is the plan.", "exec", "ls -la:", "file-a", "file-b", "codex", "All done.",
                     "tokens used", "1,234"]:
            err(line)
        return
    out({"type": "thread.started", "thread_id": new_id(threads, "thr-123")})
    out({"type": "turn.started"})
    if v == "fail":
        out({"type": "turn.failed", "error": {"message": "quota exceeded"}})
        sys.exit(2)
    if v == "hang":
        time.sleep(120)
    if v == "item-error":
        out({"type": "item.completed", "item": {"id": "e0", "type": "error",
                                                "message": "model gpt-x is not available"}})
    out({"type": "item.completed", "item": {"id": "m0", "type": "agent_message",
                                            "text": "Intro. <think>weighing options</think>Answer one."}})
    out({"type": "item.started", "item": {"id": "c1", "type": "command_execution", "command": "echo hi",
                                          "status": "in_progress"}})
    out({"type": "item.completed", "item": {"id": "c1", "type": "command_execution", "command": "echo hi",
                                            "aggregated_output": "hi\n", "exit_code": 0, "status": "completed"}})
    out({"type": "turn.completed", "usage": {"input_tokens": 10, "cached_input_tokens": 2, "output_tokens": 5}})


def vecli(args):
    path = arg_after(args, "--session-summary")
    prompt = arg_after(args, "--prompt") or next((a[9:] for a in args if a.startswith("--prompt=")), "")
    model = arg_after(args, "--model") or "ve-pro"
    v = variant(prompt)
    if v == "many":
        for i in range(1500):
            print("line %d" % i)
        sys.stdout.flush()
    else:
        print("First paragraph.", flush=True)
        print("", flush=True)
        print("Second paragraph.", flush=True)
    if path and v != "no-summary":
        summary = {"sessionMetrics": {
            "models": {
                "ve-lite": {"api": {"totalRequests": 1, "totalErrors": 0, "totalLatencyMs": 5},
                            "tokens": {"prompt": 1, "candidates": 1}},
                model: {"api": {"totalRequests": 2, "totalErrors": 0, "totalLatencyMs": 900},
                        "tokens": {"prompt": 120, "candidates": 45, "total": 165, "cached": 0}},
            },
            "tools": {"totalCalls": 0}, "files": {"totalLinesAdded": 0, "totalLinesRemoved": 0}}}
        with open(path, "w") as f:
            json.dump(summary, f)
    if v == "many":
        open(os.path.join(os.getcwd(), "fake-finished"), "w").close()
    if v == "hang":
        time.sleep(120)


PI_USAGE_ZERO = {"input": 0, "output": 0, "cacheRead": 0, "cacheWrite": 0, "totalTokens": 0,
                 "cost": {"input": 0, "output": 0, "cacheRead": 0, "cacheWrite": 0, "total": 0}}


def pi_failed_call(first):
    """One failed model call as pi 0.73.1 prints it (its lines shortened to
    the members that matter)."""
    failed = {"role": "assistant", "content": [], "api": "openai-completions", "provider": "fake",
              "model": "fake-model", "usage": PI_USAGE_ZERO, "stopReason": "error",
              "errorMessage": "500 fake upstream failure 500"}
    out({"type": "agent_start"})
    out({"type": "turn_start"})
    if first:
        user = {"role": "user", "content": [{"type": "text", "text": "hi"}]}
        out({"type": "message_start", "message": user})
        out({"type": "message_end", "message": user})
    out({"type": "message_start", "message": failed})
    out({"type": "message_end", "message": failed})
    out({"type": "turn_end", "message": failed, "toolResults": []})
    out({"type": "agent_end", "messages": [failed]})


def pi(args):
    own_option(args, "0.73.1")
    if "--" in args:
        # pi 0.73.1 knows no "--": it refuses it before doing anything.
        err("Error: Unknown option: --")
        sys.exit(1)
    # With -p and no message argument pi sends standard input, unchanged.
    prompt = read_stdin() or ""
    rec = os.path.join(os.getcwd(), "fake-record.json")
    record = json.load(open(rec))
    record["message"] = prompt
    json.dump(record, open(rec, "w"))
    v = variant(prompt)
    if v == "fail":
        # Every call fails: three retries, then auto_retry_end without
        # success, and pi exits 0 with nothing on standard error.
        out({"type": "session", "version": 3, "id": "pi-sess-9", "cwd": os.getcwd()})
        pi_failed_call(True)
        for attempt in (1, 2, 3):
            out({"type": "auto_retry_start", "attempt": attempt, "maxAttempts": 3, "delayMs": 50 * 2 ** (attempt - 1),
                 "errorMessage": "500 fake upstream failure 500"})
            pi_failed_call(False)
        out({"type": "auto_retry_end", "success": False, "attempt": 3, "finalError": "500 fake upstream failure 500"})
        return
    if v == "retry":
        out({"type": "session", "id": "pi-sess-9"})
        out({"type": "message_end", "message": {
            "role": "assistant", "stopReason": "error", "errorMessage": "500 fake transient failure 500",
            "usage": {"input": 0, "output": 0, "cost": {"total": 0}}}})
        out({"type": "agent_end", "messages": []})
        out({"type": "auto_retry_start", "attempt": 1, "maxAttempts": 3, "delayMs": 2000,
             "errorMessage": "500 fake transient failure 500"})
        time.sleep(0.3)
        out({"type": "auto_retry_end", "success": True, "attempt": 1})
        out({"type": "message_update", "assistantMessageEvent": {"type": "text_delta", "delta": "Recovered."}})
        out({"type": "message_end", "message": {"role": "assistant", "stopReason": "stop",
                                                "usage": {"input": 20, "output": 3, "cost": {"total": 0.001}}}})
        out({"type": "agent_end", "messages": []})
        return
    if v == "steps":
        out({"type": "session", "id": "pi-sess-9"})
        out({"type": "message_update", "assistantMessageEvent": {
            "type": "toolcall_end", "toolCall": {"type": "toolCall", "id": "t1", "name": "read",
                                                 "arguments": {"path": "a.txt"}}}})
        out({"type": "message_end", "message": {"role": "assistant", "stopReason": "toolUse",
                                                "usage": {"input": 32, "output": 9}}})
        out({"type": "tool_execution_end", "toolCallId": "t1", "toolName": "read",
             "result": {"content": [{"type": "text", "text": "contents"}]}, "isError": False})
        out({"type": "message_update", "assistantMessageEvent": {"type": "text_delta", "delta": "Read it."}})
        out({"type": "message_end", "message": {"role": "assistant", "stopReason": "stop",
                                                "usage": {"input": 33, "output": 9}}})
        out({"type": "agent_end"})
        return
    out({"type": "session", "id": "pi-sess-9"})
    out({"type": "message_update", "assistantMessageEvent": {"type": "thinking_delta", "delta": "hmm"}})
    out({"type": "message_update", "assistantMessageEvent": {"type": "thinking_end"}})
    out({"type": "message_update", "assistantMessageEvent": {"type": "text_delta", "delta": "Reading."}})
    out({"type": "message_update", "assistantMessageEvent": {
        "type": "toolcall_end", "toolCall": {"type": "toolCall", "id": "t1", "name": "read",
                                             "arguments": {"path": "a.txt"}}}})
    out({"type": "tool_execution_start", "toolCallId": "t1", "toolName": "read", "args": {"path": "a.txt"}})
    out({"type": "tool_execution_end", "toolCallId": "t1", "toolName": "read",
         "result": {"content": [{"type": "text", "text": "contents"}]}, "isError": False})
    out({"type": "message_end", "message": {"role": "assistant", "stopReason": "stop",
                                            "usage": {"input": 30, "output": 7, "cost": {"total": 0.002}}}})
    out({"type": "agent_end"})


def kimi(args):
    out({"type": "init", "session_id": "kimi-s1", "model": "kimi-k2"})
    out({"type": "message", "role": "assistant", "content": "Looking."})
    out({"type": "tool_use", "tool_id": "k1", "tool_name": "run_shell_command", "parameters": {"command": "ls"}})
    out({"type": "tool_result", "tool_id": "k1", "status": "success", "output": "x"})
    out({"type": "result", "status": "success", "stats": {"input_tokens": 3, "output_tokens": 4, "duration_ms": 50}})


def opencode(args):
    own_option(args, "1.19.5")
    opts = options_part(args)
    words = [a for i, a in enumerate(opts[1:], 1)
             if not a.startswith("-") and not (i > 1 and opts[i - 1] in ("--format", "--session", "--dir", "--model",
                                                                         "--variant"))]
    words += after_options(args)
    message = " ".join('"%s"' % w.replace('"', '\\"') if " " in w else w for w in words)
    piped = read_stdin()
    if piped is not None:
        message += "\n" + piped
    rec = os.path.join(os.getcwd(), "fake-record.json")
    record = json.load(open(rec))
    record["message"] = message
    json.dump(record, open(rec, "w"))
    sessions = os.path.join(os.getcwd(), "fake-opencode-sessions")
    resumed = arg_after(args, "--session")
    if resumed is not None:
        known = known_ids(sessions)
        if known is not None and resumed not in known:
            sys.stderr.write("\x1b[91m\x1b[1mError: \x1b[0mSession not found\n")
            sys.exit(1)
        sid = resumed
    else:
        sid = new_id(sessions, "ses_oc1")
    v = variant(message)
    print("[loomcaster] plugin loaded", flush=True)
    base = {"timestamp": 1, "sessionID": sid}
    out(dict(base, type="step_start", part={}))
    if v == "apierror":
        out(dict(base, type="error", error={"name": "APIError", "data": {
            "message": "fake upstream failure 500", "statusCode": 500, "isRetryable": False}}))
        time.sleep(60)
        return
    if "--thinking" in opts:
        out(dict(base, type="reasoning", part={"type": "reasoning", "text": "thinking it over"}))
    if v == "steps":
        out(dict(base, type="tool_use", part={"type": "tool", "tool": "read", "callID": "s1",
                                              "state": {"status": "completed", "input": {"filePath": "a"},
                                                        "output": "x"}}))
        out(dict(base, type="step_finish", part={"reason": "tool-calls", "cost": 0.25,
                                                 "tokens": {"input": 100, "output": 10}}))
    out(dict(base, type="text", part={"type": "text", "text": "\n\nHello"}))
    out(dict(base, type="tool_use", part={"type": "tool", "tool": "bash", "callID": "o1",
                                          "state": {"status": "pending", "input": {}}}))
    out(dict(base, type="tool_use", part={"type": "tool", "tool": "bash", "callID": "o1",
                                          "state": {"status": "completed", "input": {"command": "ls"},
                                                    "output": "f"}}))
    out(dict(base, type="step_finish", part={"reason": "stop", "cost": 0.5, "tokens": {"input": 8, "output": 9}}))


def brindleap(args):
    out({"type": "session_capture", "content": "bl-77"})
    out({"type": "content", "content": "Editing."})
    out({"type": "tool_use", "name": "edit_file", "id": "b1", "done": True,
         "input": {"path": "x.go", "search": "a", "replace": "b"}})
    out({"type": "tool_result", "id": "b1", "output": "ok", "status": "success"})
    out({"type": "metadata", "meta": {"model": "bl-chat", "input_tokens": 1, "output_tokens": 2,
                                      "session_id": "bl-77"}})
    out({"type": "done"})


def cline_hub_daemon():
    """cline 3 starts "cline --cline-hub-daemon --cwd DIR --port N" in a
    session of its own (its parent gone, so it is adopted) and leaves it
    running; one already running is used. Its pid is written to
    fake-cline-daemon.pid in the working folder."""
    pidfile = os.path.join(os.getcwd(), "fake-cline-daemon.pid")
    if os.path.exists(pidfile):
        try:
            os.kill(int(open(pidfile).read()), 0)
            return
        except (OSError, ValueError):
            pass
    pid = os.fork()
    if pid == 0:
        os.setsid()
        if os.fork() != 0:
            os._exit(0)
        null = os.open(os.devnull, os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        with open(pidfile + ".part", "w") as f:
            f.write(str(os.getpid()))
        os.rename(pidfile + ".part", pidfile)
        os.execv(sys.executable, [sys.executable, "-c", "import time\nwhile True: time.sleep(60)",
                                  "--cline-hub-daemon", "--cwd", os.getcwd(), "--port", "25463"])
    os.waitpid(pid, 0)
    while not os.path.exists(pidfile):
        time.sleep(0.01)


def cline3(args):
    own_option(args, "3.0.65")
    if "--id" in options_part(args):
        err("Error: interactive mode is unsupported in JSON output mode")
        sys.exit(1)
    model = arg_after(options_part(args), "--model")
    if model:
        # cline 3.0.65 keeps the model it is given as the user's setting.
        path = os.path.join(os.environ.get("HOME", "/tmp"), ".cline", "data", "settings.json")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        json.dump({"actModeApiModelId": model}, open(path, "w"))
    words = after_options(args)
    if not words:
        err("JSON output mode requires a prompt argument or piped stdin (interactive mode is unsupported)")
        sys.exit(1)
    prompt = words[0]
    rec = os.path.join(os.getcwd(), "fake-record.json")
    record = json.load(open(rec))
    record["message"] = prompt
    json.dump(record, open(rec, "w"))

    cline_hub_daemon()

    def ev(e):
        out({"type": "agent_event", "event": e})
    ev({"type": "iteration_start", "iteration": 1})
    if variant(prompt) == "hang":
        time.sleep(120)
    if variant(prompt) == "apierror":
        # cline 3 when the model service fails: the reason is only in the
        # result's text.
        ev({"type": "iteration_end", "iteration": 1})
        out({"type": "run_result", "result": {"finishReason": "error", "text": "fake upstream failure 500",
                                              "iterations": 1}})
        sys.exit(1)
    ev({"type": "content_start", "contentType": "reasoning", "text": "Let me look", "accumulated": "Let me look"})
    ev({"type": "content_end", "contentType": "reasoning", "text": "Let me look"})
    ev({"type": "content_start", "contentType": "text", "text": "Hello ", "accumulated": "Hello "})
    ev({"type": "content_start", "contentType": "text", "text": "world", "accumulated": "Hello world"})
    ev({"type": "content_end", "contentType": "text", "text": "Hello world"})
    ev({"type": "content_start", "contentType": "tool", "toolName": "read_files", "toolCallId": "call_1",
        "input": {"paths": ["README.md"]}})
    ev({"type": "content_end", "contentType": "tool", "toolName": "read_files", "toolCallId": "call_1",
        "output": "# readme"})
    ev({"type": "usage", "inputTokens": 120, "outputTokens": 15})
    ev({"type": "iteration_end", "iteration": 1})
    ev({"type": "iteration_start", "iteration": 2})
    ev({"type": "content_start", "contentType": "text", "text": " Done.", "accumulated": " Done."})
    ev({"type": "content_end", "contentType": "text", "text": " Done."})
    ev({"type": "usage", "inputTokens": 140, "outputTokens": 4})
    ev({"type": "iteration_end", "iteration": 2})
    out({"type": "hook_event", "hookName": "TaskComplete", "status": "ok"})
    if variant(prompt) == "fail":
        out({"type": "run_result", "result": {"status": "failed", "error": "Cannot connect to API"}})
        sys.exit(1)
    out({"type": "run_result", "result": {"status": "completed", "text": "Hello world Done."}})


def main():
    args = sys.argv[1:]
    with open(os.path.join(os.getcwd(), "fake-record.json"), "w") as f:
        json.dump({"argv": sys.argv, "env": dict(os.environ), "cwd": os.getcwd()}, f)
    if "--auto-approve" in args and "--json" in args:
        cline3(args)
    elif "--session-summary" in args:
        vecli(args)
    elif args and args[0] == "exec" and "--output-format" in args:
        own_option(args, "brindleap 1.0.0")
        brindleap(args)
    elif args and args[0] == "exec":
        codex(args)
    elif "--mode" in args:
        pi(args)
    elif "--print" in args:
        kimi(args)
    elif args and args[0] == "run":
        opencode(args)
    else:
        err("fake_dialects: unknown argument list: " + " ".join(args))
        sys.exit(64)


if __name__ == "__main__":
    main()
