#!/usr/bin/env python3
"""The real program under Wine against servers that fail in every way we
know of, each case timed. In every case the program must end by itself with
exit code 0, start the launcher, change no installed file and leave no
temporary file behind, except what a cut-off download keeps for the next run
to continue: bytes that begin the new file, beside their record.

  failing_servers.py [--quick]

--quick runs the cases that end at once (for the test command); without it
the stalled and drip-fed cases run too, which wait out the program's stall
limit (30 s). Paths come from the environment CTest sets for the e2e tests.
"""

import argparse
import hashlib
import os
import shutil
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

MANIFEST = "/files/win10/"
FILE = "/download/win10/plugins/a.dll"

# (name, rules or None for no server at all, certificate, slow)
CASES = [
    ("connection refused", None, "server", False),
    ("manifest 404", {MANIFEST: {"action": "status", "code": 404}}, "server", False),
    ("manifest 500", {MANIFEST: {"action": "status", "code": 500, "body": "{}"}}, "server", False),
    ("manifest 302", {MANIFEST: {"action": "status", "code": 302, "body": "{}"}}, "server", False),
    ("manifest truncated", {MANIFEST: {"action": "truncate", "send": 10}}, "server", False),
    ("manifest reset", {MANIFEST: {"action": "reset", "send": 10}}, "server", False),
    ("manifest not JSON", {MANIFEST: {"action": "replace", "body": "<html>down for maintenance</html>"}},
     "server", False),
    ("manifest endless (over the cap)", {MANIFEST: {"action": "endless"}}, "server", False),
    ("unknown CA", {}, "stranger", False),
    ("self-signed", {}, "selfsigned", False),
    ("expired", {}, "expired", False),
    ("wrong host name", {}, "wronghost", False),
    ("file 404", {FILE: {"action": "status", "code": 404}}, "server", False),
    ("file 500", {FILE: {"action": "status", "code": 500}}, "server", False),
    ("file 302", {FILE: {"action": "status", "code": 302}}, "server", False),
    ("file truncated (Content-Length promised more)", {FILE: {"action": "truncate", "send": 1000}}, "server", False),
    ("file reset mid-body", {FILE: {"action": "reset", "send": 1000}}, "server", False),
    ("file with wrong bytes", {FILE: {"action": "replace", "body": "tampered"}}, "server", False),
    ("manifest stalled", {MANIFEST: {"action": "stall", "send": 10}}, "server", True),
    ("manifest never answered", {MANIFEST: {"action": "silent"}}, "server", True),
    ("file stalled after some bytes", {FILE: {"action": "stall", "send": 1000}}, "server", True),
    ("file drip-fed at 1 byte/s", {FILE: {"action": "drip", "interval": 1.0}}, "server", True),
]


def digest(path):
    with open(path, "rb") as f:
        return hashlib.md5(f.read()).hexdigest()


LOG = "tessel-updater.log"


def snapshot(install):
    """Every installed file's digest; the support log, the run's own
    record, is not one of them."""
    return {os.path.relpath(os.path.join(top, n), install): digest(os.path.join(top, n))
            for top, _, names in os.walk(install) for n in names if n != LOG}


def check_kept_download(install, new_content):
    """Problems with what a cut-off download of plugins/a.dll kept, which is
    then set aside: its bytes must begin the new file, and its record must
    be beside it."""
    partial = os.path.join(install, "plugins", "a.dll.tessel-partial")
    record = os.path.join(install, "plugins", "a.dll.tessel-resume")
    if not os.path.exists(partial) and not os.path.exists(record):
        return []
    problems = []
    if not (os.path.exists(partial) and os.path.exists(record)):
        problems.append("a kept download without its record, or a record alone")
    elif not new_content.startswith(open(partial, "rb").read()):
        problems.append("the kept bytes do not begin the new file")
    for path in (partial, record):
        if os.path.exists(path):
            os.remove(path)
    return problems


def check_log(install):
    """The support log ends with the run's final status and launcher start."""
    try:
        with open(os.path.join(install, LOG), encoding="utf-8", errors="replace") as f:
            lines = [line.split(" ", 1)[1].strip() for line in f if " " in line]
    except OSError:
        return ["no support log"]
    if len(lines) < 2 or not lines[-2].startswith("final status: ") or not lines[-1].startswith("launcher: "):
        return ["the support log does not end with the final status and the launcher: %s" % lines[-2:]]
    return []


def run_case(display, scratch, name, rules, cert):
    served = os.path.join(scratch, "served")
    install = os.path.join(scratch, "install")
    shutil.rmtree(scratch, ignore_errors=True)
    launcher = harness.fake_launcher_bytes()
    new_a = b"new a" * 20000
    harness.Release(served).publish("win10", launcher={"launcher.exe": launcher}, plugins={"a.dll": new_a})
    for relative, content in (("files/launcher.exe", launcher), ("plugins/a.dll", b"old a")):
        path = os.path.join(install, relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
    harness.install_program(install)
    before = snapshot(install)

    server = None
    if rules is not None:
        server = harness.Server(served, os.path.join(scratch, "server"), rules, cert=cert)
    try:
        started = time.monotonic()
        program = harness.Program(display, install)
        code = program.wait(300)
        seconds = time.monotonic() - started
    finally:
        if server:
            server.close()

    problems = []
    if code != 0:
        problems.append("exit code %s" % code)
    # The launcher is a process of its own: it may still be starting when
    # the updater has already ended.
    launched = os.path.join(install, "files", "launched.txt")
    try:
        harness.wait_until(lambda: os.path.exists(launched), "the launcher", timeout=20)
        time.sleep(0.2)  # let it finish writing before the snapshot below
    except AssertionError:
        problems.append("the launcher was not started")
    if os.path.exists(launched):
        os.remove(launched)
    problems += check_kept_download(install, new_a)
    problems += check_log(install)
    after = snapshot(install)
    if after != before:
        problems.append("installed files changed: %s" % sorted(set(after.items()) ^ set(before.items())))
    if problems:
        # What Wine itself said is often the only trace of a program that
        # never reached its own code (a start refused by the loader).
        problems.append("Wine's output: %r" % wine_output_tail(scratch))
    return seconds, problems


def wine_output_tail(scratch, lines=8):
    try:
        with open(os.path.join(scratch, "wine-output.log"), encoding="utf-8", errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return "(none)"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true")
    args = parser.parse_args()

    harness.prepare_prefix()
    display = harness.Display()
    scratch = tempfile.mkdtemp(prefix="tessel-failing-")
    failures = 0
    ran = 0
    try:
        for name, rules, cert, slow in CASES:
            if slow and args.quick:
                continue
            seconds, problems = run_case(display, os.path.join(scratch, "case"), name, rules, cert)
            ran += 1
            failures += bool(problems)
            print("%-48s %6.1f s  %s" % (name, seconds, "; ".join(problems) or "ok"), flush=True)
    finally:
        harness.stop_wineserver()
        display.close()
        shutil.rmtree(scratch, ignore_errors=True)
    print("%d passed, %d failed" % (ran - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
