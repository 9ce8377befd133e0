#!/usr/bin/env python3
"""Whole-process comparisons, side by side in one run: each case runs ours
and the yardstick alternately, REPS times each, and reports the medians and
their ratio beside the goal.

  compare.py --build build/native --scratch DIR [--reps N] [--small]
             [--only TEXT] [--baseline BUILD]

Cases
  no-change check  sync_groups over an installation that is already current
                   (the three groups: manifest fetch, change detection)
                   beside `md5sum` over the same files; page-cached, and
                   cold (each file's cached pages dropped before each run)
  publish          tessel-publish over the release beside `md5sum` over it
  downloads        sync_groups fetching one 1 GiB file, then 2,000 files of
                   8 KiB, at loopback speed and behind 50 and 150 ms of round
                   trip (tests/support/delay_proxy.py), beside curl --parallel
                   with HTTP/2 and with HTTP/1.1 (at loopback speed also
                   beside one curl process over one connection); from an
                   HTTP/1.1-only server beside curl with six connections
  resume           a 256 MiB download cut at 90 %, then the next run: the
                   bytes it fetched, from nginx's log
  quick check      the no-change start of 10,000 files, 30 GiB, each file's
                   cached pages dropped: with the quick check (a record from
                   an earlier start) beside the full check and beside a start
                   with an empty manifest; the full check beside the
                   previous build
With --baseline, the loopback cases (and 2,000 x 8 KiB at 50 ms) also run
an earlier build's sync_groups: nothing may have become slower.

The synthetic release (1,000 files of 1 KiB to 4 MiB, sizes spread evenly,
plus one 1 GiB file) is made once in SCRATCH and kept for the next run.
--small shrinks everything for a quick check of the script itself.
"""

import argparse
import hashlib
import json
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(HERE, "..", "tests", "support")
MIB = 1024 * 1024


def make_release(root, files, small_max, big_size, seed=1):
    """files/launcher.exe, plugins/pNNN.bin of 1 KiB..small_max, plugins/big.bin."""
    marker = os.path.join(root, ".made")
    wanted = json.dumps([files, small_max, big_size, seed])
    if os.path.exists(marker) and open(marker).read() == wanted:
        return
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "files"))
    os.makedirs(os.path.join(root, "plugins"))
    rng = random.Random(seed)
    pool = rng.randbytes(64 * MIB)

    def write(path, size):
        with open(path, "wb") as out:
            start = rng.randrange(0, 64 * MIB)
            while size > 0:
                piece = pool[start:start + size]
                out.write(piece)
                size -= len(piece)
                start = 0

    write(os.path.join(root, "files", "launcher.exe"), 64 * 1024)
    for k in range(files - 1):
        write(os.path.join(root, "plugins", "p%04d.bin" % k), rng.randint(1024, small_max))
    write(os.path.join(root, "plugins", "big.bin"), big_size)
    with open(marker, "w") as f:
        f.write(wanted)


def release_files(root):
    paths = [os.path.join("files", "launcher.exe")]
    paths += sorted(os.path.join("plugins", n) for n in os.listdir(os.path.join(root, "plugins")))
    return paths


def drop_cache(root, paths):
    """Drops the cached pages of each file (no root needed, unlike
    /proc/sys/vm/drop_caches), so the next read comes from the disk."""
    for relative in paths:
        fd = os.open(os.path.join(root, relative), os.O_RDONLY)
        try:
            os.fsync(fd)
            os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        finally:
            os.close(fd)


def warm_cache(root, paths):
    for relative in paths:
        with open(os.path.join(root, relative), "rb") as f:
            while f.read(4 * MIB):
                pass


def run(args, cwd, before=None, env=None):
    """Wall seconds and peak resident KiB of one command; fails loudly.
    GNU time reports the peak: a child forked from this (large) Python
    process would count Python's pages as its own until it execs. `env`
    adds to the environment."""
    if before:
        before()
    # What the last command left for the disk is written out first: a run
    # that follows one that wrote a gigabyte would pay for its write-back.
    os.sync()
    peak_file = os.path.join(cwd, "..", ".peak-rss")
    started = time.monotonic()
    result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak_file, *args], cwd=cwd,
                            env=dict(os.environ, **(env or {})),
                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seconds = time.monotonic() - started
    if result.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(args[:3]), result.returncode,
                                                   result.stderr.decode(errors="replace")))
    with open(peak_file) as f:
        peak = int(f.read().split()[-1])
    os.remove(peak_file)
    return seconds, peak


