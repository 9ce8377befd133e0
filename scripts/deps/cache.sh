# What the dependency build scripts share: their place in the cache, and
# Debian's source packages. Sourced after common.sh.

# use_cached NAME ARCH KEY_TEXT: sets $prefix (the build's keyed folder) and
# $link (the stable name CMake looks for, pointing at it); when that build
# is complete, points the link at it and ends the calling script.
use_cached() {
  local name=$1 arch=$2 key
  key=$(printf '%s' "$3" | sha256sum | cut -c1-12)
  prefix="$deps_cache/$name-$arch-$key"
  link="$deps_cache/$name-$arch"
  if [ -f "$prefix/.complete" ]; then
    [ "$(readlink "$link" 2>/dev/null)" = "$prefix" ] || ln -sfn "$prefix" "$link"
    exit 0
  fi
}

# key_of FILE...: the text a cache key is made from: the files' contents
# (the calling script, the toolchain files, patches).
key_of() {
  cat "$@"
}

# debian_source PACKAGE MARKER [VERSION]: sets $src to the unpacked source of
# Debian's PACKAGE in the cache, fetching and unpacking it (with Debian's
# patches; VERSION when given, else the newest apt knows) when no unpacked
# tree holds MARKER yet.
debian_source() {
  local package=$1 marker=$2 version=${3:-} src_root="$deps_cache/src"
  mkdir -p "$src_root"
  if ! compgen -G "$src_root/$package-*/$marker" >/dev/null; then
    say "fetching $package's Debian source package"
    (cd "$src_root" && apt-get source --download-only "$package${version:+=$version}" >/dev/null 2>&1) ||
      die "apt-get source $package failed (is there a deb-src entry? run scripts/setup.sh)"
    (cd "$src_root" && dpkg-source --no-check -x "${package}"_*.dsc >/dev/null)
  fi
  src=$(ls -d "$src_root/$package"-*/ | head -n 1)
}

# finish_cached: marks the build in $prefix complete and points $link at it.
finish_cached() {
  touch "$prefix/.complete"
  ln -sfn "$prefix" "$link"
}
