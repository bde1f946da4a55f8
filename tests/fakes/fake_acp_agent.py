#!/usr/bin/env python3
"""A fake agent that speaks the Agent Client Protocol over stdio.

FAKE_ACP_SCENARIO  comma-separated flags changing its behaviour:
  string_ids      answer our requests with the id as a quoted string
  config_crash    exit while the "model" config option is being set to "m2"
  config_hang     never answer session/set_config_option (keeps reading)
  unknown_effort  refuse "thinkingEffort" as an unknown config option
  crash_once      the "crash" prompt crashes only the first time
  resume_fails    refuse session/resume
  no_list         do not announce session listing
  no_resume       behave like an agent on the reference SDK that does not
                  advertise sessionCapabilities.resume: session/resume is
                  answered -32601 "Method not found"
  no_load         advertise loadSession false; session/load is -32601
  slow_new        take 1.5 s before answering session/new
  null_members    null members in the answers: availableModes with a null
                  name, agentCapabilities {"loadSession": null}
  bad_init        initialize answers with a JSON string, not an object
  adapter         speak like the claude ACP adapter 0.101.0: settings named
                  "mode", "model" and "effort" (category "thought_level"),
                  any other config id refused with -32602 "Unknown config
                  option: ID"; the first prompt of each process starts with
                  an agent_message_chunk marked
                  _meta.claudeCode.kind "informational"
  cline           speak like cline 3.0.65 over ACP: text chunks without
                  any thought, a model setting offering only "fake-model",
                  failed tool calls titled "name: {args}" whose later
                  updates carry only a status or only a raw output, and
                  model failures as a JSON-RPC error of the prompt
                  (-32603 "Cannot connect to API")
  opencode        model failures as opencode 1.19 sends them: -32603
                  "Internal error" with the provider's text in data.details
  needs_auth      session/new answers -32000 "Authentication required"
                  until "authenticate" succeeded; initialize announces a
                  terminal login ("auth") and an env_var method reading
                  FAKE_ACP_AUTH_VAR (default CLINE_API_KEY), which succeeds
                  when that variable is set in the agent's environment
FAKE_ACP_LOG       file to which every received message and event is
                   appended as one JSON line.
FAKE_ACP_LIST_PAGES  JSON file mapping a session/list cursor ("" for the
                   first page) to the answer given for it.

The first word of a prompt chooses what the agent does (see handle_prompt):
"shell CMD" runs CMD with /bin/sh as the agent's own child, "terminal LIMIT
CMD" runs it through the client's terminal.

A cancelled "slowbg" prompt is answered late, from another thread, while
the agent keeps reading: the claude adapter answers its cancelled prompt
("stopReason": "cancelled") some hundred milliseconds after session/cancel,
and agents on the reference SDK run every request concurrently, so a prompt
sent meanwhile runs beside the cancelled one.

The shapes of the login methods (protocol auth-method types "terminal" and
"env_var") are this fake's; the recorded part is the -32000 answer.
"""
import json
import os
import sys
import threading
import time

SCENARIO = set(filter(None, os.environ.get("FAKE_ACP_SCENARIO", "").split(",")))
LOG = os.environ.get("FAKE_ACP_LOG", "")
PID = os.getpid()
pending_cancel = False
next_req = 0
sessions = 0
prompts = 0
authenticated = False
# sessionId -> (prompt id, seconds until its cancelled answer) of "slowbg"
background = {}
out_lock = threading.Lock()


def log(entry):
    if not LOG:
        return
    entry["pid"] = PID
    with out_lock, open(LOG, "a") as f:
        f.write(json.dumps(entry) + "\n")


def send(obj):
    with out_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def answer(mid, result=None, error=None):
    if "string_ids" in SCENARIO and isinstance(mid, int):
        mid = str(mid)
    msg = {"jsonrpc": "2.0", "id": mid}
    if error is not None:
        msg["error"] = error
    else:
        msg["result"] = result if result is not None else {}
    send(msg)


def update(sid, upd):
    send({"jsonrpc": "2.0", "method": "session/update", "params": {"sessionId": sid, "update": upd}})


def read_message():
    while True:
        line = sys.stdin.readline()
        if not line:
            log({"event": "eof"})
            sys.exit(0)
        line = line.strip()
        if not line:
            continue
        msg = json.loads(line)
        log({"dir": "in", "msg": msg})
        return msg


