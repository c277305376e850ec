#!/bin/sh
# write_lighttpd_conf.sh [--errors DIR] [--tls CERT KEY] ADDR PORT WEBROOT SOCKET MAX_BODY_KB [USER]
# write_lighttpd_conf.sh [--errors DIR] --snippet WEBROOT SOCKET MAX_BODY_KB
#
# Prints the web server's configuration: the viewer's static files from
# WEBROOT, /webapi/ forwarded over FastCGI to SOCKET, the security headers on
# every answer. With USER (when started as root) it drops to that account.
# With --tls it serves HTTPS with lighttpd's own TLS (mod_openssl) from the
# PEM certificate CERT and key KEY, and sends HSTS.
# --snippet prints instead the part that Debian's conf-available/ holds: the
# page at /viewer/ and /webapi/ added to the machine's lighttpd.
#
# Under /webapi/ file answers stream to the client as it reads them (a slow
# client leaves at most a few chunks in a temporary file, never the whole
# answer) and ranges are not applied to them (the answer says
# "Accept-Ranges: none"). In the full configuration every answer lighttpd
# makes itself (a malformed request, headers or a body too large, the server
# behind busy or gone) is the API's JSON envelope from server/http_errors/,
# or from a copy of it in DIR that the web server's account can read. In the
# snippet only the answers under /webapi/ are: the machine's lighttpd serves
# other paths too, so a request that fails before its path is known is left
# to it.
set -eu
usage() {
    echo "usage: $0 [--errors DIR] [--tls CERT KEY] ADDR PORT WEBROOT SOCKET MAX_BODY_KB [USER]" >&2
    echo "       $0 [--errors DIR] --snippet WEBROOT SOCKET MAX_BODY_KB" >&2
    exit 2
}
snippet="" cert="" key=""
errors=$(cd "$(dirname "$0")/../server/http_errors" && pwd)
if [ "${1:-}" = --errors ]; then
    [ $# -ge 2 ] || usage
    errors=$2
    shift 2
fi
case ${1:-} in
--snippet) snippet=1; shift ;;
--tls) [ $# -ge 3 ] || usage; cert=$2 key=$3; shift 3 ;;
esac
if [ -n "$snippet" ]; then
    [ $# -eq 3 ] || usage
    addr="" port=0 webroot=$1 socket=$2 maxkb=$3 user=""
else
    [ $# -ge 5 ] || usage
    addr=$1 port=$2 webroot=$3 socket=$4 maxkb=$5 user=${6:-}
fi

# Values go inside double quotes in the configuration.
for value in "$addr" "$webroot" "$socket" "$user" "$cert" "$key" "$errors"; do
    case $value in
    *'"'* | *'\'* | *'$'*) echo "$0: unsafe character in \"$value\"" >&2; exit 2 ;;
    esac
done
for number in "$port" "$maxkb"; do
    case $number in
    '' | *[!0-9]*) echo "$0: port and size must be numbers" >&2; exit 2 ;;
    esac
done

# The headers every answer carries, static or not; HSTS only over HTTPS.
security_headers() {
    cat <<CONF
setenv.set-response-header = (
  "Content-Security-Policy" => "default-src 'self'; frame-ancestors 'none'",
  "X-Content-Type-Options" => "nosniff",
)
\$HTTP["scheme"] == "https" {
  setenv.add-response-header = (
    "Strict-Transport-Security" => "max-age=31536000",
  )
}
CONF
}

fastcgi() {
    cat <<CONF
fastcgi.server $1 ( "/webapi/" => ((
  "socket" => "$socket",
  "check-local" => "disable",
  # A refused connect makes lighttpd answer 503 (the envelope) and try
  # again after a second, rather than failing every request for longer.
  "disable-time" => 1,
)))
\$HTTP["url"] =~ "^/webapi/" {
  # A file answer goes to the client as fast as it reads and no faster: the
  # server behind waits (and ends a transfer that makes no progress) instead
  # of lighttpd keeping the whole file in memory or in a temporary file.
  server.stream-response-body = 2
  server.range-requests = "disable"
}
CONF
}

if [ -n "$snippet" ]; then
    cat <<CONF
# vorna-webapid: the photo viewer at /viewer/ and the web API at /webapi/,
# forwarded over FastCGI to the server's socket. Switch it on with
#   lighty-enable-mod vorna-webapid && systemctl reload lighttpd
server.modules += ( "mod_alias", "mod_setenv", "mod_fastcgi" )
alias.url += ( "/viewer/" => "$webroot/" )
\$HTTP["url"] =~ "^/(viewer|webapi)/" {
server.max-request-size = $maxkb
dir-listing.activate = "disable"
index-file.names = ( "index.html" )
$(security_headers)
}
$(fastcgi "+=")
# Every answer lighttpd makes itself under /webapi/ (a body too large, the
# server behind busy or gone) is the API's envelope, named by status; no
# static file is served there, so the error files' names can mean JSON.
\$HTTP["url"] =~ "^/webapi/" {
  server.errorfile-prefix = "$errors/status-"
  mimetype.assign = ( ".html" => "application/json" )
}

# HTTPS with lighttpd's own TLS (package lighttpd-mod-openssl): the session
# cookie is marked Secure and HSTS is sent only over HTTPS. Uncomment and
# name the certificate (full chain) and its key:
#server.modules += ( "mod_openssl" )
#\$SERVER["socket"] == ":443" {
#  ssl.engine = "enable"
#  ssl.pemfile = "/etc/ssl/certs/vorna-webapid.pem"
#  ssl.privkey = "/etc/ssl/private/vorna-webapid.key"
#}
CONF
    exit 0
fi

modules='"mod_setenv", "mod_fastcgi"'
[ -z "$cert" ] || modules="$modules, \"mod_openssl\""
cat <<CONF
server.modules = ( $modules )
server.document-root = "$webroot"
server.bind = "$addr"
server.port = $port
server.tag = ""
server.max-request-size = $maxkb
server.follow-symlink = "disable"
# Fewer connections than the server behind has room for in its socket's
# backlog, so that lighttpd never finds that socket full.
server.max-connections = 1024
server.max-fds = 4096
dir-listing.activate = "disable"
index-file.names = ( "index.html" )
mimetype.assign = (
  ".html" => "text/html; charset=utf-8",
  ".js" => "text/javascript; charset=utf-8",
  ".mjs" => "text/javascript; charset=utf-8",
  ".css" => "text/css; charset=utf-8",
  ".json" => "application/json",
  ".svg" => "image/svg+xml",
  ".png" => "image/png",
  ".jpg" => "image/jpeg",
  ".ico" => "image/x-icon",
$(for file in "$errors"/status-*.html; do
    printf '  "%s" => "application/json",\n' "${file##*/}"
done)
)
# Every answer lighttpd makes itself is the API's envelope, named by status
# (the file names above are JSON), except under the page's own paths; a
# request that fails before its path is known (a malformed request line,
# headers too large, an unknown transfer coding) gets the envelope too.
server.errorfile-prefix = "$errors/status-"
\$HTTP["url"] !~ "^/webapi/" {
  server.errorfile-prefix = ""
}
$(security_headers)
$(fastcgi "=")
CONF
if [ -n "$cert" ]; then
    cat <<CONF
ssl.engine = "enable"
ssl.pemfile = "$cert"
ssl.privkey = "$key"
CONF
fi
if [ -n "$user" ]; then
    printf 'server.username = "%s"\nserver.groupname = "%s"\n' "$user" "$user"
fi
