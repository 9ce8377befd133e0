#!/usr/bin/env python3
"""The real Windows program under Wine on an emulated internet, side by side
with a Windows curl.exe built with the same TLS (Schannel) and nghttp2, also
under Wine, fetching the same files with --parallel --http2.

  wine_compare.py --exe tessel-updater.exe --curl curl.exe --publish tessel-publish
                  --pki DIR --port 48443 --scratch DIR [--files N] [--size BYTES] [--rtt-ms MS]
                  [--rate-mbit R] [--window-kib W] [--reps N] [--goal RATIO] [--baseline-exe OLD.exe ...] [--gdi]
                  [--peak-memory] [--keep-going]

With --baseline-exe (repeatable), an earlier build of the program (one that
trusts the same test CA) runs too, alternating with this one and curl.exe,
so that the builds meet the same machine at the same moments. With --gdi, Direct3D is
missing for both builds (the GDI splash): under Xvfb Direct3D is drawn in
software and takes about a core, which measures drawing as much as
transfers. With --rate-mbit the line is that slow too, and the line's own
time for the bytes is given beside the program's. --window-kib sets how much
the line holds per direction of a connection (delay_proxy.py's window): a
line whose modem or queue takes all that the server sends is tens of MiB
deep.

With --peak-memory, each build's peak memory is given too: the high-water
mark of the resident set (VmHWM) of the Wine process that runs the exe, read
from /proc while it runs. With --keep-going, a run of this build in which
files fail is reported (with the support log's failures, and when in the
run they came) instead of ending the comparison, and the exit status is 1;
a run of curl.exe that fails is reported too (its errors, the files it
fetched whole).

The program's server address is fixed when it is built (the win64 preset:
https://localhost:48443/), so the delaying proxy listens there, in front of
nginx. Each run starts from an empty installation; the program's time is
process start to exit, its fixed 600 ms of pauses and the launcher start
included. Both sides pay Wine's start-up.
"""

import argparse
import collections
import datetime
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
from compare import Server, nginx  # noqa: E402


class PeakMemory:
    """The resident high-water mark (VmHWM) of a running process, read from
    /proc every `interval` seconds. It only grows, so the last reading is
    the peak up to that moment; the program's last half second is a pause
    after every transfer has ended, so a reading that late misses nothing
    of them."""

    def __init__(self, pid, interval=0.1):
        self.kib = 0
        self._done = threading.Event()
        self._thread = threading.Thread(target=self._watch, args=("/proc/%d/status" % pid, interval), daemon=True)
        self._thread.start()

    def _watch(self, status, interval):
        while not self._done.is_set():
            try:
                with open(status) as f:
                    for line in f:
                        # Wine's loader becomes the program in the same
                        # process: its start leaves no mark once the exe runs.
                        if line.startswith("VmHWM:"):
                            self.kib = max(self.kib, int(line.split()[1]))
            except OSError:
                return
            self._done.wait(interval)

    def stop(self):
        self._done.set()
        self._thread.join()
        return self.kib


