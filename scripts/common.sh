# Shared by the project's scripts: where things live and how to report.
repo_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
# Built dependencies live outside the clone so a fresh clone reuses them.
deps_cache=${TESSEL_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tessel-deps}
jobs=$(nproc)

say() { printf '\033[1m== %s\033[0m\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
