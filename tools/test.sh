#!/bin/sh
# Installs what the build needs (when run as root), builds everything and
# runs the whole test suite.
set -eu
cd "$(dirname "$0")/.."
sh tools/setup.sh
cmake -S . -B build
cmake --build build -j "$(nproc)"
ctest --test-dir build --output-on-failure -j "$(nproc)"
