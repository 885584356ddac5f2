#!/bin/sh
# Builds the request parser fuzzer with clang's libFuzzer and runs it for the
# given number of seconds (default 60) on the kept inputs.
set -e
here=$(cd "$(dirname "$0")" && pwd)
src=$here/../../../src/httpserver
out=${TMPDIR:-/tmp}/fuzz_httprequest
mkdir -p "$out/corpus"
cp "$here"/../randominput/*.bin "$out/corpus/" 2>/dev/null || true
clang++-14 -std=c++17 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined \
  -I"$here/../../../src" $(pkg-config --cflags Qt5Core Qt5Network) \
  "$here/fuzz_httprequest.cpp" "$src/httprequest.cpp" "$src/httpcookie.cpp" "$src/httpserverlog.cpp" \
  $(pkg-config --libs Qt5Core Qt5Network) -o "$out/fuzz_httprequest"
cd "$out"
QT_LOGGING_RULES='*=false' ./fuzz_httprequest -max_total_time="${1:-60}" -max_len=4096 \
  -artifact_prefix="$out/" corpus
