#!/usr/bin/env bash
# The installation as a package: installs the build into a staging root
# (DESTDIR), checks its files, run paths and systemd units (the same as
# "tessavid -install" / "ostrevan -install" write; systemd-analyze verify
# where it exists), makes the Debian package with cpack and checks its file
# list, control data and maintainer scripts. With NALVEX_PACKAGE_INSTALL=1,
# as root, it also installs the package on this machine and checks the
# account, the group and the modes of the state folder.
#
# Usage: check-package.sh <build dir>; the staging root is left in
# <build dir>/stage for the end-to-end run of the installed programs.
set -euo pipefail
BUILD="$(cd "$1" && pwd)"
SOURCE="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
STAGE="$BUILD/stage"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

PREFIX="$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$BUILD/CMakeCache.txt")"
[ "$PREFIX" = /opt/nalvex ] || fail "install prefix $PREFIX, not /opt/nalvex"
rm -rf "$STAGE"
DESTDIR="$STAGE" cmake --install "$BUILD" >/dev/null

# --- files of the staging root
expected=(
  "opt/nalvex/bin/tessavid" "opt/nalvex/bin/ostrevan" "opt/nalvex/bin/glimstead" "opt/nalvex/bin/sessionstore"
  "opt/nalvex/lib/libbrasscore.so" "opt/nalvex/lib/libpellan.so" "opt/nalvex/lib/libquennel.so"
  "opt/nalvex/lib/libbrassserial.so" "opt/nalvex/share/translations/glimstead_ru.qm"
  "lib/systemd/system/tessavid.service" "lib/systemd/system/ostrevan.service"
)
for f in "${expected[@]}"; do
  [ -f "$STAGE/$f" ] || fail "$f not installed"
done
for p in tessavid ostrevan glimstead sessionstore; do
  [ -x "$STAGE/opt/nalvex/bin/$p" ] || fail "$p not executable"
  # The programs find the libraries beside them, not in the build.
  dynamic=$(readelf -d "$STAGE/opt/nalvex/bin/$p")
  grep -q 'RUNPATH.*\[\$ORIGIN/../lib\]' <<<"$dynamic" || fail "$p: run path"
  if grep -qF "$BUILD" <<<"$dynamic"; then fail "$p names the build folder"; fi
  linked=$(ldd "$STAGE/opt/nalvex/bin/$p")
  grep -qF "libbrasscore.so.1 => $STAGE/opt/nalvex/bin/../lib/" <<<"$linked" || fail "$p: libbrasscore not found beside it"
done
# Nothing of the tests, emulators or benchmarks.
extra=$(cd "$STAGE" && find . -type f | grep -Ev '^\./(opt/nalvex/(bin|lib|share/translations)|lib/systemd/system)/' || true)
[ -z "$extra" ] || fail "unexpected files: $extra"
# Never writable by group or others.
loose=$(find "$STAGE" -perm /022 -not -type l || true)
[ -z "$loose" ] || fail "writable by group or others: $loose"

