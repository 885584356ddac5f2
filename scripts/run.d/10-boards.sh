# Sourced by scripts/run: starts the board simulator with two provisioned
# boards and points every program started after this hook at it (substitute
# libusb through LD_LIBRARY_PATH, simulator socket through
# NALVEX_BOARDSIM_SOCKET). Board state lives in $RUN_DIR/boardsim and
# survives restarts.

BOARDSIM_DIR="$RUN_DIR/boardsim"
mkdir -p "$BOARDSIM_DIR"
chmod 700 "$BOARDSIM_DIR"
rm -f "$BOARDSIM_DIR/boardsim.out"
"$BUILD_DIR/bin/boardsim" --dir "$BOARDSIM_DIR" --boards 2 >"$BOARDSIM_DIR/boardsim.out" 2>&1 &
pids+=($!)

wait_ready "board simulator" "$BOARDSIM_DIR/boardsim.out"

boardsimctl=("$BUILD_DIR/bin/boardsimctl" "$BOARDSIM_DIR/control.sock")
# Boards whose identity locator is still erased get model code 5 and serials
# 100001 and 100002 (register keys 5##100001 and 5##100002).
for board in 0 1; do
  if "${boardsimctl[@]}" eeprom-read "$board" 0x0F80 4 | grep -q '"data":"ffffffff"'; then
    "${boardsimctl[@]}" provision "$board" 5 $((100001 + board)) name=Nalvex_FS_board version=1.0 >/dev/null \
      || echo "Could not provision simulated board $board" >&2
  fi
done

export NALVEX_BOARDSIM_SOCKET="$BOARDSIM_DIR/usb.sock"
export LD_LIBRARY_PATH="$BUILD_DIR/simusb${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
echo "Board simulator: 2 boards; control: ${boardsimctl[*]} list"
