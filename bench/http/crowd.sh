#!/bin/bash
# Many open kept-alive connections: the HTTP server holds 2,000 of them (half
# polling every 3 s) while receipts go through, against its quiet receipt
# latency; then nginx holds the same connections. Prints receipt rate,
# p50/p99 and refusals, and each server's CPU and resident memory.
#
# Usage: bench/http/crowd.sh [build folder] [seconds per phase] [connections]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-${NALVEX_BUILD_DIR:-$here/../../build}}
seconds=${2:-10}
connections=${3:-2000}
server_bin=$build/bin/httpbench_server
[ -x "$server_bin" ] || { echo "missing $server_bin: build the httpbench_server target first" >&2; exit 1; }
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
export NGINX_CONNECTIONS=$(( connections + 256 ))
. "$here/../common/nginx.sh"

. "$here/servers.sh"

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
start_bench_server "$server_bin"
echo "== HTTP server (receipts: a priority request answered after 20 ms in a nested event loop)"
python3 "$here/crowd.py" "$server_port" "$server_pid" --connections "$connections" --seconds "$seconds" \
    --poll-path /status --receipt-path '/fiscal?ms=20'
kill "$server_pid"; wait "$server_pid" 2>/dev/null || true; server_pid=""

start_bench_nginx
pids=$(echo "$nginx_pid" $(pgrep -P "$nginx_pid") | tr ' ' ',')
echo "== nginx (the same connections, no receipts)"
python3 "$here/crowd.py" "$nginx_port" "$pids" --connections "$connections" --seconds "$seconds" \
    --poll-path /hello.txt --receipts 0
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
