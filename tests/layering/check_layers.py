#!/usr/bin/env python3
"""Fails when a source folder includes a folder above it.

Folders sit on numbered layers; a file may include its own folder and any
folder on a lower layer, never one on its own layer or above (so two folders
of one layer cannot form a cycle). A folder missing from the table fails the
check too, so a new folder gets its place when it is made.

Inside ai/, each agent kind lives in its own folder ai/backends/<kind>/: a
kind's files include shared ai/ files and their own folder, never another
kind's; no file outside a kind's folder includes it, except the one list of
kinds (ai/backends/register.cpp).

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
    ["platform", "sqlite", "http", "version", "startup", "embed", "cron"],
    ["model"],
    ["ai", "git", "workspace"],
    ["db"],
    ["service", "search"],
    ["chat", "terminal"],
    ["tasks", "speech"],
    ["i18n"],
    ["middleware"],
    ["handler"],
    ["frontend", "remote", "client"],
    ["server"],
]
LEVEL = {folder: i for i, layer in enumerate(LAYERS) for folder in layer}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/')
KIND_INCLUDE = re.compile(r'^\s*#\s*include\s+"ai/backends/([a-z_0-9]+)/')
KINDS_LIST = "ai/backends/register.cpp"


def kind_folder_of(rel):
    """The kind whose folder holds the file (path relative to src), or None."""
    parts = rel.split("/")
    if len(parts) > 3 and parts[0] == "ai" and parts[1] == "backends":
        return parts[2]
    return None


def kind_fault(rel, n, kind):
    own = kind_folder_of(rel)
    if own is not None:
        if kind != own:
            return f"{rel}:{n}: kind folder ai/backends/{own}/ includes another kind's folder ai/backends/{kind}/"
        return None
    if rel != KINDS_LIST:
        return f"{rel}:{n}: includes the kind folder ai/backends/{kind}/ (only {KINDS_LIST} may)"
    return None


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
                    rel = os.path.relpath(file, src).replace(os.sep, "/")
                    for n, line in enumerate(f, 1):
                        k = KIND_INCLUDE.match(line)
                        if k:
                            fault = kind_fault(rel, n, k.group(1))
                            if fault:
                                faults.append(fault)
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = m.group(1)
                        if target == folder or target not in LEVEL and not os.path.isdir(os.path.join(src, target)):
                            continue
                        if target not in LEVEL or LEVEL[target] >= LEVEL[folder]:
                            faults.append(f"{rel}:{n}: {folder}/ includes {target}/, which is not below it")
    for f in faults:
        print(f)
    print(f"layering: {len(faults)} fault(s)")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..", "src")))
