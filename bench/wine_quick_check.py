#!/usr/bin/env python3
"""The no-change start of a large installation by the real Windows program
under Wine, each file's cached pages dropped before each run: the build with
the quick check (starting from a record an earlier start wrote) beside the
build without it, and beside a start with an empty manifest, behind 50 ms of
round trip.

  wine_quick_check.py --exe tessel-updater.exe --quick-exe tessel-updater-quick.exe
                      --launcher fake_launcher.exe --pki DIR --scratch DIR [--small] [--reps N]

The installation is the one bench/compare.py makes in SCRATCH/large (made
here if it is missing), hard-linked into SCRATCH/wine-large with a Windows
launcher of its own. Times are process start to exit: Wine's start-up, the
program's fixed 600 ms of pauses and the launcher start included.
"""

import argparse
import hashlib
import json
import os
import shutil
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
from compare import MIB, Server, drop_cache, make_large_installation, nginx  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--quick-exe", required=True)
    parser.add_argument("--launcher", required=True)
    parser.add_argument("--pki", required=True)
    parser.add_argument("--port", type=int, default=48443)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--small", action="store_true")
    parser.add_argument("--reps", type=int, default=3)
    args = parser.parse_args()
    for name in ("exe", "quick_exe", "launcher", "pki", "scratch"):
        setattr(args, name, os.path.abspath(getattr(args, name)))

    files, total = (1000, 300 * MIB) if args.small else (10000, 30 * 1024 * MIB)
    manifest = make_large_installation(os.path.join(args.scratch, "large"), files, total)
    install = os.path.join(args.scratch, "wine-large")
    shutil.rmtree(install, ignore_errors=True)
    os.makedirs(os.path.join(install, "files"))
    shutil.copytree(os.path.join(args.scratch, "large", "plugins"), os.path.join(install, "plugins"),
                    copy_function=os.link)
    shutil.copyfile(args.launcher, os.path.join(install, "files", "launcher.exe"))
    with open(args.launcher, "rb") as f:
        manifest = dict(manifest, launcher={"launcher.exe": hashlib.md5(f.read()).hexdigest()})
    paths = [os.path.join("files", "launcher.exe")] + [os.path.join("plugins", n) for n in manifest["plugins"]]
    size = sum(os.path.getsize(os.path.join(install, p)) for p in paths)

    site = os.path.join(args.scratch, "wine-site")
    index = os.path.join(site, "files", "win10", "index.json")
    os.makedirs(os.path.dirname(index), exist_ok=True)

    def serve(content):
        with open(index, "w") as f:
            json.dump(content, f)

    harness.PREFIX = os.path.join(args.scratch, "wine-prefix")
    harness.prepare_prefix()
    display = harness.Display()
    server = nginx(site, os.path.join(args.scratch, "wine-nginx"), args.pki)
    link = Server([os.path.join(HERE, "..", "tests", "support", "delay_proxy.py"), "--target-port", str(server.port),
                   "--rtt-ms", "50", "--port", str(args.port), "--port-file",
                   os.path.join(args.scratch, "wine-proxy", "port")], os.path.join(args.scratch, "wine-proxy"))
    record = os.path.join(install, "tessel-checked.txt")
    kept = os.path.join(args.scratch, "wine-large-record.txt")

    def start(exe, content, before=None):
        serve(content)
        if before:
            before()
        drop_cache(install, paths)
        started = time.monotonic()
        code = harness.Program(display, install, exe=exe).wait(900)
        seconds = time.monotonic() - started
        # The launcher is started as the program ends: it may not have
        # written its file yet.
        if code != 0:
            raise RuntimeError("%s did not complete (exit code %d)" % (os.path.basename(exe), code))
        launched = os.path.join(install, "files", "launched.txt")
        harness.wait_until(lambda: os.path.exists(launched), "the launcher to run", timeout=20)
        os.remove(launched)
        return seconds

    try:
        # A start that records what it read (the files have settled long
        # since); each quick start then begins from that record.
        time.sleep(2.5)
        start(args.quick_exe, manifest)
        with open(record) as f:
            recorded = f.read().count("\n") - 5
        if recorded != len(paths):
            raise RuntimeError("the record holds %d files of %d" % (recorded, len(paths)))
        shutil.copyfile(record, kept)
        quick, full, empty = [], [], []
        for _ in range(args.reps):
            quick.append(start(args.quick_exe, manifest, lambda: shutil.copyfile(kept, record)))
            full.append(start(args.exe, manifest))
            empty.append(start(args.exe, {}))
    finally:
        link.close()
        server.close()
        harness.stop_wineserver()
        display.close()

    q, f, e = statistics.median(quick), statistics.median(full), statistics.median(empty)
    label = "%d files, %.1f GiB, cold, 50 ms, under Wine" % (len(paths), size / 1024 ** 3)
    print("no-change start, %s: quick check %.2f s, full check %.2f s: %.1fx faster  goal >= 50x  %s"
          % (label, q, f, f / q, "met" if f / q >= 50 else "MISSED"))
    print("no-change start, %s: quick check %.2f s, empty manifest %.2f s: %.3fx  reference" % (label, q, e, q / e))
    return 0


if __name__ == "__main__":
    sys.exit(main())
