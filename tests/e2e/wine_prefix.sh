#!/usr/bin/env bash
# Makes a Wine prefix ready for tests in DIR, once (later calls wait for the
# first and return): reporting Windows 10 (a fresh prefix says Windows 7);
# windows unmanaged, so none waits on a window manager that plain Xvfb
# lacks; no crash dialog waiting for a click; Direct3D's command stream on
# the calling thread (CSMT off): Wine's command-stream thread spins a whole
# core while it waits for the next frame, which real drivers do not, and
# which takes that core from everything else a test or benchmark runs.
set -euo pipefail
dir=${1:?usage: wine_prefix.sh DIR}
mkdir -p "$(dirname "$dir")"
exec 9>"$dir.lock"
flock 9
[ -f "$dir/.complete" ] && exit 0
rm -rf "$dir"
export WINEPREFIX=$dir WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
"$wine" wineboot -i >/dev/null 2>&1 </dev/null
"$wine" reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win10 /f >/dev/null 2>&1 </dev/null
"$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1 </dev/null
"$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 </dev/null
"$wine" reg add 'HKCU\Software\Wine\Direct3D' /v csmt /t REG_DWORD /d 0 /f >/dev/null 2>&1 </dev/null
/usr/lib/wine/wineserver -w
touch "$dir/.complete"
