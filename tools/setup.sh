#!/bin/sh
# Installs what the build, the tests and the benchmarks need from Debian's
# packages (Chromium for the browser tests among them), then the browser
# tests' pinned npm packages. Run as root; otherwise it prints the command
# to run.
set -eu
cd "$(dirname "$0")/.."

PACKAGES="g++ make cmake pkg-config libexiv2-dev libjsoncpp-dev libgtest-dev libgmock-dev libbenchmark-dev
libfcgi-dev libcrypt-dev libssl-dev lighttpd lighttpd-mod-openssl wrk libjpeg-dev chromium curl libvips-dev
libvips-tools
libmimalloc-dev libsqlite3-dev sqlite3 libseccomp-dev libarchive-dev libicu-dev libavformat-dev libavcodec-dev libswscale-dev libavutil-dev
libheif-examples libheif-dev webp libjxl-tools ffmpeg debhelper lintian"
# "setup.sh fuzz": also clang and its libFuzzer and sanitizer runtimes.
if [ "${1:-}" = fuzz ]; then
    PACKAGES="$PACKAGES clang libclang-rt-14-dev"
fi

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done
# Node.js and npm run the browser tests; Debian's are taken only where the
# machine has none of its own.
if ! command -v npm >/dev/null 2>&1; then
    missing="$missing nodejs npm"
fi

if [ -n "$missing" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "missing packages:$missing" >&2
        echo "run as root: apt-get update && apt-get install -y$missing" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update
    apt-get install -y $missing
fi

# The browser tests drive Debian's Chromium with playwright-core at the
# version package-lock.json pins; it never downloads a browser of its own.
# The page's map library (leaflet) comes from the same lock, and the build
# copies it into the page.
installed() {
    want=$(sed -n "s/.*\"$1\": \"\(.*\)\".*/\1/p" tests/web/package.json)
    have=$(sed -n 's/.*"version": "\(.*\)".*/\1/p' "tests/web/node_modules/$1/package.json" 2>/dev/null | head -n 1)
    [ "$have" = "$want" ]
}
if ! installed playwright-core || ! installed leaflet; then
    (cd tests/web && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund)
fi
