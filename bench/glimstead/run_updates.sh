#!/bin/bash
# The configurator's updates loader against "curl -o" on a 200 MB package and
# its zip, served by a local nginx over HTTPS (a CA made here): time to
# fileLoaded (download, SHA-1 check, unpacking), throughput, peak memory
# above idle.
#
# Usage: bench/glimstead/run_updates.sh [build folder] [megabytes]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${1:-${NALVEX_BUILD_DIR:-$here/../../build}}
megabytes=${2:-200}
build=$(cd "$build" && pwd)
bench=$build/bin/bench_updates
[ -x "$bench" ] || { echo "missing $bench: build the bench_updates target first" >&2; exit 1; }
. "$here/../common/nginx.sh"

work=$(mktemp -d)
nginx_pid=""
cleanup() {
    [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

cd "$work"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Bench CA" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout host.key -out host.csr -subj "/CN=localhost" 2>/dev/null
echo "subjectAltName=DNS:localhost" > ext.cnf
openssl x509 -req -in host.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out host.pem -days 2 \
    -extfile ext.cnf 2>/dev/null

mkdir -p nginx/www
head -c $((megabytes * 1000000)) /dev/urandom > nginx/www/package.run
(cd nginx/www && zip -q -1 package.zip package.run)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
start_nginx "$work" "$port" "$work/host.pem" "$work/host.key"
base=https://localhost:$port
for _ in $(seq 100); do curl -s --cacert ca.pem -o /dev/null -r 0-0 "$base/package.run" && break; sleep 0.05; done

mbps() { python3 -c "print('%.3f s %.1f MB/s' % ($1, $2 / 1e6 / $1))"; }
mb_of() { stat -c %s "$1"; }

echo "idle RSS of the loader process is measured just before the request"
for kind in full zip; do
    file=package.run
    [ $kind = zip ] && file=package.zip
    size=$(mb_of "nginx/www/$file")
    sum=$(sha1sum "nginx/www/$file" | cut -c1-40)
    for run in 1 2 3; do
        rm -f out.bin
        peak=$( { /usr/bin/time -f "%M" curl -s --cacert ca.pem -o out.bin "$base/$file" ; } 2>&1 )
        start=$(date +%s.%N)
        curl -s --cacert ca.pem -o out.bin "$base/$file"
        end=$(date +%s.%N)
        echo "curl -o   $kind run $run: $(mbps "$(echo "$end - $start" | bc)" "$size") (curl peak RSS ${peak} kB)"
        if [ $kind = zip ]; then
            # What the loader does for a zip: download, digest, unpack.
            rm -rf unzipped out.bin
            start=$(date +%s.%N)
            curl -s --cacert ca.pem -o out.bin "$base/$file" && sha1sum out.bin > /dev/null \
                && unzip -q -d unzipped out.bin
            end=$(date +%s.%N)
            echo "curl + sha1sum + unzip run $run: $(mbps "$(echo "$end - $start" | bc)" "$size")"
        fi
        rm -rf cache
        echo "loader    $kind run $run: $(XDG_CACHE_HOME=$work/cache "$bench" "$base/$file" "$sum" "$size" $kind ca.pem)"
    done
done