def call(method, params):
    """A request to the client; other messages met meanwhile are handled."""
    global next_req
    next_req += 1
    rid = "fake-%d" % next_req
    send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
    while True:
        msg = read_message()
        if msg.get("id") == rid and "method" not in msg:
            return msg
        dispatch(msg)


SESSION_STATE = {
    "modes": {"currentModeId": "default",
              "availableModes": [{"id": "default", "name": "Default"}, {"id": "plan", "name": "Plan"}]},
    "configOptions": [
        {"id": "model", "name": "Model", "category": "model", "type": "select", "currentValue": "m1",
         "options": [{"value": "m1", "name": "M1"}, {"value": "m2", "name": "M2"}]},
        {"id": "thinkingEffort", "name": "Effort", "category": "thought_level", "type": "select",
         "currentValue": "low", "options": [{"value": "low", "name": "Low"}, {"value": "high", "name": "High"}]},
    ],
}


def text_chunk(sid, text, kind="agent_message_chunk"):
    update(sid, {"sessionUpdate": kind, "content": {"type": "text", "text": text}})


ADAPTER_STATE = {
    "modes": {"currentModeId": "default",
              "availableModes": [{"id": "default", "name": "Default"}, {"id": "plan", "name": "Plan"}]},
    "configOptions": [
        {"id": "mode", "name": "Mode", "category": "mode", "type": "select", "currentValue": "default",
         "options": [{"value": "default", "name": "Default"}, {"value": "plan", "name": "Plan"}]},
        {"id": "model", "name": "Model", "category": "model", "type": "select", "currentValue": "m1",
         "options": [{"value": "m1", "name": "M1"}, {"value": "m2", "name": "M2"}]},
        {"id": "effort", "name": "Effort", "category": "thought_level", "type": "select", "currentValue": "low",
         "options": [{"value": "low", "name": "Low"}, {"value": "high", "name": "High"}]},
        {"id": "fast", "name": "Fast", "type": "boolean", "currentValue": False},
    ],
}


CLINE_STATE = {
    "configOptions": [
        {"id": "model", "name": "Model", "category": "model", "type": "select", "currentValue": "fake-model",
         "options": [{"value": "fake-model", "name": "fake-model"}]},
    ],
}


def session_state():
    if "adapter" in SCENARIO:
        return dict(ADAPTER_STATE)
    if "cline" in SCENARIO:
        return dict(CLINE_STATE)
    res = dict(SESSION_STATE)
    if "null_members" in SCENARIO:
        res["modes"] = {"currentModeId": "a", "availableModes": [{"id": "a", "name": None}, {"id": None}]}
    return res


