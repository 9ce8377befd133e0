#!/usr/bin/env python3
"""What clients cost a CDN, in bytes at the edge: today's layout beside the
one tessel-publish --objects writes, side by side in one run, counted in the
caching edge's access log (tests/support/varnish_edge.py: TLS front,
varnish, origin with the deploy server block's rules).

  edge_egress.py --build build/native --scratch DIR [--files N] [--changed N]
                 [--small] [--baseline BUILD]

For each layout: a signed channel of N files (default 5,000: files/
launcher.exe and plugins/data/packNNNNN.pak of 512 B to 8 KiB) is published
to a fresh origin; one installation is brought up to date through the edge
(the fresh install, a reference); then it starts with nothing changed (the
idle start, counted from its second time); then a release with --changed
files changed (default 50) is published over it and it updates. In
today's layout that run fails (the edge serves the changed files' old
bytes): it is shown (run on a copy of the installation), then download/ is
purged at the edge and the installation updated; the objects layout needs
no purge. Each
row is what the edge sent for that run: requests, bytes with headers
(nginx's $bytes_sent, HTTP/2 frames included) and body bytes, the part of
the body that was the manifest, and the headers-and-body total scaled to a
million such runs.

The client is bench/sync_groups, as a build with keys
(TESSEL_BENCH_TRUSTED_KEY). Whatever the build's client does for the
manifest (a conditional request, Accept-Encoding: gzip) it does in both
layouts; with --baseline BUILD the today rows run that earlier build's
sync_groups and tessel-publish instead, so that they show the client as it
was. The objects rows are left out, with the reason, while the publisher
has no --objects.
"""

import argparse
import collections
import json
import os
import random
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "support"))
from file_tree import write_tree  # noqa: E402
from varnish_edge import Edge  # noqa: E402

GROUPS = ["launcher:files/", "plugins:plugins/", "additional:plugins/"]


def make_release(root, files, seed=3):
    """{path: bytes} of the first release, written to `root` once and kept."""
    rng = random.Random(seed)
    release = {"files/launcher.exe": rng.randbytes(64 * 1024)}
    for k in range(1, files):
        release["plugins/data/pack%05d.pak" % k] = rng.randbytes(rng.randint(512, 8 * 1024))
    marker = os.path.join(root, ".made")
    wanted = json.dumps([files, seed])
    if not (os.path.exists(marker) and open(marker).read() == wanted):
        write_tree(root, release)
        with open(marker, "w") as f:
            f.write(wanted)
    return release


