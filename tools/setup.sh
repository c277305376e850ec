#!/bin/sh
# Installs what the build, the tests and the benchmarks need from Debian's
# packages. Run as root; otherwise it prints the command to run.
set -eu

PACKAGES="g++ make cmake pkg-config libexiv2-dev libjsoncpp-dev libgtest-dev libgmock-dev libbenchmark-dev
libfcgi-dev libcrypt-dev libssl-dev lighttpd wrk libjpeg-dev"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages:$missing" >&2
    echo "run as root: apt-get update && apt-get install -y$missing" >&2
    exit 1
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update
apt-get install -y $missing
