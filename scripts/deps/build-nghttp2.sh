#!/usr/bin/env bash
# Builds a static libnghttp2 for Windows (x86_64 or i686) from Debian's source
# package into the dependency cache: the library only, for libcurl's HTTP/2.
# Prints nothing and does nothing when the cached build is current.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/cache.sh"

arch=${1:?usage: build-nghttp2.sh x86_64|i686}
case "$arch" in x86_64|i686) ;; *) die "unknown architecture $arch" ;; esac

# The cache key covers this script and the toolchain files, so a change to
# how nghttp2 is built rebuilds it (and, through its key, libcurl).
use_cached nghttp2 "$arch" "$(key_of "${BASH_SOURCE[0]}" "$repo_root/cmake/mingw-common.cmake" \
                                "$repo_root/cmake/mingw-$arch.cmake")"
debian_source nghttp2 CMakeLists.txt

say "building libnghttp2 for $arch (a minute, once)"
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
# HAVE_CLOCK_GETTIME=OFF: mingw has both clock_gettime and GetTickCount64, and
# with both found nghttp2 1.52 compiles a call to time_now_sec() that its
# GetTickCount64 branch never defines, so the link fails. GetTickCount64 (from
# Vista on) is the Windows clock anyway.
# No CUnit and no Python: the tests and the Python-driven parts stay out.
cmake -S "$src" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$repo_root/cmake/mingw-$arch.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DENABLE_LIB_ONLY=ON -DENABLE_STATIC_LIB=ON -DENABLE_SHARED_LIB=OFF \
  -DENABLE_DOC=OFF -DENABLE_FAILMALLOC=OFF -DENABLE_HTTP3=OFF \
  -DWITH_LIBXML2=OFF -DWITH_JEMALLOC=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_CUnit=ON -DCMAKE_DISABLE_FIND_PACKAGE_Python3=ON \
  -DHAVE_CLOCK_GETTIME=OFF \
  >"$build/configure.log" 2>&1 || { tail -n 30 "$build/configure.log"; die "configuring nghttp2 failed"; }
cmake --build "$build" --target nghttp2_static -j "$jobs" >"$build/build.log" 2>&1 ||
  { tail -n 30 "$build/build.log"; die "building nghttp2 failed"; }
cmake --install "$build" >/dev/null
# The install rule also copies an OCSP helper script of nghttpx's; only the
# library, its headers and its pkg-config file belong here.
rm -rf "$prefix/share"
finish_cached
