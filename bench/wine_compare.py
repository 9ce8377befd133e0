#!/usr/bin/env python3
"""The real Windows program under Wine on an emulated internet, side by side
with a Windows curl.exe built with the same TLS (Schannel) and nghttp2, also
under Wine, fetching the same files with --parallel --http2.

  wine_compare.py --exe tessel-updater.exe --curl curl.exe --publish tessel-publish
                  --pki DIR --port 48443 --scratch DIR [--files N] [--rtt-ms MS] [--reps N] [--goal RATIO]

The program's server address is fixed when it is built (the win64 preset:
https://localhost:48443/), so the delaying proxy listens there, in front of
nginx. Each run starts from an empty installation; the program's time is
process start to exit, its fixed 600 ms of pauses and the launcher start
included. Both sides pay Wine's start-up.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
from compare import Server, nginx  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True)
    parser.add_argument("--curl", required=True)
    parser.add_argument("--publish", required=True)
    parser.add_argument("--launcher", required=True, help="a Windows program to install as files/launcher.exe")
    parser.add_argument("--pki", required=True)
    parser.add_argument("--port", type=int, default=48443)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--rtt-ms", type=float, default=50)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--goal", type=float, default=1.5, help="the largest ratio of our time to curl.exe's")
    args = parser.parse_args()
    for name in ("exe", "curl", "publish", "launcher", "pki"):
        setattr(args, name, os.path.abspath(getattr(args, name)))

    scratch = os.path.abspath(args.scratch)
    shutil.rmtree(scratch, ignore_errors=True)
    release = os.path.join(scratch, "release")
    os.makedirs(os.path.join(release, "files"))
    os.makedirs(os.path.join(release, "plugins"))
    shutil.copy(args.launcher, os.path.join(release, "files", "launcher.exe"))
    rng = random.Random(3)
    names = []
    for k in range(args.files):
        name = "s%04d.bin" % k
        names.append(name)
        with open(os.path.join(release, "plugins", name), "wb") as f:
            f.write(rng.randbytes(8 * 1024))
    site = os.path.join(scratch, "site")
    subprocess.run([args.publish, "-q", "-c", "win10", release, site], check=True)

    ca = os.path.join(args.pki, "ca.pem")
    base = "https://localhost:%d/" % args.port
    config = os.path.join(scratch, "curl.conf")
    with open(config, "w") as f:
        f.write('url = "%sfiles/win10/"\noutput = "index.json"\n' % base)
        for name in ["launcher.exe"]:
            f.write('url = "%sdownload/win10/files/%s"\noutput = "%s"\n' % (base, name, name))
        for name in names:
            f.write('url = "%sdownload/win10/plugins/%s"\noutput = "%s"\n' % (base, name, name))

    harness.PREFIX = os.path.join(scratch, "wine-prefix")
    harness.UPDATER_EXE = args.exe
    harness.prepare_prefix()
    display = harness.Display()
    server = nginx(site, os.path.join(scratch, "nginx"), args.pki)
    link = Server([os.path.join(HERE, "..", "tests", "support", "delay_proxy.py"), "--target-port", str(server.port),
                   "--rtt-ms", str(args.rtt_ms), "--port", str(args.port), "--port-file",
                   os.path.join(scratch, "proxy", "port")], os.path.join(scratch, "proxy"))
    install = os.path.join(scratch, "install")
    fetched = os.path.join(scratch, "fetched")
    ours, theirs = [], []
    try:
        for _ in range(args.reps):
            shutil.rmtree(install, ignore_errors=True)
            os.makedirs(install)
            started = time.monotonic()
            program = harness.Program(display, install)
            code = program.wait(600)
            ours.append(time.monotonic() - started)
            if code != 0 or len(os.listdir(os.path.join(install, "plugins"))) != args.files:
                raise RuntimeError("the program's run did not complete (exit code %d)" % code)

            shutil.rmtree(fetched, ignore_errors=True)
            os.makedirs(fetched)
            log = os.path.join(scratch, "curl.log")
            started = time.monotonic()
            code = harness.run_windows_tool(display, [args.curl, "-sS", "--parallel", "--http2", "--cacert", ca,
                                                      "-K", config], log, timeout=600, cwd=fetched)
            theirs.append(time.monotonic() - started)
            if code != 0:
                raise RuntimeError("curl.exe failed (%d): %s" % (code, open(log, errors="replace").read()))
    finally:
        link.close()
        server.close()
        harness.stop_wineserver()
        display.close()

    a, b = statistics.median(ours), statistics.median(theirs)
    protocols = set()
    with open(os.path.join(server.state, "detail.log")) as f:
        for line in f:
            protocols.add(line.split()[0])
    print("%d x 8 KiB at %g ms, under Wine: the program %.2f s, curl.exe --parallel --http2 %.2f s: %.2fx  "
          "goal <= %.2fx  %s  (protocols seen: %s)"
          % (args.files, args.rtt_ms, a, b, a / b, args.goal, "met" if a / b <= args.goal else "MISSED",
             ", ".join(sorted(protocols))))
    return 0


if __name__ == "__main__":
    sys.exit(main())
