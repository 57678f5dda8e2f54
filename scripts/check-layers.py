#!/usr/bin/python3
"""Checks every #include "…" under src/ against the layer map of
docs/architecture.md: a module includes only modules of lower layers, and
one of its own layer only where the map names that edge. Tests, test
helpers and benchmarks count as part of their module.

Usage: check-layers.py [repository folder]. Prints each offending include
and exits 1; exits 0 when all point down.
"""
import os
import re
import sys

root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
doc = os.path.join(root, "docs", "architecture.md")
src = os.path.join(root, "src")

layer_of = {}
sideways = set()
row = re.compile(r"^\|\s*(\d+)[^|]*\|([^|]*)\|([^|]*)\|")
with open(doc, encoding="utf-8") as f:
    for line in f:
        m = row.match(line)
        if not m:
            continue
        for folder in re.findall(r"`([\w-]+)`", m.group(2)):
            if folder in layer_of:
                sys.exit(f"{doc}: {folder} stands in two layers")
            layer_of[folder] = int(m.group(1))
        for a, b in re.findall(r"`([\w-]+)`\s*→\s*`([\w-]+)`", m.group(3)):
            sideways.add((a, b))
if not layer_of:
    sys.exit(f"{doc}: no layer table found")

problems = []
modules = sorted(d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d)))
for module in modules:
    if module not in layer_of:
        problems.append(f"src/{module}: not in the layer map of docs/architecture.md")
for a, b in sorted(sideways):
    if layer_of.get(a) is None or layer_of.get(a) != layer_of.get(b):
        problems.append(f"docs/architecture.md: sideways edge {a} → {b} is not within one layer")

include = re.compile(r'^\s*#\s*include\s+"([^"/]+)/')
for module in modules:
    if module not in layer_of:
        continue
    for folder, _, files in os.walk(os.path.join(src, module)):
        for name in sorted(files):
            if not name.endswith((".h", ".cc", ".c")):
                continue
            path = os.path.join(folder, name)
            with open(path, encoding="utf-8", errors="replace") as f:
                for n, line in enumerate(f, 1):
                    m = include.match(line)
                    if not m or m.group(1) == module or m.group(1) not in layer_of:
                        continue
                    target = m.group(1)
                    if layer_of[target] < layer_of[module] or (module, target) in sideways:
                        continue
                    rel = os.path.relpath(path, root)
                    problems.append(f"{rel}:{n}: {module} (layer {layer_of[module]}) includes "
                                    f"{line.strip()[len('#include '):]} of {target} (layer {layer_of[target]})")

for p in problems:
    print(p)
sys.exit(1 if problems else 0)
