#!/bin/sh
# Installs what the build needs (when run as root), builds everything and
# runs the whole test suite twice: plainly in build/, and in build-asan/
# built with address and undefined-behaviour sanitizers, where the first
# report of either fails the test (leaks are checked too, see README).
set -eu
cd "$(dirname "$0")/.."
sh tools/setup.sh
jobs="${JOBS:-$(nproc)}"  # JOBS=N to share the machine

cmake -S . -B build
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs"

# The benchmarks are not run by the tests: the sanitized build leaves them out.
cmake -S . -B build-asan -DZUVAV_SANITIZE=ON -DZUVAV_BUILD_BENCH=OFF
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs"
