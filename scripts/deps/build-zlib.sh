#!/usr/bin/env bash
# Builds a static zlib for Windows (x86_64 or i686) from Debian's source
# package into the dependency cache: lib/libz.a with zlib.h and zconf.h, for
# libcurl's gzip decoding. Prints nothing and does nothing when the cached
# build is current.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/cache.sh"

arch=${1:?usage: build-zlib.sh x86_64|i686}
case "$arch" in x86_64|i686) ;; *) die "unknown architecture $arch" ;; esac

# The cache key covers this script (so also the version below) and the
# toolchain files, so a change to how zlib is built rebuilds it (and, through
# its key, libcurl).
use_cached zlib "$arch" "$(key_of "${BASH_SOURCE[0]}" "$repo_root/cmake/mingw-common.cmake" \
                             "$repo_root/cmake/mingw-$arch.cmake")"
# Debian 12's own release of zlib: bookworm-security lists a newer
# 1:1.2.13.dfsg-1+deb12u1, but its files answer 404 on the mirror.
debian_source zlib zlib.h 1:1.2.13.dfsg-1

say "building zlib for $arch (seconds, once)"
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
# On a copy: zlib's CMake build, run outside its source tree, renames the
# tree's zconf.h away (it generates its own), which would damage the cache.
cp -a "$src" "$build/src"
# Only the static target. The DLL target needs win32/zlib1.rc, and Debian's
# repacked source has no win32/ at all (so no Makefile.gcc either); zlib's
# ./configure refuses mingw.
cmake -S "$build/src" -B "$build/out" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$repo_root/cmake/mingw-$arch.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  >"$build/configure.log" 2>&1 || { tail -n 30 "$build/configure.log"; die "configuring zlib failed"; }
cmake --build "$build/out" --target zlibstatic -j "$jobs" >"$build/build.log" 2>&1 ||
  { tail -n 30 "$build/build.log"; die "building zlib failed"; }
# zlib's install rule wants the DLL too, so the three files are copied by
# hand; libz.a is the name FindZLIB and -lz look for.
install -D -m 644 "$build/out/libzlibstatic.a" "$prefix/lib/libz.a"
install -D -m 644 -t "$prefix/include" "$build/src/zlib.h" "$build/out/zconf.h"
finish_cached
