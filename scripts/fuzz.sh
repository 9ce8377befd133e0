#!/usr/bin/env bash
# Fuzzes the manifest handling, the file-name rules and the chunk-index
# decoder with libFuzzer
# (clang, AddressSanitizer, UndefinedBehaviorSanitizer):
#   scripts/fuzz.sh [RUNS]     RUNS executions per target (default 10000000)
# The seed corpus is tests/fuzz/corpus; what a run learns is kept in
# build/fuzz/corpus. A crash leaves its input in build/fuzz/ and fails.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$repo_root"
runs=${1:-10000000}

"$repo_root/scripts/setup.sh"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs" >/dev/null

for target in manifest safe_name chunk_index; do
  corpus=build/fuzz/corpus/$target
  mkdir -p "$corpus"
  case $target in manifest) seeds=tests/fuzz/corpus/manifest ;; safe_name) seeds=tests/fuzz/corpus/names ;;
                  chunk_index) seeds=tests/fuzz/corpus/chunk_index ;; esac
  say "fuzzing $target: $runs executions"
  log=build/fuzz/$target.log
  (cd build/fuzz && "./tests/fuzz/${target}_fuzz" -runs="$runs" -max_len=4096 -print_final_stats=1 \
     "corpus/$target" "$repo_root/$seeds" >"$repo_root/$log" 2>&1) ||
    { tail -n 40 "$log"; die "$target: the fuzzer found a crash (input saved in build/fuzz)"; }
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" | sed 's/^/  /'
done
