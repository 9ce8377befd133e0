#!/usr/bin/env python3
"""The real Windows program under Wine, built for two addresses, on an
emulated internet: the same release from the second address alone (the
program built for it alone), and from both with the first address
refusing, silent (TCP accepted, never a byte), answering 503 to
everything, answering 503 to half of the files, and serving one file
corrupt. Each row's time beside the first's, every file checked whole.
The first address's faults come from the fault server (Python, HTTP/1.1),
which is slower than nginx: the row where it serves everything is the
yardstick for the rows where it serves a part.

  wine_several_servers.py --exe tessel-updater.exe --two-servers-exe tessel-updater-two-servers.exe
                          --publish tessel-publish --launcher fake_launcher.exe --pki DIR --scratch DIR
                          [--port 48443] [--files N] [--size BYTES] [--rtt-ms MS] [--reps N] [--gdi]

The single-address program is built for https://localhost:PORT/; the
two-address one for https://localhost:PORT+2/ first, then PORT. Both
addresses sit behind a delaying proxy of their own (nginx at the second,
the fault server at the first where it answers at all). Rows run in turn,
rep after rep, so that they meet the machine alike. The silent row's goal
is at most 1.5x + 5 s of the refusing row's time.
"""

import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "tests", "support")
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
import harness  # noqa: E402
from compare import Server, nginx  # noqa: E402


def delay(target_port, port, state, rtt_ms):
    return Server([os.path.join(SUPPORT, "delay_proxy.py"), "--target-port", str(target_port), "--rtt-ms",
                   str(rtt_ms), "--port", str(port), "--port-file", os.path.join(state, "port")], state)


