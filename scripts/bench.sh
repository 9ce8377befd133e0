#!/usr/bin/env bash
# The benchmarks, each side by side with its yardstick in one run:
#   scripts/bench.sh [--small] [--reps N] [--only TEXT] [--baseline REV]
# 1. MD5 of a 64 MiB buffer, ours beside OpenSSL's (Google Benchmark), and
#    a set of files digested one at a time beside all at once;
# 2. whole processes: the no-change check and tessel-publish beside md5sum,
#    downloads at loopback speed and behind an emulated round trip beside
#    the curl tool, the resume case (bench/compare.py); with --baseline, the
#    loopback cases also beside the build of an earlier revision REV;
#    the bytes a caching edge (varnish) sends for idle starts and for a
#    release, today's layout beside tessel-publish --objects
#    (bench/edge_egress.py; with --baseline, today's rows by REV's build);
# 3. the real Windows program under Wine at 50 and 150 ms round trip beside
#    a Windows curl.exe with the same TLS and nghttp2 (bench/wine_compare.py;
#    with --baseline, REV's program alternately too; each with Direct3D and
#    with the GDI splash), on a slow line with many large and many small
#    files,
#    its no-change start of a large installation with the quick check
#    beside the full check (bench/wine_quick_check.py), and a start that
#    puts a new build of the program in place beside one with nothing to
#    put in place (bench/wine_self_update.py), and the program built for
#    two addresses with the first failing in each way beside the second
#    address alone (bench/wine_several_servers.py).
# The synthetic release (about 3 GiB) is kept in $TESSEL_BENCH_DIR (default
# build/bench-data) for the next run. --small runs everything shrunk, to
# check the script itself.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$repo_root"

"$repo_root/scripts/setup.sh"
say "building the native preset (optimised, with the benchmarks)"
cmake --preset native >/dev/null
cmake --build --preset native -j "$jobs" >/dev/null

say "MD5 and file digests, in process"
min_time=2
for arg in "$@"; do [ "$arg" = --small ] && min_time=0.2; done
build/native/bench/digest_bench --benchmark_min_time="$min_time" --benchmark_format=json \
  --benchmark_out=build/native/digest_bench.json --benchmark_out_format=json >/dev/null
python3 - build/native/digest_bench.json <<'PY'
import json, sys
runs = {b["name"].split("/")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
speed = lambda name: runs[name]["bytes_per_second"] / 2**20
ours, openssl = speed("md5_ours"), speed("md5_openssl")
one, every = speed("files_one_at_a_time"), speed("files_on_every_core")
print("MD5, 64 MiB buffer: ours %.0f MiB/s, OpenSSL %.0f MiB/s: %.3fx  goal >= 0.95x  %s"
      % (ours, openssl, ours / openssl, "met" if ours / openssl >= 0.95 else "MISSED"))
print("64 files of 1 MiB, page-cached: one at a time %.0f MiB/s, on every core %.0f MiB/s: %.2fx"
      % (one, every, every / one))
chunking = speed("chunking")
print("content-defined chunking with BLAKE2b per chunk, one core: %.0f MiB/s beside our MD5's %.0f MiB/s: %.2fx  "
      "goal >= 0.8x  %s" % (chunking, ours, chunking / ours, "met" if chunking / ours >= 0.8 else "MISSED"))
print("  what bounds it: the chunk digest alone (BLAKE2b-128, 64 KiB pieces) %.0f MiB/s: %.2fx of our MD5  reference"
      % (speed("chunk_digests_alone"), speed("chunk_digests_alone") / ours))
PY

compare_args=()
small=false
baseline=""
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --baseline) baseline=$2; shift 2 ;;
    --small) small=true; compare_args+=("$1"); shift ;;
    --only) only=$2; compare_args+=("$1" "$2"); shift 2 ;;
    *) compare_args+=("$1"); shift ;;
  esac
done

if [ -n "$baseline" ]; then
  # The earlier revision, built the same way in a work tree of its own.
  tree="$repo_root/build/baseline-$baseline"
  [ -d "$tree" ] || git worktree add --detach "$tree" "$baseline" >/dev/null
  say "building the baseline $baseline"
  (cd "$tree" && cmake --preset native >/dev/null &&
   cmake --build --preset native --target sync_groups tessel-publish >/dev/null)
  compare_args+=(--baseline "$tree/build/native")
fi

say "checking a signed manifest of 5,000 files, beside parsing it"
build/native/bench/manifest_bench --benchmark_min_time="$min_time" --benchmark_format=json \
  --benchmark_out=build/native/manifest_bench.json --benchmark_out_format=json >/dev/null
python3 - build/native/manifest_bench.json <<'PY'
import json, sys
runs = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
ms = lambda name: runs[name]["real_time"]
parse, both = ms("parse_alone"), ms("parse_and_verify")
print("5,000-file manifest: parsing %.2f ms; parsing, verifying and checking %.2f ms: +%.2f ms  goal <= 5 ms  %s"
      % (parse, both, both - parse, "met" if both - parse <= 5 else "MISSED"))
