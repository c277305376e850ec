#!/bin/sh
# Builds the libFuzzer harnesses with clang in build-fuzz/ and runs each one
# for SECONDS (default 60), starting from its committed seeds in
# fuzz/corpus/NAME. New inputs go to build-fuzz/corpus/NAME, crashes to
# build-fuzz/findings/NAME/. Exit status 1 when a harness found something.
#   sh tools/fuzz.sh [SECONDS] [NAME...]
set -eu
cd "$(dirname "$0")/.."
seconds="${1:-60}"
[ $# -gt 0 ] && shift
names="${*:-hex_params json_config codepage list_reply info_file web_request}"
sh tools/setup.sh fuzz

CXX=clang++ CC=clang cmake -S . -B build-fuzz -DZUVAV_FUZZ=ON \
    -DZUVAV_BUILD_TESTS=OFF -DZUVAV_BUILD_BENCH=OFF
cmake --build build-fuzz -j "${JOBS:-$(nproc)}"

status=0
for name in $names; do
    mkdir -p "build-fuzz/corpus/$name" "build-fuzz/findings/$name"
    echo "== $name: $seconds s"
    # The sanitizers' settings are built in (tests/support/sanitizer_defaults.cpp).
    if ! "build-fuzz/bin/${name}_fuzzer" -max_total_time="$seconds" -timeout=10 \
             -rss_limit_mb=2048 -print_final_stats=1 \
             -artifact_prefix="build-fuzz/findings/$name/" \
             "build-fuzz/corpus/$name" "fuzz/corpus/$name"; then
        echo "== $name: FOUND something, see build-fuzz/findings/$name/"
        status=1
    fi
done
exit $status