def fault_server(site, state, rules, pki):
    os.makedirs(state, exist_ok=True)
    rules_file = os.path.join(state, "rules.json")
    with open(rules_file, "w") as f:
        json.dump(rules, f)
    return Server([os.path.join(SUPPORT, "fault_server.py"), "--root", site, "--rules", rules_file, "--log",
                   os.path.join(state, "requests.log"), "--port-file", os.path.join(state, "port"), "--lifetime",
                   "7200", "--cert", os.path.join(pki, "server.pem"), "--key", os.path.join(pki, "server.key")],
                  state)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--exe", required=True, help="the program built for the second address alone")
    parser.add_argument("--two-servers-exe", required=True, help="the program built for both addresses")
    parser.add_argument("--publish", required=True)
    parser.add_argument("--launcher", required=True, help="a Windows program to install as files/launcher.exe")
    parser.add_argument("--pki", required=True)
    parser.add_argument("--port", type=int, default=48443)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--files", type=int, default=300)
    parser.add_argument("--size", type=int, default=8 * 1024, help="bytes per file")
    parser.add_argument("--rtt-ms", type=float, default=50)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--gdi", action="store_true", help="without Direct3D (the GDI splash)")
    args = parser.parse_args()
    for name in ("exe", "two_servers_exe", "publish", "launcher", "pki"):
        setattr(args, name, os.path.abspath(getattr(args, name)))

    scratch = os.path.abspath(args.scratch)
    shutil.rmtree(scratch, ignore_errors=True)
    release = os.path.join(scratch, "release")
    os.makedirs(os.path.join(release, "files"))
    os.makedirs(os.path.join(release, "plugins"))
    shutil.copy(args.launcher, os.path.join(release, "files", "launcher.exe"))
    rng = random.Random(3)
    contents = {}
    for k in range(args.files):
        name = "s%04d.bin" % k
        contents[name] = rng.randbytes(args.size)
        with open(os.path.join(release, "plugins", name), "wb") as f:
            f.write(contents[name])
    site = os.path.join(scratch, "site")
    subprocess.run([args.publish, "-q", "-c", "win10", release, site], check=True)
    names = sorted(contents)
    half = {"/download/win10/plugins/" + name: {"action": "status", "code": 503} for name in names[::2]}
    corrupt = {"/download/win10/plugins/" + names[len(names) // 2]: {"action": "replace", "body": "not the file"}}
    rows = [
        ("the second address alone", args.exe, None),
        ("the first refusing", args.two_servers_exe, None),
        ("the first silent", args.two_servers_exe, "silent"),
        ("the first serving all (the fault server)", args.two_servers_exe, {}),
        ("the first answering 503 to everything", args.two_servers_exe, {"*": {"action": "status", "code": 503}}),
        ("the first answering 503 to half of the files", args.two_servers_exe, half),
        ("the first serving one file corrupt", args.two_servers_exe, corrupt),
    ]

    harness.PREFIX = os.path.join(scratch, "wine-prefix")
    harness.UPDATER_EXE = args.exe
    harness.prepare_prefix()
    display = harness.Display()
    second = nginx(site, os.path.join(scratch, "nginx"), args.pki)
    second_link = delay(second.port, args.port, os.path.join(scratch, "second-link"), args.rtt_ms)
    install = os.path.join(scratch, "install")
    disabled = ("d3dcompiler_47", "d3d11", "dxgi") if args.gdi else ()
    times = {name: [] for name, _, _ in rows}

    def run_row(number, name, exe, first):
        servers = []
        if first == "silent":
            servers.append(harness.SilentPort(args.port + 2))
        elif first is not None:
            state = os.path.join(scratch, "first-%d" % number)
            fault = fault_server(site, state, first, args.pki)
            servers += [fault, delay(fault.port, args.port + 2, os.path.join(state, "link"), args.rtt_ms)]
        try:
            # The last run's launcher may still be writing its record there.
            for _ in range(50):
                shutil.rmtree(install, ignore_errors=True)
                if not os.path.exists(install):
                    break
                time.sleep(0.1)
            os.makedirs(install)
            started = time.monotonic()
            code = harness.Program(display, install, disabled, exe).wait(1800)
            took = time.monotonic() - started
        finally:
            for server in reversed(servers):
                server.close()
        # Each run's support log is kept, to see where a slow row spent its time.
        shutil.copy(os.path.join(install, "tessel-updater.log"), os.path.join(scratch, "run-%d.log" % number))
        whole = 0
        for plugin, content in contents.items():
            path = os.path.join(install, "plugins", plugin)
            if os.path.exists(path):
                with open(path, "rb") as f:
                    whole += f.read() == content
        if code != 0 or whole != args.files:
            raise RuntimeError("%s: the run did not complete (exit code %d, %d of %d files whole)"
                               % (name, code, whole, args.files))
        return took

    try:
        # One unmeasured run of each program: the first start of a prefix,
        # and of an exe it has not seen, is a second or two slower.
        run_row(0, rows[0][0], args.exe, None)
        run_row(0, rows[1][0], args.two_servers_exe, None)
        number = 0
        for _ in range(args.reps):
            for name, exe, first in rows:
                number += 1
                times[name].append(run_row(number, name, exe, first))
    finally:
        second_link.close()
        second.close()
        harness.stop_wineserver()
        display.close()

    size = "%d KiB" % (args.size // 1024) if args.size % (1024 * 1024) else "%d MiB" % (args.size // 2**20)
    splash = "GDI splash" if args.gdi else "Direct3D splash"
    print("%d x %s at %g ms round trip, under Wine, %s, %d reps, every file whole in every run:"
          % (args.files, size, args.rtt_ms, splash, args.reps))
    alone = statistics.median(times[rows[0][0]])
    for name, _, _ in rows:
        t = statistics.median(times[name])
        print("  %-46s %7.2f s (%s)  %.2fx" % (name, t, " ".join("%.2f" % x for x in times[name]), t / alone))
    refusing = statistics.median(times["the first refusing"])
    silent = statistics.median(times["the first silent"])
    bound = 1.5 * refusing + 5
    print("  silent against refusing: %.2f s, goal <= 1.5 x %.2f + 5 = %.2f s  %s"
          % (silent, refusing, bound, "met" if silent <= bound else "MISSED"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
