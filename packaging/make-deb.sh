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
# md5sums: it is made again from its own files, with the checksums of the
# paths it installs. It carries the debug files and its control data only:
# its documents folder is a link to that of nalvex, which it depends on (as
# Debian's own -dbgsym packages do; a copyright or changelog file of its own
# would be no debug file).
for ddeb in "$OUT"/nalvex-dbgsym_*.ddeb; do
  [ -e "$ddeb" ] || continue
  tree="$(mktemp -d)"
  dpkg-deb -R "$ddeb" "$tree/root"
  rm -rf "$tree/root/usr/share/doc"
  find "$tree/root" -depth -type d -empty -delete
  install -d -m 0755 "$tree/root/usr/share/doc"
  ln -s nalvex "$tree/root/usr/share/doc/nalvex-dbgsym"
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
