#!/usr/bin/env bash
# Unpacks Dear ImGui from Debian's source package into the dependency cache.
# The Windows builds compile it, with its Win32 and Direct3D 11 backends, as a
# target of their own.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common.sh"

src_root="$deps_cache/src"
compgen -G "$src_root/imgui-*/imgui.cpp" >/dev/null && exit 0
mkdir -p "$src_root"
say "fetching Dear ImGui's Debian source package"
(cd "$src_root" && apt-get source --download-only imgui >/dev/null 2>&1) ||
  die "apt-get source imgui failed (is there a deb-src entry? run scripts/setup.sh)"
(cd "$src_root" && dpkg-source --no-check -x imgui_*.dsc >/dev/null)