# --- units
for unit in tessavid ostrevan; do
  file="$STAGE/lib/systemd/system/$unit.service"
  for line in "ExecStart=\"/opt/nalvex/bin/$unit\" -exec" "User=nalvex" "Restart=on-failure" "TimeoutStopSec=150" \
              "KillSignal=SIGTERM" "KillMode=mixed" "NoNewPrivileges=yes" "ProtectSystem=strict" "ReadWritePaths=/var/lib/nalvex" \
              "WantedBy=multi-user.target"; do
    grep -qxF "$line" "$file" || fail "$unit.service lacks $line"
  done
  # What "<program> -install" writes for the same program, account and work
  # root (here root, as nalvex may not exist; the work root under a test
  # folder, so the unit also names it through ALLUSERSPROFILE).
  all="$WORK/all-$unit"
  out=$(NALVEX_SYSTEMD_UNIT_DIR="$WORK/units" ALLUSERSPROFILE="$all" "$STAGE/opt/nalvex/bin/$unit" -install root) \
    || fail "$unit -install root"
  [[ "$out" == "$unit: unit $WORK/units/$unit.service written"* ]] || fail "$unit -install said: $out"
  sed -e "s|\"$STAGE/opt/nalvex/bin/|\"/opt/nalvex/bin/|" -e 's|^User=root$|User=nalvex|' \
      -e "/^Environment=ALLUSERSPROFILE=$(printf '%s' "$all" | sed 's|/|\\/|g')\$/d" \
      -e "s|^ReadWritePaths=$all/nalvex\$|ReadWritePaths=/var/lib/nalvex|" \
      "$WORK/units/$unit.service" >"$WORK/$unit.written"
  diff -u "$file" "$WORK/$unit.written" || fail "$unit -install writes another unit than the package"
  if command -v systemd-analyze >/dev/null; then
    # The written unit names programs that exist here; a missing account
    # is no fault of the unit file.
    verify=$(systemd-analyze verify "$WORK/units/$unit.service" 2>&1 || true)
    if grep -v -e 'Failed to resolve user' -e 'Cannot add dependency job' -e '^$' <<<"$verify" | grep -q .; then
      fail "systemd-analyze verify $unit.service: $verify"
    fi
  else
    echo "systemd-analyze not installed: units not verified"
  fi
done
# -install refuses an account that does not exist.
if NALVEX_SYSTEMD_UNIT_DIR="$WORK/units2" ALLUSERSPROFILE="$WORK/all2" \
     "$STAGE/opt/nalvex/bin/ostrevan" -install nosuchaccount9 2>"$WORK/err"; then
  fail "ostrevan -install took an account that does not exist"
fi
grep -q "the account nosuchaccount9 does not exist" "$WORK/err" || fail "ostrevan -install said: $(cat "$WORK/err")"
[ ! -e "$WORK/units2/ostrevan.service" ] || fail "unit written for a missing account"

# --- the Debian package, made as scripts/package makes it: the target it
# builds (here built already) and the same packaging step.
cmake --build "$BUILD" --target package_content >/dev/null || fail "target package_content"
deb=$("$SOURCE/packaging/make-deb.sh" "$BUILD" "$WORK/pkg") || fail "make-deb.sh"
[ -f "$deb" ] || fail "no package"
[ -z "$(ls -A "$WORK/pkg" | grep -v '^nalvex_.*\.deb$')" ] || fail "more than the package left: $(ls "$WORK/pkg")"
dpkg-deb -c "$deb" >"$WORK/contents"
awk '{print $6}' "$WORK/contents" >"$WORK/list"
for f in "${expected[@]}"; do
  grep -qxF "./$f" "$WORK/list" || fail "$f not in the package"
done
if awk '$2 != "root/root"' "$WORK/contents" | grep -q .; then fail "files not owned by root in the package"; fi
[ "$(dpkg-deb -f "$deb" Version)" = 1.1.8 ] || fail "package version"
dpkg-deb -e "$deb" "$WORK/control"
for script in postinst prerm postrm; do
  [ -x "$WORK/control/$script" ] || fail "$script missing"
  sh -n "$WORK/control/$script" || fail "$script does not parse"
done
grep -q 'useradd --system' "$WORK/control/postinst" || fail "postinst makes no account"
grep -q 'systemctl enable ostrevan.service' "$WORK/control/postinst" || fail "postinst enables no unit"

