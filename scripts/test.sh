#!/usr/bin/env bash
# Runs every test: installs what is missing, builds the native core three
# ways (plain, AddressSanitizer + UndefinedBehaviorSanitizer,
# ThreadSanitizer) and runs its tests against real HTTPS servers on loopback,
# and builds both Windows targets.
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

for preset in win64 win32; do
  say "building $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
say "all tests passed"
