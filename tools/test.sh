#!/bin/sh
# Installs what the build needs (when run as root), builds everything and
# runs the whole test suite twice: plainly in build/, and in build-asan/
# built with address and undefined-behaviour sanitizers, where the first
# report of either fails the test (leaks are checked too, see README).
# The tests' temporary folders lie in one folder of this run; a process that
# still names it after a run, pass or fail, fails the run and is ended.
set -eu
cd "$(dirname "$0")/.."
sh tools/setup.sh
jobs="${JOBS:-$(nproc)}"  # JOBS=N to share the machine

# Under /tmp, whatever TMPDIR says, and with /tmp's own mode: the web
# server's account and the test users must reach the tests' folders, and
# lighttpd (as www-data) keeps large answers in temporary files of TMPDIR.
scratch=$(mktemp -d /tmp/zuvav-suite.XXXXXX)
chmod 1777 "$scratch"
left_behind() {
    for dir in /proc/[0-9]*; do
        pid=${dir#/proc/}
        [ "$pid" != $$ ] || continue
        case $(tr '\0' ' ' 2>/dev/null <"$dir/cmdline") in
        *"$scratch"*) echo "$pid" ;;
        esac
    done
}
finish() {
    status=$?
    pids=$(left_behind)
    if [ -n "$pids" ]; then
        echo "test.sh: processes left behind by the tests:" >&2
        for pid in $pids; do
            echo "  $pid $(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline")" >&2
        done
        kill -KILL $pids 2>/dev/null || true
        status=1
    fi
    rm -rf "$scratch"
    exit "$status"
}
trap finish EXIT
trap 'exit 130' INT TERM

run_suite() {
    TMPDIR=$scratch ctest --test-dir "$1" --output-on-failure -j "$jobs"
    pids=$(left_behind)
    if [ -n "$pids" ]; then
        exit 1  # named by finish
    fi
}

cmake -S . -B build
cmake --build build -j "$jobs"
run_suite build

# The benchmarks are not run by the tests: the sanitized build leaves them out.
cmake -S . -B build-asan -DZUVAV_SANITIZE=ON -DZUVAV_BUILD_BENCH=OFF
cmake --build build-asan -j "$jobs"
run_suite build-asan
