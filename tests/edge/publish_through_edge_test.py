#!/usr/bin/env python3
"""Publishing a release while clients update through a caching edge, as
they do behind a CDN that nobody purges.

Release A is published to the origin's folder; clients (update_once, each
in a fresh installation folder) update through the edge, which keeps what
they fetched. Then release B is published to the same folder while more
clients run, and more run after. A run fails when its last status line is
not the "updated" text.

  publish_through_edge_test.py [--case NAME]

The cases:
  download_layout  today's tree: a file keeps its address download/CHANNEL/
                   FOLDER/NAME across releases, so the edge keeps serving A's
                   bytes there (max-age=300) beside B's manifest and runs
                   fail. Asserted so that the README can say so; the number
                   is printed.
  objects_layout   tessel-publish --objects: new bytes get a new address
                   (objects/MD5), so no run may fail, with no purge, and the
                   runs after the publish install B.
Both: every run before the publish succeeds, and the edge serves hits.

Paths come from the environment CTest sets (TESSEL_UPDATE_ONCE,
TESSEL_PUBLISHER, TESSEL_TEST_PKI_DIR).
"""

import argparse
import concurrent.futures
import os
import random
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
from file_tree import write_tree  # noqa: E402
from varnish_edge import Edge  # noqa: E402

UPDATED = "Succesfully updated"  # the program's own text, spelling included
PARALLEL = 6
RUNS_BEFORE, RUNS_DURING, RUNS_AFTER = 15, 20, 15

CASES = {
    # name: (publisher options, whether runs may fail)
    "download_layout": ([], True),
    "objects_layout": (["--objects"], False),
}


def make_releases(seed=7):
    """A and B as {path in the installation: bytes}: about half the files
    change, one is new in B. Small, so that the runs stay quick."""
    rng = random.Random(seed)
    names = ["files/launcher.exe", "files/readme.txt", "files/base.pak"]
    names += ["plugins/core.dll", "plugins/ui.dll", "plugins/sound.pak"]
    names += ["plugins/maps/m%02d.pak" % k for k in range(8)]
    a = {name: rng.randbytes(rng.randint(1, 24 * 1024)) for name in names}
    b = {name: (rng.randbytes(len(content) + 1) if k % 2 else content) for k, (name, content) in
         enumerate(a.items())}
    b["plugins/maps/m99.pak"] = rng.randbytes(9000)
    return a, b


def installed(install, release):
    """Whether the installation holds every file of `release`, byte for byte."""
    for name, content in release.items():
        try:
            with open(os.path.join(install, name), "rb") as f:
                if f.read() != content:
                    return False
        except FileNotFoundError:
            return False
    return True


class Runs:
    """Clients in fresh installation folders, PARALLEL at a time. Each
    folder has the release's folders, as the installer leaves them: the
    updater fills folders, it does not make them."""

    def __init__(self, update_once, url, ca, scratch, folders):
        self.command = [update_once, url, ca]
        self.scratch = scratch
        self.folders = folders
        self.count = 0
        self.pool = concurrent.futures.ThreadPoolExecutor(PARALLEL)

    def start(self, n):
        futures = []
        for _ in range(n):
            self.count += 1
            install = os.path.join(self.scratch, "install-%02d" % self.count)
            for folder in self.folders:
                os.makedirs(os.path.join(install, folder))
            futures.append(self.pool.submit(self._run, install))
        return futures

    def _run(self, install):
        """The installation and the run's last status line; a run that
        exits non-zero (a sanitizer's report) counts as failed."""
        with open(os.path.join(install, "stderr.log"), "w") as errors:
            result = subprocess.run(self.command, cwd=install, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=errors, text=True, timeout=120)
        lines = result.stdout.splitlines()
        if result.returncode != 0:
            return install, "exit code %d (see %s)" % (result.returncode, errors.name)
        return install, lines[-1] if lines else "(nothing printed)"


def run_case(name, update_once, publisher, pki, scratch):
    options, may_fail = CASES[name]
    a, b = make_releases()
    write_tree(os.path.join(scratch, "release-a"), a)
    write_tree(os.path.join(scratch, "release-b"), b)
    origin = os.path.join(scratch, "origin")

    def publish(release):
        subprocess.run([publisher, "-q", "-c", "win10", *options, os.path.join(scratch, release), origin],
                       check=True)

    publish("release-a")
    edge = Edge(origin, os.path.join(scratch, "edge"), pki)
    runs = Runs(update_once, edge.url, os.path.join(pki, "ca.pem"), scratch,
                sorted({os.path.dirname(name) for name in {**a, **b}}))
    try:
        before = [f.result() for f in runs.start(RUNS_BEFORE)]
        during_futures = runs.start(RUNS_DURING)
        # Once the first of them is through, so that others are mid-run.
        concurrent.futures.wait(during_futures, return_when=concurrent.futures.FIRST_COMPLETED)
        publish("release-b")
        during = [f.result() for f in during_futures]
        after = [f.result() for f in runs.start(RUNS_AFTER)]
        log = edge.entries()
    finally:
        runs.pool.shutdown()
        edge.close()

    failed = {phase: [status for _, status in results if status != UPDATED]
              for phase, results in (("before", before), ("during", during), ("after", after))}
    total_failed = sum(len(f) for f in failed.values())
    hits = sum(1 for e in log if e.cache == "HIT")
    print("%s: %d of %d runs failed (before the publish %d of %d, during %d of %d, after %d of %d); "
          "the edge answered %d requests, %d from its cache"
          % (name, total_failed, runs.count, len(failed["before"]), len(before), len(failed["during"]),
             len(during), len(failed["after"]), len(after), len(log), hits))
    for status in sorted(set(s for f in failed.values() for s in f)):
        print("  a failed run ended with: %s" % status)

    problems = []
    crashed = [s for f in failed.values() for s in f if s.startswith("exit code")]
    if crashed:
        problems.append("%d runs did not exit cleanly, e.g. %s" % (len(crashed), crashed[0]))
    if failed["before"]:
        problems.append("runs failed before anything was published over release A")
    if hits == 0:
        problems.append("the edge served nothing from its cache: the test would prove nothing")
    if may_fail:
        if total_failed == 0:
            problems.append("no run failed: the edge no longer serves stale files at download/ addresses "
                            "(update the README and this case)")
    else:
        if total_failed:
            problems.append("runs failed")
        stale = [install for install, _ in after if not installed(install, b)]
        if stale:
            problems.append("%d runs after the publish did not install release B" % len(stale))
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--case", choices=sorted(CASES), action="append")
    parser.add_argument("--update-once", default=os.environ.get("TESSEL_UPDATE_ONCE", ""))
    parser.add_argument("--publisher", default=os.environ.get("TESSEL_PUBLISHER", ""))
    parser.add_argument("--pki", default=os.environ.get("TESSEL_TEST_PKI_DIR", ""))
    args = parser.parse_args()

    names = args.case or sorted(CASES)
    problems = []
    for name in names:
        scratch = tempfile.mkdtemp(prefix="tessel-edge-")
        found = run_case(name, os.path.abspath(args.update_once), os.path.abspath(args.publisher),
                         os.path.abspath(args.pki), scratch)
        problems += ["%s: %s" % (name, p) for p in found]
        if found:
            print("kept for inspection: " + scratch)
        else:
            shutil.rmtree(scratch, ignore_errors=True)
    for problem in problems:
        print("FAILED " + problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
