#!/usr/bin/env bash
# The installation as a package: installs the build into a staging root
# (DESTDIR), checks its files, run paths and systemd units (the same as
# "tessavid -install" / "ostrevan -install" write; systemd-analyze verify
# where it exists), makes the Debian package with cpack and checks its file
# list, control data and maintainer scripts, its dependencies, stripped and
# hardened programs and the units' exposure. The staged server, started with
# the configuration the package ships, answers on the shipped port on every
# address. With NALVEX_PACKAGE_INSTALL=1, as root, it also installs the
# package on this machine and checks the account, the group, the modes of
# the state folder and its configuration, and the installed server on 8088.
#
# Usage: check-package.sh <build dir>; the staging root is left in
# <build dir>/stage for the end-to-end run of the installed programs.
set -euo pipefail
BUILD="$(cd "$1" && pwd)"
SOURCE="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
STAGE="$BUILD/stage"
WORK="$(mktemp -d)"
SERVER_PID=""
MARK=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then kill "$SERVER_PID" 2>/dev/null || true; wait "$SERVER_PID" 2>/dev/null || true; fi
  # What the installation rows started and a failure left running (a
  # services manager would restart its server on this machine for good).
  if [ -n "$MARK" ]; then stop_marked -xF "$MARK"; fi
  # Root's own files the enrolment steps moved aside, whichever way the run
  # ended.
  if [ -n "$ROOT_FILES_ASIDE" ]; then restore_root_files; fi
  rm -rf "$WORK"
}
# restore_root_files: root's enrolment files in /root back as they were
# before the enrolment steps (theirs removed, any moved aside put back).
ROOT_FILES_ASIDE=""
restore_root_files() {
  rm -f /root/cloud-ca.pem /root/client.pem /root/client.key
  for f in cloud-ca.pem client.pem client.key; do
    if [ -e "$WORK/root-$f" ]; then mv "$WORK/root-$f" "/root/$f"; fi
  done
  ROOT_FILES_ASIDE=""
}
trap cleanup EXIT
# The installed programs running now, "<pid> <program>" a line: one scan of
# /proc, not a readlink started for each process (on a loaded machine that
# took some 16 s a look, and the waits that look again every 0.2 s took
# minutes in place of seconds).
installed() {
  find /proc -mindepth 2 -maxdepth 2 -path '/proc/[0-9]*/exe' -lname "$PREFIX/bin/*" -printf '%h %l\n' 2>/dev/null \
    | sed 's|^/proc/||'
}
# marked_programs <grep arguments>: "<pid> <program>" of the installed
# programs whose environment has a line the arguments match (this run's
# mark: -xF "$MARK"); marked: their pids alone.
marked_programs() {
  local pid exe
  while read -r pid exe; do
    if tr '\0' '\n' <"/proc/$pid/environ" 2>/dev/null | grep -q "$@"; then echo "$pid $exe"; fi
  done < <(installed)
}
marked() { marked_programs "$@" | cut -d' ' -f1; }
# stop_marked <grep arguments>: TERM to those programs, KILL to what is left
# of them 10 s later (again, for a server its services manager started
# anew meanwhile); returns once none is left, or 10 s after the last KILL.
stop_marked() {
  local signal pid left end
  for signal in TERM KILL KILL; do
    left=""
    for pid in $(marked "$@"); do kill -"$signal" "$pid" 2>/dev/null && left=1; done
    [ -n "$left" ] || return 0
    end=$((SECONDS + 10))
    while [ -n "$(marked "$@")" ] && [ "$SECONDS" -lt "$end" ]; do sleep 0.2; done
  done
}
fail() {
  echo "FAIL: $*" >&2
  # The installed programs' own words, for a failure of the installation rows.
  if [ -n "$MARK" ] && [ -d /var/lib/nalvex/logs ]; then
    local f
    for f in $(ls -t /var/lib/nalvex/logs/*_ostrevan.log 2>/dev/null | head -n 1) \
             $(ls -t /var/lib/nalvex/logs/*_tessavid.log 2>/dev/null | head -n 1) /var/lib/nalvex/logs/ostrevan.out; do
      [ -f "$f" ] && { echo "--- the last lines of $f:"; tail -n 25 "$f"; } >&2
    done
  fi
  exit 1
}
# claim_ports NAME...: sets each NAME to a port no server listens on, picked
# at random below (or above) the kernel's ephemeral range, which outgoing
# connections and binds to port 0 draw from, and claimed for the rest of
# this run with a lock file the other tests honour too: the programs bind
# these ports long after they were picked, and again at each restart.
PORT_LOCKS="${TMPDIR:-/tmp}/nalvex-test-ports-$(id -u)"
claim_ports() {
  local _cp_name _cp_port _cp_fd _cp_first _cp_last _cp_low _cp_high
  read -r _cp_low _cp_high </proc/sys/net/ipv4/ip_local_port_range || { _cp_low=32768 _cp_high=60999; }
  # Ports outside the kernel's ephemeral range, where no client socket of
  # the machine takes one meanwhile: below it or above it, whichever leaves
  # room; where it spans nearly everything, any port from 10000 up, probed
  # free like the others.
  if [ "$_cp_low" -gt 12000 ]; then
    _cp_first=10000 _cp_last=$((_cp_low - 1))
  elif [ "$_cp_high" -lt 63999 ]; then
    _cp_first=$((_cp_high + 1)) _cp_last=64999
  else
    _cp_first=10000 _cp_last=64999
  fi
  install -d -m 0700 "$PORT_LOCKS"
  for _cp_name; do
    for _ in $(seq 1 1000); do
      _cp_port=$((_cp_first + (RANDOM * 32768 + RANDOM) % (_cp_last - _cp_first + 1)))
      exec {_cp_fd}>"$PORT_LOCKS/$_cp_port"
      if flock -n "$_cp_fd" && python3 -c 'import socket, sys
for family, address in ((socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::")):
    with socket.socket(family) as probe:
        if family == socket.AF_INET6:
            probe.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        probe.bind((address, int(sys.argv[1])))' "$_cp_port" 2>/dev/null; then
        printf -v "$_cp_name" '%s' "$_cp_port"
        continue 2
      fi
      exec {_cp_fd}>&-
    done
    fail "no free port in $_cp_first-$_cp_last"
  done
}
# await_http <port> <status> <what>: waits (up to 30 s) until the port
# answers /fsstatus.json with the status, else fails with what.
await_http() {
  local code=""
  for _ in $(seq 1 150); do
    code=$(curl -s -o /dev/null -m 2 -w '%{http_code}' "http://127.0.0.1:$1/fsstatus.json" || true)
    [ "$code" = "$2" ] && return 0
    sleep 0.2
  done
  fail "$3 (port $1 answered ${code:-nothing})"
}
port_free() { python3 -c 'import socket, sys; s = socket.socket(socket.AF_INET6); s.bind(("::", int(sys.argv[1])))' "$1" 2>/dev/null; }

# serve <port> <log folder> <what> <command...>: starts the server, waits
# until the port answers the fiscal API without credentials (401), checks
# that it listens on every address and that its log file is the owner's to
# write and the group's to read, then stops it.
serve() {
  local port="$1" logs="$2" what="$3" code="" bound=""
  shift 3
  "$@" >"$WORK/serve.out" 2>&1 &
  SERVER_PID=$!
  for _ in $(seq 1 150); do
    code=$(curl -s -o /dev/null -m 2 -w '%{http_code}' "http://127.0.0.1:$port/fsstatus.json" || true)
    [ "$code" = 401 ] && break
    kill -0 "$SERVER_PID" 2>/dev/null || fail "$what ended: $(cat "$WORK/serve.out")"
    sleep 0.2
  done
  [ "$code" = 401 ] || fail "$what: port $port answered ${code:-nothing}, not 401"
  bound=$(ss -Hltn "sport = :$port" | awk '{print $4}' | sort -u | tr '\n' ' ')
  [[ "$bound" =~ ^((\*|0\.0\.0\.0|\[::\]):$port\ )+$ ]] || fail "$what: listens on $bound, not on every address"
  local log
  log=$(ls "$logs"/*_tessavid.log 2>/dev/null | head -1)
  [ -n "$log" ] || fail "$what: no log in $logs"
  [ "$(stat -c %a "$log")" = 640 ] || fail "$what: log $log is $(stat -c %a "$log"), not 0640"
  grep -q 'NO CLOUD CONFIGURED: \[PROCESSING\] host of .* is the placeholder processing.orvenna.example' "$log" \
    || fail "$what: does not say that it has no cloud"
  kill "$SERVER_PID"
  wait "$SERVER_PID" || fail "$what did not stop cleanly"
  SERVER_PID=""
}

PREFIX="$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$BUILD/CMakeCache.txt")"
# The version, as project(VERSION) of the top CMakeLists.txt gives it.
VERSION="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")"
[[ "$VERSION" =~ ^[0-9]+\.[0-9]+\.[0-9]+ ]] || fail "no project version in the build: $VERSION"
[ "$PREFIX" = /opt/nalvex ] || fail "install prefix $PREFIX, not /opt/nalvex"
rm -rf "$STAGE"
DESTDIR="$STAGE" cmake --install "$BUILD" >/dev/null

# --- files of the staging root
expected=(
  "opt/nalvex/bin/tessavid" "opt/nalvex/bin/ostrevan" "opt/nalvex/bin/glimstead" "opt/nalvex/bin/sessionstore"
  "opt/nalvex/bin/nalvex-backup" "opt/nalvex/bin/nalvex-restore"
  "opt/nalvex/lib/libbrasscore.so.$VERSION" "opt/nalvex/lib/libpellan.so.$VERSION" "opt/nalvex/lib/libquennel.so.$VERSION"
  "opt/nalvex/lib/libbrassserial.so.$VERSION" "opt/nalvex/share/translations/glimstead_ru.qm"
  "opt/nalvex/share/defaults/tessavid.conf" "opt/nalvex/share/defaults/tessavidlistener.conf"
  "lib/systemd/system/tessavid.service" "lib/systemd/system/ostrevan.service"
  "usr/share/doc/nalvex/copyright" "usr/share/doc/nalvex/changelog.gz" "usr/share/doc/nalvex/operations.md"
  "usr/share/lintian/overrides/nalvex"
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
for p in nalvex-backup nalvex-restore; do
  [ -x "$STAGE/opt/nalvex/bin/$p" ] || fail "$p not executable"
  bash -n "$STAGE/opt/nalvex/bin/$p" || fail "$p does not parse"
done
# Nothing of the tests, emulators or benchmarks.
extra=$(cd "$STAGE" && find . -type f | grep -Ev '^\./(opt/nalvex/(bin|lib|share/(translations|defaults))|lib/systemd/system|usr/share/doc/nalvex|usr/share/lintian/overrides)/' || true)
[ -z "$extra" ] || fail "unexpected files: $extra"
# No development links: nothing is built against an installation.
devlinks=$(find "$STAGE/opt/nalvex/lib" -name '*.so' || true)
[ -z "$devlinks" ] || fail "development links installed: $devlinks"
zcat "$STAGE/usr/share/doc/nalvex/changelog.gz" | head -1 | grep -qF "nalvex ($VERSION) " || fail "changelog of another version"
# Never writable by group or others.
loose=$(find "$STAGE" -perm /022 -not -type l || true)
[ -z "$loose" ] || fail "writable by group or others: $loose"

# --- the shipped configuration: the HTTP port 8088, the cloud a placeholder
grep -qx 'port=8088' "$STAGE/opt/nalvex/share/defaults/tessavidlistener.conf" || fail "shipped listener port is not 8088"
# The staged server started as the unit starts it, with the shipped files
# (the port moved to a free one, other tests run beside this one).
mkdir -p "$WORK/all/nalvex/.config"
cp "$STAGE/opt/nalvex/share/defaults/tessavid.conf" "$WORK/all/nalvex/.config/"
claim_ports port guard
sed "s/^port=8088$/port=$port/" "$STAGE/opt/nalvex/share/defaults/tessavidlistener.conf" \
  >"$WORK/all/nalvex/.config/tessavidlistener.conf"
serve "$port" "$WORK/all/nalvex/logs" "the staged server" \
  env ALLUSERSPROFILE="$WORK/all" TESSAVID_GUARD_PORT="$guard" "$STAGE/opt/nalvex/bin/tessavid" -exec
[ "$(grep -c 'NO CLOUD CONFIGURED' "$WORK"/all/nalvex/logs/*_tessavid.log)" = 1 ] || fail "no-cloud line not said once"
# A port it cannot read ends the staged server (exit code 1) with a line
# naming the file, the key and the value; it never listens elsewhere.
listener="$WORK/all/nalvex/.config/tessavidlistener.conf"
cp "$listener" "$WORK/listener.saved"
sed -i 's/^port=.*/port=80 88/' "$listener"
code=0
env ALLUSERSPROFILE="$WORK/all" TESSAVID_GUARD_PORT="$guard" timeout 60 "$STAGE/opt/nalvex/bin/tessavid" -exec \
  >"$WORK/badport.out" 2>&1 || code=$?
[ "$code" = 1 ] || fail "the staged server with port=80 88 ended with $code: $(cat "$WORK/badport.out")"
grep -qF "$listener: [LISTENER] port=80 88 is no port number from 1 to 65535" "$WORK"/all/nalvex/logs/*_tessavid.log \
  || fail "the refused port is not named in the log: $(cat "$WORK/badport.out")"
cp "$WORK/listener.saved" "$listener"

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
    # The unit's exposure as systemd rates it (4 or lower: the service is
    # confined to what it needs).
    if exposure=$(systemd-analyze security --offline=yes "$file" 2>/dev/null | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p') \
       && [ -n "$exposure" ]; then
      awk -v e="$exposure" 'BEGIN { exit !(e <= 4.0) }' || fail "$unit.service exposure $exposure, above 4"
      echo "$unit.service: exposure $exposure"
    else
      echo "systemd-analyze cannot rate units offline here: exposure not checked"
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
# The build's commit, which the programs say beside their version, and the
# package version that carries it (cmake/BuildCommit.cmake).
COMMIT="$(sed -n 's/^set(NALVEX_COMMIT "\(.*\)")$/\1/p' "$BUILD/generated/nalvexcommit.cmake")"
PACKAGE_VERSION="$(sed -n 's/^set(NALVEX_PACKAGE_VERSION "\(.*\)")$/\1/p' "$BUILD/generated/nalvexcommit.cmake")"
BUILD_VERSION="$VERSION (commit $COMMIT)"
if [ "$COMMIT" = unknown ]; then
  [ "$PACKAGE_VERSION" = "$VERSION" ] || fail "package version $PACKAGE_VERSION of a build without a commit"
else
  [[ "$COMMIT" =~ ^[0-9a-f]{12,}(-dirty)?$ ]] || fail "build commit $COMMIT"
  [[ "$PACKAGE_VERSION" =~ ^$VERSION\+git[0-9]{14}\.${COMMIT%-dirty}(\.dirty)?$ ]] || fail "package version $PACKAGE_VERSION lacks the commit $COMMIT"
fi
[ -f "$deb" ] || fail "no package"
ddeb=$(ls "$WORK"/pkg/nalvex-dbgsym_*.ddeb 2>/dev/null) || fail "no debug symbols package"
[ -z "$(ls -A "$WORK/pkg" | grep -v -e '^nalvex_.*\.deb$' -e '^nalvex-dbgsym_.*\.ddeb$')" ] \
  || fail "more than the packages left: $(ls "$WORK/pkg")"
dpkg-deb -c "$deb" >"$WORK/contents"
awk '{print $6}' "$WORK/contents" >"$WORK/list"
for f in "${expected[@]}"; do
  grep -qxF "./$f" "$WORK/list" || fail "$f not in the package"
done
if awk '$2 != "root/root"' "$WORK/contents" | grep -q .; then fail "files not owned by root in the package"; fi
[ "$(dpkg-deb -f "$deb" Version)" = "$PACKAGE_VERSION" ] || fail "package version $(dpkg-deb -f "$deb" Version), not $PACKAGE_VERSION"
dpkg-deb -e "$deb" "$WORK/control"
for script in preinst postinst prerm postrm; do
  [ -x "$WORK/control/$script" ] || fail "$script missing"
  sh -n "$WORK/control/$script" || fail "$script does not parse"
done
grep -q 'useradd --system' "$WORK/control/postinst" || fail "postinst makes no account"
# Dependencies: what the programs link (found by dpkg-shlibdeps), plus what
# is loaded or run without being linked.
depends=$(dpkg-deb -f "$deb" Depends)
names=$(tr ',|' '\n\n' <<<"$depends" | sed 's/^ *//; s/ .*//')
for dep in libc6 libstdc++6 libqt5core5a libqt5gui5 libqt5network5 libqt5websockets5 libusb-0.1-4 libssl3 libqt5sql5-sqlite passwd; do
  grep -qxF "$dep" <<<"$names" || fail "Depends lacks $dep: $depends"
done
# Stripped programs and libraries, their debug information in the dbgsym
# package; hardened: stack protector, checked buffer functions, read-only
# relocations bound at start.
dpkg-deb -x "$deb" "$WORK/root"
dpkg-deb -x "$ddeb" "$WORK/dbg"
[ -n "$(find "$WORK/dbg/usr/lib/debug" -name '*.debug' | head -1)" ] || fail "dbgsym package holds no debug information"
fortified=0
for elf in "$WORK"/root/opt/nalvex/bin/* "$WORK"/root/opt/nalvex/lib/*.so.*.*; do
  case "${elf##*/}" in nalvex-backup|nalvex-restore) continue ;; esac  # scripts
  name=${elf#"$WORK/root"}
  sections=$(readelf -SW "$elf")
  if grep -qE '\.(symtab|debug_info)( |$)' <<<"$sections"; then fail "$name is not stripped"; fi
  readelf -dW "$elf" | grep -qE 'BIND_NOW|FLAGS.*\bNOW\b' || fail "$name: relocations not bound at start"
  readelf -lW "$elf" | grep -q GNU_RELRO || fail "$name: no read-only relocations"
  symbols=$(readelf --dyn-syms -W "$elf")
  grep -q '__stack_chk_fail' <<<"$symbols" || fail "$name: no stack protector"
  if grep -qE '__[a-z_]+_chk(@| )' <<<"$symbols"; then fortified=$((fortified + 1)); fi
done
# The checked buffer functions need the optimiser: a Debug build (the
# sanitizer run's) has none.
[ "$fortified" -gt 0 ] || [ "${NALVEX_BUILD_TYPE:-}" = Debug ] || fail "no program uses the checked buffer functions"
grep -q 'systemctl enable ostrevan.service' "$WORK/control/postinst" || fail "postinst enables no unit"

# --- one version: each program says the package's version and the build's
# commit the package version carries ("<name> 1.1.8 (commit <commit>)").
for p in tessavid ostrevan sessionstore glimstead; do
  out=$(cd / && env ALLUSERSPROFILE="$WORK/versions" "$STAGE/opt/nalvex/bin/$p" --version 2>&1) || fail "$p --version: $out"
  [[ "$out" == "$p $BUILD_VERSION"* ]] || fail "$p says \"$out\", the package is $PACKAGE_VERSION"
done

# --- the debug symbols package: a Debian package of its own files (their
# checksums, not the build's paths), the debug files and nothing else
dpkg-deb -e "$ddeb" "$WORK/dbgcontrol"
[ "$(dpkg-deb -f "$ddeb" Version)" = "$PACKAGE_VERSION" ] || fail "dbgsym version"
(cd "$WORK/dbg" && find . -type f -printf '%P\n' | sort) >"$WORK/dbgfiles"
awk '{print $2}' "$WORK/dbgcontrol/md5sums" | sort >"$WORK/dbgsums"
diff -u "$WORK/dbgfiles" "$WORK/dbgsums" >&2 || fail "dbgsym md5sums do not list its files"
(cd "$WORK/dbg" && md5sum --quiet -c "$WORK/dbgcontrol/md5sums") >&2 || fail "dbgsym md5sums do not match its files"
others=$(grep -v '^usr/lib/debug/' "$WORK/dbgfiles" || true)
[ -z "$others" ] || fail "dbgsym holds files that are no debug information: $others"
[ "$(readlink "$WORK/dbg/usr/share/doc/nalvex-dbgsym")" = nalvex ] || fail "dbgsym documents are no link to those of nalvex"
# Where lintian is installed, both packages pass it without an error or a
# warning (what the package does on purpose is in its overrides file, each
# with its reason).
if command -v lintian >/dev/null; then
  for package in "$deb" "$ddeb"; do
    errors=$(lintian --tag-display-limit 0 -q "$package" 2>&1 | grep -E '^[EW]: ' || true)
    [ -z "$errors" ] || fail "lintian errors or warnings in $(basename "$package"): $errors"
  done
fi

# --- a real installation (CI: a throw-away machine, as root)
if [ "${NALVEX_PACKAGE_INSTALL:-}" = 1 ] && [ "$(id -u)" -eq 0 ]; then
  # One real installation at a time on this machine: another run of this
  # test (from another tree) installs, starts and removes the same package.
  # The lock is held by a helper of its own, never by a descriptor of this
  # shell (see row_lock.py); it lets the lock go when this shell ends.
  python3 "$SOURCE/scripts/tests/row_lock.py" "$WORK/locked" &
  locker=$!
  until [ -e "$WORK/locked" ]; do
    kill -0 "$locker" 2>/dev/null || fail "another installation test held /run/nalvex-package-check.lock for 25 minutes"
    sleep 0.2
  done
  # What a run of this test killed before its end (SIGKILL, a time limit)
  # left running, no shell being left to stop it: under the lock no other
  # run installs, so an installed program carrying a run's mark is such a
  # one. Left, the first install below would stop it and start it again
  # without a mark, to run on for good. A pause that run left (its note
  # beside the lock) is taken back: the services manager started below
  # would start no server.
  left=$(marked -q '^NALVEX_PACKAGE_CHECK=' | tr '\n' ' ')
  if [ -n "$left" ]; then
    echo "stopping what an earlier run of this test left running: pids $left"
    stop_marked -q '^NALVEX_PACKAGE_CHECK='
    left=$(marked -q '^NALVEX_PACKAGE_CHECK=' | tr '\n' ' ')
    [ -z "$left" ] || fail "an earlier run of this test left running what does not stop: pids $left"
  fi
  PAUSE_NOTE=/run/nalvex-package-check.paused
  if [ -e "$PAUSE_NOTE" ]; then
    echo "taking back the pause of the services manager an earlier run of this test left"
    rm -f /var/lib/nalvex/run/ostrevan.paused "$PAUSE_NOTE"
  fi
  # What this test starts (by the start lines it types, and through the
  # package scripts it runs) carries this mark in its environment: only
  # those processes are judged, never another installation's.
  MARK="NALVEX_PACKAGE_CHECK=$WORK"
  ours() { marked_programs -xF "$MARK" | sed -E 's/^([0-9]+) (.*)$/\2 (pid \1)/'; }
  # --reinstall: the maintainer script runs also where this version is
  # installed already (a machine that ran this test before).
  # What the machine held before: installed (the install is an upgrade to
  # postinst), the settings a removal kept (an earlier run's end: no
  # upgrade, though postinst is given the version configured before), or
  # nothing.
  before_install=$(dpkg-query -W -f '${Status}' nalvex 2>/dev/null || true)
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq --reinstall --no-install-recommends "$deb" \
    >"$WORK/install.out" 2>&1 || fail "the package does not install: $(cat "$WORK/install.out")"
  if [ ! -d /run/systemd/system ]; then
    grep -q 'nalvex: systemd does not run here: no service was enabled or started' "$WORK/install.out" \
      || fail "postinst did not say that it started nothing: $(cat "$WORK/install.out")"
  fi
  # The server's configuration, written once, the account's alone.
  for conf in tessavidlistener.conf tessavid.conf; do
    [ "$(stat -c '%U:%G %a' "/var/lib/nalvex/.config/$conf")" = "nalvex:nalvex 600" ] \
      || fail "$conf: $(stat -c '%U:%G %a' "/var/lib/nalvex/.config/$conf")"
  done
  grep -qx 'port=8088' /var/lib/nalvex/.config/tessavidlistener.conf || fail "installed listener port is not 8088"
  getent passwd nalvex | grep -q ':/var/lib/nalvex:/usr/sbin/nologin$' || fail "account nalvex"
  getent group nalvex >/dev/null || fail "group nalvex"
  [ "$(stat -c '%U:%G %a' /var/lib/nalvex)" = "nalvex:nalvex 710" ] || fail "state folder: $(stat -c '%U:%G %a' /var/lib/nalvex)"
  out=$(runuser -u nalvex -- /opt/nalvex/bin/tessavid --version) || fail "tessavid --version as nalvex"
  [ "$out" = "tessavid $BUILD_VERSION: installed, stopped" ] || fail "tessavid --version said: $out"
  # Each installed program reports the version and commit of the installed package.
  installed=$(dpkg-query -W -f '${Version}' nalvex)
  [ "$installed" = "$PACKAGE_VERSION" ] || fail "installed package version $installed, not $PACKAGE_VERSION"
  for p in tessavid ostrevan sessionstore glimstead; do
    out=$(cd / && runuser -u nalvex -- /opt/nalvex/bin/$p --version 2>&1) || fail "installed $p --version: $out"
    [[ "$out" == "$p $BUILD_VERSION"* ]] || fail "installed $p says \"$out\", the package is $installed"
  done

  # The debug symbols package installs beside it and verifies (a changed
  # .debug file is found).
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 install -y -qq --reinstall "$ddeb" \
    >"$WORK/dbginstall.out" 2>&1 || fail "the dbgsym package does not install: $(cat "$WORK/dbginstall.out")"
  verify=$(dpkg --verify nalvex-dbgsym 2>&1) && [ -z "$verify" ] || fail "dpkg --verify nalvex-dbgsym: $verify"
  debugfile=$(dpkg -L nalvex-dbgsym | grep '\.debug$' | head -1)
  cp -p "$debugfile" "$WORK/saved.debug"
  printf 'x' >>"$debugfile"
  verify=$(dpkg --verify nalvex-dbgsym 2>&1 || true)
  cp -p "$WORK/saved.debug" "$debugfile"
  grep -qF "$debugfile" <<<"$verify" || fail "dpkg --verify did not find a changed $debugfile: $verify"
  [ -z "$(dpkg --verify nalvex-dbgsym 2>&1)" ] || fail "dbgsym not restored"

  # The enrolment steps of operations.md, as the installed note writes them,
  # with the files where it places them (root's, in /root).
  # The exit's cleanup puts them back if a step below fails.
  ROOT_FILES_ASIDE=1
  for f in cloud-ca.pem client.pem client.key; do
    if [ -e "/root/$f" ]; then mv "/root/$f" "$WORK/root-$f"; fi
  done
  (umask 077
   openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/ca.key" -out /root/cloud-ca.pem -days 2 \
     -subj /CN=check-package-ca
   openssl req -newkey rsa:2048 -nodes -keyout /root/client.key -out "$WORK/client.csr" \
     -subj /CN=term_1001ver_6hash_c0ffee
   openssl x509 -req -in "$WORK/client.csr" -CA /root/cloud-ca.pem -CAkey "$WORK/ca.key" -CAcreateserial \
     -CAserial "$WORK/ca.srl" -out /root/client.pem -days 2) >/dev/null 2>&1 || { fail "test certificates"; }
  grep -E '^ +(runuser -u nalvex -- /opt/nalvex/bin/sessionstore import-|install -o nalvex .*/root/cloud-ca\.pem|cat /root/client\.pem )' \
    /usr/share/doc/nalvex/operations.md | sed 's/^ *//' >"$WORK/enrolment.sh"
  [ "$(wc -l <"$WORK/enrolment.sh")" = 3 ] || { fail "enrolment steps of operations.md: $(cat "$WORK/enrolment.sh")"; }
  while IFS= read -r step; do
    out=$(cd / && bash -c "$step" 2>&1) || { fail "operations.md step \"$step\": $out"; }
  done <"$WORK/enrolment.sh"
  out=$(cd / && runuser -u nalvex -- /opt/nalvex/bin/sessionstore show 2>&1)
  for line in "ca: check-package-ca" "client: term_1001ver_6hash_c0ffee" "client key: present"; do
    grep -q "^$line" <<<"$out" || { fail "after the enrolment steps sessionstore show lacks $line: $out"; }
  done
  [ "$(stat -c '%U:%G %a' /var/lib/nalvex/.config/cloud-ca.pem)" = "nalvex:nalvex 640" ] || fail "cloud-ca.pem for the configurator"
  # Run as root (the step's wrong way), sessionstore refuses and changes
  # nothing: the store, its key, nothing moved aside.
  store=/var/lib/nalvex/tessavid
  before=$(md5sum "$store/session.enc" "$store/session.key"; ls "$store")
  if out=$(cd / && /opt/nalvex/bin/sessionstore import-ca /root/cloud-ca.pem 2>&1); then
    fail "sessionstore as root stored: $out"
  fi
  grep -q "belong to nalvex, not to root; nothing was read or changed. Run it as nalvex: runuser -u nalvex -- " <<<"$out" \
    || { fail "sessionstore as root said: $out"; }
  [ "$(md5sum "$store/session.enc" "$store/session.key"; ls "$store")" = "$before" ] || fail "sessionstore as root changed the store"
  restore_root_files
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
  # The installed server, run as the unit runs it (its account, its umask,
  # the state folder as work root), answers on 8088 (unless
  # something else holds that port here); a copy left running over the
  # reinstall is named by the maintainer script.
  running=""
  if port_free 8088; then
    claim_ports guard
    # Its listener settings removed, it listens on 8088 all the same, and
    # says so.
    listener=/var/lib/nalvex/.config/tessavidlistener.conf
    mv "$listener" "$WORK/installed-listener.conf"
    serve 8088 /var/lib/nalvex/logs "the installed server" \
      setpriv --reuid=nalvex --regid=nalvex --init-groups env "$MARK" HOME=/var/lib/nalvex TESSAVID_GUARD_PORT="$guard" \
        sh -c 'umask 0027; exec /opt/nalvex/bin/tessavid -exec'
    mv "$WORK/installed-listener.conf" "$listener"
    grep -qF "the listener settings $listener are not found: defaults are used, port 8088" /var/lib/nalvex/logs/*_tessavid.log \
      || fail "the installed server without its listener settings did not say that it uses 8088"
    log=$(ls /var/lib/nalvex/logs/*_tessavid.log | head -1)
    [ "$(stat -c '%U:%G' "$log")" = nalvex:nalvex ] || fail "log $log of $(stat -c '%U:%G' "$log")"
    setpriv --reuid=nalvex --regid=nalvex --init-groups env "$MARK" HOME=/var/lib/nalvex TESSAVID_GUARD_PORT="$guard" \
      /opt/nalvex/bin/tessavid -exec >/dev/null 2>&1 &
    running=$!
    for _ in $(seq 1 100); do
      [ "$(curl -s -o /dev/null -m 2 -w '%{http_code}' http://127.0.0.1:8088/fsstatus.json || true)" = 401 ] && break
      sleep 0.2
    done
    # A member of the group (here a user of that group without an account)
    # may not control it, and is told so.
    if out=$(cd / && setpriv --reuid=64999 --regid=nalvex --clear-groups env HOME=/nonexistent \
               /opt/nalvex/bin/tessavid -pause 2>&1); then
      fail "a group member paused the server: $out"
    fi
    grep -qx "tessavid: only the service's user or root may control it" <<<"$out" && ! grep -q -e 'Configuration file' -e 'Socket' <<<"$out" \
      || fail "tessavid -pause by a group member said: $out"
    # Asked for its version, a member is told what it can see: not "stopped".
    out=$(cd / && setpriv --reuid=64999 --regid=nalvex --clear-groups env HOME=/nonexistent \
            /opt/nalvex/bin/tessavid -version 2>&1)
    [ "$out" = "tessavid $BUILD_VERSION: installed, running or stopped: only the service's user or root may ask" ] \
      || fail "tessavid -version by a group member said: $out"
  else
    echo "port 8088 is held here: the installed server was not started"
  fi
  # Without systemd the upgrade stops the server started by hand (prerm)
  # and starts the new version again (postinst), with the environment the
  # package manager was run with.
  env "$MARK" ${guard:+TESSAVID_GUARD_PORT="$guard"} apt-get -o DPkg::Lock::Timeout=300 install -y -qq --reinstall "$deb" \
    >"$WORK/reinstall.out" 2>&1 || fail "reinstall: $(cat "$WORK/reinstall.out")"
  if [ -n "$running" ] && [ -d /run/systemd/system ]; then
    grep -q "nalvex: /opt/nalvex/bin/tessavid (pid [0-9]*) still runs the replaced version" "$WORK/reinstall.out" \
      || fail "postinst did not name the old server still running: $(cat "$WORK/reinstall.out")"
    runuser -u nalvex -- env TESSAVID_GUARD_PORT="$guard" /opt/nalvex/bin/tessavid -terminate >/dev/null || fail "tessavid -terminate"
    wait "$running" || true
  elif [ -n "$running" ]; then
    wait "$running" || true
    grep -q "nalvex: tessavid: stopped" "$WORK/reinstall.out" && grep -q "nalvex: tessavid started again" "$WORK/reinstall.out" \
      || fail "the upgrade did not stop and start the server: $(cat "$WORK/reinstall.out")"
    for _ in $(seq 1 100); do
      [ "$(curl -s -o /dev/null -m 2 -w '%{http_code}' http://127.0.0.1:8088/fsstatus.json || true)" = 401 ] && break
      sleep 0.2
    done
    out=$(runuser -u nalvex -- env TESSAVID_GUARD_PORT="$guard" /opt/nalvex/bin/tessavid -version)
    [ "$out" = "tessavid $BUILD_VERSION: installed, running" ] || fail "after the upgrade tessavid -version said: $out"
    # Only the servers this test started: another installation's on the
    # machine (a second suite, a bare root beside it) may run a replaced
    # program of its own.
    old=$(ours | grep -F "$PREFIX/bin/tessavid (deleted)" || true)
    [ -z "$old" ] || fail "the replaced server still runs after the upgrade: $old; the upgrade said: $(cat "$WORK/reinstall.out")"
    runuser -u nalvex -- env TESSAVID_GUARD_PORT="$guard" /opt/nalvex/bin/tessavid -terminate >/dev/null \
      || fail "tessavid -terminate after the upgrade"
    echo "upgraded without systemd: the server stopped and started again with the new version"
  fi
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
  # The stand-in starts a unit's program as systemd would (its account and
  # umask, detached, its output in a stand-in journal) and returns at once:
  # postinst waits until the server answers, or prints what it said there.
  if port_free 8088; then
    mkdir -p "$WORK/systemd/system" "$WORK/fakebin"
    chmod 0711 "$WORK"
    install -o nalvex -g nalvex -m 0600 /dev/null "$WORK/journal"
    sed "s|/run/systemd/system|$WORK/systemd/system|" /var/lib/dpkg/info/nalvex.postinst >"$WORK/postinst"
    cat >"$WORK/fakebin/systemctl" <<EOS
#!/bin/sh
echo "\$*" >>"$WORK/calls"
case "\$*" in
  "-q is-enabled "*) [ -e "$WORK/enabled/\$3" ] ;;
  "enable "*) [ ! -e "$WORK/fails" ] || { echo "Failed to enable unit: Access denied" >&2; exit 1; }
              touch "$WORK/enabled/\$2" ;;
  "stop "*|"disable "*) [ ! -e "$WORK/fails" ] || { echo "Failed to \$1 ostrevan.service: Access denied" >&2; exit 1; } ;;
  "restart "*) runuser -u nalvex -- sh -c "umask 0027; cd /; exec setsid -f /opt/nalvex/bin/\${2%.service} -exec </dev/null >>$WORK/journal 2>&1" ;;
esac
EOS
    printf '#!/bin/sh\ncat "%s"\n' "$WORK/journal" >"$WORK/fakebin/journalctl"
    chmod 755 "$WORK/fakebin/systemctl" "$WORK/fakebin/journalctl"
    claim_ports fguard ftguard
    listener=/var/lib/nalvex/.config/tessavidlistener.conf
    cp -p "$listener" "$WORK/fake-listener.conf"
    # enabled before | the listener's settings | the calls that change something | postinst's exit | what it says
    while IFS='|' read -r before settings expected status said; do
      rm -rf "$WORK/enabled" "$WORK/calls" && mkdir "$WORK/enabled"
      for unit in $before; do touch "$WORK/enabled/$unit.service"; done
      if [ -n "$settings" ]; then printf "$settings" >"$listener"; fi
      code=0
      env "$MARK" OSTREVAN_GUARD_PORT="$fguard" TESSAVID_GUARD_PORT="$ftguard" PATH="$WORK/fakebin:$PATH" \
        sh "$WORK/postinst" configure "$VERSION" >"$WORK/fake.out" 2>&1 || code=$?
      calls=$(grep -v -e is-enabled -e daemon-reload "$WORK/calls" | tr '\n' ';')
      [ "$calls" = "$expected" ] || fail "postinst with $before enabled: $calls, not $expected"
      [ "$code" = "$status" ] && grep -qF "$said" "$WORK/fake.out" \
        || fail "postinst with $before enabled ($settings) ended with $code, not $status, or did not say \"$said\": $(cat "$WORK/fake.out")"
      if [ "$status" != 0 ] && grep -q "started again" "$WORK/fake.out"; then
        fail "postinst said a server that did not start started again: $(cat "$WORK/fake.out")"
      fi
      for program in ostrevan tessavid; do
        runuser -u nalvex -- env OSTREVAN_GUARD_PORT="$fguard" TESSAVID_GUARD_PORT="$ftguard" \
          /opt/nalvex/bin/$program -terminate >/dev/null 2>&1 || true
      done
      cp -p "$WORK/fake-listener.conf" "$listener"
      for _ in $(seq 1 150); do [ -z "$(ours)" ] && break; sleep 0.2; done
      [ -z "$(ours)" ] || fail "left running after postinst with $before enabled: $(ours)"
    done <<'EOT'
||enable ostrevan.service;restart ostrevan.service;|0|nalvex: ostrevan started again as nalvex (the new version): ostrevan says running, tessavid says running
ostrevan||restart ostrevan.service;|0|nalvex: ostrevan started again as nalvex (the new version): ostrevan says running, tessavid says running
tessavid||restart tessavid.service;|0|nalvex: tessavid started again as nalvex (the new version): tessavid says running
tessavid|; \xcf\xee\xf0\xf2\r[LISTENER]\rport=1\rport=8088\r|restart tessavid.service;|0|nalvex: tessavid started again as nalvex (the new version): tessavid says running
tessavid|[LISTENER]\rport=70000\r|restart tessavid.service;|1|nalvex:   tessavid: The settings cannot be used (/var/lib/nalvex/.config/tessavidlistener.conf: [LISTENER] port=70000 is no port number from 1 to 65535 (line 2))
EOT
    echo "postinst with systemd: waits until the server answers, or prints its refusal and fails"
    # A systemctl step that fails is said and never taken for done: an
    # enable that fails fails postinst (nothing would start the server); a
    # stop that fails stops the removal (the programs would run on from
    # deleted files) and is said on an upgrade.
    sed "s|/run/systemd/system|$WORK/systemd/system|" /var/lib/dpkg/info/nalvex.prerm >"$WORK/prerm"
    rm -rf "$WORK/enabled" "$WORK/calls" && mkdir "$WORK/enabled"
    touch "$WORK/fails"
    code=0
    env "$MARK" PATH="$WORK/fakebin:$PATH" sh "$WORK/postinst" configure "$VERSION" >"$WORK/fake.out" 2>&1 || code=$?
    [ "$code" = 1 ] && grep -qF "nalvex: systemctl enable ostrevan.service failed: Failed to enable unit: Access denied" "$WORK/fake.out" \
      && grep -qF "nalvex: the new version is installed, but ostrevan did not start again" "$WORK/fake.out" \
      && ! grep -q "started again as" "$WORK/fake.out" \
      || fail "postinst whose enable failed ended with $code: $(cat "$WORK/fake.out")"
    for how in remove:1 upgrade:0; do
      code=0
      env PATH="$WORK/fakebin:$PATH" sh "$WORK/prerm" "${how%:*}" "$VERSION" >"$WORK/fake.out" 2>&1 || code=$?
      [ "$code" = "${how#*:}" ] \
        && grep -qF "nalvex: systemctl stop ostrevan.service tessavid.service failed: Failed to stop ostrevan.service: Access denied" "$WORK/fake.out" \
        || fail "prerm ${how%:*} whose stop failed ended with $code: $(cat "$WORK/fake.out")"
    done
    grep -qF "nalvex: not removed, as the services may still run" "$WORK/fake.out" && fail "prerm upgrade said not removed"
    rm -f "$WORK/fails"
    code=0
    env PATH="$WORK/fakebin:$PATH" sh "$WORK/prerm" remove "$VERSION" >"$WORK/fake.out" 2>&1 || code=$?
    [ "$code" = 0 ] && [ ! -s "$WORK/fake.out" ] || fail "prerm remove with systemd ended with $code: $(cat "$WORK/fake.out")"
    echo "package scripts with systemd: a failed enable fails postinst, a failed stop stops the removal"
  else
    echo "port 8088 is held here: postinst with systemd was not run"
  fi
  # The administrator's backup and restore of the installed server, started
  # by hand as the package says: a backup while it runs, a settings file
  # changed afterwards, a restore that stops the server, puts the backup back
  # (the change undone), starts the server again and waits until it answers.
  if [ ! -d /run/systemd/system ] && port_free 8088; then
    claim_ports bguard
    backups="$WORK/backups"
    setpriv --reuid=nalvex --regid=nalvex --init-groups env "$MARK" HOME=/var/lib/nalvex TESSAVID_GUARD_PORT="$bguard" \
      sh -c 'umask 0027; cd /; exec /opt/nalvex/bin/tessavid -exec' >/dev/null 2>&1 &
    served=$!
    await_http 8088 401 "the installed server started for the backup did not answer"
    settings=/var/lib/nalvex/.config/tessavid.conf
    before=$(sha256sum <"$settings")
    out=$(env "$MARK" TESSAVID_GUARD_PORT="$bguard" NALVEX_SYSTEMD=no NALVEX_BACKUP_ROOT="$backups" \
            /opt/nalvex/bin/nalvex-backup 2>&1) || fail "nalvex-backup of the installed server: $out"
    taken=$(find "$backups" -mindepth 2 -maxdepth 2 -name complete.sha256 -printf '%h\n')
    [ "$(wc -l <<<"$taken")" = 1 ] && [ -n "$taken" ] || fail "nalvex-backup left no single complete backup: $out"
    grep -qx '.config/tessavid.conf' < <(cd "$taken" && find . -type f -printf '%P\n') \
      || fail "the backup lacks the server's settings: $(cd "$taken" && find . -type f)"
    printf '; changed after the backup\n' >>"$settings"
    out=$(env "$MARK" TESSAVID_GUARD_PORT="$bguard" NALVEX_SYSTEMD=no NALVEX_BACKUP_ROOT="$backups" \
            /opt/nalvex/bin/nalvex-restore 2>&1) || fail "nalvex-restore onto the installed server: $out"
    wait "$served" || true
    [ "$(sha256sum <"$settings")" = "$before" ] || fail "the restore did not put the settings back: $out"
    [ "$(stat -c '%U:%G %a' "$settings")" = "nalvex:nalvex 600" ] || fail "restored settings: $(stat -c '%U:%G %a' "$settings")"
    [ "$(curl -s -o /dev/null -m 2 -w '%{http_code}' http://127.0.0.1:8088/fsstatus.json || true)" = 401 ] \
      || fail "the server the restore started again does not answer: $out"
    [ -n "$(ours)" ] || fail "the restore said it started the server, none runs: $out"
    runuser -u nalvex -- env TESSAVID_GUARD_PORT="$bguard" /opt/nalvex/bin/tessavid -terminate >/dev/null \
      || fail "tessavid -terminate after the restore"
    for _ in $(seq 1 150); do [ -z "$(ours)" ] && break; sleep 0.2; done
    [ -z "$(ours)" ] || fail "left running after the restore: $(ours)"
    rm -rf /var/lib/nalvex.replaced-*
    echo "backup and restore of the installed server: the change undone, the server answers again"
  else
    echo "port 8088 is held here (or systemd runs): the installed server's backup and restore were not run"
  fi
  # Removed without systemd while the services manager (started by hand, as
  # the package says) runs the server: prerm stops both through their
  # control verbs; no process of the installation is left.
  if [ ! -d /run/systemd/system ] && port_free 8088; then
    claim_ports oguard tguard xguard xport
    # A second server of the same program and account, with another work
    # root, runs beside it: the services manager names it and leaves it
    # running.
    chmod 0711 "$WORK"
    install -d -o nalvex -g nalvex -m 0700 "$WORK/other" "$WORK/other/nalvex" "$WORK/other/nalvex/.config"
    printf '[LISTENER]\nhost=127.0.0.1\nport=%s\n' "$xport" \
      | install -o nalvex -g nalvex -m 0600 /dev/stdin "$WORK/other/nalvex/.config/tessavidlistener.conf"
    setpriv --reuid=nalvex --regid=nalvex --init-groups env "$MARK" HOME=/var/lib/nalvex ALLUSERSPROFILE="$WORK/other" \
      TESSAVID_GUARD_PORT="$xguard" sh -c 'umask 0027; exec /opt/nalvex/bin/tessavid -exec' >/dev/null 2>&1 &
    other=$!
    for _ in $(seq 1 150); do
      [ "$(curl -s -o /dev/null -m 2 -w '%{http_code}' "http://127.0.0.1:$xport/fsstatus.json" || true)" = 401 ] && break
      sleep 0.2
    done
    # The start line the package printed, typed into a terminal that then
    # closes (an administrator's ssh session ending): the services manager
    # runs on, with the units' umask.
    # (The package manager's output may end its lines with CR LF.)
    # An install over an installed version is an upgrade, which found
    # nothing of it running: the line follows its own words.
    if [ "$before_install" = "install ok installed" ]; then
      line=$(sed -n 's/.*start it as nalvex: //p' "$WORK/install.out" | tr -d '\r')
    else
      line=$(sed -n 's/.*Start the services manager as nalvex: //p' "$WORK/install.out" | tr -d '\r')
    fi
    [[ "$line" == "runuser -u nalvex -- sh -c 'umask 0027; cd /; exec setsid -f /opt/nalvex/bin/ostrevan -exec "* ]] \
      || fail "postinst printed no detached start line: $(cat "$WORK/install.out")"
    manager=$(env "$MARK" HOME=/root OSTREVAN_GUARD_PORT="$oguard" TESSAVID_GUARD_PORT="$tguard" python3 - "$line" <<'EOP'
import os, pty, signal, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.execvp("sh", ["sh", "-i"])
os.write(fd, (sys.argv[1] + "\n").encode())
def manager():
    for entry in os.listdir("/proc"):
        try:
            if entry.isdigit() and os.readlink("/proc/%s/exe" % entry) == "/opt/nalvex/bin/ostrevan":
                return entry
        except OSError:
            pass
found, end = None, time.monotonic() + 60
while not found and time.monotonic() < end:
    found = manager()
    time.sleep(0.05)
# The terminal goes: its shell and session are hung up.
os.close(fd)
try:
    os.kill(pid, signal.SIGHUP)
except ProcessLookupError:
    pass
os.waitpid(pid, 0)
print(found or "")
EOP
)
    [ -n "$manager" ] || fail "the printed start line started no services manager: $line"
    await_http 8088 401 "the services manager did not start the server"
    kill -0 "$manager" 2>/dev/null || fail "the services manager ended with the terminal that started it"
    grep -qx 'Umask:[[:space:]]*0027' "/proc/$manager/status" || fail "the services manager runs with $(grep Umask "/proc/$manager/status")"
    # A pause is kept over an upgrade: the new manager starts paused and
    # starts no server until -resume.
    touch "$PAUSE_NOTE"
    out=$(runuser -u nalvex -- /opt/nalvex/bin/ostrevan -pause) && [ "$out" = "ostrevan: paused" ] || fail "ostrevan -pause: $out"
    env "$MARK" OSTREVAN_GUARD_PORT="$oguard" TESSAVID_GUARD_PORT="$tguard" apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
      --reinstall "$deb" >"$WORK/paused.out" 2>&1 || fail "upgrade while paused: $(cat "$WORK/paused.out")"
    grep -q "nalvex: ostrevan started again as nalvex" "$WORK/paused.out" && grep -q "the services manager stays paused" \
      "$WORK/paused.out" || fail "the upgrade did not restart the paused manager: $(cat "$WORK/paused.out")"
    for _ in $(seq 1 150); do
      out=$(runuser -u nalvex -- /opt/nalvex/bin/ostrevan -version 2>&1 || true)
      [[ "$out" == *", paused" ]] && break
      sleep 0.2
    done
    [[ "$out" == *"installed, paused" ]] || fail "after an upgrade the paused manager says: $out"
    [ "$(curl -s -o /dev/null -m 2 -w '%{http_code}' http://127.0.0.1:8088/fsstatus.json || true)" = 000 ] \
      || fail "the server runs after an upgrade of the paused manager"
    out=$(runuser -u nalvex -- /opt/nalvex/bin/ostrevan -resume) && [ "$out" = "ostrevan: running" ] || fail "ostrevan -resume: $out"
    rm -f "$PAUSE_NOTE"
    await_http 8088 401 "the resumed manager did not start the server"
    echo "the printed start line outlived its terminal (umask 0027); a pause outlived an upgrade"
    kill -0 "$other" 2>/dev/null || fail "the services manager ended the server of another work root"
    [ "$(curl -s -o /dev/null -m 2 -w '%{http_code}' "http://127.0.0.1:$xport/fsstatus.json" || true)" = 401 ] \
      || fail "the server of another work root does not answer beside the services manager"
    grep -qF "OTHER COPY /opt/nalvex/bin/tessavid (pid $other) of the work root $WORK/other/nalvex, not this manager's /var/lib/nalvex: left running" \
      /var/lib/nalvex/logs/*_ostrevan.log || fail "the services manager did not name the server of another work root"
    runuser -u nalvex -- env ALLUSERSPROFILE="$WORK/other" TESSAVID_GUARD_PORT="$xguard" /opt/nalvex/bin/tessavid -terminate \
      >/dev/null || fail "the server of another work root did not stop with its own verb"
    wait "$other" || true
    # An upgrade over settings in the shapes an earlier release read (a
    # comment in windows-1251, CR or CRLF line ends, a key given twice, a
    # '#' comment): the new version starts, postinst waits until the server
    # answers, and each odd line is named in the log.
    conf=/var/lib/nalvex/.config
    for f in tessavid.conf tessavidlistener.conf; do cp -p "$conf/$f" "$WORK/saved-$f"; done
    printf '; \xcf\xee\xf0\xf2 \xe4\xeb\xff \xea\xe0\xf1\xf1\r[LISTENER]\rport=1\rport=8088\r' >"$conf/tessavidlistener.conf"
    { printf '# \xcd\xe0\xf1\xf2\xf0\xee\xe9\xea\xe8\r\n'; sed 's/$/\r/' "$WORK/saved-tessavid.conf"
      printf '[LOGS]\r\nkeepLogsDays=30\r\nkeepLogsDays=31\r\n'; } >"$conf/tessavid.conf"
    n=$(wc -l <"$WORK/saved-tessavid.conf")
    printf '; \xce\xe4\xe8\xed \xf4\xe0\xe9\xeb\r\n[LOGS]\r\nrotateLogs=1\r\nrotateLogs=1\r\n' \
      | install -o nalvex -g nalvex -m 0600 /dev/stdin "$conf/trellmon.conf"
    env "$MARK" OSTREVAN_GUARD_PORT="$oguard" TESSAVID_GUARD_PORT="$tguard" apt-get -o DPkg::Lock::Timeout=300 install -y -qq \
      --reinstall "$deb" >"$WORK/shapes.out" 2>&1 || fail "upgrade over the earlier settings: $(cat "$WORK/shapes.out")"
    grep -qF "nalvex: ostrevan started again as nalvex (the new version): ostrevan says running, tessavid says running" "$WORK/shapes.out" \
      || fail "the upgrade over the earlier settings did not say that the server answers: $(cat "$WORK/shapes.out")"
    await_http 8088 401 "the server does not answer after an upgrade over the earlier settings"
    for said in "$conf/tessavidlistener.conf: line 1 is a comment that is no UTF-8 text" \
                "$conf/tessavidlistener.conf: [LISTENER] port is given twice (lines 3 and 4): line 4, [LISTENER] port=8088, is used" \
                "$conf/tessavid.conf: line 1 is a comment that is no UTF-8 text" \
                "$conf/tessavid.conf: [LOGS] keepLogsDays is given twice (lines $((n + 3)) and $((n + 4)))"; do
      grep -qF "SETTINGS: $said" /var/lib/nalvex/logs/*_tessavid.log || fail "the server did not say: $said"
    done
    for said in "$conf/trellmon.conf: line 1 is a comment that is no UTF-8 text" \
                "$conf/trellmon.conf: [LOGS] rotateLogs is given twice (lines 3 and 4)"; do
      grep -qF "SETTINGS: $said" /var/lib/nalvex/logs/*_ostrevan.log || fail "the services manager did not say: $said"
    done
    # Settings the new version truly refuses (a port out of range on CR
    # lines, which an earlier release cut to 16 bits): postinst fails,
    # printing the server's own refusal, and never says it started again.
    printf '[LISTENER]\rport=70000\r' >"$conf/tessavidlistener.conf"
    if env "$MARK" OSTREVAN_GUARD_PORT="$oguard" TESSAVID_GUARD_PORT="$tguard" apt-get -o DPkg::Lock::Timeout=300 install \
         -y -qq --reinstall "$deb" >"$WORK/refused.out" 2>&1; then
      fail "an upgrade whose server refuses its settings succeeded: $(cat "$WORK/refused.out")"
    fi
    grep -q "nalvex: ostrevan did not start again" "$WORK/refused.out" \
      && grep -qF "tessavid: The settings cannot be used ($conf/tessavidlistener.conf: [LISTENER] port=70000 is no port number from 1 to 65535 (line 2))" "$WORK/refused.out" \
      || fail "postinst did not print the server's refusal: $(cat "$WORK/refused.out")"
    if grep -q "started again as" "$WORK/refused.out"; then fail "postinst said started again: $(cat "$WORK/refused.out")"; fi
    # Set right as operations.md says: the package configured again, the
    # services manager the package started stopped and started again with
    # the start line; the server answers.
    for f in tessavid.conf tessavidlistener.conf; do cp -p "$WORK/saved-$f" "$conf/$f"; done
    rm -f "$conf/trellmon.conf"
    dpkg --configure -a >"$WORK/mended.out" 2>&1 || fail "dpkg --configure -a with the settings set right: $(cat "$WORK/mended.out")"
    [ "$(dpkg-query -W -f '${Status}' nalvex)" = "install ok installed" ] || fail "nalvex not configured: $(cat "$WORK/mended.out")"
    out=$(runuser -u nalvex -- env OSTREVAN_GUARD_PORT="$oguard" /opt/nalvex/bin/ostrevan -terminate) \
      && [ "$out" = "ostrevan: stopped" ] || fail "ostrevan -terminate after the refused upgrade: $out"
    env "$MARK" OSTREVAN_GUARD_PORT="$oguard" TESSAVID_GUARD_PORT="$tguard" sh -c "$line" </dev/null >/dev/null \
      || fail "the start line after the refused upgrade: $line"
    await_http 8088 401 "the server does not answer with its settings set right"
    echo "upgraded over an earlier release's settings (started, warned) and over refused ones (postinst failed, naming why)"
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=300 remove -y -qq nalvex >"$WORK/remove.out" 2>&1 \
      || fail "removal: $(cat "$WORK/remove.out")"
    grep -q "nalvex: ostrevan: stopped" "$WORK/remove.out" || fail "prerm did not stop the services manager: $(cat "$WORK/remove.out")"
    left=$(ours)
    [ -z "$left" ] || fail "left running after the removal: $left"
    [ "$(curl -s -o /dev/null -m 2 -w '%{http_code}' http://127.0.0.1:8088/fsstatus.json || true)" = 000 ] \
      || fail "something still answers on 8088 after the removal"
    dpkg -s nalvex-dbgsym >/dev/null 2>&1 && fail "nalvex-dbgsym stayed without nalvex"
    echo "removed without systemd: services manager and server stopped"
  fi
  echo "installed: account, group, state folder and upgrade checked"
fi
echo "package $(basename "$deb") checked"
