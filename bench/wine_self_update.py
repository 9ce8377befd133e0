#!/usr/bin/env python3
"""What a start that puts a new build of the program in place costs, by the
real Windows program under Wine behind an emulated internet (50 ms round
trip, 20 Mbit/s): starts of version 1 offered version 2 beside starts of
version 1 offered itself (nothing to put in place), alternately, and when
the new build, started by the old one as it ends, has taken the exe's place
in its one rename.

  wine_self_update.py --exe tessel-updater.exe --v2-exe tessel-updater-v2.exe
                      --publish tessel-publish --launcher fake_launcher.exe
                      --pki DIR --scratch DIR [--reps N]

Times are from the run's first log line to its launcher start (the
program's own log), and from process start to the launcher's first write,
to the end of the process and to the new build in place (Wine's start-up
included).
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
from compare import Server, nginx  # noqa: E402

PLACED = "is in place for the next start: it took the place of tessel-updater.exe in one rename"
STAMP = re.compile(r"^\d{4}-\d\d-\d\dT(\d\d):(\d\d):(\d\d\.\d+)Z (.*)$")


def launcher_after(log):
    """Seconds from the run's first log line to "launcher: ... started"."""
    first = None
    for line in log.splitlines():
        match = STAMP.match(line)
        if not match:
            continue
        at = int(match.group(1)) * 3600 + int(match.group(2)) * 60 + float(match.group(3))
        first = at if first is None else first
        if match.group(4).startswith("launcher: files/launcher.exe started"):
            return at - first
    raise RuntimeError("the log does not say the launcher started:\n" + log[-2000:])


def publish(args, site, offered_build, release):
    """Publishes `release` offering `offered_build`; the manifest's text."""
    offered = os.path.join(args.scratch, "offered", "tessel-updater.exe")
    os.makedirs(os.path.dirname(offered), exist_ok=True)
    shutil.copyfile(offered_build, offered)
    subprocess.run([args.publish, "-q", "-c", "win10", "--objects", "--updater", offered, release, site], check=True)
    with open(os.path.join(site, "files", "win10", "index.json")) as f:
        return f.read()


def main():
    parser = argparse.ArgumentParser()
    for name in ("exe", "v2-exe", "publish", "launcher", "pki", "scratch"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--port", type=int, default=48443)
    parser.add_argument("--reps", type=int, default=5)
    args = parser.parse_args()
    for name in ("exe", "v2_exe", "publish", "launcher", "pki", "scratch"):
        setattr(args, name, os.path.abspath(getattr(args, name)))

    release = os.path.join(args.scratch, "self-update-release")
    with open(args.launcher, "rb") as f:
        harness.write_tree(release, {"files/launcher.exe": f.read()})
    site = os.path.join(args.scratch, "self-update-site")
    shutil.rmtree(site, ignore_errors=True)
    offers_itself = publish(args, site, args.exe, release)
    offers_v2 = publish(args, site, args.v2_exe, release)
    index = os.path.join(site, "files", "win10", "index.json")
    install = os.path.join(args.scratch, "self-update-install")

    harness.PREFIX = os.path.join(args.scratch, "wine-prefix")
    harness.prepare_prefix()
    display = harness.Display()
    server = nginx(site, os.path.join(args.scratch, "self-update-nginx"), args.pki)
    link = Server([os.path.join(HERE, "..", "tests", "support", "delay_proxy.py"), "--target-port", str(server.port),
                   "--rtt-ms", "50", "--rate-mbit", "20", "--port", str(args.port), "--port-file",
                   os.path.join(args.scratch, "self-update-proxy", "port")],
                  os.path.join(args.scratch, "self-update-proxy"))

    def start(manifest, placing=False):
        """One start of version 1 in a fresh installation: seconds to the
        launcher's start, to the end and (`placing`) to version 2 in place,
        and the log."""
        with open(index, "w") as f:
            f.write(manifest)
        shutil.rmtree(install, ignore_errors=True)
        os.makedirs(os.path.join(install, "files"))
        shutil.copyfile(args.launcher, os.path.join(install, "files", "launcher.exe"))
        launched = os.path.join(install, "files", "launched.txt")
        log_path = os.path.join(install, "tessel-updater.log")
        started = time.monotonic()
        program = harness.Program(display, install, exe=args.exe)
        # The launcher writes its file a moment after it starts, which may be
        # after the program has ended; the new build takes its place after
        # that: all are waited for.
        launcher_at = ended = placed = None
        while launcher_at is None or ended is None or (placing and placed is None):
            now = time.monotonic() - started
            if launcher_at is None and os.path.exists(launched):
                launcher_at = now
            if ended is None and program.process.poll() is not None:
                ended = now
            if placing and placed is None and ended is not None and os.path.exists(log_path):
                with open(log_path, errors="replace") as f:
                    placed = now if PLACED in f.read() else None
            if now > 120:
                program.kill()
                raise RuntimeError("a start did not end, start the launcher or put version 2 in place within 120 s")
            time.sleep(0.005)
        program.wait()
        with open(log_path, errors="replace") as f:
            log = f.read()
        return launcher_at, ended, launcher_after(log), placed, log

    try:
        plain, swapping = [], []
        for _ in range(args.reps):
            plain.append(start(offers_itself)[:3])
            launcher_at, ended, by_log, placed, log = start(offers_v2, placing=True)
            with open(os.path.join(install, "tessel-updater.exe"), "rb") as f, open(args.v2_exe, "rb") as v2:
                if f.read() != v2.read():
                    raise RuntimeError("version 2 is not at the exe's path:\n" + log[-2000:])
            swapping.append((launcher_at, ended, by_log, placed))
    finally:
        link.close()
        server.close()
        harness.stop_wineserver()
        display.close()

    def median(runs, k):
        return statistics.median(run[k] for run in runs)

    label = "50 ms, 20 Mbit/s, under Wine, median of %d" % args.reps
    print("a start that puts version 2 in place beside one with nothing to put in place, %s:" % label)
    print("  launcher started %.3f s against %.3f s into the run (its log): %.3fx  goal: no later"
          % (median(swapping, 2), median(plain, 2), median(swapping, 2) / median(plain, 2)))
    print("  the launcher's file written after %.2f s against %.2f s (the launcher shares the machine with the"
          " fetch)" % (median(swapping, 0), median(plain, 0)))
    print("  process ended after %.2f s against %.2f s: +%.2f s out of sight (fetch %d bytes, self-test, hand-over)"
          % (median(swapping, 1), median(plain, 1), median(swapping, 1) - median(plain, 1),
             os.path.getsize(args.v2_exe)))
    print("  version 2 in place after %.2f s, %.0f ms after the old build was seen to end (the new one, started"
          " already, waits for that, then renames)" % (median(swapping, 3),
                                                        1000 * statistics.median(r[3] - r[1] for r in swapping)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
