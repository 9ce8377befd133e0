#!/usr/bin/env python3
"""Checks that the updater's tree keeps the shape its folders promise.

Every include of an updater header names its folder from the one include
root; a folder's internal/ headers are included from that folder only (and
each from the unit test named after it, tests/unit/NAME_test.cpp for
NAME.h, which tests it where no public header shows it);
nlohmann's JSON is read under manifest/ only; no folder grows past ten
sources (a folder that does is holding more than one concern).
"""
import os
import re
import sys

MAX_SOURCES = 10
JSON_FOLDER = "manifest"

root = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", ".."))
updater = os.path.join(root, "updater")
include = re.compile(r'^\s*#\s*include\s+[<"]([^">]+)[">]', re.M)

headers = {}
for folder, _, files in os.walk(updater):
    for name in files:
        if name.endswith(".h"):
            headers.setdefault(name, os.path.relpath(os.path.join(folder, name), updater))

faults = []
for top in ("updater", "app", "render", "tests", "bench", "tools"):
    for folder, _, files in os.walk(os.path.join(root, top)):
        for name in files:
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            shown = os.path.relpath(path, root)
            in_updater = path.startswith(updater + os.sep)
            own_folder = os.path.relpath(folder, updater).split(os.sep)[0] if in_updater else None
            with open(path, encoding="utf-8") as source:
                text = source.read()
            for target in include.findall(text):
                # Outside the updater a bare name may be a header of the same folder.
                beside = not in_updater and os.path.exists(os.path.join(folder, target))
                if "/" not in target and target in headers and not beside:
                    faults.append(f"{shown}: include \"{target}\" as \"{headers[target]}\"")
                parts = target.split("/")
                own_test = shown == os.path.join("tests", "unit", os.path.splitext(parts[-1])[0] + "_test.cpp")
                if len(parts) > 2 and parts[1] == "internal" and parts[0] != own_folder and not own_test:
                    faults.append(f"{shown}: \"{target}\" is internal to {parts[0]}/")
                if target.startswith("nlohmann/") and in_updater and own_folder != JSON_FOLDER:
                    faults.append(f"{shown}: reads JSON outside {JSON_FOLDER}/")

for folder in sorted(os.listdir(updater)):
    path = os.path.join(updater, folder)
    if not os.path.isdir(path):
        continue
    sources = [name for _, _, files in os.walk(path) for name in files if name.endswith(".cpp")]
    if len(sources) > MAX_SOURCES:
        faults.append(f"updater/{folder}: {len(sources)} sources, more than {MAX_SOURCES}")

for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
