#!/bin/sh
# package_test.sh: the Debian package as an administrator meets it, on this
# machine, as root. Not part of tools/test.sh: it builds everything again,
# three times.
#
#   1. builds the package twice, in two folders, with dpkg-buildpackage
#      (nocheck) and compares their contents: they must be the same;
#   2. runs lintian --pedantic on it: no error, no warning left unexplained;
#   3. installs it (apt-get install ./DEB) and starts the installed server
#      from its unit's command line with a written configuration, behind a
#      lighttpd of Debian's own configuration with the snippet enabled, on a
#      free loopback port; answers a login and a "list" by the machine's host
#      name, refuses another name;
#   4. upgrades to a package rebuilt with another version: the server, sent
#      the unit's reload, runs the new program;
#   5. removes and purges it: lighttpd -tt passes after each, and nothing of
#      the package is left.
# Every step prints its command and what came of it. The machine's own
# lighttpd is never started or stopped; what the test installs it purges
# again, pass or fail.
set -eu
here=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" -eq 0 ] || { echo "package_test.sh: run as root (it installs the package)" >&2; exit 1; }
jobs=${JOBS:-4}

scratch=$(mktemp -d /tmp/vorna-package.XXXXXX)
chmod 0755 "$scratch"
pids=""
finish() {
    status=$?
    [ -z "$pids" ] || { kill $pids 2>/dev/null; wait $pids 2>/dev/null; } || true
    if dpkg-query -W -f='${Status}' vorna-webapid 2>/dev/null | grep -qv "not-installed"; then
        apt-get purge -y -q vorna-webapid >/dev/null 2>&1 || dpkg --purge vorna-webapid >/dev/null 2>&1 || true
    fi
    rm -f /etc/lighttpd/conf-enabled/50-vorna-webapid.conf
    rm -rf /run/vorna-webapid
    if [ "$status" -ne 0 ]; then
        for log in "$scratch"/*.log; do
            [ -f "$log" ] && { echo "--- $log"; tail -n 40 "$log"; }
        done
        echo "package_test.sh: FAILED" >&2
    fi
    rm -rf "$scratch"
    exit "$status"
}
trap finish EXIT
trap 'exit 1' INT TERM
fail() { echo "FAIL: $*" >&2; exit 1; }
step() { echo; echo "== $*"; }
show() { echo "\$ $*"; }

# The checkout as it stands (uncommitted changes included), in a folder of
# its own: dpkg-buildpackage writes its packages beside the source.
copy_tree() {
    mkdir -p "$1"
    (cd "$here" && git ls-files -z --cached --others --exclude-standard |
        xargs -0 sh -c 'for f; do [ -e "$f" ] && printf "%s\0" "$f"; done' sh |
        tar --null -T - -cf - | tar -xf - -C "$1")
    # The page's map library is not tracked: it comes from the pinned npm
    # package tools/setup.sh installs, and the build copies it into the page.
    (cd "$here" && tar -cf - tests/web/node_modules/leaflet) | tar -xf - -C "$1"
}
build() {
    show "(cd $1 && DEB_BUILD_OPTIONS='nocheck parallel=$jobs' dpkg-buildpackage -us -uc -b -Pnocheck)"
    (cd "$1" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -us -uc -b -Pnocheck) \
        >"$scratch/build-$2.log" 2>&1 || fail "dpkg-buildpackage, see build-$2.log"
    grep -E "^dpkg-deb: building package" "$scratch/build-$2.log" | sed 's/^/  /'
}
# Every file of a package with its mode, owner and checksum, and its control
# files.
contents() {
    rm -rf "$scratch/x"
    dpkg-deb -R "$1" "$scratch/x"
    (cd "$scratch/x" && find . -print0 | sort -z | xargs -0 stat -c '%A %U %G %s %n' &&
        find . -type f -print0 | sort -z | xargs -0 sha256sum)
}
free_port() {
    for candidate in $(shuf -i 20000-60000 -n 50); do
        if ! ss -Htln "sport = :$candidate" | grep -q .; then
            echo "$candidate"
            return
        fi
    done
    fail "no free port"
}

step "1. build the package twice, in two folders, and compare"
copy_tree "$scratch/one/vorna-webapid"
copy_tree "$scratch/two/vorna-webapid"
build "$scratch/one/vorna-webapid" one
build "$scratch/two/vorna-webapid" two
deb=$(ls "$scratch"/one/vorna-webapid_*.deb | grep -v dbgsym)
contents "$deb" >"$scratch/one.contents"
contents "$(ls "$scratch"/two/vorna-webapid_*.deb | grep -v dbgsym)" >"$scratch/two.contents"
show "diff (contents of one) (contents of two)"
diff "$scratch/one.contents" "$scratch/two.contents" || fail "two builds differ"
echo "  identical: $(grep -c '^[0-9a-f]\{64\} ' "$scratch/one.contents") files"
show "grep -c $scratch (build folder) in the programs and libraries"
(cd "$scratch/x" && grep -rl "$scratch" . && fail "a build path is compiled in") || echo "  none"
show "hardening-check / readelf: fortify and RELRO in the server"
readelf -d "$scratch/x/usr/sbin/vorna-webapid" | grep -E "BIND_NOW|FLAGS_1" | sed 's/^ */  /'
nm -D "$scratch/x/usr/sbin/vorna-webapid" | grep -q "_chk@" && echo "  fortified functions: $(nm -D "$scratch/x/usr/sbin/vorna-webapid" | grep -c '_chk@')" ||
    fail "no fortified function in vorna-webapid"
grep -q "try-restart" "$scratch/x/DEBIAN/postinst" || fail "the postinst does not try-restart the service"
echo "  postinst restarts a running service after an upgrade: $(grep -c 'try-restart' "$scratch/x/DEBIAN/postinst") place(s)"

step "2. lintian"
show "lintian --pedantic --info --display-info $(basename "$deb")"
lintian --pedantic --info --display-info "$deb" >"$scratch/lintian.log" 2>&1 || true
sed 's/^/  /' "$scratch/lintian.log"
grep -q '^E:' "$scratch/lintian.log" && fail "lintian reports errors"
grep -q '^W:' "$scratch/lintian.log" && fail "lintian warnings without an override"
echo "  no error, no warning"

step "3. install and serve"
show "apt-get install -y ./$(basename "$deb")"
apt-get install -y -q "$deb" >"$scratch/install.log" 2>&1 || fail "apt-get install"
tail -n 2 "$scratch/install.log" | sed 's/^/  /'
show "stat -c '%a %U' /etc/vorna-webapid/config.json"
[ "$(stat -c '%a %U' /etc/vorna-webapid/config.json)" = "600 root" ] || fail "config.json is not root's 0600"
echo "  $(stat -c '%a %U' /etc/vorna-webapid/config.json)"
show "vorna-webapid --version; vorna-webapi --version"
echo "  $(vorna-webapid --version); $(vorna-webapi --version)"
show "man -w vorna-webapid vorna-webapi"
man -w vorna-webapid vorna-webapi | sed 's/^/  /'
unit=/lib/systemd/system/vorna-webapid.service
show "systemd-analyze verify $unit"
systemd-analyze verify --man=no "$unit" && echo "  verified"
show "systemd-analyze security --offline=yes $unit"
systemd-analyze security --offline=yes "$unit" 2>&1 | tail -n 1 | sed 's/^/  /'
show "vorna-webapid --check-config --config /etc/vorna-webapid/config.json (as installed)"
vorna-webapid --check-config --config /etc/vorna-webapid/config.json && echo "  sound"
# As the administrator enables it (systemctl works on the unit files without
# systemd as PID 1), for purge to undo.
show "systemctl enable vorna-webapid.service"
systemctl enable vorna-webapid.service 2>&1 | sed 's/^/  /'
[ -L /etc/systemd/system/multi-user.target.wants/vorna-webapid.service ] || fail "not enabled"

# The configuration as an administrator writes it: a share of generated
# pictures and alice, who may read it.
share=$scratch/photo
"$scratch/one/vorna-webapid/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)/bin/zuvav-make-fixtures" "$share" >/dev/null
chmod -R u=rwX,go=rX "$share"
password=pw-$$-alice
hash=$(printf '%s\n' "$password" | vorna-webapid --hash-password)
cat >/etc/vorna-webapid/config.json <<CONF
{"codepage": 42,
 "shares": [{"name": "photo", "path": "$share"}],
 "users": [{"name": "alice", "uid": 61001, "gid": 61001, "password": "$hash",
            "access": {"photo": "ro"}}]}
CONF
show "vorna-webapid --check-config (the written configuration)"
vorna-webapid --check-config --config /etc/vorna-webapid/config.json && echo "  sound"

# As the unit prepares it: the socket's folder, then its command line.
mkdir -p -m 0750 /run/vorna-webapid
chgrp www-data /run/vorna-webapid
exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
show "$exec_start --log-stderr"
$exec_start --log-stderr 2>"$scratch/vorna-webapid.log" &
master=$!
pids="$pids $master"
tries=0
until grep -q "serving with" "$scratch/vorna-webapid.log"; do
    tries=$((tries + 1))
    kill -0 "$master" 2>/dev/null || fail "the installed server ended at start"
    [ $tries -lt 200 ] || fail "the installed server did not serve"
    sleep 0.1
done
echo "  $(grep -o 'serving with.*' "$scratch/vorna-webapid.log")"

show "lighty-enable-mod vorna-webapid"
lighty-enable-mod vorna-webapid 2>&1 | sed 's/^/  /'
port=$(free_port)
# Debian's own configuration, on a free loopback port instead of port 80,
# with a pid file of the test's and its errors on standard error.
sed -e "s|^server.port .*|server.port = $port\nserver.bind = \"127.0.0.1\"|" \
    -e "s|^server.pid-file .*|server.pid-file = \"$scratch/lighttpd.pid\"|" \
    -e "/^server.errorlog /d" \
    -e "/use-ipv6.pl/d" /etc/lighttpd/lighttpd.conf >"$scratch/lighttpd.conf"
chmod 0644 "$scratch/lighttpd.conf"
show "lighttpd -tt -f (Debian's lighttpd.conf on port $port)"
lighttpd -tt -f "$scratch/lighttpd.conf" 2>&1 | grep -v "unknown config-key: dir-listing" | sed 's/^/  /' || true
lighttpd -D -f "$scratch/lighttpd.conf" 2>"$scratch/lighttpd.log" &
pids="$pids $!"
name=$(hostname)
url=http://$name:$port
get() { curl -sS --max-time 20 --resolve "$name:$port:127.0.0.1" "$@"; }
tries=0
until get -o /dev/null "$url/viewer/" 2>/dev/null; do
    tries=$((tries + 1))
    [ $tries -lt 100 ] || fail "lighttpd did not answer"
    sleep 0.1
done
show "curl $url/viewer"
echo "  $(get -o /dev/null -w '%{http_code} -> %{redirect_url}' "$url/viewer")"
show "curl -d method=login -d account=alice ... $url/webapi/auth.cgi"
get -D "$scratch/login.head" -o "$scratch/login.json" -H "Origin: $url" \
    --data-urlencode method=login --data-urlencode account=alice \
    --data-urlencode "passwd=$password" "$url/webapi/auth.cgi"
echo "  $(cat "$scratch/login.json")"
grep -q '"success":true' "$scratch/login.json" || fail "login by the host name $name"
cookie=$(sed -n 's/^[Ss]et-[Cc]ookie: \(id=[^;]*\);.*/\1/p' "$scratch/login.head" | tr -d '\r')
hex() { printf '%s' "$1" | od -An -tx1 | tr -d ' \n'; }
list="api=VORNA.Core.ZuvavAzoduz&version=1&method=list&share=$(hex /photo)"
show "curl -H 'Cookie: id=...' '$url/webapi/entry.cgi?$list'"
answer=$(get -H "Cookie: $cookie" "$url/webapi/entry.cgi?$list")
echo "  $(echo "$answer" | cut -c 1-150)..."
echo "$answer" | grep -q '"harbour-at-dusk.jpg"' || fail "list by the host name"
show "vorna-webapi --config /etc/vorna-webapid/config.json --user alice VORNA.Core.ZuvavAzoduz 1 list share=$(hex /photo)"
answer=$(vorna-webapi --config /etc/vorna-webapid/config.json --user alice VORNA.Core.ZuvavAzoduz 1 list share="$(hex /photo)")
echo "  $(echo "$answer" | cut -c 1-100)..."
echo "$answer" | grep -q '"harbour-at-dusk.jpg"' || fail "the installed command-line host without --module"
show "curl -H 'Host: elsewhere.example' $url/webapi/entry.cgi"
status=$(get -o /dev/null -w '%{http_code}' -H "Host: elsewhere.example" "$url/webapi/entry.cgi?$list")
echo "  $status; log: $(grep -o 'refused a request for host.*' "$scratch/vorna-webapid.log" | head -n 1)"
[ "$status" = 421 ] || fail "another name is answered"

step "4. upgrade to a rebuilt package of another version"
upgrade=$scratch/one/vorna-webapid
{
    printf 'vorna-webapid (1.0.1) unstable; urgency=medium\n\n  * A rebuild for the upgrade test.\n\n'
    printf ' -- ZuvavAzoduz maintainers <maintainers@zuvavazoduz.invalid>  %s\n\n' "$(date -R)"
    cat "$upgrade/debian/changelog"
} >"$scratch/changelog" && mv "$scratch/changelog" "$upgrade/debian/changelog"
rm -f "$scratch"/one/*.deb
build "$upgrade" upgrade
new=$(ls "$scratch"/one/vorna-webapid_1.0.1_*.deb)
show "apt-get install -y ./$(basename "$new")"
apt-get install -y -q "$new" >"$scratch/upgrade.log" 2>&1 || fail "the upgrade"
tail -n 1 "$scratch/upgrade.log" | sed 's/^/  /'
show "readlink /proc/$master/exe (the running server, before its reload)"
echo "  $(readlink "/proc/$master/exe")"
# What systemctl reload runs: the check first, then SIGHUP (without
# systemd as PID 1 the package's try-restart has nothing to restart).
show "$(sed -n 's/^ExecReload=//p' "$unit" | sed "s/\$MAINPID/$master/" | paste -sd ';' -)"
vorna-webapid --check-config --config /etc/vorna-webapid/config.json
kill -HUP "$master"
tries=0
until [ "$(readlink "/proc/$master/exe")" = /usr/sbin/vorna-webapid ] &&
    [ "$(grep -c 'serving with' "$scratch/vorna-webapid.log")" -ge 2 ]; do
    tries=$((tries + 1))
    [ $tries -lt 300 ] || fail "the server still runs the old program: $(readlink "/proc/$master/exe")"
    sleep 0.1
done
echo "  $(readlink "/proc/$master/exe"); log: $(grep -o '[^ ]* changed on disk.*' "$scratch/vorna-webapid.log" | head -n 1)"
show "vorna-webapid --version"
echo "  $(vorna-webapid --version)"
answer=$(get -H "Cookie: $cookie" "$url/webapi/entry.cgi?$list")
echo "$answer" | grep -q '"harbour-at-dusk.jpg"' || fail "list after the upgrade: $answer"
echo "  the session of before the upgrade still lists the share"

step "5. remove and purge"
kill "$master"
wait "$master" || true
rm -rf /run/vorna-webapid  # as systemd does with the unit's RuntimeDirectory
show "apt-get remove -y vorna-webapid"
apt-get remove -y -q vorna-webapid >"$scratch/remove.log" 2>&1 || fail "remove"
tail -n 1 "$scratch/remove.log" | sed 's/^/  /'
[ ! -e /etc/lighttpd/conf-enabled/50-vorna-webapid.conf ] || fail "the module is still enabled"
show "lighttpd -tt -f /etc/lighttpd/lighttpd.conf"
lighttpd -tt -f /etc/lighttpd/lighttpd.conf && echo "  passes"
show "apt-get purge -y vorna-webapid"
apt-get purge -y -q vorna-webapid >"$scratch/purge.log" 2>&1 || fail "purge"
tail -n 1 "$scratch/purge.log" | sed 's/^/  /'
show "lighttpd -tt -f /etc/lighttpd/lighttpd.conf"
lighttpd -tt -f /etc/lighttpd/lighttpd.conf && echo "  passes"
show "find /etc /lib/systemd /usr /var/lib -name '*vorna-webapi*'"
left=$(find /etc /lib/systemd /usr /var/lib /run -name '*vorna-webapi*' 2>/dev/null | grep -v "^$here" || true)
[ -z "$left" ] || fail "left behind: $left"
echo "  nothing"
echo
echo "package_test.sh: all steps passed"
