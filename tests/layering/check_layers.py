#!/usr/bin/env python3
"""Fails when a source folder includes a folder above it.

Folders sit on numbered layers; a file may include its own folder and any
folder on a lower layer, never one on its own layer or above (so two folders
of one layer cannot form a cycle). A folder missing from the table fails the
check too, so a new folder gets its place when it is made.

    check_layers.py <src dir>
"""
import os
import re
import sys

# log is the lowest: the concurrency primitives of core report escaped
# exceptions through it.
LAYERS = [
    ["log"],
    ["core"],
    ["platform", "sqlite", "http", "version", "startup", "embed"],
    ["model"],
    ["ai", "git", "workspace"],
    ["db"],
    ["service"],
    ["chat", "terminal"],
    ["i18n"],
    ["middleware"],
    ["handler"],
    ["frontend", "remote"],
    ["server"],
]
LEVEL = {folder: i for i, layer in enumerate(LAYERS) for folder in layer}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/')


def main(src):
    faults = []
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        if folder not in LEVEL:
            faults.append(f"{folder}/: not on any layer (add it to LAYERS in {sys.argv[0]})")
            continue
        for root, _, files in os.walk(path):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                file = os.path.join(root, name)
                with open(file, encoding="utf-8", errors="replace") as f:
                    for n, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(1)
                        if target == folder or target not in LEVEL and not os.path.isdir(os.path.join(src, target)):
                            continue
                        if target not in LEVEL or LEVEL[target] >= LEVEL[folder]:
                            rel = os.path.relpath(file, src)
                            faults.append(f"{rel}:{n}: {folder}/ includes {target}/, which is not below it")
    for f in faults:
        print(f)
    print(f"layering: {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "src")))
