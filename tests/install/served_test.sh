#!/bin/sh
# served_test.sh install|https BUILD_DIR SOURCE_DIR
#
# The web server started for real, as root, answering a login, "list" and
# "info" through lighttpd on a free loopback port:
#   install  cmake --install into a scratch DESTDIR, then the installed
#            vorna-webapid (first with the example configuration, from the
#            unit's own command line) and the installed page and lighttpd
#            snippet, their paths rewritten to the scratch root; the unit
#            passes systemd-analyze verify where systemd is installed.
#   https    the built server behind lighttpd's own TLS with a throw-away
#            certificate: the session cookie is Secure, HSTS is sent.
# Every process it starts is ended on the way out.
set -eu
mode=$1 build=$2 source=$3
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root"; exit 0; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/zuvav-served.XXXXXX")
chmod 0755 "$scratch"
pids=""
finish() {
    status=$?
    for pid in $pids; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in $pids; do
        wait "$pid" 2>/dev/null || true
    done
    if [ "$status" -ne 0 ]; then
        for log in "$scratch"/*.log; do
            [ -f "$log" ] && { echo "--- $log"; cat "$log"; }
        done
    fi
    rm -rf "$scratch"
    exit "$status"
}
trap finish EXIT
trap 'exit 1' INT TERM
fail() { echo "FAIL: $*" >&2; exit 1; }

free_port() {
    node -e 'const s = require("net").createServer().listen(0, "127.0.0.1", () => { console.log(s.address().port); s.close(); })'
}
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
wait_for_socket() {
    tries=0
    until [ -S "$1" ]; do
        tries=$((tries + 1))
        kill -0 "$2" 2>/dev/null || fail "vorna-webapid ended at start"
        [ $tries -lt 200 ] || fail "no socket $1"
        sleep 0.05
    done
}

if [ "$mode" = install ]; then
    root=$scratch/root
    DESTDIR=$root cmake --install "$build" >"$scratch/install.log"
    unit=$(find "$root" -name vorna-webapid.service)
    [ -n "$unit" ] || fail "no unit installed"
    snippet=$(find "$root" -path '*/lighttpd/conf-available/*vorna-webapid.conf')
    [ -n "$snippet" ] || fail "no lighttpd snippet installed"
    echo "installed files:"
    (cd "$root" && find . ! -type d | sort | sed 's/^\./  /')
    # The unit's command line, its absolute paths moved into the scratch root.
    exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
    set -- $exec_start
    program=$root$1
    shift
    moved=""
    while [ $# -gt 0 ]; do
        case $1 in
        --socket | --state-dir) moved="$moved $1 $scratch/$(basename "$2")"; shift 2 ;;
        /*) moved="$moved $root$1"; shift ;;
        *) moved="$moved $1"; shift ;;
        esac
    done
    if command -v systemd-analyze >/dev/null 2>&1; then
        sed "s#^\(Exec[A-Za-z]*=\)${program#$root}#\1$program#" "$unit" >"$scratch/vorna-webapid.service"
        systemd-analyze verify --man=no "$scratch/vorna-webapid.service" ||
            fail "systemd-analyze verify"
    fi
    # The administrator's configuration as the package's postinst makes it.
    config=$(echo $moved | sed 's/.*--config \([^ ]*\).*/\1/')
    mkdir -p "$(dirname "$config")"
    install -m 0600 "$(find "$root" -path '*/share/vorna-webapid/config.json')" "$config"
    [ -f "$(find "$root" -path '*/doc/vorna-webapid/examples/config.json')" ] || fail "no example configuration"
    mkdir -m 0750 "$scratch/webapi.sock.d"
    # The example configuration as installed: the server starts with it.
    $program $moved --workers 1 --log-stderr 2>"$scratch/example.log" &
    pid=$!
    pids="$pids $pid"
    wait_for_socket "$scratch/webapi.sock" "$pid"
    # The socket is there before the master watches for SIGTERM: wait until
    # it serves, or the signal's default action ends it.
    tries=0
    until grep -q 'serving with' "$scratch/example.log"; do
        tries=$((tries + 1))
        [ $tries -lt 200 ] || fail "vorna-webapid with the example configuration did not serve"
        sleep 0.05
    done
    kill "$pid"
    wait "$pid" || fail "vorna-webapid with the example configuration did not stop cleanly"
    grep -q "names no users" "$scratch/example.log" || fail "a start without users does not say so"
    webroot=$(find "$root" -type d -path '*/share/vorna-webapid/web')
    errors=$(find "$root" -type d -path '*/share/vorna-webapid/http_errors')
    [ -f "$errors/status-413.html" ] || fail "no error envelopes installed"
    lighttpd_conf_part=$(sed "s#\"/usr/share/vorna-webapid/web/\"#\"$webroot/\"#; s#\"/usr/share/vorna-webapid/http_errors/#\"$errors/#; s#/run/vorna-webapid/webapi.sock#$scratch/webapi.sock#" "$snippet")
    page=/viewer/
    scheme=http
else
    program=$build/bin/vorna-webapid
    moved="--config $scratch/config.json --module $build/lib/libzuvavazoduz.so --socket $scratch/webapi.sock --state-dir $scratch/state"
    config=$scratch/config.json
    webroot=$scratch/web
    cp -R "$source/web" "$webroot"
    chmod -R u=rwX,go=rX "$webroot"
    openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 \
        -keyout "$scratch/key.pem" -out "$scratch/cert.pem" 2>/dev/null
    page=/
    scheme=https
fi

# A share of generated pictures and alice, who may read it.
share=$scratch/photo
"$build/bin/zuvav-make-fixtures" "$share" >/dev/null
chmod -R u=rwX,go=rX "$share"
password=pw-$$-alice
hash=$(printf '%s\n' "$password" | "$program" --hash-password)
(umask 077; cat >"$config" <<CONF
{"codepage": 42,
 "shares": [{"name": "photo", "path": "$share"}],
 "users": [{"name": "alice", "uid": 61001, "gid": 61001, "password": "$hash",
            "access": {"photo": "ro"}}]}
CONF
)
rm -f "$scratch/webapi.sock"
$program $moved --workers 1 --log-stderr 2>"$scratch/vorna-webapid.log" &
pid=$!
pids="$pids $pid"
wait_for_socket "$scratch/webapi.sock" "$pid"
chgrp www-data "$scratch/webapi.sock"

port=$(free_port)
if [ "$mode" = install ]; then
    # Debian's main configuration in short, with the snippet included.
    cat >"$scratch/lighttpd.conf" <<CONF
server.document-root = "$scratch/empty"
server.bind = "127.0.0.1"
server.port = $port
server.username = "www-data"
server.groupname = "www-data"
server.modules = ( "mod_indexfile", "mod_access", "mod_alias" )
mimetype.assign = ( ".html" => "text/html; charset=utf-8", ".js" => "text/javascript" )
include "$scratch/snippet.conf"
CONF
    mkdir "$scratch/empty"
    printf '%s\n' "$lighttpd_conf_part" >"$scratch/snippet.conf"
else
    mkdir -m 0700 "$scratch/uploads"
    chown www-data:www-data "$scratch/uploads"
    sh "$source/tools/write_lighttpd_conf.sh" --tls "$scratch/cert.pem" "$scratch/key.pem" \
        --uploads "$scratch/uploads" 127.0.0.1 "$port" "$webroot" "$scratch/webapi.sock" \
        "$("$program" --body-limit-kib --config "$config")" www-data >"$scratch/lighttpd.conf"
fi
lighttpd -D -f "$scratch/lighttpd.conf" 2>"$scratch/lighttpd.log" &
pids="$pids $!"

url=$scheme://127.0.0.1:$port
get() { curl -sS -k --max-time 20 "$@"; }
tries=0
until get -o /dev/null "$url$page" 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -lt 100 ] || fail "lighttpd did not answer at $url$page"
    sleep 0.1
