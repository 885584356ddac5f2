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

# The debug symbols package as CPack makes it lists the build's paths in its
# md5sums and has no copyright or changelog: it is made again from its own
# files, with the checksums of the paths it installs and the documents of a
# Debian package (/usr/share/doc/nalvex-dbgsym).
SOURCE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
for ddeb in "$OUT"/nalvex-dbgsym_*.ddeb; do
  [ -e "$ddeb" ] || continue
  tree="$(mktemp -d)"
  dpkg-deb -R "$ddeb" "$tree/root"
  doc="$tree/root/usr/share/doc/nalvex-dbgsym"
  install -d -m 0755 "$doc"
  install -m 0644 "$SOURCE/debian/copyright" "$doc/copyright"
  sed 's/^nalvex (/nalvex-dbgsym (/' "$SOURCE/debian/changelog" | gzip -9n >"$doc/changelog.gz"
  chmod 0644 "$doc/changelog.gz"
  (cd "$tree/root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z | xargs -0 md5sum) \
    >"$tree/md5sums"
  install -m 0644 "$tree/md5sums" "$tree/root/DEBIAN/md5sums"
  # Folders 0755, files 0644, all root's, whatever the umask of this run.
  find "$tree/root" -type d -exec chmod 0755 {} +
  find "$tree/root" -path "$tree/root/DEBIAN" -prune -o -type f -exec chmod 0644 {} +
  dpkg-deb --root-owner-group -b "$tree/root" "$ddeb" >/dev/null
  rm -rf "$tree"
done
ls "$OUT"/nalvex_*.deb
