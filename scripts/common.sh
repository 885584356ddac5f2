# Sourced by scripts/run and scripts/test.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${BUILD_DIR:-$ROOT/build}"

# Installs whatever Debian package of scripts/packages.txt (plus any names
# passed) is missing; does nothing when all are present.
ensure_packages() {
  local wanted missing=()
  wanted=`grep -v '^\s*#' "$ROOT/scripts/packages.txt" | sed '/^\s*$/d'`
  for p in $wanted "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    local sudo=""
    [ "`id -u`" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
}

# build_all [build type] [extra compiler and linker flags] [targets...]
# Builds the targets (all when none are named) with $JOBS parallel jobs
# (every core when unset).
build_all() {
  local gen=() type="${1:-RelWithDebInfo}" flags="${2:-}" targets=()
  [ $# -gt 2 ] && targets=(--target "${@:3}")
  [ -f "$BUILD_DIR/CMakeCache.txt" ] || gen=(-G Ninja)
  cmake -S "$ROOT" -B "$BUILD_DIR" "${gen[@]}" -DCMAKE_BUILD_TYPE="$type" \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags" -DCMAKE_SHARED_LINKER_FLAGS="$flags" >/dev/null
  cmake --build "$BUILD_DIR" --parallel "${JOBS:-`nproc`}" "${targets[@]}"
}

# ini_set FILE GROUP KEY VALUE: sets one key of an INI file the programs read
# with QSettings (created owner-only when missing; other keys kept).
ini_set() {
  python3 - "$@" <<'PY'
import configparser, os, sys
path, group, key, value = sys.argv[1:5]
ini = configparser.RawConfigParser(delimiters=("=",))
ini.optionxform = str
ini.read(path, encoding="utf-8")
if not ini.has_section(group):
    ini.add_section(group)
ini.set(group, key, value)
fd = os.open(path + ".new", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w", encoding="utf-8") as f:
    ini.write(f, space_around_delimiters=False)
os.replace(path + ".new", path)
PY
}

# wait_ready WHAT FILE: waits up to 10 s for the line "READY ..." that an
# emulator started in the background writes to FILE; on failure shows FILE
# and ends the script.
wait_ready() {
  local what="$1" file="$2"
  for _ in `seq 1 100`; do
    grep -q '^READY' "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "The $what did not start:" >&2
  cat "$file" >&2 || true
  exit 1
}