done
get -D "$scratch/page.head" -o "$scratch/page.html" "$url$page"
grep -q '^HTTP/[0-9.]* 200' "$scratch/page.head" || fail "the page: $(head -n 1 "$scratch/page.head")"
grep -qi "^Content-Security-Policy: default-src 'self'" "$scratch/page.head" || fail "no CSP on the page"
grep -q '<script' "$scratch/page.html" || fail "the page is not the viewer"
if [ "$mode" = install ]; then
    moved_to=$(get -o /dev/null -w '%{http_code} %{redirect_url}' "$url/viewer")
    [ "$moved_to" = "301 $url/viewer/" ] || fail "/viewer is not sent to /viewer/: $moved_to"
fi
icon=$(get -o /dev/null -w '%{http_code}' "$url${page}icon.svg")
[ "$icon" = 200 ] || fail "the page's icon: $icon"

get -D "$scratch/login.head" -o "$scratch/login.json" -H "Origin: $url" \
    --data-urlencode method=login --data-urlencode account=alice \
    --data-urlencode "passwd=$password" "$url/webapi/auth.cgi"
grep -q '"success":true' "$scratch/login.json" || fail "login: $(cat "$scratch/login.json")"
cookie=$(sed -n 's/^[Ss]et-[Cc]ookie: \(id=[^;]*\);.*/\1/p' "$scratch/login.head" | tr -d '\r')
[ -n "$cookie" ] || fail "no session cookie"
if [ "$scheme" = https ]; then
    grep -i '^set-cookie:' "$scratch/login.head" | grep -q '; Secure' || fail "the cookie is not Secure over HTTPS"
    grep -qi '^Strict-Transport-Security: max-age=' "$scratch/login.head" || fail "no HSTS over HTTPS"
