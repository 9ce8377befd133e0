#!/usr/bin/env bash
# The long forms of the hostile-world runs (the test command runs short ones):
#   - 200 kills (SIGKILL) at random moments of an update of 300 files, some
#     large, for the native procedure and for the real program under Wine,
#     and 50 window closes at random moments;
#   - every failing-server case against the real program, timed, including
#     the stalled and drip-fed ones that wait out the 30 s stall limit.
# Set KILLS or CLOSES to change the counts.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$repo_root"
kills=${KILLS:-200}
closes=${CLOSES:-50}

"$repo_root/scripts/setup.sh"
for preset in native win64; do
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs" >/dev/null
done

# The same environment the test presets give these programs.
env_of() {  # preset test-name
  ctest --preset "$1" -R "^$2\$" --show-only=json-v1 |
    python3 -c 'import json,sys; t=json.load(sys.stdin)["tests"][0]
for p in t.get("properties", []):
    if p["name"] == "ENVIRONMENT": print("\n".join(p["value"]))'
}
run_with_env_of() {  # preset test-name command...
  local preset=$1 name=$2
  shift 2
  mapfile -t vars < <(env_of "$preset" "$name")
  env "${vars[@]}" "$@"
}

say "native: $kills kills"
run_with_env_of native stress.killed_native python3 tests/stress/kill_stress.py native --kills "$kills"
say "Wine: $kills kills"
run_with_env_of win64 stress.killed python3 tests/stress/kill_stress.py wine --kills "$kills" \
  --publisher build/win64/tools/publish/tessel-publish.exe --objects \
  --updater build/win64/tests/e2e/tessel-updater-v2.exe
say "Wine: $closes window closes"
run_with_env_of win64 stress.window_closed python3 tests/stress/kill_stress.py wine-close --kills "$closes"
say "Wine: failing servers, every case"
run_with_env_of win64 stress.failing_servers python3 tests/stress/failing_servers.py
