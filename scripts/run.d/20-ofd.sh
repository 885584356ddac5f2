# Sourced by scripts/run: starts the operator (OFD) emulator beside the board
# simulator, on 127.0.0.1 port $OFDEMU_PORT (default 7790), with the same
# default operator key as the simulated storage modules. It closes the
# connection after each answer, as real operators do. Messages it receives
# are listed in $RUN_DIR/ofdemu/ofdemu.out.

OFDEMU_DIR="$RUN_DIR/ofdemu"
OFDEMU_PORT="${OFDEMU_PORT:-7790}"
mkdir -p "$OFDEMU_DIR"
chmod 700 "$OFDEMU_DIR"
rm -f "$OFDEMU_DIR/ofdemu.out"
"$BUILD_DIR/bin/ofdemu" --listen 127.0.0.1 --port "$OFDEMU_PORT" >"$OFDEMU_DIR/ofdemu.out" 2>&1 &
pids+=($!)

wait_ready "OFD emulator" "$OFDEMU_DIR/ofdemu.out"
OFDEMU_PORT="`sed -n 's/^READY //p' "$OFDEMU_DIR/ofdemu.out" | head -n 1`"
echo "OFD emulator: 127.0.0.1:$OFDEMU_PORT; messages in $OFDEMU_DIR/ofdemu.out"