# --- a real installation (CI: a throw-away machine, as root)
if [ "${NALVEX_PACKAGE_INSTALL:-}" = 1 ] && [ "$(id -u)" -eq 0 ]; then
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq --no-install-recommends "$deb" >/dev/null \
    || fail "the package does not install"
  getent passwd nalvex | grep -q ':/var/lib/nalvex:/usr/sbin/nologin$' || fail "account nalvex"
  getent group nalvex >/dev/null || fail "group nalvex"
  [ "$(stat -c '%U:%G %a' /var/lib/nalvex)" = "nalvex:nalvex 710" ] || fail "state folder: $(stat -c '%U:%G %a' /var/lib/nalvex)"
  out=$(runuser -u nalvex -- /opt/nalvex/bin/tessavid --version) || fail "tessavid --version as nalvex"
  [ "$out" = "tessavid 1.1.8: installed, stopped" ] || fail "tessavid --version said: $out"
  # Installing again (an upgrade) keeps the account, the folder and its
  # files, and gives back to the account what root made in it (here a
  # folder and a file, as a program run by hand as root leaves them).
  account=$(getent passwd nalvex)
  kept=/var/lib/nalvex/tessavid/check-package-kept
  rootdir=/var/lib/nalvex/check-package-root
  install -d -o nalvex -g nalvex -m 0700 /var/lib/nalvex/tessavid
  printf 'state\n' | install -o nalvex -g nalvex -m 0600 /dev/stdin "$kept"
  install -d -o root -g root -m 0700 "$rootdir"
  install -o root -g root -m 0600 /dev/null "$rootdir/file"
  ln -sfn /etc/passwd "$rootdir/link"
  apt-get -o DPkg::Lock::Timeout=300 install -y -qq --reinstall "$deb" >/dev/null || fail "reinstall"
  [ "$(getent passwd nalvex)" = "$account" ] || fail "account changed by an upgrade: $(getent passwd nalvex)"
  [ "$(stat -c '%U:%G %a' /var/lib/nalvex)" = "nalvex:nalvex 710" ] || fail "state folder after an upgrade"
  [ "$(stat -c '%U:%G %a' /var/lib/nalvex/.config)" = "nalvex:nalvex 750" ] || fail ".config after an upgrade"
  [ "$(cat "$kept")" = state ] && [ "$(stat -c '%U %a' "$kept")" = "nalvex 600" ] || fail "state file after an upgrade"
  [ "$(stat -c '%U:%G %a' "$rootdir" "$rootdir/file")" = $'nalvex:nalvex 700\nnalvex:nalvex 600' ] \
    || fail "root's entries after an upgrade: $(stat -c '%n %U:%G %a' "$rootdir" "$rootdir/file")"
  [ "$(stat -c %U /etc/passwd)" = root ] || fail "a link was followed"
  rm -rf "$kept" "$rootdir"

  # Where systemd runs, the maintainer script enables the services manager
  # unless a unit is enabled already (the admin's choice, kept), and starts
  # again the enabled ones. Run here against a stand-in systemctl.
  mkdir -p "$WORK/systemd/system" "$WORK/fakebin"
  sed "s|/run/systemd/system|$WORK/systemd/system|" /var/lib/dpkg/info/nalvex.postinst >"$WORK/postinst"
  cat >"$WORK/fakebin/systemctl" <<EOS
#!/bin/sh
echo "\$*" >>"$WORK/calls"
case "\$*" in
  "-q is-enabled "*) [ -e "$WORK/enabled/\$3" ] ;;
  "enable "*) touch "$WORK/enabled/\$2" ;;
esac
EOS
  chmod 755 "$WORK/fakebin/systemctl"
  # enabled before | the calls that change something
  while IFS='|' read -r before expected; do
    rm -rf "$WORK/enabled" "$WORK/calls" && mkdir "$WORK/enabled"
    for unit in $before; do touch "$WORK/enabled/$unit.service"; done
    PATH="$WORK/fakebin:$PATH" sh "$WORK/postinst" configure 1.1.8 || fail "postinst with systemd ($before)"
    calls=$(grep -v -e is-enabled -e daemon-reload "$WORK/calls" | tr '\n' ';')
    [ "$calls" = "$expected" ] || fail "postinst with $before enabled: $calls, not $expected"
  done <<'EOT'
|enable ostrevan.service;restart ostrevan.service;
ostrevan|restart ostrevan.service;
tessavid|restart tessavid.service;
EOT
  echo "installed: account, group, state folder and upgrade checked"
fi
echo "package $(basename "$deb") checked"
