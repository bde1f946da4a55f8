#!/usr/bin/env python3
"""The kind-folder rule of check_layers.py, on small source trees.

    check_layers_test.py
"""
import contextlib
import io
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_layers  # noqa: E402

# (name, file -> included paths, faults expected: (file, kind named) pairs)
CASES = [
    ("kind includes its own folder and shared files", {
        "ai/backends/kimi/kimi.cpp": ["ai/backends/kimi/kimi.h", "ai/backends/kinds.h", "ai/tools.h"],
    }, []),
    ("kind includes another kind's folder", {
        "ai/backends/mimo/mimo.cpp": ["ai/backends/opencode/opencode.h"],
    }, [("ai/backends/mimo/mimo.cpp", "opencode")]),
    ("the list of kinds includes every folder", {
        "ai/backends/register.cpp": ["ai/backends/kimi/kimi.h", "ai/backends/pi/pi.h"],
    }, []),
    ("shared ai file includes a kind folder", {
        "ai/acp/toolnames.cpp": ["ai/backends/claude/claude.h"],
    }, [("ai/acp/toolnames.cpp", "claude")]),
    ("shared file beside the kinds includes a kind folder", {
        "ai/backends/kinds.cpp": ["ai/backends/codex/codex.h"],
    }, [("ai/backends/kinds.cpp", "codex")]),
    ("higher layer includes a kind folder", {
        "server/app.cpp": ["ai/backends/kinds.h", "ai/backends/pi/pi.h"],
    }, [("server/app.cpp", "pi")]),
]


def run(files):
    with tempfile.TemporaryDirectory() as src:
        for rel, includes in files.items():
            path = os.path.join(src, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.writelines(f'#include "{i}"\n' for i in includes)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            check_layers.main(src)
        return [l for l in out.getvalue().splitlines() if not l.startswith("layering:")]


def main():
    failed = 0
    for name, files, want in CASES:
        got = run(files)
        ok = len(got) == len(want) and all(
            any(line.startswith(f + ":") and f"ai/backends/{kind}/" in line for line in got) for f, kind in want)
        if not ok:
            failed += 1
            print(f"FAIL {name}: got {got}, want faults {want}")
    print(f"kind folder rule: {len(CASES) - failed}/{len(CASES)} cases pass")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
