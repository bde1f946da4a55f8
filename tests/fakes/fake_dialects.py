#!/usr/bin/env python3
"""A stand-in for the agent programs whose output is not the common
stream-JSON dialect, for tests: codex, vecli, pi, kimi, opencode/mimo and
BrindLeap.

The dialect is recognised from the argument list the server builds for each
kind; a variant is chosen by the prompt (the last argument, or the one after
"--prompt"): a prompt that contains "variant:NAME" selects NAME.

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
        "retry": "ERROR: Reconnecting... 1/5" then the usual transcript.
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
    prompt = args[-1] if args else ""
    v = variant(prompt)
    codex_check_args(args)
    if v == "logged-out":
        err("Error: Not logged in. Run `codex login` or set CODEX_API_KEY.")
        sys.exit(1)
    if "resume" in args:
        if v == "retry":
            err("ERROR: Reconnecting... 1/5")
        if v == "error":
            err("user")
            err(prompt)
            err("ERROR: model overloaded")
            err("codex")
            err("never parsed")
            sys.exit(1)
        for line in ["user", prompt, "codex", "<think>", "planning the change", "checking files", "</think>",
                     "Here is the plan.", "exec", "ls -la:", "file-a", "file-b", "codex", "All done."]:
            err(line)
        return
    out({"type": "thread.started", "thread_id": "thr-123"})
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
    prompt = arg_after(args, "--prompt") or ""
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


def pi(args):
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
    print("[loomcaster] plugin loaded", flush=True)
    base = {"timestamp": 1, "sessionID": "ses_oc1"}
    out(dict(base, type="step_start", part={}))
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


def main():
    args = sys.argv[1:]
    with open(os.path.join(os.getcwd(), "fake-record.json"), "w") as f:
        json.dump({"argv": sys.argv, "env": dict(os.environ), "cwd": os.getcwd()}, f)
    if "--session-summary" in args:
        vecli(args)
    elif args and args[0] == "exec" and "--output-format" in args:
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
