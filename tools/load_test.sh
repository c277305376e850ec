#!/bin/sh
# load_test.sh [--seconds N] [--connections N]
# load_test.sh --pressure [CASE...]
#
# Builds the server and runs its load run: lighttpd and vorna-webapid on a
# free loopback port, two logged-in users at N connections each (default 4)
# for N seconds (default 30) beside a stream of crashing and hanging calls,
# with wrk. Prints what each stream got and checks the workers' identities.
# With --pressure it runs the pressure run instead: the server under abuse,
# each case on a server of its own, one line of figures per case (see the
# README). Run as root.
set -eu
cd "$(dirname "$0")/.."
sh tools/setup.sh
cmake -S . -B build >/dev/null
if [ "${1:-}" = --pressure ]; then
    shift
    cmake --build build -j "${JOBS:-$(nproc)}" --target zuvav-server-pressure
    exec build/bin/zuvav-server-pressure "$@"
fi
cmake --build build -j "${JOBS:-$(nproc)}" --target zuvav-server-load
exec build/bin/zuvav-server-load "$@"
