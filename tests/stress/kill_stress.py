#!/usr/bin/env python3
"""Kills the updater at random moments and checks that nothing is lost.

An installation of a few hundred files (some large) is updated to a new
release. Each round restores the old installation, starts the updater, ends
it at a random moment (SIGKILL, or closing the window), and checks that every
file is byte-identical to its old or its new version, never partial or empty;
then it lets the next run finish and checks that the installation is wholly
new and no temporary file is left.

  kill_stress.py native --kills N     the native procedure (update_once)
  kill_stress.py wine --kills N       the real program under Wine (SIGKILL)
  kill_stress.py wine-close --kills N the real program, window closed (Alt+F4)

With --updater BUILD (Wine), the release also offers BUILD as the
program's new build: half the rounds end the run after the launcher has
started, while the program fetches, tries and puts BUILD in place of
itself; after every kill the exe at its path must be the old build or
BUILD, whole, and start.

Paths come from the environment CTest sets for the e2e tests; run it through
scripts/stress.sh.
"""

import argparse
import hashlib
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import harness  # noqa: E402
from child_process import free_port  # noqa: E402
from file_tree import write_tree  # noqa: E402

LEFTOVERS = (".tessel-partial", ".tessel-resume")


def md5(data):
    return hashlib.md5(data).hexdigest()


def make_releases(rng, files, large, launcher):
    """Old and new contents per installed path (a file new in this release
    is missing from the old), both with the same launcher. A changed large
    file differs from its old version in a few KiB only, so that with chunk
    indexes it is rebuilt from its chunks (a delta)."""
    old, new = {}, {}
    if launcher is not None:
        old["files/launcher.exe"] = new["files/launcher.exe"] = launcher
    for k in range(files):
        folder = "files" if k < files // 10 else "plugins"
        name = "%s/f%03d.bin" % (folder, k)
        size = 16 * 1024 * 1024 + k if k < large else rng.randint(1, 64 * 1024)
        content = rng.randbytes(size)
        if k % 7 != 3:  # a few files are new in this release
            old[name] = content
        if k % 3 == 0:  # a third unchanged
            new[name] = content
        elif k < large:
            at = rng.randrange(0, size - 4096)
            new[name] = content[:at] + rng.randbytes(4096) + content[at + 4096:]
        else:
            new[name] = rng.randbytes(size)
    return old, new


def publish(root, new, scratch, publisher=None, display=None, objects=False, updater=None):
    """The update tree of `new`: written directly, or by tessel-publish with
    chunk indexes (and with `objects`, objects; with `updater`, that build
    of the program offered) when a publisher is given (a Windows one runs
    under Wine)."""
    if not publisher:
        release = harness.Release(root)
        launcher = {n[len("files/"):]: c for n, c in new.items() if n.startswith("files/")}
        plugins = {n[len("plugins/"):]: c for n, c in new.items() if n.startswith("plugins/")}
        release.publish("win10", launcher=launcher, plugins=plugins)
        return
    release = os.path.join(scratch, "release")
    write_tree(release, new)
    offer = []
    if updater:
        offered = os.path.join(scratch, "offered", "tessel-updater.exe")
        os.makedirs(os.path.dirname(offered), exist_ok=True)
        shutil.copyfile(updater, offered)
        offer = ["--updater", offered]
    command = [publisher, "-q", "-c", "win10", "--chunks", *(["--objects"] if objects else []), *offer, release, root]
    if publisher.endswith(".exe"):
        status = harness.run_windows_tool(display, command, os.path.join(scratch, "publish.log"), timeout=300)
    else:
        status = subprocess.run(command).returncode
    assert status == 0, "publishing the release failed"


def check(install, old, new, finished):
    """Problems found: files neither old nor new, and (when finished) any
    file not new or any partial download left."""
    problems = []
    for name in new:
        path = os.path.join(install, name)
        digest = None
        if os.path.exists(path):
            with open(path, "rb") as f:
                digest = md5(f.read())
        allowed = {md5(new[name])} if finished else {md5(new[name]), md5(old[name]) if name in old else None}
        if digest not in allowed:
            was_old = name in old and digest == md5(old[name])
            problems.append("%s: %s" % (name, "missing" if digest is None else "still old" if was_old
                                        else "neither old nor new"))
    if finished:
        for top, _, names in os.walk(install):
            problems += [os.path.join(top, n) + ": left behind" for n in names if n.endswith(LEFTOVERS)]
    return problems


