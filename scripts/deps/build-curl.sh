#!/usr/bin/env bash
# Builds a static libcurl for Windows (x86_64 or i686) from Debian's source
# package, with Schannel for TLS, nghttp2 for HTTP/2, zlib to decode
# gzip-compressed answers and nothing else optional, into the dependency
# cache. For x86_64 it also builds a static curl.exe on the same library, for
# the benchmarks under Wine. Prints nothing and does nothing when the cached
# build is current.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"
source "$(dirname "${BASH_SOURCE[0]}")/cache.sh"

arch=${1:?usage: build-curl.sh x86_64|i686}
case "$arch" in x86_64|i686) ;; *) die "unknown architecture $arch" ;; esac

# nghttp2 and zlib first (nothing to do when they are current); their keyed
# prefixes are part of curl's key, so a rebuilt one rebuilds curl.
for dep in nghttp2 zlib; do
  "$repo_root/scripts/deps/build-$dep.sh" "$arch"
  [ -f "$deps_cache/$dep-$arch/.complete" ] || die "no $dep build for $arch in $deps_cache"
done
nghttp2=$(readlink -f "$deps_cache/nghttp2-$arch")
zlib=$(readlink -f "$deps_cache/zlib-$arch")

patch_file="$repo_root/scripts/deps/curl-schannel-alpn.patch"
# The cache key covers this script, the patch, the toolchain files and the
# builds of nghttp2 and zlib, so a change to how curl is built rebuilds it.
use_cached curl "$arch" "$(key_of "${BASH_SOURCE[0]}" "$patch_file" "$repo_root/cmake/mingw-common.cmake" \
                             "$repo_root/cmake/mingw-$arch.cmake"; echo "$nghttp2"; echo "$zlib")"
debian_source curl CMakeLists.txt

say "building libcurl for $arch (a few minutes, once)"
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
# The patch goes onto a copy: the unpacked tree in the cache stays as Debian
# ships it, so a changed patch always applies to the same text, and no
# half-patched tree is left behind by an interrupted run.
cp -a "$src" "$build/src"
patch -p1 -s -d "$build/src" <"$patch_file" || die "applying $(basename "$patch_file") failed"
# Only the x86_64 tool is of use: 32-bit programs cannot run on the build
# machines, and the updater itself links the library. -static keeps the tool
# free of mingw's runtime DLLs, as the updater is.
tool=OFF; [ "$arch" = x86_64 ] && tool=ON
cmake -S "$build/src" -B "$build/out" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$repo_root/cmake/mingw-$arch.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DCMAKE_C_FLAGS=-DNGHTTP2_STATICLIB -DCMAKE_EXE_LINKER_FLAGS=-static \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=$tool -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON \
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
  -DCURL_ZLIB=ON -DZLIB_INCLUDE_DIR="$zlib/include" -DZLIB_LIBRARY="$zlib/lib/libz.a" \
  -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF \
  -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF \
  -DUSE_NGHTTP2=ON -DNGHTTP2_INCLUDE_DIR="$nghttp2/include" -DNGHTTP2_LIBRARY="$nghttp2/lib/libnghttp2.a" \
  >"$build/configure.log" 2>&1 || { tail -n 30 "$build/configure.log"; die "configuring curl failed"; }
cmake --build "$build/out" -j "$jobs" >"$build/build.log" 2>&1 || { tail -n 30 "$build/build.log"; die "building curl failed"; }
cmake --install "$build/out" >/dev/null
finish_cached
