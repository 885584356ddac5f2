# Sourced by scripts/run: starts the management cloud emulator with its test
# PKI on 127.0.0.1 (HTTPS port $CLOUDEMU_PORT, default a free one), points the
# [PROCESSING] group of the fiscal server and of the configurator
# (morlentconfig.conf, with the emulator's CA as caFile) at it, stores the emulator's CA in the
# server's session store (sessionstore import-ca; importing it again changes
# nothing). The PKI is made once in $RUN_DIR/cloudemu/pki and kept, since the
# session store trusts its CA and holds a client certificate it signed.
# Requests the emulator receives: $RUN_DIR/cloudemu/cloudemu.out and
# GET http://127.0.0.1:$CLOUDEMU_CONTROL_PORT/log.

[ -x "$BUILD_DIR/bin/tessavid" ] || return 0

CLOUDEMU_DIR="$RUN_DIR/cloudemu"
CLOUDEMU_PKI="$CLOUDEMU_DIR/pki"
mkdir -p "$CLOUDEMU_DIR"
chmod 700 "$CLOUDEMU_DIR"
if [ ! -f "$CLOUDEMU_PKI/ca.pem" ]; then
  python3 "$ROOT/emulators/cloudemu/mkpki" "$CLOUDEMU_PKI" --serial 1001 >/dev/null
fi
rm -f "$CLOUDEMU_DIR/cloudemu.out"
python3 "$ROOT/emulators/cloudemu/cloudemu" --pki "$CLOUDEMU_PKI" --port "${CLOUDEMU_PORT:-0}" \
  --exit-with-parent >"$CLOUDEMU_DIR/cloudemu.out" 2>&1 &
pids+=($!)

wait_ready "cloud emulator" "$CLOUDEMU_DIR/cloudemu.out"
read -r _ CLOUDEMU_PORT CLOUDEMU_CONTROL_PORT < <(grep -m1 '^READY' "$CLOUDEMU_DIR/cloudemu.out")
# The demo session (scripts/demo/session.json) counts as one this cloud issued.
python3 - "$ROOT/scripts/demo/session.json" "$CLOUDEMU_CONTROL_PORT" <<'PY'
import json, sys, urllib.request
session = json.load(open(sys.argv[1]))
body = json.dumps({k: session[k] for k in ("idSession", "idDealer", "idUser")}).encode()
urllib.request.urlopen(urllib.request.Request("http://127.0.0.1:%s/session" % sys.argv[2], data=body), timeout=30)
PY

# The server reads its configuration and never writes it: the installation
# (here this script) does, before the server starts.
TESSAVID_CONFIG_DIR="$RUN_DIR/nalvex/.config"
mkdir -p "$TESSAVID_CONFIG_DIR"
chmod "${NALVEX_CONFIG_MODE:-700}" "$TESSAVID_CONFIG_DIR"
ini_set "$TESSAVID_CONFIG_DIR/tessavid.conf" PROCESSING host 127.0.0.1
ini_set "$TESSAVID_CONFIG_DIR/tessavid.conf" PROCESSING port "$CLOUDEMU_PORT"
ini_set "$TESSAVID_CONFIG_DIR/tessavid.conf" PROCESSING scheme HTTPS

# The configurator logs in to the same emulator, trusting its CA besides
# the system's; both files are readable by the installation's group, whose
# members run the configurator.
install -m 0600 "$CLOUDEMU_PKI/ca.pem" "$TESSAVID_CONFIG_DIR/cloud-ca.pem"
ini_set "$TESSAVID_CONFIG_DIR/morlentconfig.conf" PROCESSING host 127.0.0.1
ini_set "$TESSAVID_CONFIG_DIR/morlentconfig.conf" PROCESSING port "$CLOUDEMU_PORT"
ini_set "$TESSAVID_CONFIG_DIR/morlentconfig.conf" PROCESSING scheme HTTPS
ini_set "$TESSAVID_CONFIG_DIR/morlentconfig.conf" PROCESSING caFile "$TESSAVID_CONFIG_DIR/cloud-ca.pem"
if declare -F share_with_group >/dev/null; then
  share_with_group "$TESSAVID_CONFIG_DIR/cloud-ca.pem"
  share_with_group "$TESSAVID_CONFIG_DIR/morlentconfig.conf"
fi

sessionstore=("$BUILD_DIR/bin/sessionstore")
if ! "${sessionstore[@]}" import-ca "$CLOUDEMU_PKI/ca.pem" >/dev/null; then
  echo "Could not store the cloud emulator's CA in the session store" >&2
  exit 1
fi
echo "Cloud emulator: https://127.0.0.1:$CLOUDEMU_PORT/ (CA $CLOUDEMU_PKI/ca.pem, stored;" \
  "control http://127.0.0.1:$CLOUDEMU_CONTROL_PORT/log)"
