#!/usr/bin/env bash
# Builds a static libsodium for Windows (x86_64 or i686) from Debian's source
# package into the dependency cache: the Ed25519 signatures and SHA-256 that
# signed manifests use. Prints nothing and does nothing when the cached build
# is current.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/cache.sh"

arch=${1:?usage: build-libsodium.sh x86_64|i686}
case "$arch" in x86_64|i686) ;; *) die "unknown architecture $arch" ;; esac
triple=$arch-w64-mingw32

# The cache key covers this script and the toolchain files.
use_cached libsodium "$arch" "$(key_of "${BASH_SOURCE[0]}" "$repo_root/cmake/mingw-common.cmake" \
                                  "$repo_root/cmake/mingw-$arch.cmake")"
debian_source libsodium configure.ac

say "building libsodium for $arch (a few minutes, once)"
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
# Debian's source package carries no generated configure script (its
# packaging runs autoreconf), so a copy of the source is prepared here and
# the cached source stays as Debian ships it. Cross-compiled with --host;
# static only.
cp -a "$src/." "$build/src"
(cd "$build/src" && autoreconf -fi >"$build/autoreconf.log" 2>&1) ||
  { tail -n 30 "$build/autoreconf.log"; die "preparing libsodium's build failed"; }
(cd "$build/src" && ./configure --host="$triple" --prefix="$prefix" --disable-shared --enable-static \
   --disable-dependency-tracking CC="$triple-gcc-posix" AR="$triple-ar" RANLIB="$triple-ranlib" \
   CFLAGS="-O2" >"$build/configure.log" 2>&1) || { tail -n 30 "$build/configure.log"; die "configuring libsodium failed"; }
make -C "$build/src" -j "$jobs" >"$build/build.log" 2>&1 || { tail -n 30 "$build/build.log"; die "building libsodium failed"; }
make -C "$build/src" install >/dev/null 2>&1
finish_cached