def failures(support_log):
    """The failed files of a run's support log: (seconds since the run's
    first line, the line without its time)."""
    def when(stamp):
        return datetime.datetime.strptime(stamp, "%Y-%m-%dT%H:%M:%S.%fZ")
    try:
        with open(support_log, errors="replace") as f:
            lines = [line.rstrip("\n").split(" ", 1) for line in f if " " in line]
    except FileNotFoundError:
        return []
    if not lines:
        return []
    start = when(lines[0][0])
    return [((when(stamp) - start).total_seconds(), text) for stamp, text in lines if ": failed" in text]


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
    parser.add_argument("--size", type=int, default=8 * 1024, help="bytes per file")
    parser.add_argument("--rtt-ms", type=float, default=50)
    parser.add_argument("--rate-mbit", type=float, default=0, help="the line's speed (0: no limit)")
    parser.add_argument("--window-kib", type=int, default=None,
                        help="KiB the line holds per direction of a connection (delay_proxy.py's default without it)")
    parser.add_argument("--peak-memory", action="store_true", help="also each build's peak memory (VmHWM)")
    parser.add_argument("--keep-going", action="store_true",
                        help="report a run of this build whose files fail, with the failures, instead of stopping")
    parser.add_argument("--baseline-exe", action="append", default=[],
                        help="an earlier build, run alternately with this one (repeatable)")
    parser.add_argument("--gdi", action="store_true", help="both builds without Direct3D (the GDI splash)")
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--goal", type=float, default=1.5, help="the largest ratio of our time to curl.exe's")
    args = parser.parse_args()
    for name in ("exe", "curl", "publish", "launcher", "pki"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    args.baseline_exe = [os.path.abspath(exe) for exe in args.baseline_exe]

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
            f.write(rng.randbytes(args.size))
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
    shaping = ["--rate-mbit", str(args.rate_mbit)] if args.rate_mbit else []
    if args.window_kib is not None:
        shaping += ["--window-kib", str(args.window_kib)]
    link = Server([os.path.join(HERE, "..", "tests", "support", "delay_proxy.py"), "--target-port", str(server.port),
                   "--rtt-ms", str(args.rtt_ms), *shaping, "--port", str(args.port), "--port-file",
                   os.path.join(scratch, "proxy", "port")], os.path.join(scratch, "proxy"))
    install = os.path.join(scratch, "install")
    fetched = os.path.join(scratch, "fetched")
    disabled = ("d3dcompiler_47", "d3d11", "dxgi") if args.gdi else ()
    ours, theirs = [], []
    previous = {exe: [] for exe in args.baseline_exe}

    connections = {}
    arrivals = {}
    peaks = {}
    failed = {}
    curl_failed = []

    def detail_lines():
        with open(os.path.join(server.state, "detail.log")) as f:
            return f.readlines()

    def run_program(exe, times):
        shutil.rmtree(install, ignore_errors=True)
        os.makedirs(install)
        seen = len(detail_lines())
        started = time.monotonic()
        program = harness.Program(display, install, disabled, exe)
        memory = PeakMemory(program.process.pid) if args.peak_memory else None
        code = program.wait(1800)
        if times is not None:
            times.append(time.monotonic() - started)
        if memory:
            peaks.setdefault(exe, []).append(memory.stop() / 1024)
        # nginx logs each request with the serial number of its connection.
        connections.setdefault(exe, []).append(len({line.split()[1] for line in detail_lines()[seen:]}))
        plugins = os.path.join(install, "plugins")
        arrived = len([n for n in os.listdir(plugins) if n.endswith(".bin")]) if os.path.isdir(plugins) else 0
        arrivals.setdefault(exe, []).append(arrived)
        if args.keep_going and (code != 0 or arrived != args.files):
            run = "run %d" % len(times) if times is not None else "the unmeasured first run"
            # The next run starts from an empty installation: its log is kept here.
            kept = os.path.join(scratch, "support-%d.log" % (sum(map(len, failed.values())) + 1))
            support_log = os.path.join(install, "tessel-updater.log")
            if os.path.exists(support_log):
                shutil.copy(support_log, kept)
            failed.setdefault(exe, []).append((run, code, failures(support_log), kept))
            return
        # An earlier build may fail files (that is what a comparison may
        # show); this one must not.
        if code != 0 or (exe == args.exe and arrived != args.files):
            raise RuntimeError("%s: the run did not complete (exit code %d, %d of %d files)"
                               % (exe, code, arrived, args.files))

    try:
        # One unmeasured run of each: the first start of a prefix, and of an
        # exe it has not seen, is a second or two slower than the rest (on a
        # slow line, which takes minutes, that is noise).
        for exe in [args.exe, *args.baseline_exe] if not args.rate_mbit else []:
            run_program(exe, None)
        for _ in range(args.reps):
            run_program(args.exe, ours)
            for exe in args.baseline_exe:
                run_program(exe, previous[exe])

            shutil.rmtree(fetched, ignore_errors=True)
            os.makedirs(fetched)
            log = os.path.join(scratch, "curl.log")
            started = time.monotonic()
            code = harness.run_windows_tool(display, [args.curl, "-sS", "--parallel", "--http2", "--cacert", ca,
                                                      "-K", config], log, timeout=600, cwd=fetched)
            theirs.append(time.monotonic() - started)
            if code != 0 and args.keep_going:
                with open(log, errors="replace") as f:
                    said = re.findall(r"curl: \(\d+\) [^\r\n]*", f.read())
                whole = sum(os.path.getsize(os.path.join(fetched, n)) == args.size for n in os.listdir(fetched)
                            if n.endswith(".bin"))
                curl_failed.append((len(theirs), code, whole, said))
            elif code != 0:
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
    size = "%d KiB" % (args.size // 1024) if args.size % (1024 * 1024) else "%d MiB" % (args.size // 2**20)
    line = " at %g Mbit/s" % args.rate_mbit if args.rate_mbit else ""
    if args.window_kib is not None:
        line += ", %d KiB deep" % args.window_kib
    splash = "GDI splash" if args.gdi else "Direct3D splash"
    print("%d x %s at %g ms%s, under Wine, %s: the program %.2f s (%s), curl.exe --parallel --http2 %.2f s: %.2fx  "
          "goal <= %.2fx  %s  (protocols seen: %s)"
          % (args.files, size, args.rtt_ms, line, splash, a, " ".join("%.2f" % t for t in ours), b, a / b, args.goal,
             "met" if a / b <= args.goal else "MISSED", ", ".join(sorted(protocols))))
    for exe, times in previous.items():
        p = statistics.median(times)
        print("  beside %s, alternating: %.2f s against %.2f s (%s): %.3fx"
              % (exe, a, p, " ".join("%.2f" % t for t in times), a / p))
    for exe, counts in connections.items():
        print("  connections to nginx per run of %s: %s" % (exe, " ".join(str(n) for n in counts)))
    for exe, counts in arrivals.items():
        if any(n != args.files for n in counts):
            print("  files that arrived, run by run, of %s: %s of %d" % (exe, " ".join(str(n) for n in counts),
                                                                       args.files))
    if args.rate_mbit:
        line_time = args.files * args.size * 8 / (args.rate_mbit * 1e6)
        print("  the line's own time for those bytes: %.1f s; the program took %.2fx of it" % (line_time, a / line_time))
    for exe, mib in peaks.items():
        print("  peak memory (VmHWM) of %s: %s MiB" % (exe, " ".join("%.1f" % m for m in mib)))
    for exe, runs in failed.items():
        for run, code, lines, kept in runs:
            print("  %s of %s did not complete (exit code %d): %d files failed (its support log: %s)"
                  % (run, exe, code, len(lines), kept))
            reasons = collections.Counter(text.split(": failed: ", 1)[-1].split(", ")[0] for _, text in lines)
            for reason, count in reasons.most_common():
                at = [t for t, text in lines if reason in text]
                print("    %d x \"%s\", %.1f to %.1f s after the run's first log line"
                      % (count, reason, min(at), max(at)))
            for _, text in lines[:3]:
                print("    " + text)
    for run, code, whole, said in curl_failed:
        print("  run %d of curl.exe did not complete (exit code %d): %d of %d files whole, %d errors"
              % (run, code, whole, args.files, len(said)))
        for text in said[:3]:
            print("    " + text)
    return 1 if args.exe in failed else 0


if __name__ == "__main__":
    sys.exit(main())