class Native:
    def __init__(self, scratch, update_once):
        self.update_once = update_once
        port = free_port()
        self.server = harness.Server(os.path.join(scratch, "served"), os.path.join(scratch, "nginx"), port=port)
        self.url = "https://localhost:%d/" % port

    def start(self, install, log, in_place=False):
        return subprocess.Popen([self.update_once, self.url, os.path.join(harness.PKI, "ca.pem")], cwd=install,
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log)

    def end(self, process):
        process.send_signal(signal.SIGKILL)
        process.wait(30)
        return process.returncode

    def close(self):
        self.server.close()


class Wine:
    def __init__(self, scratch, close_window):
        harness.prepare_prefix()
        self.display = harness.Display()
        self.close_window = close_window
        self.close_times = []
        self.server = harness.Server(os.path.join(scratch, "served"), os.path.join(scratch, "nginx"))

    def start(self, install, log, in_place=False):
        """Installs the program and starts it; `in_place` starts the exe
        the installation holds, as the user's next start does."""
        exe = os.path.join(install, "tessel-updater.exe") if in_place else harness.install_program(install)
        return subprocess.Popen([harness.WINE, exe], cwd=install,
                                env=harness.wine_env(self.display),
                                stdin=subprocess.DEVNULL, stdout=log, stderr=log)

    def end(self, process):
        if not self.close_window:
            process.send_signal(signal.SIGKILL)
            process.wait(30)
            return process.returncode
        window = self.display.xdotool("search", "--name", "^Tessel Updater$")
        if not window:
            # Not open yet, or already gone: end it the hard way, so that no
            # run is left going beside the next one.
            process.send_signal(signal.SIGKILL)
            process.wait(30)
            return process.returncode
        self.display.xdotool("windowfocus", "--sync", window.split()[0], "key", "alt+F4")
        started = time.monotonic()
        code = process.wait(30)
        # Reported, not asserted: a busy machine stretches it, and under Wine
        # on Xvfb the key press alone takes up to ~1.5 s to reach the window.
        # The wait above is what catches a program that does not end.
        self.close_times.append(time.monotonic() - started)
        return code

    def close(self):
        self.server.close()
        harness.stop_wineserver()
        self.display.close()


def timed_run(runner, install, log, in_place=False):
    """Runs to the end: how long it took, when the launcher started (None
    when it did not) and the exit code."""
    started = time.monotonic()
    launched = os.path.join(install, "files", "launched.txt")
    if os.path.exists(launched):
        os.remove(launched)
    launcher_at = None
    process = runner.start(install, log, in_place)
    while process.poll() is None:
        if launcher_at is None and os.path.exists(launched):
            launcher_at = time.monotonic() - started
        if time.monotonic() - started > 300:
            process.kill()
            raise subprocess.TimeoutExpired("the updater", 300)
        time.sleep(0.01)
    return time.monotonic() - started, launcher_at, process.returncode


