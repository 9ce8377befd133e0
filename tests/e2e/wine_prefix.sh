#!/usr/bin/env bash
# Makes a Wine prefix ready for tests in DIR, once (later calls wait for the
# first and return): reporting Windows 10 (a fresh prefix says Windows 7);
# windows unmanaged, so none waits on a window manager that plain Xvfb
# lacks; no crash dialog waiting for a click; Direct3D's command stream on
# the calling thread (CSMT off): Wine's command-stream thread spins a whole
# core while it waits for the next frame, which real drivers do not, and
# which takes that core from everything else a test or benchmark runs.
# Internet Options set to a direct connection: a fresh prefix has
# "Automatically detect settings" on, and that lookup (WPAD) asks the
# machine's DNS for wpad.<its domain>, which takes as long as that DNS
# does: a test's timing would depend on the machine it runs on. The proxy
# tests set their own options and put these back.
set -euo pipefail
dir=${1:?usage: wine_prefix.sh DIR}
mkdir -p "$(dirname "$dir")"
exec 9>"$dir.lock"
flock 9
marker=$dir/.complete-2  # the number changes when the recipe does
[ -f "$marker" ] && exit 0
if [ -d "$dir" ]; then
  # An older recipe's prefix: its wineserver, if one still runs, goes first.
  WINEPREFIX=$dir /usr/lib/wine/wineserver -k 2>/dev/null || true
  WINEPREFIX=$dir /usr/lib/wine/wineserver -w 2>/dev/null || true
  rm -rf "$dir"
fi
export WINEPREFIX=$dir WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wine=/usr/lib/wine/wine64
internet_settings='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections'
# The settings blob (harness.set_proxy_settings) with the "direct" flag
# alone: version 0x46, counter 0, flags 1, three empty strings, 32 zero bytes.
direct_connection=4600000000000000010000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000
"$wine" wineboot -i >/dev/null 2>&1 </dev/null
"$wine" reg add 'HKCU\Software\Wine' /v Version /t REG_SZ /d win10 /f >/dev/null 2>&1 </dev/null
"$wine" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /t REG_SZ /d N /f >/dev/null 2>&1 </dev/null
"$wine" reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 </dev/null
"$wine" reg add 'HKCU\Software\Wine\Direct3D' /v csmt /t REG_DWORD /d 0 /f >/dev/null 2>&1 </dev/null
"$wine" reg add "$internet_settings" /v DefaultConnectionSettings /t REG_BINARY /d "$direct_connection" /f \
  >/dev/null 2>&1 </dev/null
/usr/lib/wine/wineserver -w
touch "$marker"