class Case:
    """Ours beside one or more yardsticks: each rep runs ours, then each
    yardstick, so drift hits all alike. A yardstick is (label, run, goal);
    a goal of None makes its line a reference: it shows what bounds another."""

    def __init__(self, name, ours, yardsticks, reps, higher_is_better=False):
        self.name = name
        self.higher_is_better = higher_is_better
        ours_runs, their_runs = [], [[] for _ in yardsticks]
        for _ in range(reps):
            ours_runs.append(ours())
            for runs, (_, theirs, _) in zip(their_runs, yardsticks):
                runs.append(theirs())
        self.ours = statistics.median(s for s, _ in ours_runs)
        self.ours_rss = max(r for _, r in ours_runs)
        self.results = []
        for runs, (label, _, goal) in zip(their_runs, yardsticks):
            theirs = statistics.median(s for s, _ in runs)
            # Time ratio ours/theirs; for throughput goals the inverse.
            ratio = theirs / self.ours if higher_is_better else self.ours / theirs
            met = None if goal is None else (ratio >= goal if higher_is_better else ratio <= goal)
            self.results.append((label, theirs, max(r for _, r in runs), ratio, goal, met))
        # Shown at once too: a later case that fails must not take these along.
        for line in self.lines():
            print("  " + line, flush=True)

    @property
    def goals(self):
        return [met for *_, met in self.results if met is not None]

    def lines(self):
        sign = ">=" if self.higher_is_better else "<="
        for label, theirs, rss, ratio, goal, met in self.results:
            verdict = "reference" if met is None else "goal %s %.2fx  %s" % (sign, goal, "met" if met else "MISSED")
            yield "%-44s %-34s %7.2f s %7.2f s %7.3fx  %-25s peak RSS %6.1f / %6.1f MiB" % (
                self.name, label, self.ours, theirs, ratio, verdict, self.ours_rss / 1024, rss / 1024)


