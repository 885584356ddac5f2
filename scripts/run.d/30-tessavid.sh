# Sourced by scripts/run: starts the fiscal server beside the board simulator
# and the OFD emulator, in the work folder $RUN_DIR/nalvex (ALLUSERSPROFILE is
# $RUN_DIR), with its HTTP listener on port $TESSAVID_HTTP_PORT (default
# 8088). The single-instance guard port is 65001 unless TESSAVID_GUARD_PORT
# names another. Output of the program goes to $RUN_DIR/tessavid.out, its log
# to $RUN_DIR/nalvex/logs.

[ -x "$BUILD_DIR/bin/tessavid" ] || return 0

TESSAVID_HTTP_PORT="${TESSAVID_HTTP_PORT:-8088}"
TESSAVID_CONFIG_DIR="$RUN_DIR/nalvex/.config"
mkdir -p "$TESSAVID_CONFIG_DIR"
chmod "${NALVEX_CONFIG_MODE:-700}" "$TESSAVID_CONFIG_DIR"
# The server reads its configuration but never writes it: the installation does.
if ! grep -q '^\[LOGS\]' "$TESSAVID_CONFIG_DIR/tessavid.conf" 2>/dev/null; then
  ini_set "$TESSAVID_CONFIG_DIR/tessavid.conf" LOGS keepLogsDays 30
fi
# Loopback only; the request body limit is the documented default (16 MiB,
# docs/api.md), as on an installation.
printf '[LISTENER]\nhost=127.0.0.1\nport=%s\n' "$TESSAVID_HTTP_PORT" >"$TESSAVID_CONFIG_DIR/tessavidlistener.conf"
chmod 600 "$TESSAVID_CONFIG_DIR/tessavidlistener.conf"

"$BUILD_DIR/bin/tessavid" -exec >"$RUN_DIR/tessavid.out" 2>&1 &
pids+=($!)
tessavid_pid=$!

tessavid_ready=0
for _ in `seq 1 300`; do
  if "$BUILD_DIR/bin/tessavid" -version 2>/dev/null | grep -q ', running$'; then
    tessavid_ready=1
    break
  fi
  kill -0 "$tessavid_pid" 2>/dev/null || break
  sleep 0.1
done
if [ "$tessavid_ready" -ne 1 ]; then
  echo "The fiscal server did not start:" >&2
  cat "$RUN_DIR/tessavid.out" >&2 || true
  tail -n 20 "$RUN_DIR"/nalvex/logs/*tessavid*.log >&2 2>/dev/null || true
  exit 1
fi
echo "Fiscal server: http://127.0.0.1:$TESSAVID_HTTP_PORT/ (log in $RUN_DIR/nalvex/logs;" \
  "control: ALLUSERSPROFILE=$RUN_DIR $BUILD_DIR/bin/tessavid -pause|-resume|-terminate|-version)"
