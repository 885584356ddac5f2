# Sourced by scripts/run once the fiscal server runs. On the first run it does
# what an installer does with a new server: hands a cloud session over (as the
# configurator does after its cloud login), enrols the server as serial 1001
# in the cloud emulator's account (POST /manager/registrate), stores the
# client certificate the account issues for this machine (sessionstore
# import-client), seeds the demo profile of scripts/demo/profiles.sql and
# fiscalises both simulated boards (POST /fiscalize.json). Whatever is done
# already (the store says registered, the profile has its cashier, a board's
# status shows it in fiscal mode) is skipped on later runs.

[ -n "${tessavid_pid:-}" ] && [ -n "${CLOUDEMU_PKI:-}" ] || return 0

DEMO_DIR="$ROOT/scripts/demo"
DEMO_API="http://127.0.0.1:$TESSAVID_HTTP_PORT"
DEMO_LOGIN=79990000001
DEMO_PASSWORD=demo1234
DEMO_TERMINAL=demo-terminal

demo_fail() {
  echo "Demo set-up: $*" >&2
  tail -n 20 "$RUN_DIR"/nalvex/logs/*_tessavid.log >&2 2>/dev/null || true
  exit 1
}

# json_find KEY: the first value of KEY anywhere in the JSON read from stdin.
json_find() { python3 "$DEMO_DIR/jsonfind.py" "$1"; }

demo_wait_listening() {
  for _ in `seq 1 300`; do
    curl -s -o /dev/null -X OPTIONS "$DEMO_API/fsstatus.json" && return 0
    kill -0 "$tessavid_pid" 2>/dev/null || break
    sleep 0.1
  done
  demo_fail "the fiscal server does not answer on $DEMO_API"
}

if ! "${sessionstore[@]}" show 2>/dev/null | grep -q '^registered: yes'; then
  python3 "$DEMO_DIR/handover.py" "$DEMO_DIR/session.json" >/dev/null \
    || demo_fail "the server refused the demo cloud session"
  answer=`curl -sS -u dealer@example.ru.42:demo-dealer -X POST "$DEMO_API/manager/registrate" \
    -d @"$DEMO_DIR/session.json"` || demo_fail "enrolment request failed"
  hardware_hash=`json_find guidHardware <<<"$answer"`
  [ -n "$hardware_hash" ] || demo_fail "enrolment refused: $answer"
  python3 "$ROOT/emulators/cloudemu/mkpki" "$CLOUDEMU_PKI" client client-1001 --serial 1001 --ver 6 \
    --hash "$hardware_hash" >/dev/null
  "${sessionstore[@]}" import-client "$CLOUDEMU_PKI/client-1001.pem" "$CLOUDEMU_PKI/client-1001.key" >/dev/null \
    || demo_fail "could not store the client certificate"
  # The stored client certificate becomes the server's TLS default at resume.
  "$BUILD_DIR/bin/tessavid" -pause >/dev/null && "$BUILD_DIR/bin/tessavid" -resume >/dev/null \
    || demo_fail "could not pause and resume the fiscal server"
  demo_wait_listening
  echo "Enrolled the fiscal server as serial 1001 in the cloud emulator's account (dealer 42)"
fi

DEMO_PROFILES="$RUN_DIR/nalvex/tessavid/profiles/profiles_1001.db"
[ -f "$DEMO_PROFILES" ] || demo_fail "no profiles database $DEMO_PROFILES"
if [ "`sqlite3 "$DEMO_PROFILES" 'select count(*) from cashiers;'`" = 0 ]; then
  sqlite3 "$DEMO_PROFILES" <"$DEMO_DIR/profiles.sql" || demo_fail "could not seed $DEMO_PROFILES"
fi
# The demo operator is the OFD emulator of this run.
sqlite3 "$DEMO_PROFILES" "update ofds set port = $OFDEMU_PORT where id = 1;"

for serial in 100001 100002; do
  query="clientid=$DEMO_TERMINAL&frmodel=5&frserial=$serial"
  status=`curl -sS -u "$DEMO_LOGIN:$DEMO_PASSWORD" "$DEMO_API/fsstatus.json?$query"` \
    || demo_fail "no status of register $serial"
  # Phase 1: the storage is ready to be fiscalised; 3: fiscal mode.
  phase=`json_find phase <<<"$status"`
  [ -n "$phase" ] || demo_fail "no storage phase in the status of register $serial: $status"
  if [ "$phase" = 1 ]; then
    answer=`curl -sS -u "$DEMO_LOGIN:$DEMO_PASSWORD" -H 'Content-Type: application/json' \
      --data-binary @"$DEMO_DIR/fiscalize-$serial.json" "$DEMO_API/fiscalize.json?$query"` \
      || demo_fail "fiscalisation request of register $serial failed"
    [ "`json_find result <<<"$answer"`" = 0 ] || demo_fail "register $serial not fiscalised: $answer"
    echo "Fiscalised register 5/$serial"
  fi
done
echo "Demo cashier: login $DEMO_LOGIN, password $DEMO_PASSWORD; terminal id (clientid) $DEMO_TERMINAL;" \
  "registers frmodel=5 frserial=100001 and 100002"
echo "A one-item cash receipt, from $ROOT (README.md, \"A cash receipt with curl\"):"
echo "  curl -s -u $DEMO_LOGIN:$DEMO_PASSWORD -H 'Content-Type: application/json'" \
  "--data-binary @scripts/demo/receipt-cash.json" \
  "'$DEMO_API/fiscalcheck.json?clientid=$DEMO_TERMINAL&frmodel=5&frserial=100001'"