class Server:
    """A helper process that writes its port to STATE/port: nginx (HTTP/2
    unless told otherwise) or the delaying proxy."""

    def __init__(self, args, state):
        os.makedirs(state, exist_ok=True)
        self.state = state
        port_file = os.path.join(state, "port")
        if os.path.exists(port_file):
            os.remove(port_file)
        self.process = subprocess.Popen(["python3", *args], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while not (os.path.exists(port_file) and open(port_file).read().strip()):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("%s did not start" % args[0])
            time.sleep(0.05)
        self.port = int(open(port_file).read())
        time.sleep(0.3)

    def close(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(10)


def nginx(root, state, pki, http2=True):
    return Server([os.path.join(SUPPORT, "nginx_server.py"), "--root", root, "--state", state,
                   "--cert", os.path.join(pki, "server.pem"), "--key", os.path.join(pki, "server.key")]
                  + ([] if http2 else ["--no-http2"]), state)


def proxy(target, state, rtt_ms, cut_after=None, rate_mbit=0):
    return Server([os.path.join(SUPPORT, "delay_proxy.py"), "--target-port", str(target.port), "--rtt-ms",
                   str(rtt_ms), "--rate-mbit", str(rate_mbit), "--port-file", os.path.join(state, "port")]
                  + ([] if cut_after is None else ["--cut-after", str(cut_after)]), state)


def body_bytes(server, path):
    """Body bytes nginx sent for `path`, request by request (its detail log)."""
    sent = []
    with open(os.path.join(server.state, "detail.log")) as log:
        for line in log:
            fields = line.split()
            if fields and fields[-1] == path:
                sent.append(int(fields[3]))
    return sent


def publish(publish_exe, release, output, extra=()):
    shutil.rmtree(output, ignore_errors=True)
    subprocess.run([publish_exe, "-q", "-c", "win10", *extra, release, output], check=True)


def make_download_releases(scratch, release, downloads, resume_size):
    """One release of the 1 GiB file, one of many 8 KiB files, one of a
    file for the resume case, each with the launcher."""
    made = {}
    for name, files in (("big", [("big.bin", None)]),
                        ("many", [("s%04d.bin" % k, 8 * 1024) for k in range(downloads)]),
                        ("resume", [("resume.bin", resume_size)])):
        root = os.path.join(scratch, "release-" + name)
        shutil.rmtree(root, ignore_errors=True)
        os.makedirs(os.path.join(root, "files"))
        os.makedirs(os.path.join(root, "plugins"))
        shutil.copy(os.path.join(release, "files", "launcher.exe"), os.path.join(root, "files"))
        rng = random.Random(2)
        for file_name, size in files:
            target = os.path.join(root, "plugins", file_name)
            if size is None:
                os.link(os.path.join(release, "plugins", "big.bin"), target)
            else:
                with open(target, "wb") as f:
                    for start in range(0, size, 8 * MIB):
                        f.write(rng.randbytes(min(8 * MIB, size - start)))
        made[name] = root
    return made


def curl_list(path, base, names, prefix):
    with open(path, "w") as f:
        for name in names:
            f.write('url = "%s%s%s"\noutput = "%s"\n' % (base, prefix, name, name))
    return path


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--small", action="store_true")
    parser.add_argument("--only", default="",
                        help="run only the cases whose name holds this text or matches this regular expression")
    parser.add_argument("--baseline", help="a build of an earlier version to compare the loopback cases with")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    scratch = os.path.abspath(args.scratch)
    sync = os.path.join(build, "bench", "sync_groups")
    baseline_sync = os.path.join(os.path.abspath(args.baseline), "bench", "sync_groups") if args.baseline else None
    publish_exe = os.path.join(build, "tools", "publish", "tessel-publish")
    pki = os.path.join(build, "test-pki")
    ca = os.path.join(pki, "ca.pem")
    reps = args.reps
    files, small_max, big = (100, 256 * 1024, 64 * MIB) if args.small else (1000, 4 * MIB, 1024 * MIB)
    downloads = 200 if args.small else 2000
    resume_size = 16 * MIB if args.small else 256 * MIB
    rtts = (0, 50) if args.small else (0, 50, 150)

    print("making the synthetic release in %s" % scratch, flush=True)
    release = os.path.join(scratch, "release")
    make_release(release, files, small_max, big)
    paths = release_files(release)
    total = sum(os.path.getsize(os.path.join(release, p)) for p in paths)
    print("release: %d files, %.2f GiB" % (len(paths), total / 1024 ** 3), flush=True)
    releases = make_download_releases(scratch, release, downloads, resume_size)

    site = os.path.join(scratch, "site")
    shutil.rmtree(site, ignore_errors=True)
    os.makedirs(site)
    publish(publish_exe, release, os.path.join(site, "all"))
    for name, root in releases.items():
        publish(publish_exe, root, os.path.join(site, name))
    # The same releases signed, for a build with keys.
    for name in ("big", "many"):
        publish(publish_exe, releases[name], os.path.join(site, name + "-signed"),
                ["--sign", os.path.join(pki, "signing-a.secret")])
    with open(os.path.join(pki, "signing-a.pub")) as f:
        keys = {"TESSEL_BENCH_TRUSTED_KEY": f.read().strip()}
    h2 = nginx(site, os.path.join(scratch, "nginx"), pki)
    h1 = nginx(site, os.path.join(scratch, "nginx-h1"), pki, http2=False)
    base = "https://localhost:%d/" % h2.port
    md5sum = ["md5sum", *paths]
    groups = ["launcher:files/", "plugins:plugins/", "additional:plugins/"]
    cases = []
    extra_lines = []
    def wanted(name):
        try:
            return args.only in name or re.search(args.only, name) is not None
        except re.error:
            return False
    target = os.path.join(scratch, "fetched")

    def empty_target():
        shutil.rmtree(target, ignore_errors=True)
        os.makedirs(target)

    def previous(run_ours, higher_is_better=False):
        """The same run by the earlier build, when one was given: nothing
        may have become slower at loopback speed."""
        if not baseline_sync:
            return []
        return [("the previous build", lambda: run_ours(baseline_sync), 0.95 if higher_is_better else 1.05)]

    try:
        warm = lambda: warm_cache(release, paths)  # noqa: E731
        cold = lambda: drop_cache(release, paths)  # noqa: E731
        if wanted("no-change check (page-cached)"):
            print("no-change check, page-cached", flush=True)
            check = lambda program: run([program, base + "all/", ca, *groups], release, warm)  # noqa: E731
            cases.append(Case("no-change check (page-cached)", lambda: check(sync),
                              [("md5sum", lambda: run(md5sum, release, warm), 0.55)] + previous(check), reps))
        if wanted("no-change check (cold)"):
            print("no-change check, cold", flush=True)
            cases.append(Case("no-change check (cold)", lambda: run([sync, base + "all/", ca, *groups], release, cold),
                              [("md5sum", lambda: run(md5sum, release, cold), 0.55)], reps))

        out = os.path.join(scratch, "published")

        def clear_output():
            shutil.rmtree(out, ignore_errors=True)
            warm()

        if wanted("tessel-publish"):
            print("publish", flush=True)
            md5sum_line = ("md5sum", lambda: run(md5sum, release, warm), 0.55)
            cases.append(Case("tessel-publish",
                              lambda: run([publish_exe, "-q", "-c", "win10", release, out], scratch, clear_output),
                              [md5sum_line], reps))
            cases.append(Case("tessel-publish --link",
                              lambda: run([publish_exe, "-q", "--link", "-c", "win10", release, out], scratch,
                                          clear_output), [md5sum_line], reps))
            # What bounds a publish that copies: the copy alone.
            cases.append(Case("cp -r (the copy alone)", lambda: run(["cp", "-r", release, out], scratch, clear_output),
                              [("md5sum", lambda: run(md5sum, release, warm), None)], reps))
        shutil.rmtree(out, ignore_errors=True)

        # Downloads at loopback speed and behind 50 and 150 ms of round trip.
        for rtt in rtts:
            link = None if rtt == 0 else proxy(h2, os.path.join(scratch, "proxy-%d" % rtt), rtt)
            here = "https://localhost:%d/" % (link.port if link else h2.port)
            try:
                name = "%d MiB download, %d ms" % (big // MIB, rtt)
                if wanted(name):
                    print(name, flush=True)
                    url = here + "big/download/win10/plugins/big.bin"
                    fetch = lambda program, h=here: run([program, h + "big/", ca, "plugins:plugins/"],  # noqa: E731
                                                        target, empty_target)
                    curl = lambda version, u=url: run(["curl", "-sSf", version, "--cacert", ca, "-o", "big.bin",  # noqa: E731
                                                       u], target, empty_target)
                    yardsticks = [("curl --http2", lambda: curl("--http2"), 0.9 if rtt == 0 else None),
                                  ("curl --http1.1", lambda: curl("--http1.1"), None)]
                    if rtt == 0:
                        # What bounds it: the same download also digested
                        # (the curl tool verifies nothing).
                        digested = "curl -sSf --cacert '%s' '%s' | tee big.bin | md5sum >/dev/null" % (ca, url)
                        yardsticks.append(("curl | tee | md5sum", lambda: run(
                            ["bash", "-o", "pipefail", "-c", digested], target, empty_target), None))
                        yardsticks += previous(fetch, higher_is_better=True)
                    cases.append(Case(name + " (throughput)", lambda: fetch(sync), yardsticks, reps,
                                      higher_is_better=True))
                    if rtt == 0:
                        # A build with keys checks each download against its
                        # signed strong digest and size instead of its MD5.
                        signed = lambda h=here: run([sync, h + "big-signed/", ca, "plugins:plugins/"],  # noqa: E731
                                                    target, empty_target, keys)
                        cases.append(Case(name + ", with keys (throughput)", signed,
                                          [("the same without keys", lambda: fetch(sync), 1 / 1.1)], reps,
                                          higher_is_better=True))

                name = "%d x 8 KiB, %d ms" % (downloads, rtt)
                if wanted(name):
                    print(name, flush=True)
                    names = ["s%04d.bin" % k for k in range(downloads)]
                    config = curl_list(os.path.join(scratch, "curl-many-%d.conf" % rtt), here, names,
                                       "many/download/win10/plugins/")
                    fetch = lambda program, h=here: run([program, h + "many/", ca, "plugins:plugins/"],  # noqa: E731
                                                        target, empty_target)
                    curl = lambda *flags, c=config: run(["curl", "-sSf", *flags, "--cacert", ca, "-K", c],  # noqa: E731
                                                        target, empty_target)
                    yardsticks = [("curl --parallel --http2", lambda: curl("--parallel", "--http2"),
                                   1.5 if rtt == 50 else None),
                                  ("curl --parallel --http1.1", lambda: curl("--parallel", "--http1.1"), None)]
                    if rtt == 0:
                        yardsticks.append(("curl -K, one connection", lambda: curl(), 1.1))
                    # Far from the server too: the manifest's way there (a
                    # question, a compressed answer) must cost no time.
                    if rtt in (0, 50):
                        yardsticks += previous(fetch)
                    cases.append(Case(name, lambda: fetch(sync), yardsticks, reps))
                    if rtt == 0:
                        signed = lambda h=here: run([sync, h + "many-signed/", ca, "plugins:plugins/"],  # noqa: E731
                                                    target, empty_target, keys)
                        cases.append(Case(name + ", with keys", signed,
                                          [("the same without keys", lambda: fetch(sync), 1.1)], reps))
            finally:
                if link:
                    link.close()

        # A server that speaks HTTP/1.1 only: parallel connections.
        name = "%d x 8 KiB, 50 ms, HTTP/1.1-only server" % downloads
        if wanted(name):
            print(name, flush=True)
            link = proxy(h1, os.path.join(scratch, "proxy-h1"), 50)
            try:
                here = "https://localhost:%d/" % link.port
                names = ["s%04d.bin" % k for k in range(downloads)]
                config = curl_list(os.path.join(scratch, "curl-many-h1.conf"), here, names,
                                   "many/download/win10/plugins/")
                cases.append(Case(name, lambda: run([sync, here + "many/", ca, "plugins:plugins/"], target,
                                                    empty_target),
                                  [("curl --parallel-max 6 --http1.1", lambda: run(
                                      ["curl", "-sSf", "--parallel", "--parallel-max", "6", "--http1.1", "--cacert",
                                       ca, "-K", config], target, empty_target), 1.2)], reps))
            finally:
                link.close()

        for count, size in ((100, MIB), (2000, 8 * 1024)):
            name = "%d x %s at 4 Mbit/s" % (count, "1 MiB" if size == MIB else "8 KiB")
            if wanted(name):
                print(name, flush=True)
                extra_lines += slow_line_case(name, sync, baseline_sync, publish_exe, pki, scratch, target,
                                              count // 10 if args.small else count, size)

        if wanted("resume"):
            print("resume", flush=True)
            extra_lines += resume_case(sync, h2, scratch, ca, target, resume_size)
        name = "%d x 8 KiB beside a %d MiB delta, 50 ms" % (downloads, 16 if args.small else 256)
        if wanted(name):
            print(name, flush=True)
            small_files_beside_a_delta(sync, publish_exe, h2, scratch, ca, reps, 16 * MIB if args.small else 256 * MIB,
                                       downloads, cases)
        if wanted("quick check"):
            print("quick check", flush=True)
            quick_check_cases(sync, baseline_sync, scratch, base, ca, reps, args.small, cases)
        if wanted("delta"):
            print("delta", flush=True)
            delta_cases(sync, publish_exe, h2, site, scratch, ca, reps, 16 * MIB if args.small else 256 * MIB,
                        cases, extra_lines)
        shutil.rmtree(target, ignore_errors=True)
    finally:
        h2.close()
        h1.close()

    print()
    print("%-44s %-34s %9s %9s %8s" % ("case (median of %d)" % reps, "beside", "ours", "theirs", "ratio"))
    for case in cases:
        for line in case.lines():
            print(line)
    for line, _ in extra_lines:
        print(line)
    goals = [met for case in cases for met in case.goals] + [met for _, met in extra_lines if met is not None]
    print("goals met: %d of %d" % (sum(goals), len(goals)))
    return 0


def slow_line_case(name, sync, baseline_sync, publish_exe, pki, scratch, target, count, size):
    """Many files on a 4 Mbit/s line, 20 ms away: every file must arrive
    (none given up because the others took the line first), in at most
    1.25x the line's own time for their bytes (the run's fixed pauses are
    not in sync_groups). The previous build's run is shown beside it, with
    how many of its files failed."""
    rng = random.Random(4)
    release = os.path.join(scratch, "slow-%d-%d" % (count, size))
    if not os.path.exists(os.path.join(release, ".made")):
        shutil.rmtree(release, ignore_errors=True)
        os.makedirs(os.path.join(release, "plugins"))
        os.makedirs(os.path.join(release, "files"))
        with open(os.path.join(release, "files", "launcher.exe"), "wb") as f:
            f.write(b"launcher")
        for k in range(count):
            with open(os.path.join(release, "plugins", "p%04d.bin" % k), "wb") as f:
                f.write(random_bytes(rng, size))
        open(os.path.join(release, ".made"), "w").close()
    site = os.path.join(scratch, "slow-site")
    shutil.rmtree(site, ignore_errors=True)
    publish(publish_exe, release, site)
    server = nginx(site, os.path.join(scratch, "nginx-slow"), pki)
    line = proxy(server, os.path.join(scratch, "proxy-slow"), 20, rate_mbit=4)
    lines = []
    try:
        here = "https://localhost:%d/" % line.port
        line_time = count * size * 8 / 4e6
        for label, program in (("ours", sync), ("the previous build", baseline_sync)):
            if not program:
                continue
            empty_target = lambda: (shutil.rmtree(target, ignore_errors=True), os.makedirs(target))  # noqa: E731
            empty_target()
            started = time.monotonic()
            done = subprocess.run([program, here, os.path.join(pki, "ca.pem"), "plugins:plugins/"], cwd=target,
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            seconds = time.monotonic() - started
            plugins = os.path.join(target, "plugins")
            arrived = len([n for n in os.listdir(plugins) if n.endswith(".bin")]) if os.path.isdir(plugins) else 0
            if label == "ours":
                met = done.returncode == 0 and arrived == count and seconds <= 1.25 * line_time
                lines.append(("%s, 20 ms: %s %.1f s, %d of %d files arrived; the line's own time %.1f s: %.2fx  "
                              "goal: all, <= 1.25x  %s" % (name, label, seconds, arrived, count, line_time,
                                                           seconds / line_time, "met" if met else "MISSED"), met))
            else:
                lines.append(("%s, 20 ms: %s %.1f s, %d of %d files arrived  reference"
                              % (name, label, seconds, arrived, count), None))
    finally:
        line.close()
        server.close()
    return lines


def make_large_installation(root, files, total, seed=2):
    """files/launcher.exe and plugins/qNNNNN.bin, `total` bytes in all, and
    the manifest that lists them; made once and kept, like the release."""
    marker = os.path.join(root, ".made")
    wanted = json.dumps([files, total, seed])
    if os.path.exists(marker) and open(marker).read() == wanted:
        return json.load(open(os.path.join(root, "..", "large-manifest.json")))
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "files"))
    os.makedirs(os.path.join(root, "plugins"))
    rng = random.Random(seed)
    pool = rng.randbytes(64 * MIB)
    mean = total // files

    def write(path, size):
        digest = hashlib.md5()
        with open(path, "wb") as out:
            while size > 0:
                start = rng.randrange(0, 32 * MIB)
                piece = pool[start:start + min(size, 32 * MIB)]
                out.write(piece)
                digest.update(piece)
                size -= len(piece)
        return digest.hexdigest()

    manifest = {"launcher": {"launcher.exe": write(os.path.join(root, "files", "launcher.exe"), 64 * 1024)},
                "plugins": {}}
    for k in range(files - 1):
        name = "q%05d.bin" % k
        manifest["plugins"][name] = write(os.path.join(root, "plugins", name), rng.randint(mean // 3, mean * 5 // 3))
    with open(os.path.join(root, "..", "large-manifest.json"), "w") as f:
        json.dump(manifest, f)
    with open(marker, "w") as f:
        f.write(wanted)
    return manifest


def quick_check_cases(sync, baseline_sync, scratch, base, ca, reps, small, cases):
    """The no-change start of a large installation, every file's cached
    pages dropped before each run."""
    files, total = (1000, 300 * MIB) if small else (10000, 30 * 1024 * MIB)
    install = os.path.join(scratch, "large")
    manifest = make_large_installation(install, files, total)
    paths = [os.path.join("files", "launcher.exe")] + [os.path.join("plugins", n) for n in manifest["plugins"]]
    size = sum(os.path.getsize(os.path.join(install, p)) for p in paths)
    label = "%d files, %.1f GiB" % (len(paths), size / 1024 ** 3)
    print("installation: " + label, flush=True)
    site = os.path.join(scratch, "site")
    # The same manifest with its groups renamed: fetched and parsed, but
    # nothing in it to check. What a start cannot go below.
    unchecked = {"unchecked-" + group: files for group, files in manifest.items()}
    for name, content in (("large", manifest), ("empty", {}), ("unchecked", unchecked)):
        folder = os.path.join(site, name, "files", "win10")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "index.json"), "w") as f:
            json.dump(content, f)
    groups = ["launcher:files/", "plugins:plugins/", "additional:plugins/"]
    record = os.path.join(install, "tessel-checked.txt")
    kept = os.path.join(scratch, "large-record.txt")
    quick = {"TESSEL_BENCH_QUICK_CHECK": "1"}

    # A start that records what it read, its files settled (changed more
    # than two seconds before); then each quick start begins from that
    # record, so that none of them is the periodic full check.
    if os.path.exists(record):
        os.remove(record)
    time.sleep(2.5)
    run([sync, base + "large/", ca, *groups], install, None, quick)
    with open(record) as f:
        recorded = f.read().count("\n") - 5
    if recorded != len(paths):
        raise RuntimeError("the record holds %d files of %d" % (recorded, len(paths)))
    shutil.copyfile(record, kept)

    def cold():
        drop_cache(install, paths)

    def cold_with_record():
        shutil.copyfile(kept, record)
        cold()

    def start(program, tree, env=None, before=cold):
        return run([program, base + tree + "/", ca, *groups], install, before, env)

    cases.append(Case("no-change start, %s, cold: quick check" % label,
                      lambda: start(sync, "large", quick, cold_with_record),
                      [("the full check", lambda: start(sync, "large"), 0.02),
                       ("an empty manifest", lambda: start(sync, "empty"), 1.2),
                       ("the manifest, nothing to check", lambda: start(sync, "unchecked"), None)], reps))
    if baseline_sync:
        cases.append(Case("no-change start, %s, cold: full check" % label, lambda: start(sync, "large"),
                          [("the previous build", lambda: start(baseline_sync, "large"), 1.05)], reps))
    os.remove(record)


def random_bytes(rng, size):
    """`size` random bytes, made in pieces: randbytes takes at most 2 GiB
    of bits at once."""
    return b"".join(rng.randbytes(min(8 * MIB, size - at)) for at in range(0, size, 8 * MIB))


def delta_shapes(old, rng):
    """The new versions of `old` the delta cases update to."""
    middle = len(old) // 2
    changed_chunks = bytearray(old)
    for _ in range(max(1, len(old) // (64 * 1024) // 100)):  # 1 % of the chunks, at random
        at = rng.randrange(0, len(old) - 100)
        changed_chunks[at:at + 100] = rng.randbytes(100)
    return [
        ("1 byte changed", old[:middle] + bytes([old[middle] ^ 0x55]) + old[middle + 1:], 0.005),
        ("1 KiB inserted near the start", old[:4096] + rng.randbytes(1024) + old[4096:], 0.01),
        ("1 KiB changed", old[:middle] + rng.randbytes(1024) + old[middle + 1024:], None),
        ("1 % of the chunks changed", bytes(changed_chunks), None),
        ("nothing in common", random_bytes(rng, len(old)), None),
    ]


def empty_release(root):
    """A release at `root` with a small files/launcher.exe and an empty
    plugins/ for the case to fill; whatever was there before goes."""
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(os.path.join(root, "files"))
    os.makedirs(os.path.join(root, "plugins"))
    with open(os.path.join(root, "files", "launcher.exe"), "wb") as f:
        f.write(b"launcher")
    return root


def delta_cases(sync, publish_exe, server, site, scratch, ca, reps, size, cases, extra_lines):
    """A large file updated from its installed version: the delta (tree
    published with --chunks) beside the whole file (the same tree without),
    at loopback speed and behind a 20 Mbit/s line; bytes fetched from
    nginx's log."""
    rng = random.Random(5)
    old = random_bytes(rng, size)
    install = os.path.join(scratch, "delta-install")
    old_copy = os.path.join(scratch, "delta-old.bin")
    with open(old_copy, "wb") as f:
        f.write(old)

    def restore():
        shutil.rmtree(install, ignore_errors=True)
        os.makedirs(os.path.join(install, "plugins"))
        os.link(old_copy, os.path.join(install, "plugins", "big.bin"))  # replaced by rename, never written

    line = proxy(server, os.path.join(scratch, "proxy-20mbit"), 10, rate_mbit=20)
    try:
        for k, (shape, new, goal_share) in enumerate(delta_shapes(old, rng)):
            release = empty_release(os.path.join(scratch, "delta-release"))
            with open(os.path.join(release, "plugins", "big.bin"), "wb") as f:
                f.write(new)
            publish(publish_exe, release, os.path.join(site, "d%d" % k), ["--chunks"])
            publish(publish_exe, release, os.path.join(site, "w%d" % k))
            for label, port in (("loopback", server.port), ("20 Mbit/s", line.port)):
                slow = label != "loopback"
                if slow and shape not in ("1 KiB changed", "nothing in common"):
                    continue
                base = "https://localhost:%d/" % port
                fetch = lambda tree, b=base: run([sync, b + tree + "/", ca, "plugins:plugins/"], install,  # noqa: E731
                                                 restore)
                before = len(open(os.path.join(server.state, "detail.log")).readlines())
                goal = None
                if shape == "nothing in common":
                    goal = 1.05
                elif shape == "1 KiB changed" and slow:
                    goal = 0.05  # at least 20x faster
                cases.append(Case("%d MiB, %s, %s: delta" % (size // MIB, shape, label), lambda k=k: fetch("d%d" % k),
                                  [("the whole file", lambda k=k: fetch("w%d" % k), goal)], 1 if slow else reps))
                time.sleep(0.5)
                fetched = 0
                with open(os.path.join(server.state, "detail.log")) as log:
                    for entry in log.readlines()[before:]:
                        fields = entry.split()
                        if fields[-1].startswith("/d%d/" % k) and "/files/" not in fields[-1]:
                            fetched += int(fields[3])
                runs = 1 if slow else reps
                share = fetched / runs / len(new)
                if label == "loopback":
                    met = None if goal_share is None else share <= goal_share
                    verdict = "reference" if met is None else "goal <= %.1f %%  %s" % (
                        100 * goal_share, "met" if met else "MISSED")
                    extra_lines.append(("delta bytes, %s: %.2f MiB fetched per update (%.3f %% of the file, index "
                                        "included)  %s" % (shape, fetched / runs / MIB, 100 * share, verdict), met))
    finally:
        line.close()


def small_files_beside_a_delta(sync, publish_exe, server, scratch, ca, reps, size, small, cases):
    """2,000 small files of one group at 50 ms round trip, once alone and
    once beside a large file of the same group rebuilt from its chunks: the
    small files must not wait for the delta's local work (chunking the
    installed file, copying and digesting, flushing). Timed from the
    support log: the group's start to the last small file's arrival."""
    rng = random.Random(9)
    old = random_bytes(rng, size)
    new = old[:size // 2] + random_bytes(rng, 1024) + old[size // 2 + 1024:]
    install = os.path.join(scratch, "mixed-install")
    old_copy = os.path.join(scratch, "mixed-old.bin")
    with open(old_copy, "wb") as f:
        f.write(old)
    release = empty_release(os.path.join(scratch, "mixed-release"))
    for k in range(small):
        with open(os.path.join(release, "plugins", "s%04d.bin" % k), "wb") as f:
            f.write(rng.randbytes(8 * 1024))
    site = os.path.join(scratch, "site")
    publish(publish_exe, release, os.path.join(site, "small-alone"))
    with open(os.path.join(release, "plugins", "big.bin"), "wb") as f:
        f.write(new)
    publish(publish_exe, release, os.path.join(site, "small-and-delta"), ["--chunks"])
    log = os.path.join(scratch, "mixed.log")

    def restore(with_big):
        shutil.rmtree(install, ignore_errors=True)
        os.makedirs(os.path.join(install, "plugins"))
        if with_big:
            os.link(old_copy, os.path.join(install, "plugins", "big.bin"))
        if os.path.exists(log):
            os.remove(log)

    def small_files_done():
        """Seconds from the group's start to the last small file's arrival."""
        stamps = []
        with open(log) as f:
            for line in f:
                stamp, text = line.split(" ", 1)
                if text.startswith("plugins: ") or (text.startswith("plugins/s") and ": updated" in text):
                    seconds = time.mktime(time.strptime(stamp[:19], "%Y-%m-%dT%H:%M:%S")) + float(stamp[19:-1])
                    stamps.append(seconds)
        return stamps[-1] - stamps[0], 0

    link = proxy(server, os.path.join(scratch, "proxy-mixed"), 50)
    try:
        base = "https://localhost:%d/" % link.port

        def fetch(tree, with_big):
            run([sync, base + tree + "/", ca, "plugins:plugins/"], install, lambda: restore(with_big),
                {"TESSEL_BENCH_LOG": log})
            return small_files_done()

        cases.append(Case("%d x 8 KiB beside a %d MiB delta, 50 ms: small files done" % (small, size // MIB),
                          lambda: fetch("small-and-delta", True),
                          [("the same files alone", lambda: fetch("small-alone", False), 1.1)], reps))
    finally:
        link.close()


def resume_case(sync, server, scratch, ca, target, size):
    """A download cut at 90 %, then the next run: what it fetched, from
    nginx's log; and the same when the file changed on the server between
    the two runs, which must be fetched whole."""
    path = "/resume/download/win10/plugins/resume.bin"
    lines = []
    shutil.rmtree(target, ignore_errors=True)
    os.makedirs(target)
    cut = proxy(server, os.path.join(scratch, "proxy-cut"), 0, cut_after=int(size * 0.9))
    try:
        subprocess.run([sync, "https://localhost:%d/resume/" % cut.port, ca, "plugins:plugins/"], cwd=target,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    finally:
        cut.close()
    kept = os.path.getsize(os.path.join(target, "plugins", "resume.bin.tessel-partial"))
    before = len(body_bytes(server, path))
    seconds, peak = run([sync, "https://localhost:%d/resume/" % server.port, ca, "plugins:plugins/"], target)
    time.sleep(0.5)
    fetched = body_bytes(server, path)[before:]
    allowed = size // 10 + MIB
    met = sum(fetched) <= allowed
    lines.append(("resume: %d MiB cut at 90 %% (%.1f MiB kept); the next run fetched %.2f MiB in %.2f s, peak RSS "
                  "%.1f MiB; goal <= 10 %% + 1 MiB (%.1f MiB)  %s"
                  % (size // MIB, kept / MIB, sum(fetched) / MIB, seconds, peak / 1024, allowed / MIB,
                     "met" if met else "MISSED"), met))
    return lines


if __name__ == "__main__":
    sys.exit(main())
