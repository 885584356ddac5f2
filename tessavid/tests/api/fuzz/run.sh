#!/bin/sh
# Builds the fuzzer of the JSON and XML front ends with clang's libFuzzer and
# runs it for the given number of seconds (default 60) on the kept inputs.
# The two front ends are compiled here with coverage; the rest of the server
# comes from the libraries of a normal build (default ../../../../build).
set -e
here=$(cd "$(dirname "$0")" && pwd)
root=$here/../../../..
build=${2:-$root/build}
src=$root/tessavid/src
out=${TMPDIR:-/tmp}/fuzz_api
mkdir -p "$out/corpus"
cp "$here"/../fuzzinput/*.bin "$out/corpus/" 2>/dev/null || true
# The front ends' own objects come from this build; the library's copies of
# them are left out so that only the instrumented ones are linked.
rm -f "$out/libapi_rest.a"
cp "$build/lib/libtessavid_api.a" "$out/libapi_rest.a"
ar d "$out/libapi_rest.a" jsonrequestprocessor.cpp.o xmlrequestprocessor.cpp.o
clang++-14 -std=c++17 -g -O1 -fPIC -fsanitize=fuzzer,address,undefined \
  -I"$src" -I"$here" -I"$root/pellan/src" -I"$root/brasscore/src" \
  $(pkg-config --cflags Qt5Core Qt5Network Qt5Sql) \
  "$here/fuzz_api.cpp" "$src/api/jsonrequestprocessor.cpp" "$src/api/xmlrequestprocessor.cpp" \
  "$out/libapi_rest.a" "$build/lib/libtessavid_httpserver.a" "$build/lib/libtessavid_processing.a" \
  "$build/lib/libtessavid_config.a" "$build/lib/libtessavid_wrappers.a" "$build/lib/libtessavid_records.a" \
  -L"$build/lib" -Wl,-rpath,"$build/lib" -lpellan -lbrasscore -lusb \
  $(pkg-config --libs Qt5Core Qt5Network Qt5Sql Qt5Concurrent) -o "$out/fuzz_api"
cd "$out"
QT_LOGGING_RULES='*=false' ./fuzz_api -max_total_time="${1:-60}" -max_len=8192 -artifact_prefix="$out/" corpus
