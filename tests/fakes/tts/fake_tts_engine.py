#!/usr/bin/python3
"""A stand-in for the local speech programs (piper, moss-tts-nano, and the
Python interpreter that runs kokoro_tts.py).

It checks its argument list against the shape each program accepts, writes
what it saw (arguments, the text it was given, PATH) as one JSON line to
$FAKE_TTS_LOG when set, and writes a short WAV file at the output path.

FAKE_TTS_MODE: "ok" (default), "fail" (complains on standard error and exits
3), "nooutput" (exits 0 without writing), "partial" (writes half a file, then
fails), "hang" (writes its pid to $FAKE_TTS_PIDFILE, then sleeps). A text
containing FAIL-NOW fails in any mode; $FAKE_TTS_DELAY_MS delays every run.
"""
import json
import os
import struct
import sys
import time


def wav(path):
    rate, samples = 8000, 800
    data = b"\x00\x00" * samples
    head = b"RIFF" + struct.pack("<I", 36 + len(data)) + b"WAVEfmt " + struct.pack(
        "<IHHIIHH", 16, 1, 1, rate, rate * 2, 2, 16) + b"data" + struct.pack("<I", len(data))
    with open(path, "wb") as f:
        f.write(head + data)


def opts(args, flags):
    out = {}
    i = 0
    while i < len(args):
        if args[i] not in flags:
            sys.exit(f"fake-tts: unexpected argument {args[i]!r}")
        if i + 1 >= len(args):
            sys.exit(f"fake-tts: {args[i]} needs a value")
        out[args[i]] = args[i + 1]
        i += 2
    return out


def main():
    name = os.path.basename(sys.argv[0])
    args = sys.argv[1:]
    text = None
    if args and args[0].endswith("kokoro_tts.py"):
        o = opts(args[1:], {"--model", "--voices", "--voice", "--lang", "--speed", "--output"})
        if set(o) != {"--model", "--voices", "--voice", "--lang", "--speed", "--output"}:
            sys.exit("fake-tts: kokoro needs every option")
        text, out = sys.stdin.read(), o["--output"]
    elif args and args[0] == "generate":
        o = opts(args[1:], {"--backend", "--text-file", "--output", "--onnx-model-dir", "--voice"})
        with open(o["--text-file"], encoding="utf-8") as f:
            text = f.read()
        out = o["--output"]
    else:
        o = opts(args, {"--model", "--output_file", "--noise-scale", "--length-scale", "--sentence-silence"})
        if "--model" not in o or "--output_file" not in o:
            sys.exit("fake-tts: piper needs --model and --output_file")
        text, out = sys.stdin.read(), o["--output_file"]

    log = os.environ.get("FAKE_TTS_LOG")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write(json.dumps({"name": name, "args": args, "text": text,
                                "path": os.environ.get("PATH", "")}) + "\n")
    mode = os.environ.get("FAKE_TTS_MODE", "ok")
    if "FAIL-NOW" in (text or ""):
        mode = "fail"
    time.sleep(int(os.environ.get("FAKE_TTS_DELAY_MS", "0")) / 1000)
    if mode == "fail":
        sys.stderr.write("fake-tts: voice model is broken\n")
        sys.exit(3)
    if mode == "nooutput":
        return
    if mode == "partial":
        with open(out, "wb") as f:
            f.write(b"RIFF")
        sys.exit(1)
    if mode == "hang":
        with open(os.environ["FAKE_TTS_PIDFILE"], "w") as f:
            f.write(str(os.getpid()))
        time.sleep(600)
    wav(out)


main()
