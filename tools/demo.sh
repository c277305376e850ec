#!/bin/sh
# Installs what the build needs (when run as root), builds, makes the demo
# share of generated pictures and calls "info" on one picture and "list" on
# the share through the command-line host, as the account running this.
set -eu
cd "$(dirname "$0")/.."
sh tools/setup.sh
cmake -S . -B build
cmake --build build -j "$(nproc)" --target vorna-webapi zuvavazoduz zuvav-make-fixtures
build/bin/zuvav-make-fixtures build/demo/photo

# Clients send paths as hex text.
hex() { printf '%s' "$1" | od -An -v -tx1 | tr -d ' \n'; }

picture=$(cd build/demo/photo && ls | head -n 1)
echo "\$ vorna-webapi VORNA.Core.ZuvavAzoduz 1 info path=$(hex "/photo/$picture")    # /photo/$picture"
build/bin/vorna-webapi VORNA.Core.ZuvavAzoduz 1 info path="$(hex "/photo/$picture")"
echo
echo "\$ vorna-webapi VORNA.Core.ZuvavAzoduz 1 list share=$(hex /photo)    # /photo"
build/bin/vorna-webapi VORNA.Core.ZuvavAzoduz 1 list share="$(hex /photo)"