PY

say "whole processes, side by side"
bench_dir=${TESSEL_BENCH_DIR:-$repo_root/build/bench-data}
python3 bench/compare.py --build build/native --scratch "$bench_dir" "${compare_args[@]}"

case "edge egress" in *"$only"*)
  say "bytes at a caching edge (varnish): idle starts and a release, today's layout beside objects"
  edge_args=()
  $small && edge_args+=(--small)
  [ -n "$baseline" ] && edge_args+=(--baseline "$repo_root/build/baseline-$baseline/build/native")
  python3 bench/edge_egress.py --build build/native --scratch "$bench_dir/edge" "${edge_args[@]}" ;;
esac

case "under Wine" in *"$only"*) ;; *) exit 0 ;; esac
cmake --preset win64 >/dev/null
cmake --build --preset win64 -j "$jobs" --target tessel-updater tessel-updater-quick tessel-updater-v2 \
  tessel-updater-two-servers fake_launcher \
  >/dev/null
wine_args=()
$small && wine_args=(--files 200 --reps 1)
if [ -n "$baseline" ]; then
  # The earlier revision's program, trusting the same test CA as ours.
  say "building the baseline $baseline for Windows"
  mkdir -p "$tree/build/win64"
  [ -d "$tree/build/win64/test-pki" ] || cp -a build/win64/test-pki "$tree/build/win64/test-pki"
  (cd "$tree" && cmake --preset win64 >/dev/null && cmake --build --preset win64 --target tessel-updater >/dev/null)
  wine_args+=(--baseline-exe "$tree/build/win64/app/tessel-updater.exe")
fi
wine_compare() {
  python3 bench/wine_compare.py --exe build/win64/app/tessel-updater.exe \
    --curl "$deps_cache/curl-x86_64/bin/curl.exe" --publish build/native/tools/publish/tessel-publish \
    --launcher build/win64/tests/e2e/fake_launcher.exe --pki build/win64/test-pki \
    --scratch "$bench_dir/wine" "$@"
}
# Far away the round trips set the pace: there the goal is tighter. Each
# also with the GDI splash: under Xvfb Direct3D is drawn in software and
# takes a core.
for rtt_goal in 50:1.5 150:1.1; do
  rtt=${rtt_goal%:*}
  for splash in "" --gdi; do
    say "the Windows program under Wine at $rtt ms round trip ${splash:+(GDI splash) }beside curl.exe"
    wine_compare --rtt-ms "$rtt" --goal "${rtt_goal#*:}" "${wine_args[@]}" $splash
  done
done
# A slow line: every file arrives, in about the line's own time.
slow=(--rtt-ms 20 --rate-mbit 4 --reps 1 --gdi --goal 1.25)
for files_size in 100:1048576 2000:8192; do
  files=${files_size%:*}
  $small && files=$((files / 10))
  say "the Windows program under Wine on a 4 Mbit/s line, $files files of ${files_size#*:} bytes"
  wine_compare "${slow[@]}" --files "$files" --size "${files_size#*:}" \
    ${baseline:+--baseline-exe "$tree/build/win64/app/tessel-updater.exe"}
done
say "the Windows program built for two addresses, the first failing in each way, under Wine"
several_args=(--files 300 --reps 3)
$small && several_args=(--files 60 --reps 1)
python3 bench/wine_several_servers.py --exe build/win64/app/tessel-updater.exe \
  --two-servers-exe build/win64/tests/e2e/tessel-updater-two-servers.exe \
  --publish build/native/tools/publish/tessel-publish --launcher build/win64/tests/e2e/fake_launcher.exe \
  --pki build/win64/test-pki --scratch "$bench_dir/several" --gdi "${several_args[@]}"
say "the Windows program's no-change start of a large installation, under Wine"
quick_args=()
$small && quick_args=(--small --reps 1)
python3 bench/wine_quick_check.py --exe build/win64/app/tessel-updater.exe \
  --quick-exe build/win64/tests/e2e/tessel-updater-quick.exe \
  --launcher build/win64/tests/e2e/fake_launcher.exe --pki build/win64/test-pki \
  --scratch "$bench_dir" "${quick_args[@]}"
say "the Windows program putting a new build of itself in place, under Wine"
self_update_args=()
$small && self_update_args=(--reps 1)
python3 bench/wine_self_update.py --exe build/win64/app/tessel-updater.exe \
  --v2-exe build/win64/tests/e2e/tessel-updater-v2.exe --publish build/native/tools/publish/tessel-publish \
  --launcher build/win64/tests/e2e/fake_launcher.exe --pki build/win64/test-pki \
  --scratch "$bench_dir" "${self_update_args[@]}"
