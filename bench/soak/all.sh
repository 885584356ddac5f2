#!/bin/bash
# Every whole-system figure of bench/README.md in one run, one after the
# other (each prints the load average beside its figures):
#   receipt latency against the storage-frame floor and the control
#   transfers per receipt, status through the register threads, idle cost,
#   throughput over 1/4/16 boards at zero and at realistic latency, the
#   check cache on tmpfs and on disk, the HTTP API in process, the HTTP
#   server against nginx.
# The soak runs on its own (bench/soak/soak.py): it takes 20 minutes.
#
# Usage: bench/soak/all.sh [build folder] [seconds per throughput run]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-${NALVEX_BUILD_DIR:-$here/../../build}}" && pwd)
seconds=${2:-15}
for tool in wrk nginx; do
    command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || apt-get install -y "$tool"
done
cmake --build "$build" --target tessavid boardsim boardsimctl ofdemu simusb sessionstore apibench_server \
    httpbench_server -j3 >/dev/null

echo "# $(date -u '+%F %T') UTC, $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
python3 "$here/figures.py" --build "$build" latency status idle
echo "== throughput at zero simulator latency (tmpfs), then the same ids again"
python3 "$here/../api/throughput.py" --build "$build" --seconds "$seconds" --boards 1,4,16
echo "== throughput at zero simulator latency, stack on disk"
python3 "$here/../api/throughput.py" --build "$build" --seconds "$seconds" --boards 1,4 --where disk --no-replay
echo "== throughput at realistic simulator latency (tmpfs)"
python3 "$here/../api/throughput.py" --build "$build" --seconds "$((seconds * 2))" --boards 1,4,16 \
    --latency 1000,30,2 --no-replay
echo "== fiscal HTTP API in process (register stand-in); load $(cut -d' ' -f1-3 /proc/loadavg)"
"$here/../api/run.sh" "$build" 5
echo "== HTTP server against nginx; load $(cut -d' ' -f1-3 /proc/loadavg)"
"$here/../http/run.sh" "$build" 5
