#!/usr/bin/env python3
"""Whole-process comparisons, side by side in one run: each case runs ours
and the yardstick alternately, REPS times each, and reports the medians and
their ratio beside the goal.

  compare.py --build build/native --scratch DIR [--reps N] [--small]

Cases
  no-change check  sync_groups over an installation that is already current
                   (the three groups: manifest fetch, change detection)
                   beside `md5sum` over the same files; page-cached, and
                   cold (each file's cached pages dropped before each run)
  publish          tessel-publish over the release beside `md5sum` over it
  1 GiB download   sync_groups fetching one file beside `curl -o`
  2000 x 8 KiB     sync_groups fetching 2,000 files beside one curl process
                   fetching the same list over one reused connection

The synthetic release (1,000 files of 1 KiB to 4 MiB, sizes spread evenly,
plus one 1 GiB file) is made once in SCRATCH and kept for the next run.
--small shrinks everything for a quick check of the script itself.
"""

import argparse
import json
import os
import random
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


def run(args, cwd, before=None):
    """Wall seconds and peak resident KiB of one command; fails loudly.
    GNU time reports the peak: a child forked from this (large) Python
    process would count Python's pages as its own until it execs."""
    if before:
        before()
    peak_file = os.path.join(cwd, "..", ".peak-rss")
    started = time.monotonic()
    result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", peak_file, *args], cwd=cwd,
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
    def __init__(self, name, goal, ours, theirs, reps, higher_is_better=False):
        self.name, self.goal = name, goal
        ours_runs, theirs_runs = [], []
        for _ in range(reps):  # alternating, so drift hits both alike
            ours_runs.append(ours())
            theirs_runs.append(theirs())
        self.ours = statistics.median(s for s, _ in ours_runs)
        self.theirs = statistics.median(s for s, _ in theirs_runs)
        self.ours_rss = max(r for _, r in ours_runs)
        self.theirs_rss = max(r for _, r in theirs_runs)
        # Time ratio ours/theirs; for throughput goals the inverse. A case
        # without a goal is a reference: it shows what bounds another.
        self.ratio = self.theirs / self.ours if higher_is_better else self.ours / self.theirs
        self.sign = ">=" if higher_is_better else "<="
        if goal is None:
            self.met = None
        else:
            self.met = self.ratio >= goal if higher_is_better else self.ratio <= goal

    def line(self):
        verdict = "reference" if self.met is None else "goal %s %.2fx  %s" % (
            self.sign, self.goal, "met" if self.met else "MISSED")
        return "%-36s %7.2f s %7.2f s %7.3fx  %-25s peak RSS %6.1f / %6.1f MiB" % (
            self.name, self.ours, self.theirs, self.ratio, verdict, self.ours_rss / 1024, self.theirs_rss / 1024)


