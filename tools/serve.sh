#!/bin/sh
# serve.sh [--config FILE] [--listen ADDR:PORT]
#
# Builds the server and serves the web API and the viewer page: the web
# server (lighttpd, dropping to www-data) on ADDR:PORT (default
# 127.0.0.1:8080) in front, vorna-webapid behind it. Without --config it
# serves the demo share of generated pictures to two demo users whose
# passwords are made at each start and printed. Stops both on Ctrl-C or
# SIGTERM. Run as root: the server runs each call as its user.
set -eu
cd "$(dirname "$0")/.."
repo=$(pwd)

config="" listen="127.0.0.1:8080"
while [ $# -gt 0 ]; do
    case $1 in
    --config) [ $# -ge 2 ] || { echo "serve.sh: --config needs a file" >&2; exit 2; }; config=$2; shift 2 ;;
    --listen) [ $# -ge 2 ] || { echo "serve.sh: --listen needs ADDR:PORT" >&2; exit 2; }; listen=$2; shift 2 ;;
    -h | --help) sed -n '2,10p' "$0"; exit 0 ;;
    *) echo "serve.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
addr=${listen%:*} port=${listen##*:}
case $port in
'' | *[!0-9]*) echo "serve.sh: --listen needs ADDR:PORT, not \"$listen\"" >&2; exit 2 ;;
esac
if [ "$(id -u)" -ne 0 ]; then
    echo "serve.sh: run as root (vorna-webapid runs each call as its user)" >&2
    exit 1
fi
if [ -n "$config" ]; then
    config=$(realpath "$config")
fi

sh tools/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target vorna-webapid zuvavazoduz zuvav-make-fixtures zuvav-make-gallery

run=$(mktemp -d /tmp/vorna-serve.XXXXXX)
# Only lighttpd's group may pass through (to the socket's folder); the logs
# are root's alone.
chgrp www-data "$run"
chmod 0710 "$run"
mkdir -m 0700 "$run/logs"
mkdir -m 0750 "$run/socket"
chgrp www-data "$run/socket"
socket=$run/socket/webapi.sock

if [ -z "$config" ]; then
    build/bin/zuvav-make-fixtures build/demo/photo
    build/bin/zuvav-make-gallery build/demo/photo/gallery
    # Demo passwords are made here, at each start, and kept only in the
    # configuration as hashes.
    alice_password=$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')
    bob_password=$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')
    alice_hash=$(printf '%s\n' "$alice_password" | build/bin/vorna-webapid --hash-password)
    bob_hash=$(printf '%s\n' "$bob_password" | build/bin/vorna-webapid --hash-password)
    config=$run/config.json
    (umask 077; cat >"$config" <<CONF
{"codepage": 42,
 "shares": [{"name": "photo", "path": "$repo/build/demo/photo", "indexed": true}],
 "users": [{"name": "alice", "uid": 61001, "gid": 61001, "password": "$alice_hash",
            "access": {"photo": "rw"}},
           {"name": "bob", "uid": 61002, "gid": 61002, "password": "$bob_hash",
            "access": {"photo": "ro"}}]}
CONF
    )
fi

sh tools/write_lighttpd_conf.sh "$addr" "$port" "$repo/web" "$socket" 65536 www-data >"$run/lighttpd.conf"

lighttpd_pid="" webapid_pid=""
stop() {
    trap - INT TERM EXIT
    running=$lighttpd_pid$webapid_pid
    [ -n "$lighttpd_pid" ] && kill "$lighttpd_pid" 2>/dev/null
    [ -n "$webapid_pid" ] && kill "$webapid_pid" 2>/dev/null
    [ -n "$lighttpd_pid" ] && wait "$lighttpd_pid" 2>/dev/null
    [ -n "$webapid_pid" ] && wait "$webapid_pid" 2>/dev/null
    rm -rf "$run"
    [ -z "$running" ] || echo "stopped"
}
trap 'stop; exit 0' INT TERM
trap stop EXIT

# The web server first: a taken port is known before anything else starts.
umask 077
lighttpd -D -f "$run/lighttpd.conf" 2>"$run/logs/lighttpd.log" &
lighttpd_pid=$!
sleep 0.5
if ! kill -0 "$lighttpd_pid" 2>/dev/null; then
    if grep -q "Address already in use" "$run/logs/lighttpd.log"; then
        echo "serve.sh: $addr:$port is taken; choose another with --listen ADDR:PORT" >&2
    else
        echo "serve.sh: the web server did not start:" >&2
        cat "$run/logs/lighttpd.log" >&2
    fi
    lighttpd_pid=""
    exit 1
fi

build/bin/vorna-webapid --config "$config" --socket "$socket" --socket-group www-data \
    --state-dir "$run/state" --log-stderr 2>"$run/logs/vorna-webapid.log" &
webapid_pid=$!
tries=0
while [ ! -S "$socket" ]; do
    tries=$((tries + 1))
    if ! kill -0 "$webapid_pid" 2>/dev/null || [ $tries -gt 100 ]; then
        echo "serve.sh: vorna-webapid did not start:" >&2
        cat "$run/logs/vorna-webapid.log" >&2
        webapid_pid=""
        exit 1
    fi
    sleep 0.1
done

case $addr in
\[*) url="http://$addr:$port/" ;;
*:*) url="http://[$addr]:$port/" ;;
*) url="http://$addr:$port/" ;;
esac
echo
echo "Serving $url  (Ctrl-C stops)"
if [ -n "${alice_password:-}" ]; then
    echo "Demo accounts on the share \"photo\" (passwords made for this run):"
    echo "  alice  $alice_password  (read-write)"
    echo "  bob    $bob_password  (read-only)"
else
    echo "Configuration: $config"
fi
echo "Server log: $run/logs/vorna-webapid.log"
wait "$webapid_pid" || true
webapid_pid=""
echo "vorna-webapid ended:" >&2
tail -n 5 "$run/logs/vorna-webapid.log" >&2
