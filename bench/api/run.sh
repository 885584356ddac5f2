#!/bin/bash
# Measures the fiscal HTTP API with wrk: requests per second, p50/p99 latency
# at 1 and 16 keep-alive connections for an authorised storage-status request
# (through the register's queue) and for OPTIONS, the server's CPU time per
# request, and the CPU that 50 requests waiting on a silent register cost.
#
# Usage: bench/api/run.sh [build folder] [seconds per run]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-${NALVEX_BUILD_DIR:-$here/../../build}}
seconds=${2:-5}
server_bin=$build/bin/apibench_server
[ -x "$server_bin" ] || { echo "missing $server_bin: build the apibench_server target first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }

work=$(mktemp -d)
server_pid=""
cleanup() {
    [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

mkfifo "$work/server.in"
"$server_bin" < "$work/server.in" > "$work/server.port" 2> "$work/server.err" &
server_pid=$!
exec 3> "$work/server.in"
for _ in $(seq 200); do [ -s "$work/server.port" ] && break; sleep 0.05; done
port=$(head -n1 "$work/server.port")
auth="Authorization: Basic $(printf '79001112233:secret' | base64)"
query="clientid=T1&frmodel=5&frserial=100001"

# CPU seconds (user + system) of the server so far.
cpu() {
    awk -v hz="$(getconf CLK_TCK)" '{ printf "%.4f\n", ($14 + $15) / hz }' "/proc/$server_pid/stat"
}

# One wrk run; prints "requests/s p50 p99 requests cpu-us-per-request".
measure() {
    local method=$1 url=$2 connections=$3
    local threads=$(( connections < 4 ? connections : 4 ))
    local before after out
    cat > "$work/method.lua" <<LUA
wrk.method = "$method"
LUA
    before=$(cpu)
    out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -s "$work/method.lua" -H "$auth" "$url")
    after=$(cpu)
    echo "$out" | awk -v before="$before" -v after="$after" -f "$here/../wrkstats.awk" -f <(echo '
        END { printf "%.0f %.3f %.3f %d %.1f%s\n", rps, p50, p99, n, (after - before) * 1e6 / (n > 0 ? n : 1),
                     bad ? "  (" bad " non-2xx)" : "" }')
}

printf '%-30s %11s %8s %8s %10s %12s\n' "run" "requests/s" "p50 ms" "p99 ms" "requests" "CPU us/req"
for c in 1 16; do
    read -r r p50 p99 n us rest <<< "$(measure GET "http://127.0.0.1:$port/fsstatus.json?$query" "$c")"
    printf '%-30s %11s %8s %8s %10s %12s %s\n' "fsstatus.json c=$c" "$r" "$p50" "$p99" "$n" "$us" "$rest"
    read -r r p50 p99 n us rest <<< "$(measure OPTIONS "http://127.0.0.1:$port/fsstatus.json" "$c")"
    printf '%-30s %11s %8s %8s %10s %12s %s\n' "OPTIONS c=$c" "$r" "$p50" "$p99" "$n" "$us" "$rest"
done

# 50 requests wait 2 s each on the silent register; the server's CPU between
# 0.5 s and 1.5 s after they were sent (all of them waiting, the set-up of
# their handler threads done).
python3 - "$port" "$server_pid" <<'PY'
import base64, http.client, os, sys, threading, time
port, pid = int(sys.argv[1]), sys.argv[2]
auth = {"Authorization": "Basic " + base64.b64encode(b"79001112233:secret").decode()}
hz = os.sysconf("SC_CLK_TCK")
def cpu():
    fields = open("/proc/%s/stat" % pid).read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / hz
codes = []
def one():
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    c.request("GET", "/fsstatus.json?clientid=T1&frmodel=5&frserial=100002", headers=auth)
    codes.append(c.getresponse().status)
threads = [threading.Thread(target=one) for _ in range(50)]
for t in threads: t.start()
time.sleep(0.5)
before = cpu()
time.sleep(1.0)
after = cpu()
for t in threads: t.join()
print("50 requests waiting on a silent register: %.1f ms CPU per second of waiting; answers %s"
      % ((after - before) * 1000, sorted(set(codes))))
PY
