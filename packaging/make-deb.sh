#!/usr/bin/env bash
# Makes the Debian package of a build whose installed programs are built,
# and beside it the package of their debug symbols (nalvex-dbgsym_*.ddeb):
# make-deb.sh <build dir> <output dir>; prints the package's path.
# scripts/package and the package test both make it this way.
set -euo pipefail
BUILD="$(cd "$1" && pwd)"
OUT="$2"
mkdir -p "$OUT"
OUT="$(cd "$OUT" && pwd)"
rm -f "$OUT"/nalvex_*.deb "$OUT"/nalvex-dbgsym_*.ddeb
(cd "$OUT" && cpack -G DEB -B "$OUT" --config "$BUILD/CPackConfig.cmake" >/dev/null)
# The generator's own staging folder is no product.
rm -rf "$OUT/_CPack_Packages"
ls "$OUT"/nalvex_*.deb
