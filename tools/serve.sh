#!/bin/sh
# serve.sh [--config FILE] [--listen ADDR:PORT] [--tls-cert FILE --tls-key FILE]
#
# Builds the server and serves the web API and the viewer page: the web
# server (lighttpd, dropping to www-data) on ADDR:PORT (default
# 127.0.0.1:8080) in front, vorna-webapid behind it. Without --config it
# serves the demo share of generated pictures to two demo users whose
# passwords are made at each start and printed. Stops both on Ctrl-C or
# SIGTERM. With --tls-cert and --tls-key (PEM files) it serves HTTPS with
# lighttpd's own TLS. Run as root: the server runs each call as its user.
set -eu
cd "$(dirname "$0")/.."

config="" listen="127.0.0.1:8080" cert="" key=""
while [ $# -gt 0 ]; do
    case $1 in
    --config) [ $# -ge 2 ] || { echo "serve.sh: --config needs a file" >&2; exit 2; }; config=$2; shift 2 ;;
    --listen) [ $# -ge 2 ] || { echo "serve.sh: --listen needs ADDR:PORT" >&2; exit 2; }; listen=$2; shift 2 ;;
    --tls-cert) [ $# -ge 2 ] || { echo "serve.sh: --tls-cert needs a file" >&2; exit 2; }; cert=$2; shift 2 ;;
    --tls-key) [ $# -ge 2 ] || { echo "serve.sh: --tls-key needs a file" >&2; exit 2; }; key=$2; shift 2 ;;
    -h | --help) sed -n '2,12p' "$0"; exit 0 ;;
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
tls=""
if [ -n "$cert$key" ]; then
    [ -n "$cert" ] && [ -n "$key" ] || { echo "serve.sh: --tls-cert and --tls-key go together" >&2; exit 2; }
    [ -r "$cert" ] && [ -r "$key" ] || { echo "serve.sh: cannot read $cert or $key" >&2; exit 2; }
    # lighttpd reads both as root at start, before it drops to www-data.
    tls=https cert=$(realpath "$cert") key=$(realpath "$key")
fi

sh tools/setup.sh
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)" --target vorna-webapid zuvavazoduz zuvav-make-fixtures zuvav-make-gallery viewer_page

# The run folder holds what the web server's account and the demo users must
# reach, since the checkout may lie in a folder only root can enter: the page
# (read-only for all), the socket (root and www-data), the demo share; the
# configuration, the logs and the state stay root's.
run=$(mktemp -d /tmp/vorna-serve.XXXXXX)
chmod 0755 "$run"
# The logs are root's alone: 0600 files in a 0700 folder.
mkdir -m 0700 "$run/logs"
mkdir -m 0750 "$run/socket"
chgrp www-data "$run/socket"
socket=$run/socket/webapi.sock
cp -R build/web "$run/web"
chmod -R u=rwX,go=rX "$run/web"
cp -R server/http_errors "$run/http_errors"
chmod -R u=rwX,go=rX "$run/http_errors"
# Request bodies lighttpd spools, the web server's alone.
mkdir -m 0700 "$run/uploads"
chown www-data:www-data "$run/uploads"

if [ -z "$config" ]; then
    demo=$run/demo/photo
    # The pictures a newcomer sees first are the scenes of the gallery; the
    # test fixtures (blank pictures with odd metadata) lie one level down.
    build/bin/zuvav-make-gallery "$demo" >/dev/null
    build/bin/zuvav-make-fixtures "$demo/fixtures" >/dev/null
    chmod -R u=rwX,go=rX "$run/demo"
    # Demo passwords are made here, at each start, and kept only in the
    # configuration as hashes.
    alice_password=$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')
    bob_password=$(od -An -N9 -tx1 /dev/urandom | tr -d ' \n')
    alice_hash=$(printf '%s\n' "$alice_password" | build/bin/vorna-webapid --hash-password)
    bob_hash=$(printf '%s\n' "$bob_password" | build/bin/vorna-webapid --hash-password)
    config=$run/config.json
    (umask 077; cat >"$config" <<CONF
{"codepage": 42,
 "shares": [{"name": "photo", "path": "$demo", "indexed": true}],
 "users": [{"name": "alice", "uid": 61001, "gid": 61001, "password": "$alice_hash",
            "access": {"photo": "rw"}},
           {"name": "bob", "uid": 61002, "gid": 61002, "password": "$bob_hash",
            "access": {"photo": "ro"}}]}
CONF
    )
fi

if [ -n "$tls" ]; then
    set -- --tls "$cert" "$key"
else
    set --
fi
# lighttpd refuses a body over the server's own limit before it stores it.
if ! max_kb=$(build/bin/vorna-webapid --body-limit-kib --config "$config"); then
    exit 2
fi
# The page may show the map's tiles from their origin (none when off).
tiles=$(build/bin/vorna-webapid --map-tiles-origin --config "$config")
sh tools/write_lighttpd_conf.sh --errors "$run/http_errors" --images "$tiles" "$@" --uploads "$run/uploads" \
    "$addr" "$port" "$run/web" "$socket" "$max_kb" www-data >"$run/lighttpd.conf"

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
(umask 077; exec lighttpd -D -f "$run/lighttpd.conf" 2>"$run/logs/lighttpd.log") &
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

(umask 077; exec build/bin/vorna-webapid --config "$config" --socket "$socket" --socket-group www-data \
    --state-dir "$run/state" --log-stderr 2>"$run/logs/vorna-webapid.log") &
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

scheme=http
[ -z "$tls" ] || scheme=https
case $addr in
\[*) url="$scheme://$addr:$port/" ;;
*:*) url="$scheme://[$addr]:$port/" ;;
*) url="$scheme://$addr:$port/" ;;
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
