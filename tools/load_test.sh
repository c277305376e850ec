#!/bin/sh
# load_test.sh [--seconds N] [--connections N]
#
# Builds the server and runs its load run: lighttpd and vorna-webapid on a
# free loopback port, two logged-in users at N connections each (default 4)
# for N seconds (default 30) beside a stream of crashing and hanging calls,
# with wrk. Prints what each stream got and checks the workers' identities.
# Run as root.
set -eu
cd "$(dirname "$0")/.."
sh tools/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target zuvav-server-load
exec build/bin/zuvav-server-load "$@"