else
    grep -i '^set-cookie:' "$scratch/login.head" | grep -q '; Secure' && fail "a Secure cookie over HTTP"
    grep -qi '^Strict-Transport-Security' "$scratch/login.head" && fail "HSTS over HTTP"
fi

api="api=VORNA.Core.ZuvavAzoduz&version=1"
list=$(get -H "Cookie: $cookie" "$url/webapi/entry.cgi?$api&method=list&share=$(hex /photo)")
echo "$list" | grep -q '"success":true' || fail "list: $list"
echo "$list" | grep -q '"harbour-at-dusk.jpg"' || fail "list without the picture: $list"
info=$(get -H "Cookie: $cookie" "$url/webapi/entry.cgi?$api&method=info&path=$(hex /photo/harbour-at-dusk.jpg)")
echo "$info" | grep -q '"success":true' || fail "info: $info"
echo "$info" | grep -q 'Fishing boats in the harbour at dusk' || fail "info without the caption: $info"
if [ "$mode" = install ]; then
    # A refusal lighttpd makes itself under /webapi/ is the API's envelope:
    # a body over the limit, refused from its length alone.
    node -e '
const s = require("net").connect(+process.argv[1], "127.0.0.1", () => s.write(
    "POST /webapi/entry.cgi HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 70000000\r\n" +
    "Connection: close\r\n\r\n"));
let out = "";
s.setTimeout(20000, () => s.destroy());
s.on("data", (d) => { out += d; });
s.on("error", () => {});
s.on("close", () => process.stdout.write(out));
' "$port" >"$scratch/refusal.txt"
    grep -q '^HTTP/1.1 413' "$scratch/refusal.txt" || fail "a body over the limit: $(head -n 1 "$scratch/refusal.txt")"
    grep -qi '^Content-Type: application/json' "$scratch/refusal.txt" ||
        fail "the refusal is not JSON: $(cat "$scratch/refusal.txt")"
    grep -q '^{"success":false,"error":{"code":111' "$scratch/refusal.txt" ||
        fail "the refusal is not the envelope: $(cat "$scratch/refusal.txt")"
fi
echo "$mode: login, list and info answered over $scheme"
