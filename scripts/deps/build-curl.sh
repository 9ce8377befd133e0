#!/usr/bin/env bash
# Builds a static libcurl for Windows (x86_64 or i686) from Debian's source
# package, with Schannel for TLS and nothing optional, into the dependency
# cache. Prints nothing and does nothing when the cached build is current.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"

arch=${1:?usage: build-curl.sh x86_64|i686}
case "$arch" in x86_64|i686) ;; *) die "unknown architecture $arch" ;; esac

# The cache key covers this script and the toolchain files, so a change to
# how curl is built rebuilds it.
key=$(cat "${BASH_SOURCE[0]}" "$repo_root/cmake/mingw-common.cmake" "$repo_root/cmake/mingw-$arch.cmake" | sha256sum | cut -c1-12)
prefix="$deps_cache/curl-$arch-$key"
link="$deps_cache/curl-$arch"  # the stable name the CMake build looks for
if [ -f "$prefix/.complete" ]; then
  [ "$(readlink "$link" 2>/dev/null)" = "$prefix" ] || ln -sfn "$prefix" "$link"
  exit 0
fi

src_root="$deps_cache/src"
mkdir -p "$src_root"
if ! compgen -G "$src_root/curl-*/CMakeLists.txt" >/dev/null; then
  say "fetching curl's Debian source package"
  (cd "$src_root" && apt-get source --download-only curl >/dev/null 2>&1) ||
    die "apt-get source curl failed (is there a deb-src entry? run scripts/setup.sh)"
  (cd "$src_root" && dpkg-source --no-check -x curl_*.dsc >/dev/null)
fi
src=$(ls -d "$src_root"/curl-*/ | head -n 1)

say "building libcurl for $arch (a few minutes, once)"
build=$(mktemp -d)
trap 'rm -rf "$build"' EXIT
cmake -S "$src" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$repo_root/cmake/mingw-$arch.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_SHARED_LIBS=OFF -DBUILD_CURL_EXE=OFF -DBUILD_TESTING=OFF -DENABLE_MANUAL=OFF \
  -DCURL_USE_SCHANNEL=ON -DCURL_USE_OPENSSL=OFF -DHTTP_ONLY=ON \
  -DCURL_DISABLE_LDAP=ON -DCURL_DISABLE_LDAPS=ON \
  -DCURL_ZLIB=OFF -DCURL_BROTLI=OFF -DCURL_ZSTD=OFF -DUSE_LIBIDN2=OFF \
  -DCURL_USE_LIBPSL=OFF -DCURL_USE_LIBSSH2=OFF -DUSE_NGHTTP2=OFF \
  >"$build/configure.log" 2>&1 || { tail -n 30 "$build/configure.log"; die "configuring curl failed"; }
cmake --build "$build" -j "$jobs" >"$build/build.log" 2>&1 || { tail -n 30 "$build/build.log"; die "building curl failed"; }
cmake --install "$build" >/dev/null
touch "$prefix/.complete"
ln -sfn "$prefix" "$link"