class Nginx:
    def __init__(self, root, state, pki):
        os.makedirs(state, exist_ok=True)
        port_file = os.path.join(state, "port")
        if os.path.exists(port_file):
            os.remove(port_file)
        self.process = subprocess.Popen(
            ["python3", os.path.join(SUPPORT, "nginx_server.py"), "--root", root, "--state", state,
             "--cert", os.path.join(pki, "server.pem"), "--key", os.path.join(pki, "server.key")],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 15
        while not (os.path.exists(port_file) and open(port_file).read().strip()):
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError("nginx did not start")
            time.sleep(0.05)
        self.port = int(open(port_file).read())
        time.sleep(0.3)

    def close(self):
        self.process.send_signal(signal.SIGTERM)
        self.process.wait(10)


def publish(publish_exe, release, output, extra=()):
    shutil.rmtree(output, ignore_errors=True)
    subprocess.run([publish_exe, "-q", "-c", "win10", *extra, release, output], check=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--reps", type=int, default=3)
    parser.add_argument("--small", action="store_true")
    parser.add_argument("--only", default="", help="run only the cases whose name holds this text")
    args = parser.parse_args()

    build = os.path.abspath(args.build)
    scratch = os.path.abspath(args.scratch)
    sync = os.path.join(build, "bench", "sync_groups")
    publish_exe = os.path.join(build, "tools", "publish", "tessel-publish")
    pki = os.path.join(build, "test-pki")
    ca = os.path.join(pki, "ca.pem")
    reps = args.reps
    files, small_max, big = (100, 256 * 1024, 64 * MIB) if args.small else (1000, 4 * MIB, 1024 * MIB)
    downloads = 200 if args.small else 2000

    print("making the synthetic release in %s" % scratch, flush=True)
    release = os.path.join(scratch, "release")
    make_release(release, files, small_max, big)
    paths = release_files(release)
    total = sum(os.path.getsize(os.path.join(release, p)) for p in paths)
    print("release: %d files, %.2f GiB" % (len(paths), total / 1024 ** 3), flush=True)

    # The download cases each get a release of their own.
    big_release = os.path.join(scratch, "release-big")
    shutil.rmtree(big_release, ignore_errors=True)
    os.makedirs(os.path.join(big_release, "files"))
    os.makedirs(os.path.join(big_release, "plugins"))
    shutil.copy(os.path.join(release, "files", "launcher.exe"), os.path.join(big_release, "files"))
    os.link(os.path.join(release, "plugins", "big.bin"), os.path.join(big_release, "plugins", "big.bin"))
    many_release = os.path.join(scratch, "release-many")
    shutil.rmtree(many_release, ignore_errors=True)
    os.makedirs(os.path.join(many_release, "files"))
    os.makedirs(os.path.join(many_release, "plugins"))
    shutil.copy(os.path.join(release, "files", "launcher.exe"), os.path.join(many_release, "files"))
    rng = random.Random(2)
    for k in range(downloads):
        with open(os.path.join(many_release, "plugins", "s%04d.bin" % k), "wb") as f:
            f.write(rng.randbytes(8 * 1024))

    site = os.path.join(scratch, "site")
    shutil.rmtree(site, ignore_errors=True)
    os.makedirs(site)
    publish(publish_exe, release, os.path.join(site, "all"))
    publish(publish_exe, big_release, os.path.join(site, "big"))
    publish(publish_exe, many_release, os.path.join(site, "many"))
    server = Nginx(site, os.path.join(scratch, "nginx"), pki)
    base = "https://localhost:%d/" % server.port
    md5sum = ["md5sum", *paths]
    groups = ["launcher:files/", "plugins:plugins/", "additional:plugins/"]
    cases = []
    wanted = lambda name: args.only in name  # noqa: E731
    try:
        warm = lambda: warm_cache(release, paths)  # noqa: E731
        cold = lambda: drop_cache(release, paths)  # noqa: E731
        print("no-change check, page-cached", flush=True)
        if wanted("no-change check (page-cached)"):
            cases.append(Case("no-change check (page-cached)", 0.55,
                              lambda: run([sync, base + "all/", ca, *groups], release, warm),
                              lambda: run(md5sum, release, warm), reps))
        print("no-change check, cold", flush=True)
        if wanted("no-change check (cold)"):
            cases.append(Case("no-change check (cold)", 0.55,
                              lambda: run([sync, base + "all/", ca, *groups], release, cold),
                              lambda: run(md5sum, release, cold), reps))

        print("publish", flush=True)
        out = os.path.join(scratch, "published")

        def clear_output():
            shutil.rmtree(out, ignore_errors=True)
            warm()

        if wanted("tessel-publish"):
            cases.append(Case("tessel-publish", 0.55,
                              lambda: run([publish_exe, "-q", "-c", "win10", release, out], scratch, clear_output),
                              lambda: run(md5sum, release, warm), reps))
        if wanted("tessel-publish --link"):
            cases.append(Case("tessel-publish --link", 0.55,
                              lambda: run([publish_exe, "-q", "--link", "-c", "win10", release, out], scratch,
                                          clear_output),
                              lambda: run(md5sum, release, warm), reps))
        # What bounds a publish that copies: the copy alone.
        if wanted("cp -r (the copy alone)"):
            cases.append(Case("cp -r (the copy alone)", None,
                              lambda: run(["cp", "-r", release, out], scratch, clear_output),
                              lambda: run(md5sum, release, warm), reps))
        shutil.rmtree(out, ignore_errors=True)

        print("1 GiB download", flush=True)
        target = os.path.join(scratch, "fetched")

        def empty_target():
            shutil.rmtree(target, ignore_errors=True)
            os.makedirs(target)

        big_url = base + "big/download/win10/plugins/big.bin"
        if wanted("one %d MiB download (throughput)" % (big // MIB)):
            cases.append(Case("one %d MiB download (throughput)" % (big // MIB), 0.9,
                              lambda: run([sync, base + "big/", ca, "plugins:plugins/"], target, empty_target),
                              lambda: run(["curl", "-sSf", "--cacert", ca, "-o", "big.bin", big_url], target,
                                          empty_target), reps, higher_is_better=True))

        # What bounds it: the same download also digested, by curl piped
        # through md5sum (no verification in the plain curl run above).
        curl_and_md5 = "curl -sSf --cacert '%s' '%s' | tee big.bin | md5sum >/dev/null" % (ca, big_url)
        if wanted("one %d MiB download, digested too" % (big // MIB)):
            cases.append(Case("one %d MiB download, digested too" % (big // MIB), None,
                              lambda: run([sync, base + "big/", ca, "plugins:plugins/"], target, empty_target),
                              lambda: run(["bash", "-o", "pipefail", "-c", curl_and_md5], target, empty_target),
                              reps, higher_is_better=True))

        print("many small downloads", flush=True)
        config = os.path.join(scratch, "curl-many.conf")
        with open(config, "w") as f:
            for k in range(downloads):
                f.write('url = "%smany/download/win10/plugins/s%04d.bin"\noutput = "s%04d.bin"\n' % (base, k, k))
        if wanted("%d x 8 KiB downloads" % downloads):
            cases.append(Case("%d x 8 KiB downloads" % downloads, 1.1,
                              lambda: run([sync, base + "many/", ca, "plugins:plugins/"], target, empty_target),
                              lambda: run(["curl", "-sSf", "--cacert", ca, "-K", config], target, empty_target),
                              reps))
        shutil.rmtree(target, ignore_errors=True)
    finally:
        server.close()

    print()
    print("%-36s %9s %9s %8s" % ("case (median of %d)" % reps, "ours", "theirs", "ratio"))
    for case in cases:
        print(case.line())
    goals = [c for c in cases if c.met is not None]
    print("goals met: %d of %d" % (sum(c.met for c in goals), len(goals)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