def handle_prompt(mid, params):
    global pending_cancel, prompts
    prompts += 1
    sid = params["sessionId"]
    text = params["prompt"][0]["text"]
    # The command is the last paragraph (a system prompt may stand before it).
    command = text.split("\n\n")[-1]
    words = command.split()
    verb = words[0] if words else ""
    if "adapter" in SCENARIO and prompts == 1:
        update(sid, {"sessionUpdate": "agent_message_chunk",
                     "content": {"type": "text", "text": "**Warning:** We're changing auto mode."},
                     "_meta": {"claudeCode": {"kind": "informational"}}})
    if verb == "slowbg":
        # Works on in the background; a cancel is answered late (see above).
        text_chunk(sid, "working")
        background[sid] = (mid, float(words[1]) if len(words) > 1 else 0.3)
        return
    if verb == "quickread":
        # The claude adapter running Read without asking (its default mode):
        # the call opens with an empty input, the full input follows, then
        # the hook's report and the result, all within a few milliseconds.
        path = words[1] if len(words) > 1 else "/tmp/notes.txt"
        meta = {"claudeCode": {"toolName": "Read"}}
        update(sid, {"sessionUpdate": "tool_call", "toolCallId": "toolu_r1", "title": "Read File", "kind": "read",
                     "status": "pending", "rawInput": {}, "_meta": meta})
        update(sid, {"sessionUpdate": "tool_call_update", "toolCallId": "toolu_r1", "title": "Read " + path,
                     "kind": "read", "rawInput": {"file_path": path}, "locations": [{"path": path}], "_meta": meta})
        update(sid, {"sessionUpdate": "tool_call_update", "toolCallId": "toolu_r1",
                     "_meta": {"claudeCode": {"toolName": "Read", "toolResponse": {"type": "text"}}}})
        update(sid, {"sessionUpdate": "tool_call_update", "toolCallId": "toolu_r1", "status": "completed",
                     "content": [{"type": "content", "content": {"type": "text", "text": "notes"}}], "_meta": meta})
        text_chunk(sid, "read it")
        answer(mid, {"stopReason": "end_turn"})
        return
    if verb == "badtool":
        # cline 3: a tool call it refuses, reported by status-only and
        # raw-output-only updates.
        update(sid, {"sessionUpdate": "tool_call", "toolCallId": "cline-t1", "title": "read_files: {}",
                     "status": "pending", "rawInput": {}})
        update(sid, {"sessionUpdate": "tool_call_update", "toolCallId": "cline-t1", "status": "in_progress"})
        time.sleep(0.1)
        update(sid, {"sessionUpdate": "tool_call_update", "toolCallId": "cline-t1", "status": "failed",
                     "rawOutput": "{\"error\":\"\u2716 Invalid input\"}"})
        text_chunk(sid, "The read failed.")
        answer(mid, {"stopReason": "end_turn"})
        return
    if verb == "apifail":
        # The failed model call takes a moment, as a real one does: a watcher
        # that connects right after sending sees the turn's own end.
        time.sleep(0.5)
        if "opencode" in SCENARIO:
            answer(mid, error={"code": -32603, "message": "Internal error",
                               "data": {"details": "fake upstream failure 500"}})
        else:
            answer(mid, error={"code": -32603, "message": "Cannot connect to API"})
        return
    if "cline" in SCENARIO and verb == "hello":
        for piece in ("Hel", "lo ", "there"):
            text_chunk(sid, piece)
        answer(mid, {"stopReason": "end_turn"})
        return
    if verb == "crash":
        marker = LOG + ".crashed"
        if "crash_once" not in SCENARIO or not os.path.exists(marker):
            if LOG:
                open(marker, "w").close()
            text_chunk(sid, "about to crash")
            sys.stderr.write("fatal: simulated crash\n")
            sys.stderr.flush()
            os._exit(3)
        text_chunk(sid, "survived")
    elif verb == "tools":
        update(sid, {"sessionUpdate": "tool_call", "toolCallId": "call-1", "title": "ls -la", "kind": "execute",
                     "status": "pending", "rawInput": {"command": "ls -la"}})
        for i in range(5):
            update(sid, {"sessionUpdate": "tool_call_update", "toolCallId": "call-1", "status": "in_progress",
                         "rawInput": {"command": "ls -la", "step": i}})
        time.sleep(0.3)
        update(sid, {"sessionUpdate": "tool_call_update", "toolCallId": "call-1", "status": "completed",
                     "rawOutput": {"stdout": "file-a", "stderr": "warn-b"}})
    elif verb == "read":
        r = call("fs/read_text_file", {"sessionId": sid, "path": words[1]})
        if "error" in r:
            text_chunk(sid, "READ_ERR:" + r["error"].get("data", {}).get("error", r["error"].get("message", "")))
        else:
            text_chunk(sid, "READ_OK:" + r["result"]["content"])
    elif verb == "write":
        r = call("fs/write_text_file", {"sessionId": sid, "path": words[1], "content": " ".join(words[2:])})
        text_chunk(sid, "WRITE_ERR:" + r["error"]["data"]["error"] if "error" in r else "WRITE_OK")
    elif verb == "permission":
        r = call("session/request_permission", {
            "sessionId": sid,
            "toolCall": {"toolCallId": "tc-9", "title": "Bash", "kind": "execute", "rawInput": {"command": "rm x"}},
            "options": [{"optionId": "reject", "name": "Reject", "kind": "reject_once"},
                        {"optionId": "always", "name": "Always", "kind": "allow_always"},
                        {"optionId": "once", "name": "Once", "kind": "allow_once"}]})
        if "error" in r:
            text_chunk(sid, "PERM:error")
        else:
            out = r["result"]["outcome"]
            text_chunk(sid, "PERM:%s:%s" % (out["outcome"], out.get("optionId", "")))
    elif verb == "terminal":
        limit = int(words[1])
        create = {"sessionId": sid, "command": " ".join(words[2:]), "outputByteLimit": limit}
        r = call("terminal/create", create)
        if "error" in r:
            text_chunk(sid, "TERM_ERR:" + r["error"]["data"]["error"])
        else:
            tid = r["result"]["terminalId"]
            w = call("terminal/wait_for_exit", {"sessionId": sid, "terminalId": tid})
            o = call("terminal/output", {"sessionId": sid, "terminalId": tid})
            call("terminal/release", {"sessionId": sid, "terminalId": tid})
            gone = call("terminal/output", {"sessionId": sid, "terminalId": tid})
            text_chunk(sid, "TERM:" + json.dumps({"id": tid, "exit": w["result"], "output": o["result"],
                                                  "released": "error" in gone}))
    elif verb == "shell":
        # Runs the rest of the prompt itself, as an agent's own shell tool
        # does (not through the client's terminal), and says its output.
        import subprocess
        done = subprocess.run(["/bin/sh", "-c", command.split(None, 1)[1]], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT)
        text_chunk(sid, "SHELL:" + done.stdout.decode(errors="replace"))
    elif verb == "slow":
        text_chunk(sid, "working")
        while not pending_cancel:
            dispatch(read_message())
        pending_cancel = False
        answer(mid, {"stopReason": "cancelled"})
        return
    elif verb == "ordered":
        # Updates, then at once a permission request: the user must see
        # them in this order.
        for i in range(40):
            text_chunk(sid, "u%d " % i)
        update(sid, {"sessionUpdate": "tool_call", "toolCallId": "tc-9", "title": "rm x", "kind": "execute",
                     "status": "pending", "rawInput": {"command": "rm x"}})
        r = call("session/request_permission", {
            "sessionId": sid,
            "toolCall": {"toolCallId": "tc-9", "title": "Bash", "kind": "execute", "rawInput": {"command": "rm x"}},
            "options": [{"optionId": "reject", "name": "Reject", "kind": "reject_once"},
                        {"optionId": "once", "name": "Once", "kind": "allow_once"}]})
        out = r.get("result", {}).get("outcome", {})
        text_chunk(sid, "PERM:%s:%s" % (out.get("outcome", "error"), out.get("optionId", "")))
    elif verb == "burst":
        # A fast agent: N numbered lines, one update each, without pausing,
        # with a tool call whose progress updates arrive as fast in between.
        n = int(words[1]) if len(words) > 1 else 2000
        for i in range(n):
            text_chunk(sid, "L%04d of the burst\n" % i)
            if i == n // 2:
                update(sid, {"sessionUpdate": "tool_call", "toolCallId": "burst-t", "title": "make",
                             "kind": "execute", "status": "pending", "rawInput": {"command": "make"}})
            if n // 2 < i <= n // 2 + 200:
                update(sid, {"sessionUpdate": "tool_call_update", "toolCallId": "burst-t",
                             "status": "in_progress", "rawInput": {"command": "make", "step": i}})
            if i == n // 2 + 201:
                update(sid, {"sessionUpdate": "tool_call_update", "toolCallId": "burst-t", "status": "completed",
                             "content": [{"type": "content", "content": {"type": "text", "text": "built"}}]})
    elif verb == "mute":
        # Works on and never answers, not even after session/cancel.
        text_chunk(sid, "working")
        while True:
            dispatch(read_message())
    elif verb == "deaf":
        # Answers, then never reads its input again.
        text_chunk(sid, "last words")
        answer(mid, {"stopReason": "end_turn"})
        log({"event": "deaf"})
        while True:
            time.sleep(1)
    elif verb == "fail":
        answer(mid, error={"code": -32000, "message": "prompt refused"})
        return
    elif verb == "markdown":
        # Markdown with a code block, a table and markup that must not run.
        text_chunk(sid, "# Title\n\nSome *emphasis* and a [link](https://example.invalid).\n\n")
        text_chunk(sid, "```js\nconst answer = 42;\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n")
        text_chunk(sid, "<img src=x onerror=\"window.__xss=1\"> <script>window.__xss=2</script>\n\nMARKDOWN DONE")
    elif verb == "layout":
        # What tends to break a narrow screen: a table wider than a phone
        # with long words, a code block whose first line is long, and a task
        # list.
        text_chunk(sid, "| Option | Throughput | Latency | Configuration | Recommendation |\n"
                        "|---|---|---|---|---|\n"
                        "| Optimistic | Speedy | Unpredictable | Straightforward | Acceptable |\n"
                        "| Pessimistic | Sluggish | Predictable | Complicated | Discouraged |\n\n")
        text_chunk(sid, "```sh\nFIRSTLINE=visible && echo the first line of the block\nsecond line\n```\n\n")
        text_chunk(sid, "- [x] Wrote the parser\n- [ ] Ran the tests\n\nLAYOUT DONE")
    elif verb == "report":
        # What an agent reports beside its answer: a plan with one step done
        # and one under way, the context used and its cost, its slash
        # commands and a mode it switched to; then, after the given seconds,
        # the rest of the answer.
        update(sid, {"sessionUpdate": "plan", "entries": [
            {"content": "Read the code", "priority": "high", "status": "completed"},
            {"content": "Write the fix", "priority": "high", "status": "in_progress"},
            {"content": "Run the tests", "priority": "medium", "status": "pending"}]})
        update(sid, {"sessionUpdate": "usage_update", "used": 42000, "size": 200000,
                     "cost": {"amount": 0.37, "currency": "USD"}})
        update(sid, {"sessionUpdate": "available_commands_update", "availableCommands": [
            {"name": "review", "description": "Review the changes", "input": {"hint": "file"}},
            {"name": "release", "description": "Cut a release"}]})
        update(sid, {"sessionUpdate": "current_mode_update", "currentModeId": "plan"})
        text_chunk(sid, "REPORTING ")
        time.sleep(float(words[1]) if len(words) > 1 else 1)
        text_chunk(sid, "REPORTED")
    elif verb == "ticks":
        # A steady stream: "T0 T1 ..." one word every 200 ms.
        for i in range(int(words[1]) if len(words) > 1 else 20):
            text_chunk(sid, "T%d " % i)
            time.sleep(0.2)
        text_chunk(sid, "TICKS DONE")
    elif verb == "wait":
        # An answer that arrives after the given number of seconds.
        text_chunk(sid, "waiting ")
        time.sleep(float(words[1]) if len(words) > 1 else 2)
        text_chunk(sid, "WAITED:" + " ".join(words[2:]))
    elif verb == "long":
        # A long Markdown answer: LINES lines of text with TOOLS tool calls
        # spread among them, sent in small chunks as a real agent would.
        lines = int(words[1]) if len(words) > 1 else 100
        tools = int(words[2]) if len(words) > 2 else 0
        every = max(1, lines // max(1, tools)) if tools else lines + 1
        text_chunk(sid, "thinking about the long answer", "agent_thought_chunk")
        chunk = []
        made = 0
        for i in range(lines):
            if i % 40 == 0:
                chunk.append("\n## Part %d\n\n" % (i // 40 + 1))
            if i % 100 == 50:
                chunk.append("```python\nprint(%d)\n```\n\n" % i)
            chunk.append("Line %d of the answer with `code` and **bold** text.\n\n" % i)
            if len(chunk) >= 8:
                text_chunk(sid, "".join(chunk))
                chunk = []
                # The driver drops what its consumer cannot take: pace the
                # chunks like a fast real agent.
                time.sleep(0.015)
            if tools and i % every == every - 1 and made < tools:
                if chunk:
                    text_chunk(sid, "".join(chunk))
                    chunk = []
                tid = "long-%d" % made
                update(sid, {"sessionUpdate": "tool_call", "toolCallId": tid, "title": "cat file%d.txt" % made,
                             "kind": "execute", "status": "pending", "rawInput": {"command": "cat file%d.txt" % made}})
                update(sid, {"sessionUpdate": "tool_call_update", "toolCallId": tid, "status": "completed",
                             "rawOutput": {"stdout": "contents of file %d" % made}})
                made += 1
                time.sleep(0.015)
        if chunk:
            text_chunk(sid, "".join(chunk))
        text_chunk(sid, "\nEND OF LONG ANSWER")
    else:
        text_chunk(sid, "pondering", "agent_thought_chunk")
        text_chunk(sid, "Hello")
        update(sid, {"sessionUpdate": "plan", "entries": [{"content": "step one", "priority": "high",
                                                           "status": "pending"}]})
        update(sid, {"sessionUpdate": "usage_update", "used": 100, "size": 1000,
                     "cost": {"amount": 0.5, "currency": "USD"}})
        update(sid, {"sessionUpdate": "available_commands_update",
                     "availableCommands": [{"name": "review", "description": "Review", "input": {"hint": "file"}}]})
        update(sid, {"sessionUpdate": "current_mode_update", "currentModeId": "plan"})
    answer(mid, {"stopReason": "end_turn"})


def dispatch(msg):
    global sessions, pending_cancel, authenticated
    method = msg.get("method")
    mid = msg.get("id")
    params = msg.get("params") or {}
    if method is None:
        return
    if mid is None:
        if method == "session/cancel":
            pending_cancel = True
            late = background.pop(params.get("sessionId"), None)
            if late:
                def answer_late(pid=late[0]):
                    log({"event": "cancel_answered"})
                    answer(pid, {"stopReason": "cancelled"})
                threading.Timer(late[1], answer_late).start()
        return
    if method == "initialize":
        if "bad_init" in SCENARIO:
            answer(mid, "ok")
            return
        caps = {"loadSession": "no_load" not in SCENARIO, "sessionCapabilities": {"list": {}}}
        if "no_resume" not in SCENARIO:
            caps["sessionCapabilities"]["resume"] = {}
        if "null_members" in SCENARIO:
            caps["loadSession"] = None
        if "no_list" in SCENARIO:
            del caps["sessionCapabilities"]["list"]
        res = {"protocolVersion": 1, "agentCapabilities": caps}
        if "needs_auth" in SCENARIO:
            res["authMethods"] = [
                {"id": "cline-login", "name": "Sign in", "type": "terminal", "args": ["auth"]},
                {"id": "api-key", "name": "API key", "type": "env_var",
                 "varName": os.environ.get("FAKE_ACP_AUTH_VAR", "CLINE_API_KEY")}]
        answer(mid, res)
    elif method == "authenticate":
        var = os.environ.get("FAKE_ACP_AUTH_VAR", "CLINE_API_KEY")
        if params.get("methodId") == "api-key" and os.environ.get(var):
            authenticated = True
            answer(mid, {})
        else:
            answer(mid, error={"code": -32000, "message": "Authentication failed"})
    elif method == "session/new" and "needs_auth" in SCENARIO and not authenticated:
        answer(mid, error={"code": -32000, "message": "Authentication required"})
    elif method == "session/new":
        if "slow_new" in SCENARIO:
            time.sleep(1.5)
        sessions += 1
        res = session_state()
        res["sessionId"] = "sess-%d-%d" % (PID, sessions)
        res["_meta"] = {"id": "77"}
        answer(mid, res)
    elif method == "session/load" and "no_load" in SCENARIO:
        answer(mid, error={"code": -32601, "message": "Method not found"})
    elif method == "session/resume" and "no_resume" in SCENARIO:
        answer(mid, error={"code": -32601, "message": "Method not found"})
    elif method == "session/load":
        sid = params["sessionId"]
        if sid.startswith("missing"):
            answer(mid, error={"code": -32002, "message": "Resource not found"})
            return
        text_chunk(sid, "old question", "user_message_chunk")
        text_chunk(sid, "old answer")
        answer(mid, {})
    elif method == "session/resume":
        if "resume_fails" in SCENARIO:
            answer(mid, error={"code": -32002, "message": "Resource not found"})
        else:
            answer(mid, session_state())
    elif method == "session/set_config_option":
        if "config_hang" in SCENARIO:
            return
        if params.get("configId") == "model" and params.get("value") == "m2" and "config_crash" in SCENARIO:
            sys.stderr.write("boom: model change\n")
            sys.stderr.flush()
            os._exit(1)
        if "adapter" in SCENARIO and params.get("configId") not in ("mode", "model", "effort"):
            answer(mid, error={"code": -32602, "message": "Invalid params",
                               "data": {"details": "Unknown config option: %s" % params.get("configId")}})
            return
        if params.get("configId") == "thinkingEffort" and "unknown_effort" in SCENARIO:
            answer(mid, error={"code": -32602, "message": "Invalid params",
                               "data": {"details": "Unknown config option: thinkingEffort"}})
            return
        answer(mid, {})
    elif method == "session/prompt":
        handle_prompt(mid, params)
    elif method == "session/list":
        pages = os.environ.get("FAKE_ACP_LIST_PAGES", "")
        if pages:
            with open(pages) as f:
                book = json.load(f)
            answer(mid, book.get(params.get("cursor") or "", {"sessions": []}))
        else:
            answer(mid, {"sessions": [{"sessionId": "s-old", "cwd": "/tmp"}], "nextCursor": None})
    else:
        answer(mid, error={"code": -32601, "message": "Method not found"})


def main():
    log({"event": "start", "cwd": os.getcwd(), "args": sys.argv[1:],
         "child_flag": os.environ.get("FERNLATHE_CHILD", ""), "node_options": os.environ.get("NODE_OPTIONS", ""),
         "scheduled": os.environ.get("FERNLATHE_SCHEDULED", "")})
    # Noise that agents print on the protocol stream; the driver must skip it.
    sys.stdout.write("Starting fake agent v0\n\n   {\"indented\": true}\n")
    sys.stdout.flush()
    while True:
        dispatch(read_message())


if __name__ == "__main__":
    main()
