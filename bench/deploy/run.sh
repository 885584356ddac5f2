#!/bin/bash
# The file loader against "curl -o" on 100 MB served by a local nginx (64 KiB
# and 1 MiB blocks), and calcSha1 against sha1sum on the same file.
#
# Usage: bench/deploy/run.sh [build folder]
set -euo pipefail
export QT_LOGGING_RULES="hfl.debug=false"

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-${NALVEX_BUILD_DIR:-$here/../../build}}
bench=$build/bin/bench_fileloader
[ -x "$bench" ] || { echo "missing $bench: build the bench_fileloader target first" >&2; exit 1; }
. "$here/../common/nginx.sh"

work=$(mktemp -d)
nginx_pid=""
cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
mkdir -p "$work/nginx/www" "$work/out"
head -c 100000000 /dev/urandom > "$work/nginx/www/big.bin"
start_nginx "$work" "$port"
url=http://127.0.0.1:$port/big.bin
for _ in $(seq 100); do curl -s -o /dev/null -r 0-0 "$url" && break; sleep 0.05; done

mbps() { python3 -c "print('%.3f s %.1f MB/s' % ($1, 100.0 / $1))"; }

for run in 1 2 3; do
    rm -f "$work/out/curl.bin"
    start=$(date +%s.%N)
    curl -s -o "$work/out/curl.bin" "$url"
    end=$(date +%s.%N)
    echo "curl -o          run $run: $(mbps "$(echo "$end - $start" | bc)")"
    for block in 65536 1048576; do
        rm -f "$work/out/loader.bin" "$work/out/loader.bin.part"
        echo "loader $block run $run: $("$bench" load "$url" "$work/out/loader.bin" "$block")"
        cmp -s "$work/out/loader.bin" "$work/nginx/www/big.bin" || echo "loader $block: file differs"
    done
done

for run in 1 2 3; do
    start=$(date +%s.%N)
    sha1sum "$work/nginx/www/big.bin" > /dev/null
    end=$(date +%s.%N)
    echo "sha1sum          run $run: $(mbps "$(echo "$end - $start" | bc)")"
    echo "calcSha1         run $run: $("$bench" sha1 "$work/nginx/www/big.bin" | cut -d' ' -f2-)"
done
echo "digests: $(sha1sum "$work/nginx/www/big.bin" | cut -c1-40) $("$bench" sha1 "$work/nginx/www/big.bin" | cut -d' ' -f1)"
