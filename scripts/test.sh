#!/usr/bin/env bash
# Runs every test: installs what is missing; builds the native core three
# ways (plain, AddressSanitizer + UndefinedBehaviorSanitizer,
# ThreadSanitizer) and runs its tests against real HTTPS servers on
# loopback, with short kill and failure runs; builds the x86_64 Windows
# program and runs the core's unit tests, the program end to end and the
# short stress runs under Wine on a virtual display; runs the demo; fuzzes
# briefly; runs the benchmarks shrunk; builds the i686 release exe (it
# cannot run here) and checks that it imports nothing a clean Windows 7 SP1
# lacks.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$repo_root"

"$repo_root/scripts/setup.sh"

for preset in native native-asan native-tsan; do
  say "building $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  say "testing $preset"
  ctest --preset "$preset" -j "$jobs" --timeout 300
done

say "building win64"
cmake --preset win64 >/dev/null
# The program as it was before releases could be staged, built the same
# way (trusting this build's test CA) from its commit in a work tree of its
# own: the stage tests start it beside today's.
older_rev=8071ef1
older_tree=$repo_root/build/older-$older_rev
say "building the program of $older_rev (before stages) for the stage tests"
[ -d "$older_tree" ] || git worktree add --detach "$older_tree" "$older_rev" >/dev/null
(cd "$older_tree" &&
 cmake --preset win64 -DTESSEL_BUILD_TESTS=OFF -DTESSEL_CA_BUNDLE="$repo_root/build/win64/test-pki/ca.pem" \
   -DTESSEL_SIGNING_CERT= -DTESSEL_SIGNING_KEY= >/dev/null &&
 cmake --build --preset win64 -j "$jobs" --target tessel-updater >/dev/null)
cmake --preset win64 -DTESSEL_OLDER_UPDATER_EXE="$older_tree/build/win64/app/tessel-updater.exe" >/dev/null
cmake --build --preset win64 -j "$jobs"
say "testing win64 under Wine"
ctest --preset win64 -j "$jobs" --timeout 600

say "the demo (scripts/demo.sh), so that the main command cannot break unseen"
scripts/demo.sh

say "fuzzing briefly (scripts/fuzz.sh runs the long form)"
scripts/fuzz.sh 100000

say "benchmarks, shrunk, to check the command (scripts/bench.sh runs them in full)"
TESSEL_BENCH_DIR=$repo_root/build/bench-small scripts/bench.sh --small --reps 1

say "building win32 (the release exe)"
cmake --preset win32 >/dev/null
cmake --build --preset win32 -j "$jobs"
ls -l build/win32/app/tessel-updater.exe
ctest --preset win32
say "all tests passed"
