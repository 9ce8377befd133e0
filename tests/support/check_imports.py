#!/usr/bin/env python3
"""Fails when a Windows executable would not start on a clean Windows 7 SP1:
it imports a DLL that such a machine lacks, or a function that Windows has
only from 8 on (the loader refuses to start a program with a missing import,
before any of our code could fall back).

  check_imports.py --objdump x86_64-w64-mingw32-objdump PROGRAM.exe...

The imports are read with mingw's objdump -p.
"""

import argparse
import re
import subprocess
import sys

# DLLs that a clean Windows 7 SP1 has and that this program may import.
# Direct3D 11, DXGI and the shader compiler are left out on purpose even
# where Windows 7 has them: the program loads them at run time, so that it
# still starts (and updates, drawing its splash with GDI) where the graphics
# stack is missing or broken.
WINDOWS7_DLLS = {
    "kernel32.dll", "user32.dll", "gdi32.dll", "advapi32.dll", "shell32.dll", "ole32.dll", "oleaut32.dll",
    "comctl32.dll", "shlwapi.dll", "msvcrt.dll", "ntdll.dll", "version.dll", "imm32.dll", "winmm.dll",
    "uxtheme.dll", "dwmapi.dll", "msimg32.dll", "usp10.dll", "rpcrt4.dll", "userenv.dll", "psapi.dll",
    # networking, TLS and certificates (libcurl with Schannel)
    "ws2_32.dll", "wsock32.dll", "iphlpapi.dll", "normaliz.dll", "secur32.dll", "crypt32.dll", "bcrypt.dll",
    "ncrypt.dll", "wintrust.dll", "winhttp.dll", "wininet.dll",
}

# Functions that exist only from Windows 8 (or later) on, in DLLs that
# Windows 7 does have. Runtime libraries pick them up easily (precise time,
# thread names, futex-like waits), so they are checked by name.
LATER_FUNCTIONS = {
    # kernel32, Windows 8
    "GetSystemTimePreciseAsFileTime", "CreateFile2", "GetCurrentThreadStackLimits", "PrefetchVirtualMemory",
    "GetOverlappedResultEx", "InitializeSynchronizationBarrier", "EnterSynchronizationBarrier",
    "DeleteSynchronizationBarrier", "GetProcessMitigationPolicy", "SetProcessMitigationPolicy",
    "CreateFileMappingFromApp", "MapViewOfFileFromApp", "GetPackageFamilyName", "GetCurrentPackageFullName",
    # kernelbase/api sets, Windows 8
    "WaitOnAddress", "WakeByAddressSingle", "WakeByAddressAll",
    # kernel32, Windows 10 1607
    "SetThreadDescription", "GetThreadDescription",
    # kernel32 on Windows 7 only with the optional update KB2533623
    "SetDefaultDllDirectories", "AddDllDirectory", "RemoveDllDirectory",
    # user32, Windows 8.1 and 10
    "GetDpiForWindow", "GetDpiForSystem", "SetProcessDpiAwarenessContext", "AdjustWindowRectExForDpi",
    "EnableNonClientDpiScaling", "GetSystemMetricsForDpi",
}


def imports(objdump, program):
    """{dll name (lower case): [function names]} of `program`."""
    out = subprocess.run([objdump, "-p", program], check=True, capture_output=True, text=True).stdout
    found, dll = {}, None
    for line in out.splitlines():
        named = re.match(r"\s*DLL Name:\s*(\S+)", line)
        if named:
            dll = named.group(1).lower()
            found.setdefault(dll, [])
            continue
        entry = re.match(r"\s*[0-9a-fA-F]+\s+[0-9a-fA-F]+\s+(\S+)\s*$", line)
        if dll and entry:
            found[dll].append(entry.group(1))
        elif not line.strip():
            dll = None if dll and found[dll] else dll
    return found


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--objdump", required=True)
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    problems = []
    for program in args.programs:
        table = imports(args.objdump, program)
        if not table:
            problems.append("%s: no import table found" % program)
        for dll, functions in sorted(table.items()):
            if dll not in WINDOWS7_DLLS:
                problems.append("%s imports %s, which a clean Windows 7 SP1 may lack" % (program, dll))
            for function in functions:
                if function in LATER_FUNCTIONS:
                    problems.append("%s imports %s!%s, which Windows 7 lacks" % (program, dll, function))
        print("%s: %s" % (program, ", ".join(sorted(table))))
    for problem in problems:
        print("error: " + problem, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