def check_program(install, builds, what):
    """Problems of the exe at its path: it must be one of `builds`, whole
    (`what` says which, for the report)."""
    path = os.path.join(install, "tessel-updater.exe")
    if not os.path.exists(path):
        return ["tessel-updater.exe: missing"]
    with open(path, "rb") as f:
        digest = md5(f.read())
    return [] if digest in {md5(b) for b in builds} else ["tessel-updater.exe: not " + what]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["native", "wine", "wine-close"])
    parser.add_argument("--kills", type=int, default=10)
    parser.add_argument("--files", type=int, default=300)
    parser.add_argument("--large", type=int, default=3)
    parser.add_argument("--seed", type=int, default=int(time.time()))
    parser.add_argument("--update-once", default=os.environ.get("TESSEL_UPDATE_ONCE", ""))
    parser.add_argument("--publisher", default=os.environ.get("TESSEL_PUBLISHER", ""),
                        help="tessel-publish, to publish with chunk indexes (deltas in the runs)")
    parser.add_argument("--objects", action="store_true",
                        help="publish with objects: the runs fetch every file (and ranges) from its object")
    parser.add_argument("--updater", help="a new build of the program the release offers (wine)")
    args = parser.parse_args()
    builds = []
    if args.updater:
        for exe in (harness.UPDATER_EXE, args.updater):
            with open(exe, "rb") as f:
                builds.append(f.read())

    rng = random.Random(args.seed)
    scratch = tempfile.mkdtemp(prefix="tessel-kill-")
    install = os.path.join(scratch, "install")
    log = open(os.path.join(scratch, "updater.log"), "w")
    # Under Wine the launcher must exist, or its error box would wait for a click.
    launcher = harness.fake_launcher_bytes() if args.mode != "native" else None
    old, new = make_releases(rng, args.files, args.large, launcher)
    runner = Native(scratch, args.update_once) if args.mode == "native" else Wine(scratch, args.mode == "wine-close")
    publish(os.path.join(scratch, "served"), new, scratch, args.publisher, getattr(runner, "display", None),
            args.objects, args.updater)
    failures = []
    try:
        # How long a whole update takes sets the range of moments to end it at.
        write_tree(install, old)
        full, launcher_at, code = timed_run(runner, install, log)
        problems = check(install, old, new, True)
        if builds:
            problems += check_program(install, builds[1:], "the new build")
        assert code == 0 and not problems, "a plain run did not complete the update: %s" % problems
        print("seed %d: %d files (%d large), a whole update takes %.2f s%s"
              % (args.seed, len(new), args.large, full,
                 ", the launcher starts at %.2f s" % launcher_at if launcher_at is not None else ""))

        ended_mid_update = ended_after_launcher = 0
        for round_ in range(args.kills):
            write_tree(install, old)
            process = runner.start(install, log)
            # With a build on offer, every other round ends the run while it
            # puts the build in place (after the launcher has started).
            swap_round = builds and launcher_at is not None and round_ % 2 == 1
            time.sleep(rng.uniform(launcher_at, full) if swap_round else rng.uniform(0, full))
            still_running = process.poll() is None
            code = runner.end(process) if still_running else process.returncode
            ended_mid_update += still_running and code is not None
            ended_after_launcher += bool(swap_round and still_running)
            problems = check(install, old, new, False)
            if builds:
                problems += check_program(install, builds, "the old build or the new one, whole")
            _, _, code = timed_run(runner, install, log, in_place=bool(builds))
            problems += check(install, old, new, True)
            if builds:
                # A build the ended run handed over may still be taking the
                # exe's place (within its 30 s for the rename): the whole run
                # found it there and fetched none. Not every program taking a
                # place is waited for: under Wine, one whose start a kill cut
                # short can hang in the loader, holding nothing.
                deadline = time.monotonic() + 35
                while check_program(install, builds[1:], "") and time.monotonic() < deadline:
                    time.sleep(0.1)
                problems += check_program(install, builds[1:], "the new build after a whole run")
            if code != 0:
                problems.append("the run after the kill exited with %s" % code)
            if problems:
                failures.append((round_, problems[:5]))
                # What the runs said of themselves, for the report.
                support_log = os.path.join(install, "tessel-updater.log")
                if os.path.exists(support_log):
                    shutil.copy(support_log, os.path.join(scratch, "round-%d.log" % round_))
        if builds:
            print("%d rounds ended while the program put its new build in place" % ended_after_launcher)
        print("%s: %d rounds, %d ended mid-update, %d with problems" % (args.mode, args.kills, ended_mid_update,
                                                                      len(failures)))
        times = sorted(getattr(runner, "close_times", []))
        if times:
            print("window closed to process ended: min %.2f s, median %.2f s, max %.2f s (%d closes)"
                  % (times[0], times[len(times) // 2], times[-1], len(times)))
    finally:
        runner.close()
        log.close()
    for round_, problems in failures:
        print("round %d:\n  %s" % (round_, "\n  ".join(problems)))
    if failures:
        print("kept for inspection: " + scratch)
        return 1
    shutil.rmtree(scratch, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