def changed_release(release, changed, seed=4):
    """The next release: `changed` plugin files, spread over the channel,
    with new bytes."""
    rng = random.Random(seed)
    names = sorted(n for n in release if n.startswith("plugins/"))
    step = max(1, len(names) // changed)
    following = dict(release)
    for name in names[::step][:changed]:
        following[name] = rng.randbytes(len(release[name]))
    return following


class Row:
    """What the edge sent for one run. Rows of one `kind` are compared
    across layouts."""

    def __init__(self, what, kind, layout, entries, failed, unexpected):
        self.what, self.kind, self.layout = what, kind, layout
        self.failed, self.unexpected = failed, unexpected
        self.requests = len(entries)
        self.total = sum(e.bytes for e in entries)
        self.body = sum(e.body_bytes for e in entries)
        self.manifest = sum(e.body_bytes for e in entries
                            if e.uri.startswith("/files/") and "/signatures/" not in e.uri)
        self.statuses = " ".join("%dx%d" % (status, count) for status, count in
                                 sorted(collections.Counter(e.status for e in entries).items()))


class Layout:
    """One layout's origin, edge and installation, and what each run cost."""

    def __init__(self, name, build, options, scratch, pki):
        self.name = name
        self.sync = os.path.join(build, "bench", "sync_groups")
        self.publisher = os.path.join(build, "tools", "publish", "tessel-publish")
        self.options = options
        self.pki = pki
        self.origin = os.path.join(scratch, "origin-" + name)
        self.install = os.path.join(scratch, "install-" + name)
        shutil.rmtree(self.origin, ignore_errors=True)
        shutil.rmtree(self.install, ignore_errors=True)
        for folder in ("files", "plugins/data"):
            os.makedirs(os.path.join(self.install, folder))
        self.state = os.path.join(scratch, "edge-" + name)
        shutil.rmtree(self.state, ignore_errors=True)
        self.edge = None
        with open(os.path.join(pki, "signing-a.pub")) as f:
            self.env = dict(os.environ, TESSEL_BENCH_TRUSTED_KEY=f.read().strip())

    def publish(self, release_root):
        subprocess.run([self.publisher, "-q", "-c", "win10", "--sign", os.path.join(self.pki, "signing-a.secret"),
                        *self.options, release_root, self.origin], check=True)
        if self.edge is None:
            self.edge = Edge(self.origin, self.state, self.pki)

    def run(self, what, kind, may_fail=False, install=None):
        """One update of the installation (or of `install`) through the
        edge, and its row."""
        before = len(self.edge.entries())
        result = subprocess.run([self.sync, self.edge.url, os.path.join(self.pki, "ca.pem"), *GROUPS],
                                cwd=install or self.install, env=self.env, stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        failed = result.returncode != 0
        return Row(what, kind, self.name, self.edge.entries()[before:], failed, failed and not may_fail)

    def close(self):
        if self.edge:
            self.edge.close()


def measure(layout, first_root, next_root, changed, files):
    try:
        layout.publish(first_root)
        rows = [layout.run("fresh install (reference)", "install")]
        layout.run("idle start", "idle")  # the first may still settle what the install left
        rows.append(layout.run("idle start", "idle"))
        layout.publish(next_root)
        release = "release, {:,} of {:,} changed".format(changed, files)
        if layout.name == "today":
            # The edge still holds the old bytes at the changed files'
            # addresses: a run fails (and so does every start until they
            # expire), and a publisher must purge download/. The failing run
            # works on a copy: the client keeps the manifest it fetched, and
            # the purged run must pay for it as the first run after a
            # release does.
            copy = layout.install + "-no-purge"
            shutil.rmtree(copy, ignore_errors=True)
            shutil.copytree(layout.install, copy)
            rows.append(layout.run(release + ", no purge", "stale", may_fail=True, install=copy))
            layout.edge.purge("^/download/")
            rows.append(layout.run(release + ", download/ purged", "release"))
        else:
            rows.append(layout.run(release, "release"))
        return rows
    finally:
        layout.close()


def has_objects(publisher):
    return "--objects" in subprocess.run([publisher, "--help"], stdout=subprocess.PIPE, text=True).stdout


def print_table(rows):
    print()
    print("%-46s %-8s %-8s %8s %14s %14s %14s %16s  %s" % ("what", "layout", "outcome", "requests",
                                                          "headers+body", "body", "manifest body",
                                                          "per million runs", "statuses"))
    for row in rows:
        print("%-46s %-8s %-8s %8d %14s %14s %14s %13.2f GB  %s"
              % (row.what, row.layout, "failed" if row.failed else "updated", row.requests,
                 "{:,}".format(row.total), "{:,}".format(row.body), "{:,}".format(row.manifest),
                 row.total * 1e6 / 1e9, row.statuses))
    today = {r.kind: r for r in rows if r.layout == "today"}
    for row in rows:
        if row.layout != "today" and row.kind in today and today[row.kind].total:
            print("%-46s objects / today, with headers: %.4fx" % (row.what, row.total / today[row.kind].total))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--files", type=int, default=5000)
    parser.add_argument("--changed", type=int, default=50)
    parser.add_argument("--small", action="store_true", help="500 files, 5 changed: checks the script itself")
    parser.add_argument("--baseline", help="an earlier build whose client and publisher make the today rows")
    args = parser.parse_args()
    if args.small:
        args.files, args.changed = 500, 5
    build = os.path.abspath(args.build)
    scratch = os.path.abspath(args.scratch)
    pki = os.path.join(build, "test-pki")
    os.makedirs(scratch, exist_ok=True)

    first_root = os.path.join(scratch, "release-1")
    next_root = os.path.join(scratch, "release-2")
    first = make_release(first_root, args.files)
    write_tree(next_root, changed_release(first, args.changed))

    today_build = os.path.abspath(args.baseline) if args.baseline else build
    print("edge egress: a signed channel of {:,} files, {:,} changed in the next release; today's layout by {}"
          .format(args.files, args.changed, "the baseline " + today_build if args.baseline else "this build"),
          flush=True)
    rows = measure(Layout("today", today_build, [], scratch, pki), first_root, next_root, args.changed, args.files)
    publisher = os.path.join(build, "tools", "publish", "tessel-publish")
    if has_objects(publisher):
        rows += measure(Layout("objects", build, ["--objects"], scratch, pki), first_root, next_root,
                        args.changed, args.files)
        missing = None
    else:
        missing = "objects layout: left out, tessel-publish has no --objects yet"
    print_table(rows)
    if missing:
        print(missing)
    unexpected = [row for row in rows if row.unexpected]
    for row in unexpected:
        print("FAILED: %s, %s layout: the client did not bring the installation up to date (see %s)"
              % (row.what, row.layout, os.path.join(scratch, "install-" + row.layout)))
    return 1 if unexpected else 0


if __name__ == "__main__":
    sys.exit(main())
