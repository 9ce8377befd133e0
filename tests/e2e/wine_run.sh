#!/usr/bin/env bash
# Runs a Windows console program under Wine in the build's shared test
# prefix and passes its exit code on: wine_run.sh PREFIX PROGRAM.exe [ARGS...]
set -euo pipefail
prefix=$1
shift
"$(dirname "$0")/wine_prefix.sh" "$prefix"
export WINEPREFIX=$prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# Output goes to a file, never a pipe: Wine's helper processes inherit a pipe
# and keep whoever reads it waiting.
log=$(mktemp)
set +e
/usr/lib/wine/wine64 "$@" >"$log" 2>&1 </dev/null
status=$?
set -e
cat "$log"
rm -f "$log"
exit $status
