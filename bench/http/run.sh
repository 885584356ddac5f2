#!/bin/bash
# Measures the HTTP server against nginx on this machine with wrk: requests per
# second and p50/p99 latency at 1, 16 and 64 keep-alive connections, and new
# connections per second (each request on a fresh connection).
#
# Usage: bench/http/run.sh [build folder] [seconds per run]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-${NALVEX_BUILD_DIR:-$here/../../build}}
seconds=${2:-5}
server_bin=$build/bin/httpbench_server
[ -x "$server_bin" ] || { echo "missing $server_bin: build the httpbench_server target first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed" >&2; exit 1; }
. "$here/../common/nginx.sh"

. "$here/servers.sh"
start_bench_server "$server_bin"
# nginx with its own configuration, pid and log files, serving the same bytes.
start_bench_nginx

# One wrk run; prints "requests/s p50 p99" (latencies in ms).
measure() {
    local url=$1 connections=$2 extra=${3:-}
    local threads=$(( connections < 4 ? connections : 4 ))
    local out
    if [ -n "$extra" ]; then
        out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency -H "$extra" "$url")
    else
        out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$url")
    fi
    echo "$out" | awk -f "$here/../wrkstats.awk" -f <(echo '
        END { printf "%.0f %.3f %.3f%s\n", rps, p50, p99, (bad || errors) ? "  (" bad " non-2xx; " errors ")" : "" }')
}

printf '%-34s %12s %10s %10s\n' "run" "requests/s" "p50 ms" "p99 ms"
declare -A rps
for c in 1 16 64; do
    for target in server nginx; do
        if [ "$target" = server ]; then url="http://127.0.0.1:$server_port/"; else url="http://127.0.0.1:$nginx_port/hello.txt"; fi
        read -r r p50 p99 rest <<< "$(measure "$url" "$c")"
        rps[$target$c]=$r
        printf '%-34s %12s %10s %10s %s\n' "$target keep-alive c=$c" "$r" "$p50" "$p99" "$rest"
    done
done
for target in server nginx; do
    if [ "$target" = server ]; then url="http://127.0.0.1:$server_port/"; else url="http://127.0.0.1:$nginx_port/hello.txt"; fi
    read -r r p50 p99 rest <<< "$(measure "$url" 16 "Connection: close")"
    printf '%-34s %12s %10s %10s %s\n' "$target new connections c=16" "$r" "$p50" "$p99" "$rest"
done
for c in 1 16 64; do
    awk -v s="${rps[server$c]}" -v n="${rps[nginx$c]}" -v c="$c" \
        'BEGIN { printf "keep-alive c=%s: server/nginx = %.2f\n", c, (n > 0 ? s / n : 0) }'
done
