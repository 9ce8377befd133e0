#!/usr/bin/env bash
# Installs everything the build, the tests and the demo use on Debian 12 and
# builds the Windows dependencies into a cache outside the clone.
# Safe to run again: it does only what is missing.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

install_packages() {
  local wanted missing=()
  mapfile -t wanted < <(grep -v -E '^\s*(#|$)' "$repo_root/scripts/debian-packages.txt")
  for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    say "installing ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  fi
}

# apt-get source needs deb-src entries; copy the system's deb stanzas.
enable_deb_src() {
  local list=/etc/apt/sources.list.d/tessel-deb-src.sources
  [ -f "$list" ] && return 0
  grep -rqs '^Types:.*deb-src' /etc/apt/sources.list.d/ && return 0
  grep -qs '^deb-src ' /etc/apt/sources.list && return 0
  say "adding deb-src entries"
  local tmp; tmp=$(mktemp)
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources > "$tmp"
  else
    sed -n 's/^deb /deb-src /p' /etc/apt/sources.list > "$tmp"
    list=/etc/apt/sources.list.d/tessel-deb-src.list
  fi
  as_root install -m 644 "$tmp" "$list"
  rm -f "$tmp"
  as_root apt-get update -qq
}

install_packages
enable_deb_src
"$repo_root/scripts/deps/build-nghttp2.sh" x86_64
"$repo_root/scripts/deps/build-nghttp2.sh" i686
"$repo_root/scripts/deps/build-zlib.sh" x86_64
"$repo_root/scripts/deps/build-zlib.sh" i686
"$repo_root/scripts/deps/build-curl.sh" x86_64
"$repo_root/scripts/deps/build-curl.sh" i686
"$repo_root/scripts/deps/build-libsodium.sh" x86_64
"$repo_root/scripts/deps/build-libsodium.sh" i686
"$repo_root/scripts/deps/fetch-imgui.sh"
say "setup complete; dependency cache: $deps_cache"
